// The breaks that end a run on Windows, and the private file they must not
// leave behind.
#include "platform/signals.h"
#include "platform/signals_win32.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>

#include "platform/wide_win32.h"
#include "platform/wine_win32.h"

namespace platform {

namespace {

wchar_t* volatile guarded_path = nullptr;

// A file still marked for deletion goes anyway when the process ends
// (replace_win32.cpp); this one had its mark taken off for the rename, or
// sits where marks cannot be made.
void delete_guarded() {
  if (wchar_t* path = guarded_path) DeleteFileW(path);
}

// Ctrl-C, Ctrl-Break or closing the console ends the run as Windows' own
// default handler does, with STATUS_CONTROL_C_EXIT (0xC000013A), which
// scripts know as a break; Wine's default handler ends it with 0, as if the
// run had succeeded. Registered first, it runs last: the question's handler
// (terminal_win32.cpp) comes before it.
BOOL WINAPI end_run_on_break(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  delete_guarded();
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// Wine ends the thread that SIGQUIT reaches, with status 0, and the process
// with it when that was its last thread; no handler of the program runs.
// A thread that sees the main one end before the process did ends the run
// as a break. The kernel gives a signal sent to the process to its main
// thread whenever that thread takes it, and Wine does not block SIGQUIT.
// TerminateProcess, not ExitProcess: the main thread may have died holding
// a lock of the runtime's that the process's own ending would wait for.
DWORD WINAPI watch_main_thread(void* main_thread) {
  if (WaitForSingleObject(static_cast<HANDLE>(main_thread), INFINITE) == WAIT_OBJECT_0) {
    delete_guarded();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  return 0;
}

}  // namespace

void end_run_on_breaks() { SetConsoleCtrlHandler(end_run_on_break, TRUE); }

// Windows has no SIGQUIT: there the run stays a single thread.
void end_run_on_quit() {
  if (!under_wine()) return;
  HANDLE main_thread = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, SYNCHRONIZE,
                      FALSE, 0)) {
    HANDLE watcher = CreateThread(nullptr, 0, watch_main_thread, main_thread, 0, nullptr);
    if (watcher != nullptr) CloseHandle(watcher);
  }
}

void break_run() {
  end_run_on_break(CTRL_C_EVENT);
  std::abort();  // not reached
}

void guard_private_file(const Directory&, const std::string& path) {
  unguard_private_file();
  guarded_path = _wcsdup(system_path(path).c_str());
}

void unguard_private_file() {
  if (guarded_path == nullptr) return;
  wchar_t* path = guarded_path;
  guarded_path = nullptr;
  free(path);
}

// The console's control handler runs on a thread of its own and cannot be
// held back; it is set before the file is made.
SignalHold::SignalHold() {}
SignalHold::~SignalHold() {}

// Windows has no such signal: a write past a quota just fails.
void ignore_file_size_limit() {}

}  // namespace platform
