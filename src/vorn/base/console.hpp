// The system's console: every message is one line on standard output.
#pragma once

#include <string>
#include <string_view>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// Writes `text` and a line end to standard output in a single write, under a
// process-wide lock, so lines of concurrent callers never interleave and our
// lines stand in their true order beside the output of programs we start.
void say(std::string_view text);
// The same for a text the caller gives up: the line end is added in place,
// without a copy (for long results).
void say_owned(std::string&& text);

// True once a line of say() could not be written (standard output closed, a
// reader gone, a full device); console_output_error() is then the errno of
// the first such failure. The line is lost; the caller decides what it means.
bool console_output_failed();
int console_output_error();

// Flushes the C and C++ standard output buffers; called before a program starts.
void flush_standard_streams();

}  // namespace vorn

#pragma GCC visibility pop
