/*
 * Writes each message straight to the descriptor as one line under a lock, after flushing the
 * buffered streams, and remembers the first write error.
 */
#include "vorn/base/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "vorn/base/files.hpp"

namespace vorn {

namespace {
std::mutex console_mutex;
int first_output_error = 0;  // guarded by console_mutex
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

void say(std::string_view text) { say_owned(std::string(text)); }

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
