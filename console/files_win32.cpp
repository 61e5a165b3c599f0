// File-system calls on Windows, over the C runtime's low-level I/O and a few
// Win32 calls. Paths arrive as UTF-8 and are used through the wide-character
// calls, so that no name is squeezed through the ANSI code page.
#include "console/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "console/wide_win32.h"

namespace console {

namespace {

bool handle_info(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, info) != 0;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileId id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

// Windows hands a path in the \\?\ form (long paths without the system's
// long-path setting) to the file system as it is, without making its slashes
// backslashes. No Windows name can hold a slash, so there each one can only
// be meant as a separator, like the one that joins OUTPUT.TMP to its
// directory.
std::wstring system_path(const std::string& path) {
  std::wstring wide = wide_from_utf8(path);
  if (wide.compare(0, 4, L"\\\\?\\") == 0) std::replace(wide.begin() + 4, wide.end(), L'/', L'\\');
  return wide;
}

int open_wide(const std::string& path, int flags) {
  return _wopen(system_path(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

DWORD attributes_of(const char* path) { return GetFileAttributesW(system_path(path).c_str()); }

bool is_disk_file(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace

int64_t file_length(int fd) {
  if (!is_disk_file(fd)) return kUnknownLength;
  __int64 length = _filelengthi64(fd);
  return length < 0 ? kUnknownLength : static_cast<int64_t>(length);
}

const char* path_separators() { return "\\/"; }

bool file_id(int fd, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle_info(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) return false;
  *id = id_of(info);
  return true;
}

bool path_file_id(const char* path, FileId* id) {
  HANDLE h = CreateFileW(system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = handle_info(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (ok) *id = id_of(info);
  return ok;
}

bool is_regular_file(int fd) {
  struct _stati64 st;
  return is_disk_file(fd) && _fstati64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

int open_source(const char* path) {
  int fd = open_wide(path, _O_RDONLY);
  if (fd < 0) return -1;
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFMT) == _S_IFDIR) {
    _close(fd);
    return -1;
  }
  return fd;
}

int probe_existing(const char* path, bool* exists) {
  int fd = open_wide(path, _O_RDONLY);
  *exists = fd >= 0 || attributes_of(path) != INVALID_FILE_ATTRIBUTES;
  return fd;
}

int open_named_output(const char* path) {
  return open_wide(path, _O_WRONLY | _O_CREAT | _O_TRUNC);
}

bool may_take_name(const char* path) {
  // A symbolic link or junction, or a directory, is left alone.
  DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
  }
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

int create_private_beside(const std::string& beside, std::string* made) {
  size_t cut = beside.find_last_of("\\/");
  std::string dir = cut == std::string::npos ? "." : beside.substr(0, cut);
  static unsigned counter = 0;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "/OUTPUT.TMP.%08lx%04x",
                  static_cast<unsigned long>(GetTickCount() ^ (GetCurrentProcessId() << 16)),
                  (++counter) & 0xffffu);
    std::string path = dir + name;
    // CREATE_NEW: a file planted under the name is never opened. Others may
    // not open it meanwhile; deleting and renaming stay possible, for the
    // replacement and for the clean-up after a signal.
    HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileW(system_path(path).c_str());
      return -1;
    }
    *made = path;
    return fd;
  }
  return -1;
}

// A new Windows file takes its rights from the directory's inherited ACL,
// as the file it replaces did; there are no mode bits to carry over.
bool ownership_of(int, Ownership*) { return true; }
Ownership new_file_ownership() { return Ownership(); }
bool apply_ownership(int, const Ownership&) { return true; }

namespace {

wchar_t* volatile guarded_path = nullptr;

// Runs on a thread of its own when Ctrl-C, Ctrl-Break or closing the console
// ends the process.
BOOL WINAPI delete_on_break(DWORD) {
  if (wchar_t* path = guarded_path) DeleteFileW(path);
  return FALSE;  // the default handler ends the process
}

}  // namespace

void guard_private_file(const std::string& path) {
  release_private_file();
  guarded_path = _wcsdup(system_path(path).c_str());
  if (guarded_path != nullptr) SetConsoleCtrlHandler(delete_on_break, TRUE);
}

void release_private_file() {
  if (guarded_path == nullptr) return;
  SetConsoleCtrlHandler(delete_on_break, FALSE);
  wchar_t* path = guarded_path;
  guarded_path = nullptr;
  free(path);
}

bool sync_file(int fd) { return _commit(fd) == 0; }

bool preallocate(int, int64_t) { return false; }

int64_t kernel_copy(int, int, size_t) { return -1; }

bool open_relay(Relay&, size_t) { return false; }

void close_relay(Relay&) {}

int64_t relay_copy(Relay&, int, int, size_t) { return -1; }

int64_t block_size(int) { return 0; }

bool set_length(int fd, int64_t size) { return _chsize_s(fd, size) == 0; }

bool has_hole(int, int64_t, int64_t) { return false; }

DataSearch find_data(int fd, int64_t from, int64_t* data, int64_t* hole) {
  *data = from;
  *hole = file_length(fd);
  if (*hole == kUnknownLength) return DataSearch::kFailed;
  return *hole > from ? DataSearch::kFound : DataSearch::kHoleToEnd;
}

Replaced replace_file(const std::string& from, const std::string& to, int, bool) {
  // MOVEFILE_WRITE_THROUGH returns once the move is on disk.
  return MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
             ? Replaced::kDone
             : Replaced::kNotRenamed;
}

bool remove_file(const std::string& path) { return _wunlink(system_path(path).c_str()) == 0; }

}  // namespace console
