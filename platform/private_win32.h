// The private file's mark for deletion on Windows, shared by the replacement
// and the metadata. Windows-only: the sources that include it are chosen by
// CMake.
#pragma once

#include <windows.h>

namespace platform {

// Marks the file open on `h` (with DELETE access) to go when its last handle
// closes, or takes the mark off (FileDispositionInfo). While marked, the file
// cannot be opened again by name, its named streams included. False where
// the file system cannot mark it.
bool mark_for_deletion(HANDLE h, bool deleted);

}  // namespace platform
