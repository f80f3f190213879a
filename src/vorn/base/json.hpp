// JSON documents: key order kept, ASCII-only writers in two layouts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn {

using Json = nlohmann::ordered_json;

// Throws DecodeError naming `source` when `text` is not valid UTF-8.
void check_utf8(std::string_view text, const std::string& source);

// The whole file as UTF-8 text (FileError, DecodeError).
std::string read_utf8_file(const std::string& path);

// Parses UTF-8 JSON text. Invalid UTF-8 raises DecodeError; invalid JSON
// (the empty text included) raises JsonError with the line and column.
Json parse_json(std::string_view text, const std::string& source);

// Reads and parses a whole file (FileError, DecodeError, JsonError).
Json read_json_file(const std::string& path);

// The indented layout: `indent` spaces per level, one member or element a
// line, ": " after keys, [] and {} when empty, non-ASCII as \uXXXX, no final
// line end.
std::string dump_indented(const Json& value, int indent = 2);

// The one-line layout: ", " between items, ": " after keys, non-ASCII as
// \uXXXX, no final line end. Bytes that are not UTF-8 (tool output) are
// written as U+FFFD.
std::string dump_one_line(const Json& value);

}  // namespace vorn
