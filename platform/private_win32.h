// The private file's mark for deletion on Windows, shared by the replacement
// and the metadata, and the in-place question with Wine's part passed in.
// Windows-only: the sources that include it are chosen by CMake.
#pragma once

#include <windows.h>

#include "platform/replace.h"

namespace platform {

// why_not_in_place for the source open on `source`, `access_shown` being
// shows_permissions(): a test asks it of Windows' own refusal under Wine.
InPlaceRefusal why_not_in_place(HANDLE source, bool access_shown);

// Marks the file open on `h` (with DELETE access) to go when its last handle
// closes, or takes the mark off (FileDispositionInfo). While marked, the file
// cannot be opened again by name, its named streams included. False where
// the file system cannot mark it.
bool mark_for_deletion(HANDLE h, bool deleted);

// Moves a file marked for deletion by `move()`, which says whether it moved.
// A marked file cannot be opened to be moved: `mark(false)` takes the mark
// off just before, and `mark(true)` puts it back should the move fail, so
// that a break afterwards still leaves nothing. The calls are passed in so
// that the order can be tried where the system does not enforce it (Wine
// moves a marked file all the same).
template <typename Mark, typename Move>
bool move_marked(Mark&& mark, Move&& move) {
  mark(false);
  if (move()) return true;
  mark(true);
  return false;
}

}  // namespace platform
