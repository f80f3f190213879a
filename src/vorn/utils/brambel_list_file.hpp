// What the owners of the engine's list files (brambel_edge_list,
// brambel_peer_list) and the list helpers of Utils share: the lenient read of
// a list file and the test for a list that holds nothing at all. For the
// library's own sources only.
#pragma once

#include <optional>
#include <string>

#include "vorn/base/json.hpp"

namespace vorn::utils::list_file {

// The parsed list, or nothing for a missing or empty (0-byte) file or one
// holding null; anything else that cannot be read raises (FileError,
// DecodeError, JsonError).
std::optional<Json> read_lenient(const std::string& path);

// True for an array, object or text without elements; a number, a boolean
// or null has no length at all, and a list that is one of them is a fault
// in the file (an Error naming `path`).
bool has_no_elements(const Json& value, const std::string& path);

}  // namespace vorn::utils::list_file
