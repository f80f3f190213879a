// Named loggers with handlers on standard error and a root logger.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// Formats one record. The format knows %(levelname)s, %(name)s, %(message)s
// and %(asctime)s; anything else stands as written.
std::string format_record(std::string_view format, Level level, std::string_view name,
                          std::string_view message);

inline constexpr std::string_view kDefaultFormat = "%(levelname)s:%(name)s:%(message)s";

class Logger {
 public:
  // The logger of that name, made on first use; "" is the root logger.
  static Logger& get(const std::string& name);
  static Logger& root();

  const std::string& name() const { return name_; }

  void set_level(Level level);
  // Its own level, or the root's when it has none.
  Level effective_level() const;
  // Adds a handler that writes each record, formatted, as one line on
  // standard error.
  void add_stderr_handler(std::string format, Level level = Level::debug);
  bool has_handlers() const;
  // Whether records also go to the root logger's handlers (default true).
  void set_propagate(bool propagate);

  void log(Level level, std::string_view message);
  void debug(std::string_view message) { log(Level::debug, message); }
  void info(std::string_view message) { log(Level::info, message); }
  void warning(std::string_view message) { log(Level::warning, message); }
  void error(std::string_view message) { log(Level::error, message); }

  explicit Logger(std::string name);

 private:
  struct Handler {
    std::string format;
    Level level;
  };
  void emit(const std::vector<Handler>& handlers, Level level, std::string_view message) const;

  std::string name_;
  mutable std::mutex mutex_;
  std::optional<Level> level_;
  std::vector<Handler> handlers_;
  bool propagate_ = true;
};

// One-call set-up of the root logger: sets its level and, when it has no
// handler yet, adds one on standard error with `format`.
void basic_config(Level level, std::string format = std::string(kDefaultFormat));

}  // namespace vorn::log

#pragma GCC visibility pop
