// How a step of a run ended. The driver gives those of its own steps (the
// source not opened, the words, the empty job, the answer), the engine those
// of the range, the output and the copy; the driver turns each into its
// message and exit value (driver/messages.h).
#pragma once

enum class Status : int {
  kOk = 0,
  kSourceMissing = -1,
  kEmptyJobTemp = -2,
  kCannotCreateTemp = -3,
  kEmptyJob = -4,
  kDeclined = -5,
  kCannotCreate = -6,
  kShortSource = -7,
  kWriteError = -8,
  kCannotDeleteSource = -9,  // in place: the source may not be replaced, or its name no longer leads to it
  kCannotRename = -10,
  kNumberOutOfRange = -11,
  kRangeOutsideFile = -12,
  kCannotKeepAccess = -13,
};
