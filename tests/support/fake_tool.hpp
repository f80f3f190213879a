// Fake programs on PATH for tests that need an exact argument list checked
// or a tool's failure provoked.
//
//   vorn::test::FakeTools tools;
//   tools.add("iptables", "", "iptables: Bad rule\n", 1);
//   ... code under test runs "iptables -A ..." ...
//   EXPECT_EQ(tools.calls("iptables"), (Calls{{"-A", "INPUT", ...}}));
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// What one call of a fake program answers: exactly these standard output and
// standard error bytes, then this exit status (0..255).
struct Answer {
  std::string out, err;
  int status = 0;
};

// One per test. The constructor makes a private temporary directory (in
// `parent_dir`, by default $TMPDIR or /tmp) and puts it first on PATH; the
// destructor restores PATH and removes the directory.
// A fake is a /bin/sh script in that directory; its answers are kept in
// files beside it, so any bytes (invalid UTF-8, NULs, no final newline)
// come back unchanged. Each call is logged with its arguments NUL-separated,
// so arguments with spaces, quotes or newlines round-trip exactly.
// Fakes do not read their standard input.
class FakeTools {
 public:
  explicit FakeTools(const std::string& parent_dir = "");
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Installs (or replaces) the fake `name`: every call answers the same.
  void add(const std::string& name, const std::string& out = "",
           const std::string& err = "", int status = 0);

  // Installs (or replaces) the fake `name`: call k answers answers[k]; once
  // they run out the last one repeats. `answers` must not be empty.
  void add_sequence(const std::string& name, std::vector<Answer> answers);

  // The argument lists (without the program name) of every call of `name`,
  // in the order of the calls.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

  // Every call of any fake in order, each list starting with the program name.
  std::vector<std::vector<std::string>> all_calls() const;

  // The directory that holds the fakes (first on PATH).
  std::string dir() const;

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace vorn::test
