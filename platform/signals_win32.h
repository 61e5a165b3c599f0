// How a run is broken off on Windows, beyond what signals.h says of the
// private file. Windows-only: the sources that include it are chosen by
// CMake.
#pragma once

namespace platform {

// From here on, every break fails the run: Ctrl-C, Ctrl-Break and closing
// the console, and, under Wine, SIGQUIT. Called first thing in wmain.
void end_run_on_breaks();

// Ends the run as a break does, at once: the private file goes, and the
// status is STATUS_CONTROL_C_EXIT.
[[noreturn]] void break_run();

}  // namespace platform
