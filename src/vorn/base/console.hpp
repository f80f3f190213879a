// The system's console: every message is one line on standard output.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// What a line reports. The caller that prints a line knows it: an error (an
// operation or a step that failed), a warning (something left out or a
// default taken in place of what was given) or anything else. Under the
// journal an error line is written with the prefix "<3>" and a warning with
// "<4>", which the journal reads as the line's priority and takes away;
// anywhere else every line is written as it stands.
enum class Kind { plain, warning, error };

// Writes `text` and a line end to standard output in a single write, under a
// process-wide lock, so lines of concurrent callers never interleave and our
// lines stand in their true order beside the output of programs we start.
void say(std::string_view text);
// The same for a line of the given kind; say_warning and say_error name it.
void say(Kind kind, std::string_view text);
void say_warning(std::string_view text);
void say_error(std::string_view text);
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

// Whether descriptor `fd` is the stream of the journal that JOURNAL_STREAM
// names ("DEVICE:INODE", set by the service manager for a service whose
// output goes to the journal): the device and inode of `fd` are those.
bool writes_to_journal(int fd);

// `text` as it is written to `fd` as lines of `kind`: under the journal with
// the kind's prefix before each of its lines but the empty ones, anywhere
// else unchanged.
std::string journal_lines(Kind kind, int fd, std::string text);

// From now on every line written through `stream`, whose output goes to
// descriptor `fd`, is of `kind`: under the journal `stream` writes each line
// whole, with the prefix, straight to `fd`; anywhere else nothing changes.
// For a stream that carries one kind of line only (the host's standard
// error). Called once, before the stream is used.
void mark_stream_lines(std::ostream& stream, int fd, Kind kind);

}  // namespace vorn

#pragma GCC visibility pop
