#include "vorn/base/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "vorn/base/files.hpp"

namespace vorn {

namespace {
std::mutex console_mutex;
int first_output_error = 0;  // guarded by console_mutex

std::string_view prefix_of(Kind kind) {
  switch (kind) {
    case Kind::error: return "<3>";
    case Kind::warning: return "<4>";
    case Kind::plain: break;
  }
  return "";
}

// One number of JOURNAL_STREAM, all of `text`.
bool read_number(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Collects what is written through it into lines and writes each, with its
// prefix (none for an empty line), in a single write to its descriptor; a
// flush writes what it holds of an unfinished line, whose rest follows
// without a second prefix.
class PrefixedLines : public std::streambuf {
 public:
  PrefixedLines(int fd, Kind kind) : fd_(fd), prefix_(prefix_of(kind)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (pending_.empty() && at_line_start_ && c != '\n') pending_ = prefix_;
    pending_ += traits_type::to_char_type(c);
    if (c == '\n') {
      write_pending();
      at_line_start_ = true;
    }
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(data[i]));
    return n;
  }
  int sync() override {
    if (!pending_.empty()) {
      write_pending();
      at_line_start_ = false;
    }
    return 0;
  }

 private:
  void write_pending() {
    write_all(fd_, pending_);
    pending_.clear();
  }

  int fd_;
  std::string_view prefix_;
  std::string pending_;
  bool at_line_start_ = true;
};

}  // namespace

bool console_output_failed() { return console_output_error() != 0; }

int console_output_error() {
  std::lock_guard<std::mutex> guard(console_mutex);
  return first_output_error;
}

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

bool writes_to_journal(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named) return false;
  const std::string_view text(named);
  const std::size_t colon = text.find(':');
  unsigned long long device = 0, inode = 0;
  if (colon == std::string_view::npos || !read_number(text.substr(0, colon), device) ||
      !read_number(text.substr(colon + 1), inode))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string journal_lines(Kind kind, int fd, std::string text) {
  const std::string_view prefix = prefix_of(kind);
  if (prefix.empty() || !writes_to_journal(fd)) return text;
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool at_line_start = true;
  for (char c : text) {
    // An empty line reports nothing: it stays as it is.
    if (at_line_start && c != '\n') out += prefix;
    out += c;
    at_line_start = c == '\n';
  }
  return out;
}

void mark_stream_lines(std::ostream& stream, int fd, Kind kind) {
  if (prefix_of(kind).empty() || !writes_to_journal(fd)) return;
  stream.flush();
  // Each buffer lives as long as the process: its stream may be written to
  // until the very end, after static objects are gone.
  static auto* const kept = new std::vector<std::unique_ptr<PrefixedLines>>;
  std::lock_guard<std::mutex> guard(console_mutex);
  kept->push_back(std::make_unique<PrefixedLines>(fd, kind));
  stream.rdbuf(kept->back().get());
}

void say(std::string_view text) { say_owned(std::string(text)); }

void say(Kind kind, std::string_view text) {
  if (kind == Kind::plain) return say(text);
  say_owned(journal_lines(kind, STDOUT_FILENO, std::string(text)));
}

void say_warning(std::string_view text) { say(Kind::warning, text); }

void say_error(std::string_view text) { say(Kind::error, text); }

void say_owned(std::string&& text) {
  std::string line = std::move(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(console_mutex);
  flush_standard_streams();
  // Only the first failure is stored; EIO stands in for an errno of 0, which
  // console_output_failed() would read as success.
  if (!write_all(STDOUT_FILENO, line) && first_output_error == 0) first_output_error = errno ? errno : EIO;
}

}  // namespace vorn
