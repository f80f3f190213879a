/*
 * Turns log records into lines on standard error, through a logger's own handlers and, when it
 * propagates, the root logger's. Loggers live in one process-wide table and are made on first
 * request; one without a level follows the root's. log() tests the level, copies the handler lists
 * under their locks, then formats and writes with those locks released. A separate mutex guards
 * the writing.
 */
#include "vorn/base/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>

#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"

namespace vorn::log {

namespace {

std::mutex stderr_mutex;

// Errors and worse are error lines of the console, warnings its warnings.
Kind kind_of(Level level) {
  if (static_cast<int>(level) >= static_cast<int>(Level::error)) return Kind::error;
  if (level == Level::warning) return Kind::warning;
  return Kind::plain;
}

void write_stderr_line(Level level, std::string line) {
  line = journal_lines(kind_of(level), STDERR_FILENO, std::move(line));
  // The line end joins the text before the write, so the whole line goes out under one hold of the
  // mutex and threads here cannot mix their lines.
  line += '\n';
  std::lock_guard<std::mutex> guard(stderr_mutex);
  write_all(STDERR_FILENO, line);
}

std::string now_text() {
  using clock = std::chrono::system_clock;
  auto now = clock::now();
  std::time_t t = clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  // Only the part below a second is kept: 1700000000042 ms gives 42, printed as ",042".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s,%03d", buffer, static_cast<int>(ms));
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::string format_record(std::string_view format, Level level, std::string_view name,
                          std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format.compare(i, 2, "%(") == 0) {
      // An unknown key, or an opening with no ")s" after it, falls through to the one-character
      // copy below, so a known field further on is still found. In "%(x %(name)s" the first key
      // read is "x %(name"; "%(x " is copied, then the name is filled in.
      std::size_t close = format.find(")s", i + 2);
      if (close != std::string_view::npos) {
        std::string_view key = format.substr(i + 2, close - i - 2);
        bool known = true;
        if (key == "levelname") out += level_name(level);
        else if (key == "name") out += name;
        else if (key == "message") out += message;
        else if (key == "asctime") out += now_text();
        else known = false;
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    out += format[i++];
  }
  return out;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger& Logger::get(const std::string& name) {
  static std::mutex table_mutex;
  // Entries are never erased and the map holds pointers, so a returned reference stays valid as
  // the table grows.
  static std::map<std::string, std::unique_ptr<Logger>> table;
  std::lock_guard<std::mutex> guard(table_mutex);
  auto& slot = table[name];
  if (!slot) {
    slot = std::make_unique<Logger>(name.empty() ? "root" : name);
    // The root thus has a level from the start, which ends the recursion in effective_level().
    if (name.empty()) slot->set_level(Level::warning);
  }
  return *slot;
}

Logger& Logger::root() { return get(""); }

void Logger::set_level(Level level) {
  std::lock_guard<std::mutex> guard(mutex_);
  level_ = level;
}

Level Logger::effective_level() const {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (level_) return *level_;
  }
  return root().effective_level();
}

void Logger::add_stderr_handler(std::string format, Level level) {
  std::lock_guard<std::mutex> guard(mutex_);
  handlers_.push_back({std::move(format), level});
}

bool Logger::has_handlers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return !handlers_.empty();
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard<std::mutex> guard(mutex_);
  propagate_ = propagate;
}

void Logger::emit(const std::vector<Handler>& handlers, Level level, std::string_view message) const {
  for (const auto& handler : handlers) {
    if (static_cast<int>(level) < static_cast<int>(handler.level)) continue;
    write_stderr_line(level, format_record(handler.format, level, name_, message));
  }
}

void Logger::log(Level level, std::string_view message) {
  // Only this logger's effective level is tested: its debug record can reach a root handler set to
  // debug while the root itself stands at warning.
  if (static_cast<int>(level) < static_cast<int>(effective_level())) return;
  std::vector<Handler> own;
  bool propagate;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    own = handlers_;
    propagate = propagate_;
  }
  emit(own, level, message);
  // A handler counts even when its level skipped the record: a warning that meets only an error
  // handler is written nowhere.
  bool handled = !own.empty();
  Logger& top = root();
  if (propagate && &top != this) {
    std::vector<Handler> root_handlers;
    {
      std::lock_guard<std::mutex> guard(top.mutex_);
      root_handlers = top.handlers_;
    }
    emit(root_handlers, level, message);
    handled = handled || !root_handlers.empty();
  }
  // With no handler anywhere, warnings and worse still reach standard error.
  if (!handled && static_cast<int>(level) >= static_cast<int>(Level::warning)) {
    write_stderr_line(level, std::string(message));
  }
}

void basic_config(Level level, std::string format) {
  Logger& top = Logger::root();
  top.set_level(level);
  // A later call still changes the level, but its format is dropped.
  if (!top.has_handlers()) top.add_stderr_handler(std::move(format));
}

}  // namespace vorn::log
