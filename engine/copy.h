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
};

// Copies the range from the source into the output with a progress dot on
// the terminal for every started 4096-byte block, closes the source, finishes
// the output (finish_output) and writes the report. Returns kShortSource when
// the source ends or fails to read before the range is complete, kWriteError
// when the output cannot be written, synced or closed; the output then holds
// exactly the bytes written before, and is left for the caller to discard.
Status copy_range(Source& source, const Range& range, Output& out, const platform::Terminal& term);
