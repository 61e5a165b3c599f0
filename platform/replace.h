// The files snipx makes itself: the private file that fills beside its
// target, in the directory of files.h, and the one-step replacement that
// gives it its target's name. What the file gets beyond its bytes is in
// metadata.h.
// replace_posix.cpp and replace_win32.cpp implement it, and CMake picks the
// one for the platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/metadata.h"

namespace platform {

// Whether the directory lets no name in it be removed or replaced (an
// append-only directory, chattr +a): a file made there could never take
// its name nor go again.
bool is_append_only(const Directory& dir);

// The names below are paths as the user gave them; in `dir` they are looked
// up by their last component.

// Whether a finished private file may later be renamed to `path`: nothing
// stands there, or a regular file does (it is replaced, never written
// through). A symbolic link, a directory, a FIFO or a device there is left
// alone, and so is a name whose directory cannot be looked into.
bool can_replace_at(const Directory& dir, const char* path);

// Whether the file at `path` in `dir`, a sticky directory (/tmp), is
// another user's, which this process may neither replace nor remove.
bool is_anothers_in_sticky(const Directory& dir, const char* path);

// Identity of the name `path` in `dir` itself: on Linux a symbolic link
// there is not the file it leads to (Windows follows it).
bool file_id_in(const Directory& dir, const std::string& path, FileId* id);

// Whether the file at `path` in `dir`, open on `fd`, may not be removed
// from it, and so not replaced: it is immutable or append-only (chattr +i,
// +a), or another user's in a sticky directory.
bool cannot_be_removed(const Directory& dir, const std::string& path, int fd);

// Creates a new file of our own in `dir`, beside `beside`, the path of
// OUTPUT.TMP, under a unique name that it stores in *made: OUTPUT.TMP and a
// suffix. Created exclusively (nothing planted there is opened), so that no
// one else can open it while it fills: with permission bits 0600; on
// Windows, which has none, shared with no other reader or writer and marked
// for deletion until it takes a name (Wine gives it the umask's mode all the
// same, so in place does not make one there: why_not_in_place).
// Its descriptor, open for writing; not open where none could be made.
Descriptor create_private(const Directory& dir, const std::string& beside, std::string* made);

// Creates a file with no name in `dir` (O_TMPFILE), of mode 0600, for the
// private file to fill unseen: no other process can open it, and a run
// killed meanwhile leaves nothing of it. Not open where none can be made
// and linked later: the file system cannot make one (EOPNOTSUPP, EISDIR,
// EINVAL: FUSE, NFS), /proc is not there to link it through, and on
// Windows. A named private file is made then (create_private).
Descriptor create_unnamed(const Directory& dir);

// Gives the unnamed file open on `fd` a private name in `dir`, as
// create_private names it, stored in *made. False where it cannot be linked.
bool link_unnamed(const Directory& dir, int fd, const std::string& beside, std::string* made);

// Puts `from` in place of `to` in one step, so that there is never a moment
// without a file at `to`. With `durable`, the new name is then made to
// survive a crash: through the directory, or, where the directory cannot be
// opened for reading, through the file system that holds `fd`, the file
// being renamed.
enum class Replaced {
  kDone,
  kNotRenamed,  // `to` is as it was, `from` still exists
  kNotDurable,  // renamed, but the change may not survive a crash
  kNotTheSource,  // replace_source: `to` no longer names the source, or the
                  // source may not be replaced (removed: EPERM, EACCES);
                  // nothing was, `from` still exists
  kSetIdRefused,  // replace_source: the new file could not be given its
                  // set-id bits once it held the name; the names were put
                  // back as they were
  kWithoutSetId,  // replace_source: the same, where the names could not be
                  // put back (a plain rename): renamed, without them
};
Replaced replace_file(const Directory& dir, const std::string& from, const std::string& to, int fd,
                      bool durable);

// In place: puts `from` (open on `fd`) in place of the source, open on
// `source`, the file of identity `source_id` that `to` was found to name
// just before (engine/source), gives it the set-id bits of `metadata` once
// it holds that name, and makes the change durable as replace_file does.
// Only that very file is ever replaced: where the source may not be
// replaced (read-only on Windows, or the rename refused on its side:
// immutable, append-only, another user's in a sticky directory), nothing is
// (kNotTheSource). On Linux the two names are exchanged in one step and
// what came back is checked: anything but the source is put back
// (kNotTheSource), and so is the source where the new file cannot be given
// its set-id bits (kSetIdRefused). Where the file system cannot
// exchange names, the name is checked just before the rename, and a name
// replaced between the two is what the rename replaces (see
// doc/design.md). Where an open file cannot be renamed over (Windows),
// `source` is closed just before the rename.
Replaced replace_source(const Directory& dir, const std::string& from, const std::string& to, int fd,
                        Descriptor& source, const FileId& source_id, const Metadata& metadata);

// Why the source open on `source_fd` may not be replaced in place, asked
// once before anything is made for it. kMayNotBeDeleted: a read-only file on
// Windows, which may not be deleted and so not replaced (under Wine, one
// without write permission bits). kAccessNotShown: under Wine, where no file
// can be shown to grant no more than the source (shows_permissions in
// metadata.h). On Linux always kNone: the directory says, at the rename.
// replace_source asks again whether the source may be deleted, for one made
// read-only during the run.
enum class InPlaceRefusal {
  kNone,
  kMayNotBeDeleted,
  kAccessNotShown,
};
InPlaceRefusal why_not_in_place(int source_fd);

bool remove_file(const Directory& dir, const std::string& path);

}  // namespace platform
