#include "engine/copy.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string>

#include <unistd.h>

namespace {

constexpr int64_t kBlock = 4096;
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kPage = 4096;
// A file server copies a call of the kernel's copy in a few round trips;
// larger calls save round trips, smaller ones bring the dots more often.
constexpr int64_t kKernelCall = int64_t{16} << 20;
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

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

// A source whose length is unknown (a pipe, a file of /proc) is read up to
// the offset, so that running out before it is noticed. One of known length
// is positioned: the range does not start past its end (beyond_end).
bool skip_by_reading(int fd, int64_t offset, const Buffer& buf) {
  while (offset > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(buf.size())));
    ssize_t n = read_some(fd, buf.data(), want);
    if (n <= 0) return false;
    offset -= n;
  }
  return true;
}

bool seek_to(int fd, int64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool position(const Source& source, int64_t offset, const Buffer& buf) {
  if (source.length != platform::kUnknownLength) return seek_to(source.fd, offset);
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

// The ways bytes can take, in the order in which they are tried: the file
// system sharing the source's blocks, the kernel's copy (done by the file
// server), the relay, snipx's buffer. Each but the buffer gives way to the
// next where it will not go on; the buffer's plain read and write then meet
// any real fault themselves and say what went wrong.
enum class Way { kClone, kKernelCopy, kRelay, kBuffer };

// What one turn of a way did.
struct Turn {
  enum Next { kGoOn, kGiveWay, kEnd };
  int64_t moved = 0;  // bytes that reached the output, whatever comes next
  Next next = kGoOn;
  Status status = Status::kOk;  // with kEnd: the source at its end (kOk), or a failure
};

// One copy in progress. `done` counts the bytes of the range dealt with so
// far, holes included: it drives the dots, the source stands at
// `origin + done` and the output at `done`.
struct Copier {
  Source& source;
  Output& out;
  const platform::Terminal& term;
  const Buffer& buf;
  platform::Relay& relay;
  int64_t origin = 0;  // the range's offset
  int64_t done = 0;
  // The unit in which the file system is asked to share, where it may be
  // (0: not, or no longer, asked).
  int64_t clone_block = 0;
  Way copying = Way::kBuffer;  // the way for the bytes that are not shared
  bool relay_open = false;
  // The output's length, to reserve from `done` once bytes are known to be
  // copied, not shared (0: nothing, or no longer, to reserve).
  int64_t reservable = 0;

  void reserve() {
    if (reservable > done) platform::preallocate(out.fd, done, reservable - done);
    reservable = 0;
  }

  void advance(int64_t bytes) {
    show_progress(term, done, done + bytes);
    done += bytes;
  }

  // The largest part of the rest that is whole blocks, all at once. What is
  // left then is less than a block, and is copied.
  Turn share(int64_t rest) {
    const int64_t at = origin + done;
    const int64_t part = rest - rest % clone_block;
    if (part == 0 || at % clone_block != 0 || done % clone_block != 0) return {0, Turn::kGiveWay};
    if (!platform::clone_range(source.fd, at, out.fd, done, part)) {
      clone_block = 0;  // the answer holds for the rest of the run
      return {0, Turn::kGiveWay};
    }
    return {part, Turn::kGiveWay};
  }

  Turn kernel_move(int64_t rest) {
    int64_t n = platform::kernel_copy(source.fd, out.fd, static_cast<size_t>(std::min(rest, kKernelCall)));
    if (n <= 0) return {0, Turn::kGiveWay};
    return {n, Turn::kGoOn};
  }

  Turn relay_move(int64_t rest) {
    const auto want = static_cast<size_t>(std::min(rest, static_cast<int64_t>(kBufferSize)));
    platform::Relayed r = platform::relay_copy(relay, source.fd, out.fd, want);
    return {r.moved, r.stopped ? Turn::kGiveWay : Turn::kGoOn};
  }

  Turn buffer_move(int64_t rest, bool to_eof) {
    const auto want = static_cast<size_t>(std::min(rest, static_cast<int64_t>(buf.size())));
    ssize_t n = read_some(source.fd, buf.data(), want);
    if (n == 0 && to_eof) return {0, Turn::kEnd, Status::kOk};
    if (n <= 0) return {0, Turn::kEnd, Status::kShortSource};
    const size_t written = write_all(out.fd, buf.data(), static_cast<size_t>(n));
    if (written < static_cast<size_t>(n))
      return {static_cast<int64_t>(written), Turn::kEnd, Status::kWriteError};
    return {n, Turn::kGoOn};
  }

  // After a way gives way, what is left is copied from where it stopped,
  // into space reserved for it. The clone moves neither file's position, so
  // both are set past what it shared; the kernel's copy leaves both where it
  // stopped; the relay may have taken bytes from the source that never
  // reached the output, so the source is put back.
  Status give_way(Way from) {
    switch (from) {
      case Way::kClone:
        reserve();
        if (!seek_to(source.fd, origin + done)) return Status::kShortSource;
        return seek_to(out.fd, done) ? Status::kOk : Status::kWriteError;
      case Way::kKernelCopy:
        copying = relay_open ? Way::kRelay : Way::kBuffer;
        return Status::kOk;
      case Way::kRelay:
        platform::close_relay(relay);
        relay_open = false;
        copying = Way::kBuffer;
        return seek_to(source.fd, origin + done) ? Status::kOk : Status::kShortSource;
      case Way::kBuffer:
        break;
    }
    return Status::kOk;
  }

  // Moves `count` bytes (or up to the end with `to_eof`) from the source's
  // position to the output's.
  Status move(int64_t count, bool to_eof) {
    const int64_t end = to_eof ? kUnbounded : done + count;
    Way way = clone_block > 0 ? Way::kClone : copying;
    if (way != Way::kClone) reserve();
    for (;;) {
      const int64_t rest = end - done;
      if (rest <= 0) return Status::kOk;
      Turn turn;
      switch (way) {
        case Way::kClone: turn = share(rest); break;
        case Way::kKernelCopy: turn = kernel_move(rest); break;
        case Way::kRelay: turn = relay_move(rest); break;
        case Way::kBuffer: turn = buffer_move(rest, to_eof); break;
      }
      advance(turn.moved);
      if (turn.next == Turn::kEnd) return turn.status;
      if (turn.next == Turn::kGiveWay) {
        if (Status s = give_way(way); s != Status::kOk) return s;
        way = copying;
        continue;
      }
    }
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
      advance(data - pos);
      if (!seek_to(source.fd, data)) return Status::kShortSource;
      if (!seek_to(out.fd, data - range.offset)) return Status::kWriteError;
      if (Status s = move(std::min(hole, end) - data, false); s != Status::kOk) return s;
      pos = std::min(hole, end);
    }
    // Only a hole follows: up to the range's end, or the source ended early
    // (truncated while it was copied).
    if (pos < end && platform::file_length(source.fd) < end) return Status::kShortSource;
    advance(end - pos);
    return platform::set_length(out.fd, range.count) ? Status::kOk : Status::kWriteError;
  }
};

// Between two regular files the file system is asked to share the range's
// blocks where the range starts on a block boundary of the source's file
// system (XFS with reflink, btrfs, NFS 4.2 and others share; the rest
// refuse at once).
int64_t clone_block(const Source& source, const Range& range, bool regular_output) {
  if (!regular_output || range.to_eof || !platform::is_regular_file(source.fd)) return 0;
  const int64_t block = platform::block_size(source.fd);
  return block > 0 && range.offset % block == 0 ? block : 0;
}

// The relay serves a source that can be positioned (it may have to be put
// back) and a regular output: the file systems splice into. It cannot move
// the output's pages against the source's as the buffer can be moved, so
// where that copy would land just past its source the buffer is faster.
bool relay_pays(const Source& source, const Range& range, bool regular_output,
                const platform::FileSystemWays& ways) {
  return regular_output && ways.relay_pays && source.length != platform::kUnknownLength &&
         !lands_just_past(range.offset);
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

Copied copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term) {
  Buffer buf(range.offset);

  const bool regular_output = platform::is_regular_file(out.fd);
  const platform::FileSystemWays ways =
      regular_output ? platform::file_system_ways(source.fd, out.fd) : platform::FileSystemWays();
  platform::Relay relay;
  Copier copier{source, out, term, buf, relay};
  copier.origin = range.offset;
  copier.relay_open =
      relay_pays(source, range, regular_output, ways) && platform::open_relay(relay, kBufferSize);
  copier.copying = ways.copies_on_server && platform::is_regular_file(source.fd) ? Way::kKernelCopy
                   : copier.relay_open                                          ? Way::kRelay
                                                                                : Way::kBuffer;
  copier.clone_block = clone_block(source, range, regular_output);
  Status status = Status::kShortSource;
  if (!range.beyond_end && position(source, range.offset, buf)) {
    if (can_copy_sparse(source, range, regular_output)) {
      status = copier.move_sparse(range);
    } else {
      // Space reserved for blocks that are then shared would only be thrown
      // away, and on a nearly full disk the reservation could fail a job
      // that needs no space at all: what is copied is reserved once it is
      // known not to be shared.
      if (!range.to_eof && regular_output && ways.reserve_pays) copier.reservable = range.count;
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
  // The caller settles the output after a failure. A full disk may only show
  // when the last bytes reach it.
  if (status == Status::kOk && !finish_output(out)) status = Status::kWriteError;
  return {status, copier.done};
}
