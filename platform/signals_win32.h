// How a run is broken off on Windows, beyond what signals.h says of the
// private file. Windows-only: the sources that include it are chosen by
// CMake.
#pragma once

namespace platform {

// From here on, Ctrl-C, Ctrl-Break and closing the console fail the run.
// Called as the process attaches to its image, before the runtime starts.
void end_run_on_breaks();

// From here on, under Wine, SIGQUIT fails the run too, watched by a thread
// that only Wine's runs start; on Windows, which has no SIGQUIT, it does
// nothing. Called first thing in wmain: the thread is not made while the
// image attaches.
void end_run_on_quit();

// Ends the run as a break does, at once: the private file goes, and the
// status is STATUS_CONTROL_C_EXIT.
[[noreturn]] void break_run();

}  // namespace platform
