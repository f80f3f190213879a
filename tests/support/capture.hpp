// Captures what a piece of code writes to standard output (file descriptor 1).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "vorn/base/console.hpp"

namespace vorn::test {

inline std::string capture_stdout(const std::function<void()>& body) {
  vorn::flush_standard_streams();
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(1);
  ::dup2(::fileno(tmp), 1);
  try {
    body();
  } catch (...) {
    vorn::flush_standard_streams();
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(tmp);
    throw;
  }
  vorn::flush_standard_streams();
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, tmp)) > 0) text.append(buffer, n);
  std::fclose(tmp);
  return text;
}

}  // namespace vorn::test
