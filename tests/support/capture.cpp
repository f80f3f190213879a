/*
 * Points a standard descriptor at an unnamed temporary file while a callback runs, then reads that
 * file back as the result. Working on the descriptor, not the stream objects, also catches output
 * of child processes that inherit it.
 */
#include "support/capture.hpp"

#include <unistd.h>

#include <cstdio>

#include "vorn/base/console.hpp"

namespace vorn::test {

namespace {

// What `body` writes to descriptor `fd`; the descriptor is put back on
// every path.
std::string capture_descriptor(int fd, const std::function<void()>& body) {
  vorn::flush_standard_streams();
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(fd);
  ::dup2(::fileno(tmp), fd);
  auto restore = [&] {
    // Flushed before the descriptor is switched back; text still buffered would otherwise go to
    // the real output.
    vorn::flush_standard_streams();
    ::dup2(saved, fd);
    ::close(saved);
  };
  try {
    body();
  } catch (...) {
    restore();
    std::fclose(tmp);
    throw;
  }
  restore();
  std::string text;
  std::rewind(tmp);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, tmp)) > 0;) text.append(buffer, n);
  std::fclose(tmp);
  return text;
}

}  // namespace

std::string capture_stdout(const std::function<void()>& body) { return capture_descriptor(1, body); }

std::string capture_stderr(const std::function<void()>& body) { return capture_descriptor(2, body); }

Output capture_output(const std::function<void()>& body) {
  Output output;
  // Nested so that `body` runs only once for both captures.
  output.err = capture_stderr([&] { output.out = capture_stdout(body); });
  return output;
}

}  // namespace vorn::test
