// The one conversion between Windows' UTF-16 names and the UTF-8 strings the
// rest of snipx passes around. Windows-only: the sources that include it are
// chosen by CMake.
#pragma once

#include <string>

namespace console {

// Windows names may hold a lone surrogate, which UTF-8 cannot carry. Such a
// unit is encoded as if it were a code point (as WTF-8 does), so that every
// name the system hands over comes back unchanged when it is used.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const std::string& text);

}  // namespace console
