#include "engine/copy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <new>

#include <unistd.h>

namespace {

constexpr int64_t kBlock = 4096;
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kPage = 4096;

// A kernel's copy that moves bytes faster than this is sharing extents, not
// copying them: memory cannot move data that fast. Then each call costs about
// the same whatever it asks for, and the calls grow, up to a size that a
// 32-bit size_t and the kernel's limit per call both hold.
constexpr double kSharingBytesPerSecond = 16.0 * (1 << 30);
constexpr int64_t kSharingGrowth = 16;
constexpr int64_t kLargestKernelCall = int64_t{1} << 30;
constexpr int kCopyingCallsBeforeReserving = 4;

// Whether the kernel's memcpy from the source's pages into pages that start
// with the range's first byte (the output's, or the buffer's) writes just
// past where it reads within a page: then it runs several times slower.
bool lands_just_past(int64_t source_offset) {
  return static_cast<size_t>(source_offset % static_cast<int64_t>(kPage)) >= kPage - 512;
}

// One buffer for the whole copy, page-aligned so that the kernel moves whole
// pages. Where the copy into it would land just past its source, it starts
// half a page further on.
class Buffer {
 public:
  explicit Buffer(int64_t source_offset)
      : base_(static_cast<char*>(::operator new(kBufferSize + kPage, std::align_val_t(kPage)))) {
    data_ = base_ + (lands_just_past(source_offset) ? kPage / 2 : 0);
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

// Returns how many bytes reached the file: all of them, or fewer when a
// write failed after some went through (a file size limit, a full disk).
size_t write_all(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // 0 bytes written is no progress, not success
    written += static_cast<size_t>(n);
  }
  return written;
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
  if (source.length != platform::kUnknownLength &&
      lseek(source.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset))
    return true;
  return skip_by_reading(source.fd, offset, buf);
}

int64_t blocks_started(int64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

void show_progress(const platform::Terminal& term, int64_t before, int64_t after) {
  static const std::string kDots(256, '.');
  int64_t dots = blocks_started(after) - blocks_started(before);
  while (dots > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(dots, static_cast<int64_t>(kDots.size())));
    platform::write_terminal(term, kDots.data(), n);
    dots -= static_cast<int64_t>(n);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The ways bytes can take, each giving way to the next when it will not go
// on: the kernel's copy between two files, the relay, snipx's buffer.
enum class Way { kKernelCopy, kRelay, kBuffer };

// One copy in progress. `done` counts the bytes of the range dealt with so
// far, holes included: it drives the dots, and the source stands at
// `origin + done`.
struct Copier {
  Source& source;
  Output& out;
  const platform::Terminal& term;
  const Buffer& buf;
  platform::Relay& relay;
  int64_t origin = 0;  // the range's offset
  int64_t done = 0;
  Way way = Way::kBuffer;
  int64_t kernel_call = static_cast<int64_t>(kBufferSize);  // what its next call asks for
  int copying_calls = 0;  // full kernel calls so far that copied rather than shared
  // The output's length, to reserve once no sharing is to be expected (0:
  // nothing, or no longer, to reserve).
  int64_t reservable = 0;

  void reserve() {
    if (reservable > 0) platform::preallocate(out.fd, reservable);
    reservable = 0;
  }

  int64_t kernel_move(int64_t want) {
    const auto start = std::chrono::steady_clock::now();
    int64_t n = platform::kernel_copy(source.fd, out.fd, static_cast<size_t>(want));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool full = n >= static_cast<int64_t>(kBufferSize);
    const bool sharing = full && static_cast<double>(n) > seconds * kSharingBytesPerSecond;
    kernel_call = sharing ? std::min(kernel_call * kSharingGrowth, kLargestKernelCall)
                          : static_cast<int64_t>(kBufferSize);
    // The first call that shares may come late: XFS takes its time over the
    // first one. A few that all copy mean a file system that does not share
    // (ext4), where a reservation lays the output out in one piece.
    if (full && !sharing && ++copying_calls == kCopyingCallsBeforeReserving && reservable > 0) reserve();
    if (sharing) reservable = 0;
    return n;
  }

  // Refused, failed or at the end: the next way takes over from where this
  // one stopped, and in the end a plain read or write says what really went
  // wrong. The kernel's copy leaves both positions where it stopped; the
  // relay may have taken bytes from the source that never reached the
  // output, so the source is put back.
  bool give_way() {
    const Way from = way;
    way = from == Way::kKernelCopy && relay.from >= 0 ? Way::kRelay : Way::kBuffer;
    reserve();
    if (from != Way::kRelay) return true;
    platform::close_relay(relay);
    return lseek(source.fd, static_cast<off_t>(origin + done), SEEK_SET) == static_cast<off_t>(origin + done);
  }

  // Moves up to `count` bytes (or up to the end with `to_eof`) from the
  // source's position to the output's.
  Status move(int64_t count, bool to_eof) {
    int64_t moved = 0;
    for (;;) {
      int64_t want = way == Way::kKernelCopy ? kernel_call : static_cast<int64_t>(buf.size());
      if (!to_eof) {
        if (moved >= count) break;
        want = std::min(count - moved, want);
      }
      int64_t n = -1;
      if (way == Way::kKernelCopy && (n = kernel_move(want)) <= 0 && !give_way()) return Status::kShortSource;
      if (way == Way::kRelay &&
          (n = platform::relay_copy(relay, source.fd, out.fd, static_cast<size_t>(want))) <= 0 && !give_way())
        return Status::kShortSource;
      if (way == Way::kBuffer) {
        want = std::min(want, static_cast<int64_t>(buf.size()));
        n = read_some(source.fd, buf.data(), static_cast<size_t>(want));
        if (n == 0 && to_eof) break;
        if (n <= 0) return Status::kShortSource;
        size_t written = write_all(out.fd, buf.data(), static_cast<size_t>(n));
        if (written < static_cast<size_t>(n)) {
          done += static_cast<int64_t>(written);
          return Status::kWriteError;
        }
      }
      show_progress(term, done, done + n);
      done += n;
      moved += n;
    }
    return Status::kOk;
  }

  void skip_hole(int64_t size) {
    show_progress(term, done, done + size);
    done += size;
  }

  // Copies only the stretches of data of the range and leaves its holes as
  // holes in the output, which then gets its exact length.
  Status move_sparse(const Range& range) {
    const int64_t end = range.offset + range.count;
    int64_t pos = range.offset;
    int64_t data = 0, hole = 0;
    while (pos < end) {
      platform::DataSearch found = platform::find_data(source.fd, pos, &data, &hole);
      // A file system that cannot tell where the data lies (a bad extent
      // block) must not make it look like a hole.
      if (found == platform::DataSearch::kFailed) return Status::kShortSource;
      if (found == platform::DataSearch::kHoleToEnd || data >= end) break;
      skip_hole(data - pos);
      if (lseek(source.fd, static_cast<off_t>(data), SEEK_SET) < 0) return Status::kShortSource;
      if (lseek(out.fd, static_cast<off_t>(data - range.offset), SEEK_SET) < 0)
        return Status::kWriteError;
      if (Status s = move(std::min(hole, end) - data, false); s != Status::kOk) return s;
      pos = std::min(hole, end);
    }
    // Only a hole follows: up to the range's end, or the source ended early
    // (truncated while it was copied).
    if (pos < end && platform::file_length(source.fd) < end) return Status::kShortSource;
    skip_hole(end - pos);
    return platform::set_length(out.fd, range.count) ? Status::kOk : Status::kWriteError;
  }
};

// The kernel's copy is asked only where the source offset lies on a block
// boundary of its file system. There, between two files of XFS or btrfs, it
// shares the blocks instead of copying them. Anywhere else it goes through a
// small pipe of its own, piece by piece, slower than the buffer.
bool kernel_copy_pays(const Source& source, int64_t offset) {
  const int64_t block = platform::block_size(source.fd);
  return block > 0 && offset % block == 0;
}

// The relay serves a source that can be positioned (it may have to be put
// back) and a regular output: the file systems splice into. It cannot move
// the output's pages against the source's as the buffer can be moved, so
// where that copy would land just past its source the buffer is faster.
bool relay_pays(const Source& source, const Range& range, bool regular_output) {
  return regular_output && source.length != platform::kUnknownLength && !lands_just_past(range.offset);
}

// A regular output that starts empty may keep the source's holes.
bool can_copy_sparse(const Source& source, const Range& range, bool regular_output) {
  // Written so that a count near the 64-bit limit cannot overflow.
  return !range.to_eof && range.count > 0 && regular_output &&
         source.length != platform::kUnknownLength &&
         range.count <= source.length - range.offset && platform::is_regular_file(source.fd) &&
         platform::has_hole(source.fd, range.offset, range.offset + range.count);
}

}  // namespace

Status copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term) {
  Buffer buf(range.offset);

  std::fputs("blocks copied [4kB]:", stdout);
  std::fflush(stdout);

  const bool regular_output = platform::is_regular_file(out.fd);
  platform::Relay relay;
  if (relay_pays(source, range, regular_output)) platform::open_relay(relay, kBufferSize);
  Copier copier{source, out, term, buf, relay};
  copier.origin = range.offset;
  copier.way = kernel_copy_pays(source, range.offset) ? Way::kKernelCopy
               : relay.from >= 0                      ? Way::kRelay
                                                      : Way::kBuffer;
  Status status = Status::kShortSource;
  if (!range.beyond_end && position(source, range.offset, buf)) {
    if (can_copy_sparse(source, range, regular_output)) {
      status = copier.move_sparse(range);
    } else {
      // Space reserved before a kernel's copy that shares the blocks would
      // only be thrown away, and on a nearly full disk the reservation could
      // fail a job that needs no space at all: there it waits until the
      // kernel's copy shows that it copies, or gives way.
      if (!range.to_eof && regular_output) copier.reservable = range.count;
      if (copier.way != Way::kKernelCopy) copier.reserve();
      status = copier.move(range.count, range.to_eof);
    }
  }
  // After a failure the output holds exactly the bytes written, and no space
  // reserved past them: a preallocation that failed halfway keeps the blocks
  // it got.
  if (status != Status::kOk && regular_output) platform::set_length(out.fd, copier.done);
  // The row of dots ends here; where the terminal shows stdout, the report or
  // the message that follows ends it.
  if (copier.done > 0 && !term.shows_stdout) platform::write_terminal(term, "\n", 1);

  platform::close_relay(relay);
  close_fd(source.fd);
  if (status != Status::kOk) return status;  // the caller settles the output
  // A full disk may only show when the last bytes reach it.
  if (!finish_output(out)) return Status::kWriteError;

  std::printf("\ndone...\n%" PRId64 " Bytes has been copied from source file at offset %" PRId64 "\n",
              range.to_eof ? copier.done : range.count, range.offset);
  std::fflush(stdout);
  return Status::kOk;
}
