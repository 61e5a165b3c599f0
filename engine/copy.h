#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/kernel_copy.h"
#include "platform/terminal.h"
#include "engine/status.h"
#include "engine/output.h"
#include "engine/range.h"

struct Source {
  int fd = -1;
  int64_t length = platform::kUnknownLength;
  bool regular = false;  // a regular file, asked once when it is opened
};

// How a copy ended, and how much of the range it dealt with.
struct Copied {
  Status status = Status::kOk;
  int64_t bytes = 0;  // bytes of the range now in the output, holes included
};

// Copies the range from the source into the output with a progress dot on
// the terminal for every started 4096-byte block that reached the output,
// closes the source and finishes the output (finish_output). The status is
// kShortSource when the source ends or fails to read before the range is
// complete, kWriteError when the output cannot be written, synced or closed;
// the output then holds exactly the bytes written before, and is left for
// the caller to settle.
Copied copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term);
