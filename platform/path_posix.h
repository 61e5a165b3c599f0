// How a path splits on Linux: the directory that holds it and its name
// there. For the POSIX files of platform/; files_posix.cpp implements it.
#pragma once

#include <string>

namespace platform {

// The directory part of `path`: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// The name of `path` within its directory.
std::string leaf_of(const std::string& path);

}  // namespace platform
