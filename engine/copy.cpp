#include "engine/copy.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "engine/plan.h"
#include "platform/io.h"

namespace {

constexpr int64_t kBlock = 4096;
// A file server copies a call of the kernel's copy in a few round trips;
// larger calls save round trips, smaller ones bring the dots more often.
constexpr int64_t kKernelCall = int64_t{16} << 20;
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// Whether the kernel's memcpy from the source's pages into a buffer that
// starts with the range's first byte at a page boundary writes just past
// where it reads within a page: then it runs several times slower.
bool lands_just_past(int64_t source_offset) {
  return static_cast<size_t>(source_offset % static_cast<int64_t>(kPage)) >= kPage - 512;
}

// One buffer for the whole copy, page-aligned so that the kernel moves whole
// pages. Where the copy into it would land just past its source, it starts
// half a page further on. It is allocated when first used: a copy that the
// file system or the kernel makes needs none.
class Buffer {
 public:
  Buffer(size_t size, int64_t source_offset)
      : size_(size), shift_(lands_just_past(source_offset) ? kPage / 2 : 0) {}
  ~Buffer() {
    if (base_ != nullptr) ::operator delete(base_, std::align_val_t(kPage));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() {
    if (base_ == nullptr) base_ = static_cast<char*>(::operator new(shift_ + size_, std::align_val_t(kPage)));
    return base_ + shift_;
  }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t shift_;
  char* base_ = nullptr;
};

int64_t blocks_started(int64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

void show_progress(const platform::Terminal& term, int64_t before, int64_t after) {
  // Without a terminal not even the dots of a hole of exabytes are counted.
  if (!term.present) return;
  static const std::string kDots(256, '.');
  int64_t dots = blocks_started(after) - blocks_started(before);
  while (dots > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(dots, static_cast<int64_t>(kDots.size())));
    platform::write_terminal(term, kDots.data(), n);
    dots -= static_cast<int64_t>(n);
  }
}

Plan plan_for(const Source& source, const Range& range, const Output& out) {
  PlanFacts facts;
  facts.source = source.facts;
  facts.output = out.facts();
  facts.form = out.form();
  facts.output_unnamed = out.state() == OutputState::kUnnamedOpen;
  facts.range_has_hole = out.facts().regular() && may_copy_sparse(source.facts, range) &&
                         platform::has_hole(source.fd.get(), source.facts, range.offset, sparse_end(source.facts, range));
  return plan_copy(facts, range);
}

// One copy in progress. `done` counts the bytes of the range dealt with so
// far, holes included: it drives the dots, and the source stands at
// `origin + done` and the output at `done`, but inside `share`: the clone
// moves neither file's position, and `share` then sets both.
class Copier {
 public:
  Copier(const Source& source, Output& out, const platform::Terminal& term, const Range& range)
      : source_(source),
        out_(out),
        term_(term),
        plan_(plan_for(source, range, out)),
        buf_(plan_.chunk, range.offset),
        origin_(range.offset) {}
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  int64_t done() const { return done_; }

  Status copy(const Range& range) {
    if (range.beyond_end || !position(range.offset)) return Status::kShortSource;
    if (plan_.sparse) return move_sparse(range);
    return move(range.count, range.to_eof);
  }

 private:
  const Source& source_;
  Output& out_;
  const platform::Terminal& term_;
  const Plan plan_;
  Buffer buf_;
  int64_t origin_;  // the range's offset
  int64_t done_ = 0;
  // The output's bytes before `unwaited_` are written back, those up to
  // `unstarted_` on their way to the disk, and those from there up to
  // `done_` dirty in the page cache.
  int64_t unwaited_ = 0;
  int64_t unstarted_ = 0;
  // What the copy learns of the plan's ways as it goes. Each answer holds
  // for the rest of the run, the stretches of a sparse copy after it too.
  bool clone_refused_ = false;        // the file system would not share
  bool kernel_copy_stopped_ = false;  // the kernel's copy would not go on
  bool writeback_refused_ = false;    // the early write-back has no call here
  bool reserved_ = false;             // the reservation was made, or had nothing to reserve

