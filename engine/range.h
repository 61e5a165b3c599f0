#pragma once

#include <cstdint>

#include "engine/status.h"

// The bytes a job asks for, once negative values and "to the end" are
// settled against the source's length.
struct Range {
  int64_t offset = 0;
  int64_t count = 0;     // bytes to copy; unused when to_eof is set
  bool to_eof = false;   // copy whatever the source still holds (length unknown)
  // The range starts where a source of known length holds nothing: at or
  // past its end with a count, or past it "to the end". The source runs
  // short before its first byte.
  bool beyond_end = false;
};

// Resolves the typed offset and count against the source's length (which may
// be platform::kUnknownLength). A negative offset starts that many bytes
// before the end, a negative count stops that many bytes before the end, and
// a count of 0 runs to the end. Returns kRangeOutsideFile when the range
// starts before the beginning, ends before it starts, or needs the length of
// a source whose length is unknown.
Status resolve_range(int64_t offset, int64_t count, int64_t length, Range* range);
