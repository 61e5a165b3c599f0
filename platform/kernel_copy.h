// The ways the kernel moves a file's bytes for snipx without them passing
// through the process, and the reservation of the output's space.
// kernel_copy_posix.cpp and kernel_copy_win32.cpp implement it, and CMake
// picks the one for the platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Reserves disk space for the first `size` bytes of a new output without
// changing its length, so that the file system can lay it out in one piece.
// Returns false where that is not supported; the copy goes on without it.
bool preallocate(int fd, int64_t size);

// Has the kernel copy up to `size` bytes from the file position of `in` to
// that of `out`, moving both, without the bytes passing through the process.
// Returns how many it copied, or 0 or -1 where it will not: other file
// systems, pipes, devices, /proc files, a platform without such a call, or the
// source at its end. The caller then moves the rest by reading and writing,
// which also tells a failing source from a failing output.
int64_t kernel_copy(int in, int out, size_t size);

// A pipe through which the kernel moves a file's bytes into another file
// (splice). They are copied once, from the source's page cache into the
// output's, where reading into a buffer and writing it out copies them twice.
struct Relay {
  int from = -1;  // the pipe's read end
  int to = -1;    // its write end
  size_t size = 0;
};

// Opens a relay that holds `size` bytes at once. Returns false where there
// is none: a platform without splice, or a pipe that may not grow that large
// (a smaller one takes more calls than the buffer would).
bool open_relay(Relay& relay, size_t size);
void close_relay(Relay& relay);

// Moves up to `size` bytes (at most what the relay holds) from the file
// position of `in` to that of `out`. Returns how many reached `out`, or 0 or
// -1 where it will not, as kernel_copy does. When bytes are left in the pipe
// (the output took only part of them), the relay is closed, every later call
// returns -1, and `in` stands past bytes that `out` did not get: the caller
// puts it back.
int64_t relay_copy(Relay& relay, int in, int out, size_t size);

// The block size of the file system that holds fd, the unit in which it can
// share extents between files; 0 where it cannot be told.
int64_t block_size(int fd);

}  // namespace platform
