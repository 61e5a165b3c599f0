// The plan of a copy: which ways the range's bytes take and what is
// reserved for them. engine/copy.cpp moves the bytes by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/output.h"
#include "engine/range.h"
#include "engine/source.h"

constexpr size_t kPage = 4096;
// The most the buffer takes at once.
constexpr size_t kChunk = size_t{1} << 20;

// How the range goes, settled before its first byte moves from what the two
// files are and which file systems hold them. A way that will not go on
// drops out of it for the rest of the run.
struct Plan {
  // Only the range's data is copied, its holes left as holes.
  bool sparse = false;
  // The unit in which the file system is asked to share (0: not asked).
  int64_t clone_block = 0;
  // The kernel's copy goes first: the file server copies.
  bool server_copies = false;
  // The output's length, reserved from where the copy stands once bytes are
  // known to be copied, not shared (0: nothing to reserve).
  int64_t reservation = 0;
  // The most the buffer takes at once: kChunk, or a smaller job's own size.
  size_t chunk = kChunk;
};

Plan plan_copy(const Source& source, const Range& range, const Output& out);
