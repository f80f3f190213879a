// Failure types shared by every module.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

struct RunResult;

// Base of every failure this system raises itself.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program run with its exit status checked ended non-zero, was killed by a
// signal or ran past its time-out.
class CommandFailed : public Error {
 public:
  CommandFailed(std::vector<std::string> argv, int status, int signal, bool timed_out);
  // The failure of the run of `argv` that ended as `result` did: the one way
  // a run's outcome becomes a CommandFailed.
  static CommandFailed of(std::vector<std::string> argv, const RunResult& result);
  // The argument list, or {"sh", "-c", line} for a shell line.
  const std::vector<std::string>& argv() const { return argv_; }
  int status() const { return status_; }
  int signal() const { return signal_; }
  bool timed_out() const { return timed_out_; }

 private:
  std::vector<std::string> argv_;
  int status_;
  int signal_;
  bool timed_out_;
};

// A program could not be started (not found, not executable).
class StartFailure : public Error {
 public:
  StartFailure(std::vector<std::string> argv, int error_number);
  const std::vector<std::string>& argv() const { return argv_; }
  int error_number() const { return errno_; }

 private:
  std::vector<std::string> argv_;
  int errno_;
};

// A file could not be read, written or inspected.
class FileError : public Error {
 public:
  FileError(std::string path, int error_number);
  // With a reason of our own in place of the errno text.
  FileError(std::string path, int error_number, const std::string& reason);
  const std::string& path() const { return path_; }
  int error_number() const { return errno_; }

 private:
  std::string path_;
  int errno_;
};

// Bytes that are not valid UTF-8 where text was expected.
class DecodeError : public Error {
 public:
  DecodeError(std::string source, std::size_t offset);
  const std::string& source() const { return source_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string source_;
  std::size_t offset_;
};

// Text that is not valid JSON. The message names the source, the line and the
// column only: documents hold peer tokens, so the text is never quoted.
class JsonError : public Error {
 public:
  // `reason`, when given, is added after the position.
  JsonError(std::string source, std::size_t line, std::size_t column, const std::string& reason = "");
  const std::string& source() const { return source_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string source_;
  std::size_t line_;
  std::size_t column_;
};

// A record could not be built; names the field.
class ValidationError : public Error {
 public:
  ValidationError(std::string field, const std::string& reason);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// An answer for the host service: an HTTP status and a detail text.
class HttpError : public Error {
 public:
  HttpError(int status, std::string detail);
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// A failure caught by an operation and handed back to its caller as a value.
class Failure {
 public:
  // Captures the exception being handled; call only inside a catch block.
  static Failure current();
  explicit Failure(std::exception_ptr error);

  const std::string& text() const { return text_; }
  std::exception_ptr error() const { return error_; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }

  template <class E>
  bool is() const {
    try {
      std::rethrow_exception(error_);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::exception_ptr error_;
  std::string text_;
};

// Drops a failure handed back by an operation whose caller, by its own
// contract, does not look at it (a rule save after an edge is stored, for
// one). Named, so that each such place is visible and every other returned
// failure must be handled.
inline void ignore_failure(const std::optional<Failure>&) {}

// The text of any exception: what() for standard exceptions and for a
// stopped run (RunStopped).
std::string describe(std::exception_ptr error);

// An argument list as one readable text: ['iptables', '-A', 'INPUT'].
std::string format_argv(const std::vector<std::string>& argv);

}  // namespace vorn

#pragma GCC visibility pop
