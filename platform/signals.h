// The signals that end the process, and the private file they must not
// leave behind. signals_posix.cpp and signals_win32.cpp implement it, and
// CMake picks the one for the platform.
#pragma once

#include <bitset>
#include <csignal>
#include <string>

#include "platform/files.h"

namespace platform {

// Removes the private file at `path` in `dir` should a signal end the
// process (any whose default action does, SIGKILL aside) before
// unguard_private_file is called; the signal then takes its earlier course.
// A signal ignored when snipx started stays ignored. `dir` must stay open
// until then.
void guard_private_file(const Directory& dir, const std::string& path);
void unguard_private_file();

// While one lives, a signal that would end the process waits: the private
// file is made and guarded meanwhile, so that no such signal can end the run
// between its making and its guard. A signal that came meanwhile takes its
// course when the hold ends. Windows' breaks cannot be held back
// (signals_win32.cpp): there it holds nothing.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  // The signals this hold blocked, those that were not blocked before it:
  // only they are let through again.
  std::bitset<NSIG> held_;
};

// From here on, a write past the file-size limit (ulimit -f) fails with
// EFBIG, a write error like any other, instead of ending the process by
// SIGXFSZ with no message and no status of snipx's own. Called just before
// the output is opened.
void ignore_file_size_limit();

}  // namespace platform
