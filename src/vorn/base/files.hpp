// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/locks.hpp"

namespace vorn {

// True when anything (file, directory, link, even a dangling one) is at `path`.
bool exists(const std::string& path);

// The whole content of a regular file. A directory, a missing or unreadable
// file raises FileError: it is never taken for an empty text.
std::string read_file(const std::string& path);

// Replaces the file at `path` with `content`: the text goes to a temporary
// file in the same directory, which is then renamed over the old one, so no
// reader ever sees half a file and a failed write leaves the old content.
// The new file keeps the old file's permission bits (0644 for a new file).
// Raises FileError on failure.
void replace_file(const std::string& path, const std::string& content);

// Writes all of `data` to the descriptor, going on after short writes and
// interruptions; false (errno set) when the descriptor refuses it.
bool write_all(int fd, std::string_view data);

}  // namespace vorn
