// The files snipx makes itself: the directory they are made in, the private
// file that fills beside its target, the owner, mode and attributes it gets,
// and the one-step replacement that gives it its target's name.
// replace_posix.cpp and replace_win32.cpp implement it, and CMake picks the
// one for the platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// The directory of a job's own files, held open from before the first is
// made until the last is renamed or removed: every name below is looked up
// in it, so a directory renamed meanwhile takes its files along. Where the
// system has no such handle (Windows), names are looked up as given.
struct Directory {
  int fd = -1;
};

// Opens the directory that holds `path`. False when it cannot be opened.
bool open_directory_of(const std::string& path, Directory* dir);
void close_directory(Directory& dir);

// Whether the directory lets no name in it be removed or replaced (an
// append-only directory, chattr +a): a file made there could never take
// its name nor go again.
bool keeps_every_name(const Directory& dir);

// The names below are paths as the user gave them; in `dir` they are looked
// up by their last component.

// Whether a finished private file may later be renamed to `path`: nothing
// stands there, or a regular file does (it is replaced, never written
// through). A symbolic link, a directory, a FIFO or a device there is left
// alone, and so is a name whose directory cannot be looked into.
bool may_take_name(const Directory& dir, const char* path);

// Identity of the file at `path` in `dir`, following a symbolic link.
bool file_id_in(const Directory& dir, const std::string& path, FileId* id);

// Creates a new file of our own in `dir`, beside `beside`, the path of
// OUTPUT.TMP, under a unique name that it stores in *made: OUTPUT.TMP and a
// suffix. Created exclusively (nothing planted there is opened), with
// permission bits 0600, so that no one else can open it while it fills.
// Returns its descriptor, open for writing, or -1.
int create_private(const Directory& dir, const std::string& beside, std::string* made);

// An extended attribute: a name such as user.checksum and its value as the
// system stores it.
struct Attribute {
  std::string name;
  std::string value;
};

// The owner, group, permission bits and attributes a finished private file
// takes. An owner or group of -1 stays as it is. With `exact_attributes`,
// the file ends with exactly `attributes` of those a process may copy (the
// access control list, user.*, and security.* and trusted.* where
// permitted): any the file was given at its creation and that are not
// listed go.
struct Ownership {
  int64_t owner = -1;
  int64_t group = -1;
  uint32_t mode = 0600;
  bool exact_attributes = false;
  std::vector<Attribute> attributes;
};

// The file's own owner, group, permission bits and attributes. False when
// they cannot be read, its access control list included.
bool ownership_of(int fd, Ownership* ownership);

// What a file that a process creates in `dir` gets: its owner and group,
// and the mode and access control list that creating it with 0666 gives
// (the directory's default ACL, or else 0666 less the umask).
Ownership new_file_ownership(const Directory& dir);

// The same without what would let a piece of a file run with its owner's
// rights: the set-id bits and file capabilities.
Ownership without_privileges(const Ownership& ownership);

// Gives the file `ownership`, as far as the process is allowed to: owner,
// then mode, then attributes, since a change of mode rewrites the access
// control list. Called once the data is written: a write by an
// unprivileged process clears the set-user-ID bit.
enum class Applied {
  kDone,
  kPartly,        // something could not be set (an owner, a user.* attribute)
  kAccessWidened, // the access control list could not be made what it should
                  // be: the file may grant more than the list allows
};
Applied apply_ownership(int fd, const Ownership& ownership);

// Puts `from` in place of `to` in one step, so that there is never a moment
// without a file at `to`. With `durable`, the new name is then made to
// survive a crash: through the directory, or, where the directory cannot be
// opened for reading, through the file system that holds `fd`, the file
// being renamed.
enum class Replaced {
  kDone,
  kNotRenamed,  // `to` is as it was, `from` still exists
  kNotDurable,  // renamed, but the change may not survive a crash
};
Replaced replace_file(const Directory& dir, const std::string& from, const std::string& to, int fd,
                      bool durable);

bool remove_file(const Directory& dir, const std::string& path);

}  // namespace platform
