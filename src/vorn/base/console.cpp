#include "vorn/base/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace vorn {

namespace {
std::mutex console_mutex;
}

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(console_mutex);
  flush_standard_streams();
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console that is gone
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vorn
