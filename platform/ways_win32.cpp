// The kernel's own copies: Windows has none that snipx uses.
#include "platform/ways.h"

namespace platform {

bool preallocate(int, int64_t, int64_t) { return false; }

bool clone_range(int, int64_t, int, int64_t, int64_t) { return false; }

int64_t kernel_copy(int, int, size_t) { return -1; }

// The final FlushFileBuffers writes everything back.
Writeback start_writeback(int, int64_t, int64_t) { return Writeback::kRefused; }

Writeback wait_writeback(int, int64_t, int64_t) { return Writeback::kRefused; }

FileSystemWays file_system_ways(const FileFacts&, const FileFacts&) {
  FileSystemWays ways;
  ways.reserve_pays = false;
  return ways;
}

}  // namespace platform
