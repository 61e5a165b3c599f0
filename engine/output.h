#pragma once

#include <cstddef>
#include <string>

#include "engine/status.h"
#include "platform/files.h"
#include "platform/metadata.h"
#include "platform/replace.h"

// Where the copied range goes: a destination the user named, written where
// the name leads, or a private file of our own beside its target (OUTPUT.TMP,
// or the source it replaces), which takes the target's name once complete.
struct Output {
  int fd = -1;
  bool regular = false;   // a regular file: a private file always, a destination maybe
  std::string name;       // the name messages show for the output
  std::string temp_file;  // the private file fd writes; empty for a named destination
  std::string target;     // the name temp_file takes once complete
  bool replaces_source = false;  // target is the source: in place
  platform::FileId source;       // in place: the file that was read
  bool temp_is_source = false;   // OUTPUT.TMP is the source itself
  platform::Metadata metadata;    // what temp_file gets once its data is written
  platform::Directory dir;        // where temp_file is made, renamed and removed
  bool access_kept = true;        // temp_file grants no more than `metadata` allows
};

// After the last byte is written: a private file gets its owner, mode and
// attributes, and one that replaces the source is synced to disk and stays
// open until the replacement (complete_output) has made it durable; any
// other output is closed. Returns false when the output cannot be written,
// synced or closed.
bool finish_output(Output& out);

// At the end of every run, success or not: closes whatever of the output is
// still open. A private file that did not reach its target (the copy or the
// replacement failed) keeps the bytes written and is published as
// OUTPUT.TMP, never over the source, which stays as it was, and never when
// it would grant more than the source's access control list does: then it
// goes. After a successful run nothing is left to do.
void settle_output(Output& out);

// The path of OUTPUT.TMP in the directory of `path`. The directory part ends
// at the last of any of `separators`, and the joining separator is always a
// forward slash. A name without a separator gives OUTPUT.TMP after the first
// `drive_prefix` characters: the drive's current directory ("C:" on
// Windows), or with none the bare OUTPUT.TMP in the current directory.
std::string make_temp_path(const std::string& path, const char* separators, size_t drive_prefix);

// The three-word way: the range goes to a private file beside the source
// that becomes OUTPUT.TMP once complete. False when OUTPUT.TMP cannot be
// used (a symbolic link, directory, FIFO or device stands there), the
// directory lets no name be removed or replaced (append-only), or the
// private file cannot be created; nothing is written then.
bool open_temp_output(const std::string& beside, int source_fd, Output* out);

// The in-place way: the range goes to a private file beside the destination,
// which then replaces the destination. Only a regular file is replaced
// (kNotRegularFile otherwise); kCannotKeepAccess when the source's access
// control list cannot be read; kCannotCreate when OUTPUT.TMP could not be
// used or the private file cannot be created, as in open_temp_output.
Status open_in_place(const std::string& destination, int source_fd, Output* out);

// Gives a finished private file its target's name. kCannotKeepAccess, and
// the file goes, when it could not be given the source's access control
// list (it would grant more than the source did). In place, kCannotRename
// when the rename fails: the destination keeps its old file and the range is
// published as OUTPUT.TMP (or, when even that name cannot be taken, dropped);
// kWriteError, with the replaced name, when the renamed file cannot be made
// durable. In the three-word form, kCannotCreateTemp when OUTPUT.TMP cannot
// be taken.
Status complete_output(Output& out);
