// The private file and the replacement on Windows.
#include "platform/replace.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/metadata.h"
#include "platform/paths.h"
#include "platform/private_win32.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

// The run's private file, marked for deletion from its making to the moment
// it takes a name: a run ended in between by any means, TerminateProcess and
// Wine's SIGTERM among them, leaves nothing, since the system deletes a
// marked file when its last handle closes. A handle of our own holds it open
// besides the descriptor the engine writes through, which is closed before
// the three-word rename. One at a time: a run makes one private file.
struct PrivateFile {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
};
PrivateFile private_file;

bool is_private(const std::wstring& path) {
  return private_file.handle != INVALID_HANDLE_VALUE && path == private_file.path;
}

void release_private() {
  if (private_file.handle != INVALID_HANDLE_VALUE) CloseHandle(private_file.handle);
  private_file = PrivateFile();
}

}  // namespace

bool mark_for_deletion(HANDLE h, bool deleted) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

bool is_append_only(const Directory&) { return false; }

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

Descriptor create_private(const Directory&, const std::string& beside, std::string* made) {
  static unsigned counter = 0;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08lx%04x",
                  static_cast<unsigned long>(GetTickCount() ^ (GetCurrentProcessId() << 16)),
                  (++counter) & 0xffffu);
    const std::string path = private_path(beside, suffix);
    // CREATE_NEW: a file planted under the name is never opened. Others may
    // not open it meanwhile; deleting and renaming stay possible, for the
    // replacement and for the clean-up after a break. WRITE_DAC and
    // WRITE_OWNER give it the source's security (metadata_win32.cpp); the
    // creator of a file is granted what it asks for, but an owner the
    // directory's ACL denies WRITE_OWNER is asked again without it.
    const std::wstring wide = system_path(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (DWORD owner : {static_cast<DWORD>(WRITE_OWNER), static_cast<DWORD>(0)}) {
      h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | owner, FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return Descriptor();
    }
    // Where the file system cannot mark it, the file goes as before: by its
    // name, on a break or a failure.
    mark_for_deletion(h, true);
    HANDLE kept = INVALID_HANDLE_VALUE;
    int fd = -1;
    if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
      fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
      if (kept != INVALID_HANDLE_VALUE) CloseHandle(kept);
      CloseHandle(h);
      DeleteFileW(wide.c_str());
      return Descriptor();
    }
    release_private();
    private_file.path = wide;
    private_file.handle = kept;
    *made = path;
    return Descriptor(fd);
  }
  return Descriptor();
}

// Windows makes no file without a name; the private file is named, and
// marked for deletion until it takes its target's.
Descriptor create_unnamed(const Directory&) { return Descriptor(); }

bool link_unnamed(const Directory&, int, const std::string&, std::string*) { return false; }

namespace {

// Whether the file open on `h` may be deleted, and so replaced: not a
// read-only file (under Wine, one without write permission bits).
bool may_be_deleted(HANDLE h) {
  FILE_BASIC_INFO basic;
  return GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// Neither Windows nor Wine replaces a file that any process holds open:
// the move fails with ERROR_ACCESS_DENIED (ERROR_SHARING_VIOLATION where the
// holder does not share deletion). Another run that has just moved its own
// file to the same name (OUTPUT.TMP) holds it so for a moment, until its
// handles close; so the move is tried again, waiting a little longer each
// time, for about a second, while the name still holds a file that may be
// replaced. A read-only file or a directory there is refused at once.
bool move_over(const std::wstring& from, const std::wstring& to) {
  // MOVEFILE_WRITE_THROUGH returns once the move is on disk.
  for (DWORD wait_ms = 1;; wait_ms *= 2) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || wait_ms > 512) return false;
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return false;
    Sleep(wait_ms);
  }
}

}  // namespace

// A read-only file may not be deleted; there is no sticky directory, nor an
// immutable file.
bool cannot_be_removed(const Directory&, const std::string&, int fd) {
  return !may_be_deleted(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

Replaced replace_file(const Directory&, const std::string& from, const std::string& to, int, bool) {
  const std::wstring source = system_path(from);
  const bool ours = is_private(source);
  const auto move = [&] { return move_over(source, system_path(to)); };
  if (!ours) return move() ? Replaced::kDone : Replaced::kNotRenamed;
  if (!move_marked([](bool deleted) { mark_for_deletion(private_file.handle, deleted); }, move))
    return Replaced::kNotRenamed;
  release_private();
  return Replaced::kDone;
}

Replaced replace_source(const Directory& dir, const std::string& from, const std::string& to, int fd,
                        Descriptor& source, const FileId& source_id, const Metadata&) {
  FileId named;
  if (!path_file_id(to.c_str(), &named) || !(named == source_id)) return Replaced::kNotTheSource;
  // A read-only file may not be deleted, so it is not replaced either
  // (MoveFileExW refuses it on Windows; Wine would replace it, and the copy
  // would not be read-only).
  if (!may_be_deleted(reinterpret_cast<HANDLE>(_get_osfhandle(source.get())))) return Replaced::kNotTheSource;
  // An open file cannot be renamed over. No file has set-id bits to be
  // given here.
  source.reset();
  return replace_file(dir, from, to, fd, true);
}

InPlaceRefusal why_not_in_place(int source_fd) {
  return why_not_in_place(reinterpret_cast<HANDLE>(_get_osfhandle(source_fd)), shows_permissions());
}

// Under Wine what a file grants comes first: there no source is replaced,
// read-only or not.
InPlaceRefusal why_not_in_place(HANDLE source, bool access_shown) {
  if (!access_shown) return InPlaceRefusal::kAccessNotShown;
  return may_be_deleted(source) ? InPlaceRefusal::kNone : InPlaceRefusal::kMayNotBeDeleted;
}

bool remove_file(const Directory&, const std::string& path) {
  const std::wstring wide = system_path(path);
  if (!is_private(wide)) return _wunlink(wide.c_str()) == 0;
  // Marked, it goes once the engine's descriptor is closed too.
  const bool marked = mark_for_deletion(private_file.handle, true);
  release_private();
  return marked || DeleteFileW(wide.c_str()) != 0;
}

}  // namespace platform
