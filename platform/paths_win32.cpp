// How paths split on Windows: at a backslash or a slash, after a drive
// prefix.
#include "platform/paths.h"

#include <string>

namespace platform {

const char* path_separators() { return "\\/"; }

size_t drive_prefix_length(const std::string& path) { return drive_letter_length(path); }

std::wstring leaf_of(const std::wstring& path) { return leaf_of(path, L"\\/"); }

}  // namespace platform
