#include "vorn/base/failure_note.hpp"

namespace vorn {

namespace {
thread_local bool noted = false;
}  // namespace

void note_failure() { noted = true; }

bool take_failure_note() {
  const bool was = noted;
  noted = false;
  return was;
}

}  // namespace vorn
