// Captures what a piece of code writes to standard output and standard
// error (file descriptors 1 and 2), through a temporary file, with the
// console and the C and C++ streams flushed on both sides.
#pragma once

#include <functional>
#include <string>

namespace vorn::test {

// What `body` writes to standard output.
std::string capture_stdout(const std::function<void()>& body);

// What `body` writes to standard error.
std::string capture_stderr(const std::function<void()>& body);

// What a piece of code writes to standard output and to standard error.
struct Output {
  std::string out, err;
};
Output capture_output(const std::function<void()>& body);

}  // namespace vorn::test
