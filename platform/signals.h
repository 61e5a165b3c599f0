// The signals that end the process, and the private file they must not
// leave behind. signals_posix.cpp and signals_win32.cpp implement it, and
// CMake picks the one for the platform.
#pragma once

#include <string>

namespace platform {

// Removes the private file at `path` should a signal end the process (any
// whose default action does, SIGKILL aside) before release_private_file is
// called; the signal then takes its earlier course.
// A signal ignored when snipx started stays ignored.
void guard_private_file(const std::string& path);
void release_private_file();

}  // namespace platform
