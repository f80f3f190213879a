/*
 * Gives worker loops their failure log line, local time stamps from a replaceable clock, and a
 * one-time logging set-up. The clock is shared by all threads under one mutex.
 */
#include "vorn/base/reporting.hpp"

#include <exception>
#include <mutex>

#include "vorn/base/errors.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"

namespace vorn {

void log_pass_failure(log::Logger& logger) {
  try {
    // Rethrowing lets the handlers below sort the current exception by type, so this must be
    // called from inside a catch block; with no exception being handled, the throw ends the
    // process.
    throw;
  } catch (const RunStopped&) {
    // A pass that a stop of the runs ended did not fail.
  } catch (...) {
    logger.error("Error in processing loop: " + printable(describe(std::current_exception())));
  }
}

namespace {
std::mutex clock_mutex;
std::function<std::time_t()>& clock_function() {
  static std::function<std::time_t()> clock;
  return clock;
}
}  // namespace

void set_clock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> guard(clock_mutex);
  clock_function() = std::move(clock);
}

std::string local_time(const char* format) {
  std::time_t now;
  {
    std::lock_guard<std::mutex> guard(clock_mutex);
    // The clock runs with the mutex held, so it must not call local_time() or set_clock() itself.
    now = clock_function() ? clock_function()() : std::time(nullptr);
  }
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buffer[128];
  // A result that does not fit the buffer gives n = 0, hence an empty string.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

void configure_worker_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!log::Logger::root().has_handlers()) log::basic_config(log::Level::info);
  });
}

}  // namespace vorn
