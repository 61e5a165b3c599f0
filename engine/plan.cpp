#include "engine/plan.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"
#include "platform/ways.h"

namespace {

// 1 MiB at once, but a smaller job (with what is read past to reach the
// offset of a source that cannot be positioned) gets a buffer no larger
// than itself.
size_t chunk_for(const platform::FileFacts& source, const Range& range) {
  int64_t job = range.to_eof ? std::numeric_limits<int64_t>::max() : range.count;
  if (source.length == platform::kUnknownLength) job = std::max(job, range.offset);
  return static_cast<size_t>(std::clamp<int64_t>(job, 1, static_cast<int64_t>(kChunk)));
}

// Between two regular files the file system is asked to share the range's
// blocks where the range starts on a block boundary of the source's file
// system (XFS with reflink, btrfs, NFS 4.2 and others share; the rest
// refuse at once).
int64_t clone_block(const platform::FileFacts& source, const Range& range) {
  if (range.to_eof || !source.regular()) return 0;
  const int64_t block = source.block_size;
  return block > 0 && range.offset % block == 0 ? block : 0;
}

// The bytes of the range that the source is known to hold: up to the count,
// what a source of known length holds past the offset. A pipe, a FIFO or a
// device of unknown length may give none of them, so none are known. Space
// is reserved for these alone: a count past the source's end must not hold
// the file system's space for bytes that never come.
int64_t known_bytes(const platform::FileFacts& source, const Range& range) {
  if (range.to_eof || source.length == platform::kUnknownLength) return 0;
  return std::clamp<int64_t>(source.length - range.offset, 0, range.count);
}

}  // namespace

// A regular output that starts empty may keep the source's holes, also
// where the count runs past the source's end: the bytes up to the end are
// copied so, and the run then ends as a source that runs short does.
bool may_copy_sparse(const platform::FileFacts& source, const Range& range) {
  return !range.to_eof && range.count > 0 && source.regular() && range.offset < source.length;
}

int64_t sparse_end(const platform::FileFacts& source, const Range& range) {
  // Written so that a count near the 64-bit limit cannot overflow.
  return range.count <= source.length - range.offset ? range.offset + range.count : source.length;
}

Plan plan_copy(const PlanFacts& facts, const Range& range) {
  Plan plan;
  plan.chunk = chunk_for(facts.source, range);
  // Into a pipe or a device only the buffer goes.
  if (!facts.output.regular()) return plan;
  const platform::FileSystemWays ways = platform::file_system_ways(facts.source, facts.output);
  plan.sparse = facts.range_has_hole && may_copy_sparse(facts.source, range);
  plan.clone_block = clone_block(facts.source, range);
  plan.server_copies = ways.copies_on_server && facts.source.regular();
  // From a source of unknown length nothing is reserved, rather than a
  // reservation grown as its data arrives: each chunk would be reserved just
  // before its own write, a call more for each, and no larger a piece for
  // the file system to lay out than the write itself asks for.
  const int64_t job = known_bytes(facts.source, range);
  // A job of a page at most is one read and one write: the reservation
  // would cost more calls than it saves.
  const bool one_page = job <= static_cast<int64_t>(kPage);
  // A sparse copy is not reserved: its holes would be filled. Nor is a
  // private file that has a name: a run killed with SIGKILL, which no
  // handler sees, leaves it behind, and there it would hold the whole
  // range's space, not only the bytes written.
  const bool leaves_nothing = facts.form == OutputForm::kNamed || facts.output_unnamed;
  if (!one_page && !plan.sparse && ways.reserve_pays && leaves_nothing) plan.reservation = job;
  // Only in place is the output synced before it takes its name (a named
  // destination is not synced, and OUTPUT.TMP over a source called so goes
  // in place): there the disk may write each window while the next is
  // copied, instead of idling until the sync and then making it wait.
  if (facts.form == OutputForm::kInPlace) plan.writeback_window = ways.writeback_window;
  return plan;
}
