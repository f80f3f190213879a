// Waits for a flock as the kernel lists them in /proc/locks: what a test
// watches to know that a taker, in this process or another, really waits at
// a lock another process holds.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::test {

// How many flock requests of process `pid` wait at this moment on `file`
// (0 when the file does not exist). A waiting request is listed as
// "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; the device is
// compared too, since every sandbox has a /run of its own whose inode
// numbers may repeat.
inline int blocked_flocks(const std::string& file, pid_t pid = ::getpid()) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int blocked = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, owner, where;
    fields >> number >> arrow;
    if (arrow != "->") continue;
    fields >> kind >> advisory >> access >> owner >> where;
    if (kind == "FLOCK" && owner == std::to_string(pid) && where == id) ++blocked;
  }
  return blocked;
}

}  // namespace vorn::test
