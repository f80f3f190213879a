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
  write_all(STDOUT_FILENO, line);  // nowhere left to report a console that is gone
}

}  // namespace vorn
