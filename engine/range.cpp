#include "engine/range.h"

#include "platform/files.h"

Status resolve_range(int64_t offset, int64_t count, int64_t length, Range* range) {
  const bool known = length != platform::kUnknownLength;
  if ((offset < 0 || count < 0) && !known) return Status::kRangeOutsideFile;

  Range r;
  // length - |value| cannot overflow: both are within the 64-bit range and
  // length is not negative.
  r.offset = offset < 0 ? length + offset : offset;
  if (r.offset < 0) return Status::kRangeOutsideFile;

  if (count > 0) {
    r.count = count;
    // Nothing is there to read; a source of known length is not read up to
    // an offset of a terabyte or more to find that out.
    r.beyond_end = known && r.offset >= length;
  } else if (count < 0) {
    int64_t end = length + count;
    if (end < r.offset) return Status::kRangeOutsideFile;
    r.count = end - r.offset;
  } else if (!known) {
    r.to_eof = true;
  } else if (r.offset > length) {
    r.beyond_end = true;
  } else {
    r.count = length - r.offset;
  }
  *range = r;
  return Status::kOk;
}
