// The private file that Ctrl-C, Ctrl-Break or closing the console must not
// leave behind, on Windows.
#include "platform/signals.h"

#include <cstdlib>

#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

namespace {

wchar_t* volatile guarded_path = nullptr;

// Runs on a thread of its own when Ctrl-C, Ctrl-Break or closing the console
// ends the process. A file still marked for deletion goes anyway when the
// process ends (replace_win32.cpp); this one had its mark taken off for the
// rename, or sits where marks cannot be made.
BOOL WINAPI delete_on_break(DWORD) {
  if (wchar_t* path = guarded_path) DeleteFileW(path);
  return FALSE;  // the next handler ends the process (terminal_win32.cpp)
}

}  // namespace

void guard_private_file(const Directory&, const std::string& path) {
  unguard_private_file();
  guarded_path = _wcsdup(system_path(path).c_str());
  if (guarded_path != nullptr) SetConsoleCtrlHandler(delete_on_break, TRUE);
}

void unguard_private_file() {
  if (guarded_path == nullptr) return;
  SetConsoleCtrlHandler(delete_on_break, FALSE);
  wchar_t* path = guarded_path;
  guarded_path = nullptr;
  free(path);
}

// The console's control handler runs on a thread of its own and cannot be
// held back; it is set before the file is made.
void hold_signals() {}
void let_signals_through() {}

// Windows has no such signal: a write past a quota just fails.
void ignore_file_size_limit() {}


}  // namespace platform
