// What a file has beyond its bytes: its owner, group and permission bits,
// its access control list and other attributes. A file that takes another's
// place is given what that one had; OUTPUT.TMP what a new file gets.
// metadata_posix.cpp and metadata_win32.cpp implement it, and CMake picks
// the one for the platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// An extended attribute: a name such as user.checksum and its value as the
// system stores it.
struct Attribute {
  std::string name;
  std::string value;
  bool operator==(const Attribute& other) const { return name == other.name && value == other.value; }
};

// The owner, group, permission bits and attributes a finished private file
// takes. An owner or group of -1 stays as it is. With `exact_attributes`,
// the file ends with exactly `attributes` of those a process may copy (the
// access control list, user.*, and security.* and trusted.* where
// permitted): any the file was given at its creation and that are not
// listed go.
struct Metadata {
  int64_t owner = -1;
  int64_t group = -1;
  uint32_t mode = 0600;
  bool exact_attributes = false;
  std::vector<Attribute> attributes;
  // The same file read twice compares equal where nothing of this changed
  // between (attributes are listed in the order the system keeps them).
  bool operator==(const Metadata& other) const {
    return owner == other.owner && group == other.group && mode == other.mode &&
           exact_attributes == other.exact_attributes && attributes == other.attributes;
  }
  bool operator!=(const Metadata& other) const { return !(*this == other); }
};

// The file's own owner, group, permission bits and attributes, but not its
// file capabilities: they were granted to the program its bytes were. False
// when they cannot be read, its access control list included.
bool read_metadata(int fd, Metadata* metadata);

// What a file that a process creates in `dir` with `permissions` gets: its
// owner and group, and the mode and access control list that creating it
// so gives (under the directory's default ACL, or else less the umask).
// Where the directory's default ACL cannot be read, only its owner's read
// and write bits of `permissions`: no more than the kernel could give.
Metadata new_file_metadata(const Directory& dir, uint32_t permissions);

// The same without what would let a piece of a file run with its owner's
// rights: the set-id bits.
Metadata without_privileges(const Metadata& metadata);

// Gives the file `metadata` but its set-id bits, as far as the process is
// allowed to: the owner first, then its access, in an order that never
// grants more at any step than at the end (the mode set through the access
// control list where it is to have one, the one it inherited removed first
// where it is not), then the other attributes. Called once the data is
// written: a write by an unprivileged process clears the set-user-ID bit.
enum class Applied {
  kDone,
  kPartly,        // something could not be set (an owner, a user.* attribute)
  kModeRefused,   // the permission bits could not be set: the file keeps the
                  // ones it was made with
  kAccessWidened, // the access control list could not be made what it should
                  // be: the file may grant more than the list allows
};
Applied apply_metadata(int fd, const Metadata& metadata);

// Gives the file the set-id bits of `metadata` that go with the owner and
// group it was given: the last change, once everything else is final, so
// that no file of ours runs with another's rights before all the rest is
// the source's. In place, only once it holds the source's name. False where
// they cannot be set.
bool apply_set_id(int fd, const Metadata& metadata);

// Whether a program is shown what a file grants. False under Wine, which
// shows a Windows program no Unix permission bits (doc/windows.md): there
// no file can be shown to grant no more than another.
bool shows_permissions();

// The set-id bits of a file that is to lose its name, taken off before its
// name moves and given back should it keep that name: a set-id program is
// never left under a name but its own, by a kill or a failure, as dpkg
// clears them before it removes one.
struct TakenSetId {
  bool taken = false;
  uint32_t mode = 0;  // the mode it had, its set-id bits included
};

// Takes the set-id bits off the file open on `fd`, and says in *taken what
// it had. False where it has some and they cannot be taken off (another
// user's file, an immutable one).
bool take_set_id(int fd, TakenSetId* taken);

// Gives the file open on `fd` back what take_set_id took off.
void give_back_set_id(int fd, const TakenSetId& taken);

}  // namespace platform
