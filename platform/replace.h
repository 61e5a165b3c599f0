// The files snipx makes itself: the private file that fills beside its
// target, the owner and mode it gets, and the one-step replacement that gives
// it its target's name. replace_posix.cpp and replace_win32.cpp implement it,
// and CMake picks the one for the platform.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Whether a finished private file may later be renamed to `path`: nothing
// stands there, or a regular file does (it is replaced, never written
// through). A symbolic link, a directory, a FIFO or a device there is left
// alone, and so is a name whose directory cannot be looked into.
bool may_take_name(const char* path);

// Creates a new file of our own beside `beside`, the path of OUTPUT.TMP, in
// its directory, under a unique name that it stores in *made: OUTPUT.TMP
// and a suffix. Created exclusively (nothing planted there is opened), with
// permission bits 0600, so that no one else can open it while it fills.
// Returns its descriptor, open for writing, or -1.
int create_private_beside(const std::string& beside, std::string* made);

// The owner, group and permission bits a finished private file takes. An
// owner or group of -1 stays as it is.
struct Ownership {
  int64_t owner = -1;
  int64_t group = -1;
  uint32_t mode = 0600;
};

// The file's own owner, group and permission bits.
bool ownership_of(int fd, Ownership* ownership);

// What a file that a process creates gets: its owner and group, and 0666
// less the umask.
Ownership new_file_ownership();

// Gives the file `ownership`, as far as the process is allowed to. Called
// once the data is written: a write by an unprivileged process clears the
// set-user-ID bit. Returns false when something could not be set.
bool apply_ownership(int fd, const Ownership& ownership);

// Puts `from` in place of `to` in one step, so that there is never a moment
// without a file at `to`. With `durable`, the new name is then made to
// survive a crash: through the directory, or, where the directory cannot be
// opened, through the file system that holds `fd`, the file being renamed.
enum class Replaced {
  kDone,
  kNotRenamed,  // `to` is as it was, `from` still exists
  kNotDurable,  // renamed, but the change may not survive a crash
};
Replaced replace_file(const std::string& from, const std::string& to, int fd, bool durable);

bool remove_file(const std::string& path);

}  // namespace platform
