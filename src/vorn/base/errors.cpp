#include "vorn/base/errors.hpp"

#include <cstring>

#include "vorn/base/process.hpp"

namespace vorn {

std::string format_argv(const std::vector<std::string>& argv) {
  std::string text = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) text += ", ";
    text += "'";
    for (char c : argv[i]) {
      // Quotes and backslashes get a backslash, so the argument it's shows as 'it\'s' and cannot
      // seem to end early; other bytes pass unchanged.
      if (c == '\'' || c == '\\') text += '\\';
      text += c;
    }
    text += "'";
  }
  return text + "]";
}

namespace {

// A time-out is reported ahead of a signal, and a signal ahead of the exit status, so only one
// cause appears when several are set.
std::string command_failed_text(const std::vector<std::string>& argv, int status, int signal,
                                 bool timed_out) {
  std::string text = "Command " + format_argv(argv);
  if (timed_out) return text + " timed out";
  if (signal) return text + " was killed by signal " + std::to_string(signal);
  return text + " returned non-zero exit status " + std::to_string(status) + ".";
}

}  // namespace

// The base class is initialised first, so the message reads argv before it is moved into argv_.
// The other constructors here rely on the same order.
CommandFailed::CommandFailed(std::vector<std::string> argv, int status, int signal, bool timed_out)
    : Error(command_failed_text(argv, status, signal, timed_out)),
      argv_(std::move(argv)),
      status_(status),
      signal_(signal),
      timed_out_(timed_out) {}

StartFailure::StartFailure(std::vector<std::string> argv, int error_number)
    : Error("Cannot start " + format_argv(argv) + ": " + std::strerror(error_number)),
      argv_(std::move(argv)),
      errno_(error_number) {}

FileError::FileError(std::string path, int error_number)
    : Error(std::string(std::strerror(error_number)) + ": '" + path + "'"),
      path_(std::move(path)),
      errno_(error_number) {}

FileError::FileError(std::string path, int error_number, const std::string& reason)
    : Error(reason + ": '" + path + "'"), path_(std::move(path)), errno_(error_number) {}

DecodeError::DecodeError(std::string source, std::size_t offset)
    : Error("Invalid UTF-8 in " + source + " at byte " + std::to_string(offset)),
      source_(std::move(source)),
      offset_(offset) {}

JsonError::JsonError(std::string source, std::size_t line, std::size_t column, const std::string& reason)
    : Error("Invalid JSON in " + source + ": line " + std::to_string(line) + " column " +
            std::to_string(column) + (reason.empty() ? "" : ": " + reason)),
      source_(std::move(source)),
      line_(line),
      column_(column) {}

ValidationError::ValidationError(std::string field, const std::string& reason)
    : Error(field + ": " + reason), field_(std::move(field)) {}

HttpError::HttpError(int status, std::string detail)
    : Error(std::to_string(status) + ": " + detail), status_(status), detail_(std::move(detail)) {}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const RunStopped& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Failure::Failure(std::exception_ptr error) : error_(error), text_(describe(error)) {}

// Outside a catch block current_exception() is null, which describe() cannot rethrow.
Failure Failure::current() { return Failure(std::current_exception()); }

}  // namespace vorn
