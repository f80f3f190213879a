// The system's console: every message is one line on standard output.
#pragma once

#include <string_view>

namespace vorn {

// Writes `text` and a line end to standard output in a single write, under a
// process-wide lock, so lines of concurrent callers never interleave and our
// lines stand in their true order beside the output of programs we start.
void say(std::string_view text);

// Flushes the C and C++ standard output buffers; called before a program starts.
void flush_standard_streams();

}  // namespace vorn