  // Space reserved for blocks that are then shared would only be thrown
  // away, and on a nearly full disk the reservation could fail a job that
  // needs no space at all: what is copied is reserved once it is known not
  // to be shared, and only once.
  void reserve() {
    if (reserved_) return;
    reserved_ = true;
    if (plan_.reservation > done_) platform::preallocate(out_.fd(), done_, plan_.reservation - done_);
  }

  void advance(int64_t bytes) {
    show_progress(term_, done_, done_ + bytes);
    done_ += bytes;
  }

  // What is left up to `end` that one call may ask for. No file holds a
  // byte at 2^63 - 1 or past it, and the kernel refuses a call that would
  // reach past that (EINVAL) rather than answer up to it: the call asks for
  // no more than fits below, so that the bytes before the end reach the
  // output.
  int64_t rest_to(int64_t end) const { return std::min(end - done_, kUnbounded - (origin_ + done_)); }

  // Once a window's worth is written, its write-back starts and the one
  // before is waited on: the disk writes while the copy goes on, no more
  // than two windows are dirty, and the final sync finds little left to do.
  // A window reaches over whatever lies in the output between (shared
  // blocks, holes), which have nothing to write. Where the call is
  // refused the copy goes on as without it, the sync doing it all.
  Status follow_writeback() {
    const int64_t window = writeback_refused_ ? 0 : plan_.writeback_window;
    if (window == 0 || done_ - unstarted_ < window) return Status::kOk;
    platform::Writeback w = platform::start_writeback(out_.fd(), unstarted_, done_ - unstarted_);
    if (w == platform::Writeback::kDone && unstarted_ > unwaited_)
      w = platform::wait_writeback(out_.fd(), unwaited_, unstarted_ - unwaited_);
    if (w == platform::Writeback::kFailed) return Status::kWriteError;
    if (w == platform::Writeback::kRefused) writeback_refused_ = true;
    unwaited_ = unstarted_;
    unstarted_ = done_;
    return Status::kOk;
  }

  // A source whose length is unknown (a pipe, a file of /proc) is read up to
  // the offset, so that running out before it is noticed. One of known length
  // is positioned: the range does not start past its end (beyond_end).
  bool position(int64_t offset) {
    if (source_.facts.length != platform::kUnknownLength) return platform::seek_to(source_.fd.get(), offset);
    while (offset > 0) {
      const auto want = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(buf_.size())));
      ssize_t n = platform::read_some(source_.fd.get(), buf_.data(), want);
      if (n <= 0) return false;
      offset -= n;
    }
    return true;
  }

  // Moves `count` bytes (or up to the end with `to_eof`) from the source's
  // position to the output's, each way taking what the one before left: the
  // file system shares the whole blocks, the kernel's copy (done by the file
  // server) goes for as long as it goes, and snipx's buffer takes the rest.
  // The first two stop quietly where they will not go on; the buffer's
  // plain read and write then meet any real fault themselves and say what
  // went wrong.
  Status move(int64_t count, bool to_eof) {
    const int64_t end = to_eof ? kUnbounded : done_ + count;
    if (Status s = share(end); s != Status::kOk) return s;
    reserve();
    if (Status s = kernel_move(end); s != Status::kOk) return s;
    return buffer_move(end, to_eof);
  }

  // The largest part of what is left that is whole blocks, all at once.
  // What is left then is less than a block, and is copied. The clone moves
  // neither file's position, so both are set past what it shared.
  Status share(int64_t end) {
    const int64_t block = plan_.clone_block;
    const int64_t rest = rest_to(end);
    if (block == 0 || clone_refused_ || rest <= 0) return Status::kOk;
    const int64_t part = rest - rest % block;
    if (part > 0 && (origin_ + done_) % block == 0 && done_ % block == 0) {
      if (platform::clone_range(source_.fd.get(), origin_ + done_, out_.fd(), done_, part))
        advance(part);
      else
        clone_refused_ = true;
    }
    if (!platform::seek_to(source_.fd.get(), origin_ + done_)) return Status::kShortSource;
    return platform::seek_to(out_.fd(), done_) ? Status::kOk : Status::kWriteError;
  }

