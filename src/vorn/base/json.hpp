// JSON documents: key order kept, ASCII-only writers in two layouts.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/files.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

using Json = nlohmann::ordered_json;

// Throws DecodeError naming `source` when `text` is not valid UTF-8.
void check_utf8(std::string_view text, const std::string& source);

// Deepest nesting of arrays and objects that parse_json accepts. It bounds
// what every later step does with a value (copies, the writers below, whose
// indented output grows with the square of the depth).
inline constexpr std::size_t kJsonNestingLimit = 256;

// The whole regular file of at most `max_bytes` as UTF-8 text (FileError,
// DecodeError).
std::string read_utf8_file(const std::string& path, std::size_t max_bytes = kDocumentCap);

// Parses UTF-8 JSON text. Invalid UTF-8 raises DecodeError; every other
// failure raises JsonError with the line and column: invalid JSON (the empty
// text included), a number too large for a double ("1e400"), and arrays or
// objects nested deeper than kJsonNestingLimit.
Json parse_json(std::string_view text, const std::string& source);

// Reads and parses a whole file (FileError, DecodeError, JsonError).
Json read_json_file(const std::string& path, std::size_t max_bytes = kDocumentCap);

// True for what carries nothing: null, false, zero and the empty text,
// array or object.
bool holds_nothing(const Json& value);

// The indented layout: `indent` spaces per level, one member or element a
// line, ": " after keys, [] and {} when empty, non-ASCII as \uXXXX, no final
// line end.
std::string dump_indented(const Json& value, int indent = 2);

// The one-line layout: ", " between items, ": " after keys, non-ASCII as
// \uXXXX, no final line end. Bytes that are not UTF-8 (tool output) are
// written as U+FFFD.
std::string dump_one_line(const Json& value);

// A document that this process has just written, kept with the bytes it
// wrote, so that the next change of a file that still holds exactly those
// bytes can start from it instead of parsing the text again. It is not the
// parse of those bytes: it equals the parse as JSON values compare and is
// written out the same, but its numbers keep the kinds they were given (a
// signed 5 where the parse gives an unsigned one). Its one accessor says so
// and hands the tree out once, to a caller that changes it and writes it
// back whole. One document at a time, held by the module that writes the
// file and used while the lock of the file's writers is held.
class KeptDocument {
 public:
  // Keeps `tree`, just written to `path` as `text`, in place of what was kept.
  void keep(const std::string& path, std::string text, Json tree);
  // The tree kept for `path` when `text` (just read from it) is what was
  // written there, taken (a second call finds nothing); nothing otherwise.
  std::optional<Json> take_with_numbers_as_given(const std::string& path, std::string_view text);

  // While off, no KeptDocument keeps or gives a tree, so a test can run an
  // operation with every document parsed and compare.
  static void set_used(bool on);

 private:
  std::mutex mutex_;
  std::string path_, text_;
  std::optional<Json> tree_;
};

// For the benchmarks alone: true when VORN_BENCH_OFF, a comma-separated
// list, names `device`, so that one run can time an operation with one of
// its speed devices switched off beside the same operation with all of them.
bool bench_device_off(std::string_view device);

}  // namespace vorn

#pragma GCC visibility pop
