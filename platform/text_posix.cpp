// Text for standard output on Linux, the one POSIX system snipx is built
// for: the names' bytes go out as they are.
#include "platform/text.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

#include "platform/io.h"

namespace platform {

namespace {

// Where stdio's stdout writes: to descriptor 1, whole. A descriptor that
// does not block (O_NONBLOCK, set by the process that handed it over, and
// shared with it) refuses what its pipe has no room for; the rest waits
// until it takes more. Only a failure that no wait mends (a reader gone, a
// full disk) loses text.
ssize_t write_stdout(void*, const char* data, size_t size) {
  size_t done = 0;
  for (;;) {
    errno = 0;
    done += write_all(STDOUT_FILENO, data + done, size - done);
    if (done == size || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (retrying([&] { return ::poll(&out, 1, -1); }) < 0) break;
  }
  return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

}  // namespace

void make_stdout_wait() {
  // stdio keeps its buffer and its flushes, so that what is printed before
  // the output is opened still goes out in one piece; only the write under
  // them is ours. Buffered as stdio buffers stdout: by line on a terminal,
  // else in blocks.
  cookie_io_functions_t io = {nullptr, write_stdout, nullptr, nullptr};
  FILE* out = fopencookie(nullptr, "w", io);
  if (out == nullptr) return;
  if (setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ) != 0) {
    std::fclose(out);
    return;
  }
  std::fflush(stdout);
  stdout = out;
}

void write_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace platform
