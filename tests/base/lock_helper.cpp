// Helper program for the lock and file tests: another process that takes a
// lock or writes a file while the test watches it.
//
//   lock_helper path PATH        take the lock of PATH, print "locked", hold
//                                it until standard input ends
//   lock_helper change           the same with the change lock
//   lock_helper stoppable        arm the stop of the runs (SIGTERM stops
//                                them), wait for the change lock in THREADS
//                                threads and print "locked" or "stopped" for
//                                each, then hold until standard input ends
//   lock_helper replace PATH N   print "writing", then replace PATH with N
//                                bytes again and again until killed
//
// A lock that cannot be taken is said on standard error, with exit status 1.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"

namespace {

void hold() {
  std::puts("locked");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "path" && argc == 3) {
    auto lock = vorn::lock_path(argv[2]);
    hold();
    return 0;
  }
  if (mode == "change" && argc == 2) {
    auto lock = vorn::lock_changes();
    hold();
    return 0;
  }
  if (mode == "stoppable" && argc == 3) {
    vorn::arm_run_stop();
    std::signal(SIGTERM, [](int) { vorn::stop_runs(); });
    std::vector<std::thread> waiters;
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      waiters.emplace_back([] {
        try {
          auto lock = vorn::lock_changes();
          std::puts("locked");
        } catch (const vorn::RunStopped&) {
          std::puts("stopped");
        }
        std::fflush(stdout);
      });
    }
    for (auto& waiter : waiters) waiter.join();
    hold();
    return 0;
  }
  if (mode == "replace" && argc == 4) {
    const std::string content(std::stoul(argv[3]), 'x');
    std::puts("writing");
    std::fflush(stdout);
    while (true) vorn::replace_file(argv[2], content);
  }
  std::fputs("usage: lock_helper path PATH | change | stoppable THREADS | replace PATH BYTES\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lock_helper: %s\n", e.what());
    return 1;
  }
}
