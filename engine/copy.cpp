#include "engine/copy.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

namespace {

constexpr int64_t kBlock = 4096;
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kPage = 4096;

// One buffer for the whole copy, page-aligned so that the kernel moves whole
// pages. Its start within the page is chosen against the source offset: when
// the destination of the kernel's memcpy lands just past its source within a
// page, the copy runs several times slower.
class Buffer {
 public:
  explicit Buffer(int64_t source_offset)
      : base_(static_cast<char*>(::operator new(kBufferSize + kPage, std::align_val_t(kPage)))) {
    size_t in_page = static_cast<size_t>(source_offset % static_cast<int64_t>(kPage));
    data_ = base_ + (in_page >= kPage - 512 ? kPage / 2 : 0);
  }
  ~Buffer() { ::operator delete(base_, std::align_val_t(kPage)); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return kBufferSize; }

 private:
  char* base_;
  char* data_;
};

ssize_t read_some(int fd, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // 0 bytes written is no progress, not success
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A source that cannot be positioned (a pipe) or whose length is unknown is
// read up to the offset, so that running out before it is noticed.
bool skip_by_reading(int fd, int64_t offset, const Buffer& buf) {
  while (offset > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(buf.size())));
    ssize_t n = read_some(fd, buf.data(), want);
    if (n <= 0) return false;
    offset -= n;
  }
  return true;
}

bool position(const Source& source, int64_t offset, const Buffer& buf) {
  if (source.length != console::kUnknownLength &&
      lseek(source.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset))
    return true;
  return skip_by_reading(source.fd, offset, buf);
}

int64_t blocks_started(int64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

void show_progress(const console::Terminal& term, int64_t before, int64_t after) {
  static const std::string kDots(256, '.');
  int64_t dots = blocks_started(after) - blocks_started(before);
  while (dots > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(dots, static_cast<int64_t>(kDots.size())));
    console::write_terminal(term, kDots.data(), n);
    dots -= static_cast<int64_t>(n);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status fail(Status status, Source& source, Output& out) {
  close_fd(source.fd);
  close_fd(out.fd);
  return status;
}

}  // namespace

Status copy_range(Source& source, const Range& range, Output& out, const console::Terminal& term) {
  Buffer buf(range.offset);

  std::fputs("blocks copied [4kB]:", stdout);
  std::fflush(stdout);

  if (range.beyond_end || !position(source, range.offset, buf))
    return fail(Status::kShortSource, source, out);

  int64_t copied = 0;
  for (;;) {
    size_t want = buf.size();
    if (!range.to_eof) {
      if (copied >= range.count) break;
      want = static_cast<size_t>(std::min<int64_t>(range.count - copied, static_cast<int64_t>(want)));
    }
    ssize_t n = read_some(source.fd, buf.data(), want);
    if (n == 0 && range.to_eof) break;
    if (n <= 0) return fail(Status::kShortSource, source, out);
    if (!write_all(out.fd, buf.data(), static_cast<size_t>(n)))
      return fail(Status::kWriteError, source, out);
    show_progress(term, copied, copied + n);
    copied += n;
  }

  close_fd(source.fd);
  // A full disk may only show when the last bytes reach it.
  bool written = out.replace.empty() || console::sync_file(out.fd);
  written = (::close(out.fd) == 0) && written;
  out.fd = -1;
  if (!written) return Status::kWriteError;

  std::printf("\ndone...\n%" PRId64 " Bytes has been copied from source file at offset %" PRId64 "\n",
              range.to_eof ? copied : range.count, range.offset);
  std::fflush(stdout);
  return Status::kOk;
}
