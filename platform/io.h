// Descriptors: the one owner that closes each, and their calls made whole:
// one that a signal interrupts is made again, and a transfer that moves part
// of what it was given goes on with the rest. The engine reads and writes
// with these, and so does the platform layer (the terminal, the kernel's
// copies). read, write and close are POSIX's calls, which mingw's runtime
// has as well, so nothing here differs per platform and no _posix.cpp or
// _win32.cpp goes with this header.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace platform {

// An open descriptor, closed once, by its one owner: by close() where the
// close's answer matters (an output, whose late write error a file server
// may give only then), otherwise when it is given up or goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes it and says whether that succeeded; it is closed either way. Not
  // made again on EINTR: Linux has let the descriptor go by then, and a
  // second close could close another thread's.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
  }

  // Closes it, if it is open, without asking how that went: for a file
  // only read, or one given up.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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
