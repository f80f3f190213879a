/*
 * Puts shell scripts that stand in for real programs first on PATH and reads back how they were
 * called. The constructor makes the directory and changes PATH; add and add_sequence write a
 * script and, beside it, a directory with its answers. Afterwards the scripts and this class share
 * state only through files: a script appends to the call log and moves its own answer index, and
 * all_calls parses the log that calls then filters by name. PATH belongs to the whole process, so
 * objects that overlap must be destroyed in reverse order of their making.
 */
#include "support/fake_tool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Shared by all fakes in the directory, which gives all_calls one order across different programs.
const char* const kLog = ".calls.log";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("FakeTools: " + what);
}

void write_bytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Tested only after close, because buffered bytes may fail to reach the file as late as that
    // flush.
    if (!file) fail("cannot write " + path);
  }
  // A new ofstream file has no execute permission, and chmod, unlike creation, is not narrowed by
  // the umask.
  if (::chmod(path.c_str(), mode) != 0) fail("cannot chmod " + path + ": " + std::strerror(errno));
}

std::string read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};  // no call logged yet
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The text as a single-quoted /bin/sh word.
std::string sh_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void check_name(const std::string& name) {
  // Both dot names pass the character test below but mean directories, so they are refused here.
  if (name.empty() || name == "." || name == "..") fail("bad program name '" + name + "'");
  for (char c : name) {
    // Without a slash the name stays one path component inside dir_; without a newline it cannot
    // break out of the script's comment line.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '+';
    if (!ok) fail("bad program name '" + name + "'");
  }
}

// The script logs "name NUL argc NUL arg1 NUL ... argN NUL" to the shared log
// with one append (a record is written whole to a file of its own first, so
// calls from parallel processes do not interleave), then answers from the
// files in its answers directory.
std::string script(const std::string& dir, const std::string& name) {
  // PATH is reset so that the script's own cat and rm are the system's even when a test fakes
  // those names. With a count of 3 the index in "next" goes 0, 1, 2 and stays at 2, which repeats
  // the last answer. Status 125 means that the fake itself failed to log or to find its answer.
  return "#!/bin/sh\n"
         "# Fake " + name + " made by vorn::test::FakeTools.\n"
         "PATH=/usr/bin:/bin\n"
         "LC_ALL=C\n"
         "d=" + sh_quote(dir) + "\n"
         "n=" + sh_quote(name) + "\n"
         "a=\"$d/.$n.answers\"\n"
         "rec=\"$d/.record.$$\"\n"
         "{\n"
         "  printf '%s\\000%s\\000' \"$n\" \"$#\"\n"
         "  for arg in \"$@\"; do printf '%s\\000' \"$arg\"; done\n"
         "} >\"$rec\" || exit 125\n"
         "cat \"$rec\" >>\"$d/" + std::string(kLog) + "\" || exit 125\n"
         "rm -f \"$rec\"\n"
         "i=$(cat \"$a/next\") || exit 125\n"
         "count=$(cat \"$a/count\") || exit 125\n"
         "if [ $((i + 1)) -lt \"$count\" ]; then echo $((i + 1)) >\"$a/next\"; fi\n"
         "cat \"$a/$i.out\"\n"
         "cat \"$a/$i.err\" >&2\n"
         "exit \"$(cat \"$a/$i.status\")\"\n";
}

}  // namespace

FakeTools::FakeTools(const std::string& parent_dir) {
  std::string parent = parent_dir;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would point into the root directory.
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = parent + "/vorn-fake-tools.XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("cannot make a directory from " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  const char* path = std::getenv("PATH");
  // Kept apart from old_path_ because an unset PATH and an empty one are restored differently.
  had_path_ = path != nullptr;
  old_path_ = path ? path : "";
  std::string new_path = dir_ + ":" + (had_path_ ? old_path_ : "/usr/sbin:/usr/bin:/sbin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void FakeTools::add(const std::string& name, const std::string& out, const std::string& err,
                    int status) {
  // With a single answer the index never leaves 0, so every call gets it.
  add_sequence(name, {Answer{out, err, status}});
}

void FakeTools::add_sequence(const std::string& name, std::vector<Answer> answers) {
  check_name(name);
  if (answers.empty()) fail("no answers for " + name);
  const std::string answer_dir = dir_ + "/." + name + ".answers";
  std::error_code ec;
  // Clears the answers of an earlier fake of this name; create_directory also returns false for a
  // directory that exists. The call log stays, so calls made before a replacement still count.
  fs::remove_all(answer_dir, ec);
  if (!fs::create_directory(answer_dir, ec)) fail("cannot create " + answer_dir);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& answer = answers[i];
    // An exit status keeps eight bits: 256 would reach the caller as 0.
    if (answer.status < 0 || answer.status > 255) {
      fail("exit status of " + name + " out of 0..255: " + std::to_string(answer.status));
    }
    const std::string base = answer_dir + "/" + std::to_string(i);
    write_bytes(base + ".out", answer.out);
    write_bytes(base + ".err", answer.err);
    write_bytes(base + ".status", std::to_string(answer.status) + "\n");
  }
  write_bytes(answer_dir + "/count", std::to_string(answers.size()) + "\n");
  write_bytes(answer_dir + "/next", "0\n");
  // Written last, so a new fake can be called only once its answers are in place.
  write_bytes(dir_ + "/" + name, script(dir_, name), 0755);
}

std::vector<std::vector<std::string>> FakeTools::all_calls() const {
  const std::string log = read_bytes(dir_ + "/" + kLog);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\0', start);
    // Every field ends with a NUL, so an empty argument is kept as an empty field and a missing
    // NUL means a cut record.
    if (end == std::string::npos) fail("call log ends inside a field");
    fields.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::vector<std::string>> calls;
  std::size_t k = 0;
  while (k < fields.size()) {
    if (k + 1 >= fields.size()) fail("call log ends inside a record");
    // The count tells where a record ends: the fields ls, 2, -l, /tmp, ls, 0 become {ls, -l, /tmp}
    // and {ls}.
    std::vector<std::string> call{fields[k]};
    std::size_t argc = 0;
    try {
      argc = std::stoul(fields[k + 1]);
    } catch (const std::exception&) {
      fail("bad argument count in call log: '" + fields[k + 1] + "'");
    }
    k += 2;
    // k is at most fields.size() here, so the subtraction cannot wrap, while k + argc could for a
    // huge count.
    if (fields.size() - k < argc) fail("call log ends inside a record");
    call.insert(call.end(), fields.begin() + static_cast<std::ptrdiff_t>(k),
                fields.begin() + static_cast<std::ptrdiff_t>(k + argc));
    k += argc;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> result;
  for (auto& call : all_calls()) {
    if (call.front() == name) result.emplace_back(call.begin() + 1, call.end());
  }
  return result;
}

std::string FakeTools::dir() const { return dir_; }

}  // namespace vorn::test
