#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/ways.h"
#include "platform/terminal.h"
#include "engine/status.h"
#include "engine/output.h"
#include "engine/range.h"
#include "engine/source.h"

// How a copy ended, and how much of the range it dealt with.
struct Copied {
  Status status = Status::kOk;
  int64_t bytes = 0;  // bytes of the range now in the output, holes included
};

// Copies the range from the source into the output's fd with a progress dot
// on the terminal for every started 4096-byte block that reached the output,
// and moves bytes only: the source and the output stay open, for the
// output's later steps (engine/output.h). The status is kShortSource when
// the source ends or fails to read before the range is complete,
// kWriteError when the output cannot be written; the output then holds
// exactly the bytes written before.
Copied copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term);
