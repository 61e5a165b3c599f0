#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// The file the range is read from, open from before the question until the
// run ends, and the directory it was found in, opened with it: OUTPUT.TMP
// is made beside it there, and in place the source is replaced there, under
// the name it was opened by, wherever that directory is moved meanwhile.
// Open, the source also keeps its identity: no other file can take it.
struct Source {
  std::string name;  // as typed
  platform::Descriptor fd;
  // Asked when it is opened, its length again when the copy starts: its
  // identity is that of the file that was read, its length the one the range
  // is measured against.
  platform::FileFacts facts;
  platform::Directory dir;
};

// Opens the directory of `path`, then the source in it. False when either
// cannot be opened, or the source is a directory. Both close with the
// Source, at the end of the run.
bool open_source(const std::string& path, Source* source);

// Whether `path` leads to the source: the same file under another name
// (./f, an absolute path, a hard link, a symbolic link, /dev/stdin), a
// device or FIFO included.
bool leads_to_source(const Source& source, const std::string& path);

// Whether `path`, looked up by its name in `dir`, is the source now: asked
// when the output is opened and again just before the source is replaced.
// The name itself is compared: a symbolic link there, even one to the
// source under another name, is not the source's name.
bool is_source_in(const Source& source, const platform::Directory& dir, const std::string& path);