  // The kernel's copy moves both files' positions and leaves both where it
  // stopped, for the buffer to go on from.
  Status kernel_move(int64_t end) {
    if (!plan_.server_copies) return Status::kOk;
    while (!kernel_copy_stopped_) {
      const int64_t rest = rest_to(end);
      if (rest <= 0) return Status::kOk;
      const int64_t n = platform::kernel_copy(source_.fd.get(), out_.fd(), static_cast<size_t>(std::min(rest, kKernelCall)));
      if (n <= 0) {
        kernel_copy_stopped_ = true;
        return Status::kOk;
      }
      advance(n);
      if (Status s = follow_writeback(); s != Status::kOk) return s;
    }
    return Status::kOk;
  }

  Status buffer_move(int64_t end, bool to_eof) {
    for (;;) {
      const int64_t rest = rest_to(end);
      if (rest <= 0) return done_ < end && !to_eof ? Status::kShortSource : Status::kOk;
      const auto want = static_cast<size_t>(std::min(rest, static_cast<int64_t>(buf_.size())));
      ssize_t n = platform::read_some(source_.fd.get(), buf_.data(), want);
      if (n == 0 && to_eof) return Status::kOk;
      if (n <= 0) return Status::kShortSource;
      const size_t written = platform::write_all(out_.fd(), buf_.data(), static_cast<size_t>(n));
      advance(static_cast<int64_t>(written));
      if (written < static_cast<size_t>(n)) return Status::kWriteError;
      if (Status s = follow_writeback(); s != Status::kOk) return s;
    }
  }

// Copies only the stretches of data of the range and leaves its holes as
  // holes in the output, which then gets its exact length: the range's, or
  // where the range runs past the source's end, what the source held, and
  // the source has run short.
  Status move_sparse(const Range& range) {
    const int64_t end = sparse_end(source_.facts, range);
    int64_t pos = range.offset;
    int64_t data = 0, hole = 0;
    while (pos < end) {
      platform::DataSearch found = platform::find_data(source_.fd.get(), source_.facts, pos, &data, &hole);
      // A file system that cannot tell where the data lies (a bad extent
      // block) must not make it look like a hole.
      if (found == platform::DataSearch::kFailed) return Status::kShortSource;
      if (found == platform::DataSearch::kHoleToEnd || data >= end) break;
      advance(data - pos);
      if (!platform::seek_to(source_.fd.get(), data)) return Status::kShortSource;
      if (!platform::seek_to(out_.fd(), data - range.offset)) return Status::kWriteError;
      if (Status s = move(std::min(hole, end) - data, false); s != Status::kOk) return s;
      pos = std::min(hole, end);
    }
    // Only a hole follows: up to the range's end, or the source ended early
    // (truncated while it was copied).
    if (pos < end && platform::current_length(source_.fd.get(), source_.facts) < end) return Status::kShortSource;
    advance(end - pos);
    if (!platform::set_length(out_.fd(), end - range.offset)) return Status::kWriteError;
    return end - range.offset < range.count ? Status::kShortSource : Status::kOk;
  }
};

}  // namespace

Copied copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term) {
  Copier copier(source, out, term, range);
  Status status = copier.copy(range);
  const int64_t done = copier.done();
  // After a failure the output holds exactly the bytes written, and no space
  // reserved past them: a preallocation that failed halfway keeps the blocks
  // it got.
  if (status != Status::kOk && out.facts().regular()) platform::set_length(out.fd(), done);
  // The row of dots ends here; where the terminal shows stdout, the report or
  // the message that follows ends it.
  if (done > 0 && !term.shows_stdout) platform::write_terminal(term, "\n", 1);
  return {status, done};
}
