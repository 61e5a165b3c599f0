#include "engine/plan.h"

#include <algorithm>
#include <limits>

#include "platform/files.h"
#include "platform/ways.h"

namespace {

// 1 MiB at once, but a smaller job (with what is read past to reach the
// offset of a source that cannot be positioned) gets a buffer no larger
// than itself.
size_t chunk_for(const Source& source, const Range& range) {
  int64_t job = range.to_eof ? std::numeric_limits<int64_t>::max() : range.count;
  if (source.facts.length == platform::kUnknownLength) job = std::max(job, range.offset);
  return static_cast<size_t>(std::clamp<int64_t>(job, 1, static_cast<int64_t>(kChunk)));
}

// A regular output that starts empty may keep the source's holes.
bool can_copy_sparse(const Source& source, const Range& range) {
  // Written so that a count near the 64-bit limit cannot overflow.
  return !range.to_eof && range.count > 0 && source.facts.regular() &&
         range.count <= source.facts.length - range.offset &&
         platform::has_hole(source.fd, source.facts, range.offset, range.offset + range.count);
}

// Between two regular files the file system is asked to share the range's
// blocks where the range starts on a block boundary of the source's file
// system (XFS with reflink, btrfs, NFS 4.2 and others share; the rest
// refuse at once).
int64_t clone_block(const Source& source, const Range& range) {
  if (range.to_eof || !source.facts.regular()) return 0;
  const int64_t block = source.facts.block_size;
  return block > 0 && range.offset % block == 0 ? block : 0;
}

}  // namespace

Plan plan_copy(const Source& source, const Range& range, const Output& out) {
  Plan plan;
  plan.chunk = chunk_for(source, range);
  // Into a pipe or a device only the buffer goes.
  if (!out.facts.regular()) return plan;
  const platform::FileSystemWays ways = platform::file_system_ways(source.facts, out.facts);
  plan.sparse = can_copy_sparse(source, range);
  plan.clone_block = clone_block(source, range);
  plan.server_copies = ways.copies_on_server && source.facts.regular();
  // A job of a page at most is one read and one write: the reservation
  // would cost more calls than it saves.
  const bool one_page = !range.to_eof && range.count <= static_cast<int64_t>(kPage);
  // A sparse copy is not reserved: its holes would be filled. Nor is a
  // private file: a run killed with SIGKILL, which no handler sees, leaves
  // it behind, and there it would hold the whole range's space, not only the
  // bytes written.
  if (!range.to_eof && !one_page && !plan.sparse && ways.reserve_pays && out.form == OutputForm::kNamed)
    plan.reservation = range.count;
  return plan;
}
