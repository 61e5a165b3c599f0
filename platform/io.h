// Descriptor calls made whole: one that a signal interrupts is made again,
// and a transfer that moves part of what it was given goes on with the rest.
// The engine reads and writes with these, and so does the platform layer
// (the terminal, the kernel's copies). read and write are POSIX's calls,
// which mingw's runtime has as well, so nothing here differs per platform
// and no _posix.cpp or _win32.cpp goes with this header.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace platform {

// Makes `call` again for as long as it fails with EINTR: a handler ran, and
// not every call is restarted after one (SA_RESTART or not).
template <class Call>
auto retrying(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

inline ssize_t read_some(int fd, char* data, size_t size) {
  return retrying([&] { return ::read(fd, data, size); });
}

// Writes all `size` bytes of `data` to fd. Returns how many reached it: all,
// or fewer when a write failed after some went through (a file size limit,
// a full disk) or wrote nothing, which is no progress and no success.
inline size_t write_all(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = retrying([&] { return ::write(fd, data + done, size - done); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace platform
