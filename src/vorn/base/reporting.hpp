// What the background workers report with: the local time that stamps their
// reports and status files, the process's logging set-up, and the log line
// of a failed pass.
#pragma once

#include <ctime>
#include <functional>
#include <string>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

namespace log {
class Logger;
}

// Logs the exception being handled as a failed pass of a worker's loop
// ("Error in processing loop: {e}", at level ERROR); a stopped run
// (RunStopped) is no failure and is not logged.
void log_pass_failure(log::Logger& logger);

// The local time formatted with strftime's `format`: the stamp of the
// workers' reports and status files.
std::string local_time(const char* format);
// Test seam: the moment local_time() formats; an empty function restores
// the system clock.
void set_clock(std::function<std::time_t()> clock);

// The process's basic logging set-up, unless the root logger has a handler
// already; made once, when the first worker is built. Not at load time: a
// linked module is loaded at the start of every host command, and the
// set-up must not change the log lines of commands that run no worker.
void configure_worker_logging();

}  // namespace vorn

#pragma GCC visibility pop
