// The file-system calls snipx makes on files it is handed: opening sources
// and named outputs, file identity and length, holes, length and sync. Each
// is spelled differently per platform; files_posix.cpp and files_win32.cpp
// implement them, and CMake picks the one for the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/io.h"

namespace platform {

// A length the system cannot tell: of pipes, FIFOs, character devices, the
// files of the kernel's pseudo file systems (/proc, /sys, debugfs and the
// like), and files that report size 0 but hold data.
constexpr int64_t kUnknownLength = -1;

// Identity of a file, independent of the name it was reached by.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};
bool path_file_id(const char* path, FileId* id);  // follows symbolic links

// Where `path` leads when its last component is a symbolic link (an ordinary
// link, /dev/stdout, /proc/self/fd/N): the path of the name that holds the
// file, every link on the way followed. `path` itself otherwise. False where
// the link leads to no name (a file deleted, a pipe).
bool resolve_final_link(const std::string& path, std::string* resolved);

enum class FileKind { kRegular, kDirectory, kBlockDevice, kOther };

// What the run needs to know of a file it opened, asked of the system once
// (on Linux one fstat and one fstatfs): its kind, its identity and its file
// system, which an open file keeps, and its length as it was then.
struct FileFacts {
  FileKind kind = FileKind::kOther;
  FileId id;  // 0, 0 where the system gives none (a pipe on Windows)
  // The type of its file system (statfs's f_type), 0 where it cannot be
  // told, and its fundamental block size (f_frsize), the unit in which it
  // can share extents between files, 0 where it cannot be told. Not
  // st_blksize, the preferred I/O size, which XFS raises to its stripe
  // width or allocation size (allocsize=, largeio) and network file systems
  // to their transfer size.
  uint64_t file_system = 0;
  int64_t block_size = 0;
  // A block device's by seeking to its end.
  int64_t length = kUnknownLength;
  // Its permission bits without the set-id ones, which a file cut from it
  // is created with, as cp creates a copy (a pipe's are 0600). Where the
  // system has none (Windows), owner-only.
  uint32_t permissions = 0600;
  bool regular() const { return kind == FileKind::kRegular; }
};

// The facts of the file open on fd. False when the system tells nothing of
// it.
bool read_file_facts(int fd, FileFacts* facts);

// The same of an output open for writing only, but its length, which the
// run never needs and no read could probe: it stays kUnknownLength.
bool read_output_facts(int fd, FileFacts* facts);

// The facts of a file this process has just created: regular and empty, so
// only its file system is asked about.
FileFacts new_file_facts(int fd);

// The length of the file open on fd now, for a length that may have changed
// since its facts were read (a source truncated while it is copied): asked
// again, by the rules its kind and file system set.
int64_t current_length(int fd, const FileFacts& facts);

// The directory of a job's own files, held open from before the first is
// made until the last is renamed or removed: every name below is looked up
// in it, so a directory renamed meanwhile takes its files along. Where the
// system has no such handle (Windows), names are looked up as given.
struct Directory {
  Descriptor fd;
};

// Opens the directory that holds `path`. False when it cannot be opened.
bool open_directory_of(const std::string& path, Directory* dir);

// Opens the source `path`, for reading, in `dir`, the directory that holds
// it, opened just before: the file read and the name it may be replaced
// under are then found in the same directory. Whatever stands there is
// opened, a directory too: the caller tells from its facts. Not open where
// it cannot be opened.
Descriptor open_source(const Directory& dir, const std::string& path);

// The directory opened for reading, for what needs more than a handle on it
// (its fsync, its flags, its attributes); not open where it may not be
// read.
Descriptor open_for_reading(const Directory& dir);

// Whether anything stands at `path` (through a final symbolic link): a file,
// one we may not read included, a directory, a FIFO, a device. Nothing is
// opened, so a device or FIFO there sees no open.
bool name_exists(const char* path);

// Creates or truncates a destination the user named. Writes go where the name
// leads, links and devices included: the user pointed there. A file it
// creates is created with `permissions` under the umask or the directory's
// default ACL; one that exists keeps its own. Not open where the name
// leads to stdout's file (is_standard_output), which is found so before it
// is truncated, or where it cannot be opened.
Descriptor open_named_output(const char* path, uint32_t permissions);

// Whether the file open on `fd`, or the one `path` leads to, is the one
// stdout writes into (the same regular file, pipe, FIFO or socket): a range
// written there would be mixed with what the run says, or cut short by it.
// A terminal or another character device never is: a range may go there.
bool is_standard_output(int fd);
bool leads_to_standard_output(const char* path);

bool sync_file(int fd);

// Sets the file's length, dropping any space reserved past it.
bool set_length(int fd, int64_t size);

// Whether [from, end) of a regular file holds a hole, and where data lies:
// find_data gives the next stretch of data at or after `from` as
// [*data, *hole). Where holes cannot be asked about, or the system's answers
// cannot be true (negative, past the file's length as it is now), the whole
// file, or what is left of it, counts as data; so does what lies within
// 4 KiB of the largest file size, where the answers are not to be trusted.
bool has_hole(int fd, const FileFacts& facts, int64_t from, int64_t end);
enum class DataSearch {
  kFound,
  kHoleToEnd,  // nothing but a hole from `from` to the end of the file
  kFailed,     // the file system could not tell (a read error, say)
};
DataSearch find_data(int fd, const FileFacts& facts, int64_t from, int64_t* data, int64_t* hole);

// Sets the file position of fd to `offset` bytes from its start. False
// where it cannot be set there: a pipe, a terminal, a failure.
bool seek_to(int fd, int64_t offset);

// What a write to a file changes: its length and the time its bytes were
// last written, in the system's own units (nanoseconds on Linux, 100
// nanoseconds on Windows), as fine as the file system keeps it. Read when
// the copy starts and again just before the source is replaced: a source
// written meanwhile is not the one the range was cut from.
struct FileStamp {
  int64_t length = kUnknownLength;  // as current_length tells it
  int64_t modified = 0;
  bool operator==(const FileStamp& other) const { return length == other.length && modified == other.modified; }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file open on fd, with `facts` read when it was opened.
// False where the time cannot be read; the length is then as current_length
// tells it.
bool read_file_stamp(int fd, const FileFacts& facts, FileStamp* stamp);

}  // namespace platform
