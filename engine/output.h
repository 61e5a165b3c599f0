#pragma once

#include <cstddef>
#include <string>

#include "engine/source.h"
#include "engine/status.h"
#include "platform/files.h"
#include "platform/metadata.h"
#include "platform/replace.h"

// The three places a range can go.
enum class OutputForm {
  kNamed,    // a destination the user named, written where the name leads
  kTemp,     // OUTPUT.TMP beside the source, through a private file
  kInPlace,  // over the source, through a private file beside it
};

// The output of one run. Its life, in this order, each step called once by
// the driver:
//   open_output     makes or opens it, before the first byte is copied;
//   (copy_range writes the range into fd)
//   seal_output     once the range is written: its data on disk, and what
//                   the file is to have (owner, mode, ACL) applied;
//   publish_output  gives a private file its name: OUTPUT.TMP, or the
//                   source's, only while that name still is the source;
//   abandon_output  on every failure, at any step: a private file that did
//                   not reach its name is kept as OUTPUT.TMP where it may be,
//                   or goes.
// A private file is made in, renamed in and removed from one directory, held
// open: the source's, or in place by another name, the destination's.
struct Output {
  OutputForm form = OutputForm::kNamed;
  int fd = -1;
  // Asked once it is open; a private file is known regular and empty, and
  // only its file system is asked about.
  platform::FileFacts facts;
  // The name the output ends under: the destination named, the path of
  // OUTPUT.TMP, or in place the name of the source it replaces.
  std::string target;
  // The path of OUTPUT.TMP, where a private file that does not reach its
  // target is kept.
  std::string temp_path;
  // The name messages show for the output.
  std::string shown;
  std::string private_file;  // the private file fd writes, while it has no other name
  const platform::Directory* dir = nullptr;  // where it is made, renamed and removed
  platform::Directory own_dir;               // that directory, when it is not the source's
  bool temp_is_source = false;  // OUTPUT.TMP is the source itself: nothing is kept there
  platform::Metadata metadata;  // what the private file gets once its data is written
  bool access_kept = true;      // it grants no more than `metadata` allows
};

// Opens the output of `form`. `path` is the destination as typed (in place:
// the name that was found to be the source), or for kTemp the source's
// path, beside which OUTPUT.TMP goes; a source that is itself called
// OUTPUT.TMP there is replaced in place. kCannotCreate (kCannotCreateTemp in
// the three-word form) when the output or OUTPUT.TMP cannot be used (a
// symbolic link, directory, FIFO or device stands there, another user's file
// in a sticky directory), the directory lets no name be removed or replaced
// (append-only), or the private file cannot be created. In place, only a
// regular file is replaced, and only while its name in the source's
// directory is the source (kCannotDeleteSource otherwise); kCannotKeepAccess
// when its access control list cannot be read.
Status open_output(OutputForm form, const std::string& path, const Source& source, Output* out);

// Once the whole range is written. A named destination is closed. A private
// file gets its owner, mode and attributes, as far as the process may give
// them (an unprivileged owner cannot give a file away; what could be set is
// kept, as cp -p does); in place it is synced to disk first, and what it
// gets is read again from `source`, still open, only then. kCannotKeepAccess
// when the source's cannot be read, or its access control list could not be
// made what it should be (it would grant more than the source did);
// kWriteError when the output cannot be written, synced or closed. The
// set-id bits come later, in publish_output.
Status seal_output(Output& out, const Source& source);

// Gives a sealed private file its target's name, and is the end of a
// successful run. In the three-word form, kCannotCreateTemp when OUTPUT.TMP
// cannot be taken. In place, kCannotDeleteSource when the source's name no
// longer is the source (it was moved or replaced meanwhile): nothing is
// replaced; kCannotRename when the rename fails; kWriteError, with the
// replaced name shown, when the renamed file cannot be made durable. Where
// an open file cannot be renamed over (Windows), the source is closed first.
Status publish_output(Output& out, Source& source);

// At the end of every run that failed, whatever step it failed at: closes
// whatever of the output is still open. A private file that did not reach
// its target keeps the bytes written and is published as OUTPUT.TMP, never
// over the source, which stays as it was, never with a set-id bit, and
// never when it would grant more than the source's access control list
// does: then it goes. Nothing is left to do after a successful run.
void abandon_output(Output& out);

// The path of OUTPUT.TMP in the directory of `path`. The directory part ends
// at the last of any of `separators`, and the joining separator is always a
// forward slash. A name without a separator gives OUTPUT.TMP after the first
// `drive_prefix` characters: the drive's current directory ("C:" on
// Windows), or with none the bare OUTPUT.TMP in the current directory.
std::string make_temp_path(const std::string& path, const char* separators, size_t drive_prefix);
