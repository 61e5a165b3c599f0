// The one conversion between Windows' UTF-16 names and the UTF-8 strings the
// rest of snipx passes around. Windows-only: the sources that include it are
// chosen by CMake.
#pragma once

#include <string>

namespace platform {

// Windows names may hold a lone surrogate, which UTF-8 cannot carry. Such a
// unit is encoded as if it were a code point (as WTF-8 does), so that every
// name the system hands over comes back unchanged when it is used.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const std::string& text);

// A path as the wide-character calls take it. Windows hands a path in the \\?\ form (long paths without the system's
// long-path setting) to the file system as it is, without making its slashes
// backslashes. No Windows name can hold a slash, so there each one can only
// be meant as a separator, like the one that joins OUTPUT.TMP to its
// directory.
std::wstring system_path(const std::string& path);

}  // namespace platform
