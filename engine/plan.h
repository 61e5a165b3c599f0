// The plan of a copy: which ways the range's bytes take and what is
// reserved for them. engine/copy.cpp moves the bytes by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/output.h"
#include "engine/range.h"
#include "platform/files.h"

constexpr size_t kPage = 4096;
// The most the buffer takes at once.
constexpr size_t kChunk = size_t{1} << 20;

// How the range goes, settled before its first byte moves from what the two
// files are and which file systems hold them, and not changed after. What
// the copy learns on the way (a way refused or stopped) the copy keeps
// itself.
struct Plan {
  // Only the range's data is copied, its holes left as holes.
  bool sparse = false;
  // The unit in which the file system is asked to share (0: not asked).
  int64_t clone_block = 0;
  // The kernel's copy goes first: the file server copies.
  bool server_copies = false;
  // Where the output's reserved space ends: the range's length, or less
  // where the source is not known to hold it all (0: nothing is reserved).
  // The copy reserves up to here once, from where it stands when it knows
  // that what is left is copied, not shared.
  int64_t reservation = 0;
  // The most the buffer takes at once: kChunk, or a smaller job's own size.
  size_t chunk = kChunk;
  // For an output synced before it takes its name: the writeback of every
  // window of this many bytes is started once it is written, and the window
  // before it waited on (0: nothing is written back before the final sync).
  int64_t writeback_window = 0;
};

// What a plan is made from, all known before the first byte moves: the two
// files' facts, asked when they were opened, and what the output is.
struct PlanFacts {
  platform::FileFacts source;
  platform::FileFacts output;
  OutputForm form = OutputForm::kNamed;
  // The output has no name until it is sealed: a run killed meanwhile
  // leaves nothing of it, nor of the space reserved for it.
  bool output_unnamed = false;
  // The range holds a hole of the source. Asked of the source only where
  // may_copy_sparse says a sparse copy could be taken.
  bool range_has_hole = false;
};

// Whether a sparse copy could be taken from `source`, should the range hold
// a hole: the one question of the plan that needs the source itself.
bool may_copy_sparse(const platform::FileFacts& source, const Range& range);

// Where a sparse copy of `range` from `source` ends: at the range's end, or
// at the source's where the range runs past it. Only where may_copy_sparse.
int64_t sparse_end(const platform::FileFacts& source, const Range& range);

// The plan, from the facts alone: no file is asked anything.
Plan plan_copy(const PlanFacts& facts, const Range& range);
