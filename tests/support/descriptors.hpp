// The descriptors this process holds open: what a test compares before and
// after a piece of work to see that the work left none open.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::test {

// Each open descriptor with what it refers to ("5 -> pipe:[1234]"), sorted.
// The listing's own descriptor is among them, under the same number each
// time unless a lower one has been left open.
inline std::vector<std::string> open_descriptors() {
  namespace fs = std::filesystem;
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    open.push_back(entry.path().filename().string() + " -> " + (error ? "?" : target.string()));
  }
  std::sort(open.begin(), open.end());
  return open;
}

}  // namespace vorn::test
