// The private file and the replacement on Windows.
#include "platform/replace.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

// Names are looked up as given: Windows opens no handle on a directory that
// its files could be made in.
bool open_directory_of(const std::string&, Directory*) { return true; }
void close_directory(Directory&) {}
bool is_append_only(const Directory&) { return false; }
int open_for_reading(const Directory&) { return -1; }

bool is_anothers_in_sticky(const Directory&, const char*) { return false; }

bool file_id_in(const Directory&, const std::string& path, FileId* id) {
  return path_file_id(path.c_str(), id);
}

bool can_replace_at(const Directory&, const char* path) {
  // A symbolic link or junction, or a directory, is left alone.
  DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
  }
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

int create_private(const Directory&, const std::string& beside, std::string* made) {
  // A suffix to the whole name keeps the file in beside's directory without
  // a second reading of the path: "C:OUTPUT.TMP" stays on drive C.
  static unsigned counter = 0;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08lx%04x",
                  static_cast<unsigned long>(GetTickCount() ^ (GetCurrentProcessId() << 16)),
                  (++counter) & 0xffffu);
    std::string path = beside + suffix;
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

Replaced replace_file(const Directory&, const std::string& from, const std::string& to, int, bool) {
  // MOVEFILE_WRITE_THROUGH returns once the move is on disk.
  return MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
             ? Replaced::kDone
             : Replaced::kNotRenamed;
}

Replaced replace_source(const Directory& dir, const std::string& from, const std::string& to, int fd,
                        const FileId& source) {
  FileId named;
  if (!path_file_id(to.c_str(), &named) || !(named == source))
    return Replaced::kNotTheSource;
  return replace_file(dir, from, to, fd, true);
}

bool renames_over_open_files() { return false; }

bool remove_file(const Directory&, const std::string& path) { return _wunlink(system_path(path).c_str()) == 0; }

}  // namespace platform
