// The kernel's own copies: Windows has none that snipx uses.
#include "platform/kernel_copy.h"

namespace platform {

bool preallocate(int, int64_t) { return false; }

int64_t kernel_copy(int, int, size_t) { return -1; }

bool open_relay(Relay&, size_t) { return false; }

void close_relay(Relay&) {}

int64_t relay_copy(Relay&, int, int, size_t) { return -1; }

int64_t block_size(int) { return 0; }

}  // namespace platform
