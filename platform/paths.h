// Paths: where the directory part of a path ends, and the names of the
// files snipx makes there, OUTPUT.TMP and the private file beside it. The
// rules both platforms share are written here, so that the fuzz target,
// built on Linux, tries the Windows ones too; paths_posix.cpp and
// paths_win32.cpp give each platform's separators and the rest, and CMake
// picks the one for the platform.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The name of the file the three-word form fills, and the range is kept
// under when a run fails.
inline constexpr char kTempName[] = "OUTPUT.TMP";

// The characters that separate directories in a path: the directory part
// of a path ends at the last of any of them.
const char* path_separators();

// The length of the drive prefix a path opens with, 0 for none: Windows'
// "C:", which alone names the current directory of drive C, not the
// process's.
size_t drive_prefix_length(const std::string& path);

// Windows' drive prefix: a letter and a colon. Its drive_prefix_length is
// this; it is written here, out of paths_win32.cpp, so that the fuzz
// target, built on Linux, tries it too.
inline size_t drive_letter_length(const std::string& path) {
  const bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

// The name of `path` within its directory: what follows the last of
// `separators`.
template <class Char>
std::basic_string<Char> leaf_of(const std::basic_string<Char>& path, const Char* separators) {
  const size_t at = path.find_last_of(separators);
  return at == std::basic_string<Char>::npos ? path : path.substr(at + 1);
}

// The same, split by this platform's separators.
inline std::string leaf_of(const std::string& path) { return leaf_of(path, path_separators()); }

// The path of OUTPUT.TMP in the directory of `path`. The directory part ends
// at the last of any of `separators`, and the joining separator is always a
// forward slash. A name without a separator gives OUTPUT.TMP after the first
// `drive_prefix` characters: the drive's current directory ("C:" on
// Windows), or with none the bare OUTPUT.TMP in the current directory.
inline std::string make_temp_path(const std::string& path, const char* separators, size_t drive_prefix) {
  const size_t at = path.find_last_of(separators);
  if (at != std::string::npos) return path.substr(0, at) + "/" + kTempName;
  return path.substr(0, drive_prefix) + kTempName;
}

// The same, by this platform's rule.
inline std::string temp_path_beside(const std::string& path) {
  return make_temp_path(path, path_separators(), drive_prefix_length(path));
}

// The path of a private file beside OUTPUT.TMP at `temp_path`: its name and
// `suffix`, joined by a dot, in the same directory. A suffix added to the
// whole path keeps the file there without a second reading of the path:
// "C:OUTPUT.TMP" stays on drive C.
inline std::string private_path(const std::string& temp_path, const std::string& suffix) {
  return temp_path + "." + suffix;
}

// Linux only, for the POSIX files of platform/. The directory part of
// `path`: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// Linux only: the name through which the process reaches its own
// descriptor `fd`, under /proc.
std::string descriptor_path(int fd);

// Windows only: the name of `path`, as the wide-character calls give it,
// within its directory.
std::wstring leaf_of(const std::wstring& path);

}  // namespace platform
