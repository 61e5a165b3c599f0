#pragma once

#include <string>

#include "console/files.h"

// Where the copied range goes: a destination the user named, written where
// the name leads, or a private file of our own beside its target (OUTPUT.TMP,
// or the source it replaces), which takes the target's name once complete.
struct Output {
  int fd = -1;
  std::string name;       // the name messages show for the output
  std::string temp_file;  // the private file fd writes; empty for a named destination
  std::string target;     // the name temp_file takes once complete
  bool replaces_source = false;  // target is the source: in place
  bool temp_is_source = false;   // OUTPUT.TMP is the source itself
  console::Ownership ownership;  // what temp_file gets once its data is written
};

// After the last byte is written: a private file gets its owner and mode,
// and one that replaces the source is synced to disk and stays open until
// the replacement (complete_output) has made it durable; any other output is
// closed. Returns false when the output cannot be written, synced or closed.
bool finish_output(Output& out);

// After a failed copy: closes the output; a private file keeps the bytes
// written and is published as OUTPUT.TMP (the source stays as it was).
void discard_output(Output& out);
