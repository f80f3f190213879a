// The failure note of the operation running on a thread.
//
// Some operations answer as their contract says although a step of theirs
// failed: an edge stays stored when nginx refuses the new configuration, a
// reset goes on with an empty document when its own is missing, a peer is
// listed though ipset refused one of its addresses. The step that fails
// notes it here, where it happens; the answer and the printed lines stay
// as they are. The caller that turns an operation into an exit status (the
// host program) clears the note before the operation and reads it after.
//
// The note is one flag per thread: a worker thread's failures never reach
// the operation of another thread. It holds no text: what failed has been
// said where it failed.
#pragma once

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// Notes that a step of the operation on this thread failed.
void note_failure();

// Whether a failure was noted on this thread since the last call; clears
// the note.
bool take_failure_note();

}  // namespace vorn

#pragma GCC visibility pop
