// The file-system calls snipx makes: opening sources and outputs, file
// identity and length, holes, preallocation, the kernel's copy and the
// atomic replacement. Each is spelled differently per platform;
// files_posix.cpp and files_win32.cpp implement them, and CMake picks the one
// for the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace console {

// Length of the file open on fd, or kUnknownLength where the system cannot
// tell it: pipes, FIFOs, character devices, the files of the kernel's pseudo
// file systems (/proc, /sys, debugfs and the like), and files that report
// size 0 but hold data.
constexpr int64_t kUnknownLength = -1;
int64_t file_length(int fd);

// The characters that separate directories in a path, in the order in which
// the temporary-path rule looks for them.
const char* path_separators();

// Identity of a file, independent of the name it was reached by.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};
bool file_id(int fd, FileId* id);
bool path_file_id(const char* path, FileId* id);  // follows symbolic links

bool is_regular_file(int fd);

// Opens the source for reading. Refuses directories: they hold no bytes to
// copy.
int open_source(const char* path);

// Opens a name for reading without blocking or side effects (FIFO, terminal),
// to learn whether it exists. Returns the descriptor, or -1 with *exists set
// to whether anything stands at that name at all.
int probe_existing(const char* path, bool* exists);

// Creates or truncates a destination the user named. Writes go where the name
// leads, links and devices included: the user pointed there.
int open_named_output(const char* path);

// Whether a finished private file may later be renamed to `path`: nothing
// stands there, or a regular file does (it is replaced, never written
// through). A symbolic link, a directory, a FIFO or a device there is left
// alone, and so is a name whose directory cannot be looked into.
bool may_take_name(const char* path);

// Creates a new file of our own beside `beside`, in its directory, under a
// unique name that it stores in *made: created exclusively (nothing planted
// there is opened), with permission bits 0600, so that no one else can open
// it while it fills. Returns its descriptor, open for writing, or -1.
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

// Removes the private file at `path` should a signal end the process (any
// whose default action does, SIGKILL aside) before release_private_file is
// called; the signal then takes its earlier course.
// A signal ignored when snipx started stays ignored.
void guard_private_file(const std::string& path);
void release_private_file();

bool sync_file(int fd);

// Reserves disk space for the first `size` bytes of a new output without
// changing its length, so that the file system can lay it out in one piece.
// Returns false where that is not supported; the copy goes on without it.
bool preallocate(int fd, int64_t size);

// Has the kernel copy up to `size` bytes from the file position of `in` to
// that of `out`, moving both, without the bytes passing through the process.
// Returns how many it copied, or 0 or -1 where it will not: other file
// systems, pipes, devices, /proc files, a platform without such a call, or the
// source at its end. The caller then moves the rest by reading and writing,
// which also tells a failing source from a failing output.
int64_t kernel_copy(int in, int out, size_t size);

// A pipe through which the kernel moves a file's bytes into another file
// (splice). They are copied once, from the source's page cache into the
// output's, where reading into a buffer and writing it out copies them twice.
struct Relay {
  int from = -1;  // the pipe's read end
  int to = -1;    // its write end
  size_t size = 0;
};

// Opens a relay that holds `size` bytes at once. Returns false where there
// is none: a platform without splice, or a pipe that may not grow that large
// (a smaller one takes more calls than the buffer would).
bool open_relay(Relay& relay, size_t size);
void close_relay(Relay& relay);

// Moves up to `size` bytes (at most what the relay holds) from the file
// position of `in` to that of `out`. Returns how many reached `out`, or 0 or
// -1 where it will not, as kernel_copy does. When bytes are left in the pipe
// (the output took only part of them), the relay is closed, every later call
// returns -1, and `in` stands past bytes that `out` did not get: the caller
// puts it back.
int64_t relay_copy(Relay& relay, int in, int out, size_t size);

// The block size of the file system that holds fd, the unit in which it can
// share extents between files; 0 where it cannot be told.
int64_t block_size(int fd);

// Sets the file's length, dropping any space reserved past it.
bool set_length(int fd, int64_t size);

// Whether [from, end) of a regular file holds a hole, and where data lies:
// find_data gives the next stretch of data at or after `from` as
// [*data, *hole). Where holes cannot be asked about, the whole file counts as
// data.
bool has_hole(int fd, int64_t from, int64_t end);
enum class DataSearch {
  kFound,
  kHoleToEnd,  // nothing but a hole from `from` to the end of the file
  kFailed,     // the file system could not tell (a read error, say)
};
DataSearch find_data(int fd, int64_t from, int64_t* data, int64_t* hole);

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

}  // namespace console
