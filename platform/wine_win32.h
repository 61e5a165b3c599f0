// Whether the Windows build runs under Wine, where a few things it relies on
// differ (doc/windows.md). Windows-only: the sources that include it are
// chosen by CMake.
#pragma once

namespace platform {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool under_wine();

}  // namespace platform
