// How paths split on Linux, the one POSIX system snipx is built for.
#include "platform/paths.h"

#include <string>

namespace platform {

const char* path_separators() { return "/"; }

size_t drive_prefix_length(const std::string&) { return 0; }

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace platform
