// File-system calls on Windows, over the C runtime's low-level I/O and a few
// Win32 calls. Paths arrive as UTF-8 and are used through the wide-character
// calls, so that no name is squeezed through the ANSI code page.
#include "platform/files.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/paths.h"
#include "platform/wide_win32.h"

namespace platform {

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

int open_wide(const std::string& path, int flags) {
  return _wopen(system_path(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

DWORD attributes_of(const char* path) { return GetFileAttributesW(system_path(path).c_str()); }

bool is_disk_file(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

bool read_facts(int fd, FileFacts* facts) {
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0) return false;
  facts->kind = FileKind::kOther;
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) facts->kind = FileKind::kDirectory;
  if ((st.st_mode & _S_IFMT) == _S_IFREG && is_disk_file(fd)) facts->kind = FileKind::kRegular;
  // A pipe has no identity to give: it keeps 0, 0.
  BY_HANDLE_FILE_INFORMATION info;
  if (handle_info(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) facts->id = id_of(info);
  return true;
}

}  // namespace

bool read_file_facts(int fd, FileFacts* facts) {
  if (!read_facts(fd, facts)) return false;
  facts->length = current_length(fd, *facts);
  return true;
}

bool read_output_facts(int fd, FileFacts* facts) { return read_facts(fd, facts); }

FileFacts new_file_facts(int) {
  FileFacts facts;
  facts.kind = FileKind::kRegular;
  facts.length = 0;
  return facts;
}

// Only a disk file has a length to tell, and of those a directory is never
// read.
int64_t current_length(int fd, const FileFacts& facts) {
  if (facts.kind != FileKind::kRegular) return kUnknownLength;
  __int64 length = _filelengthi64(fd);
  return length < 0 ? kUnknownLength : static_cast<int64_t>(length);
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

// A link is known by the final path of a handle opened through it ending in
// another name than the path does (Wine reports a Unix link as no reparse
// point, so the attributes cannot tell). A link of the same name in another
// directory is not told apart, and is replaced as given.
bool resolve_final_link(const std::string& path, std::string* resolved) {
  *resolved = path;
  const std::wstring wide = system_path(path);
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  std::wstring final(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  // Where the system cannot tell (Wine past MAX_PATH), the name is taken as
  // given.
  if (n == 0 || n >= final.size()) return true;
  final.resize(n);
  if (CompareStringOrdinal(leaf_of(final).c_str(), -1, leaf_of(wide).c_str(), -1, TRUE) != CSTR_EQUAL)
    *resolved = utf8_from_wide(final.c_str());
  return true;
}

// Names are looked up as given: Windows opens no handle on a directory that
// its files could be made in.
bool open_directory_of(const std::string&, Directory*) { return true; }
Descriptor open_for_reading(const Directory&) { return Descriptor(); }

Descriptor open_source(const Directory&, const std::string& path) { return Descriptor(open_wide(path, _O_RDONLY)); }

// The attributes miss the devices (NUL, CON), which only open.
bool name_exists(const char* path) {
  if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) return true;
  int fd = open_wide(path, _O_RDONLY);
  if (fd >= 0) _close(fd);
  return fd >= 0;
}

namespace {

// Only a disk file has an identity to compare: a console is never stdout's
// file, and a pipe has none to give.
bool is_stdout_file(const FileId& id) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  BY_HANDLE_FILE_INFORMATION info;
  return out != nullptr && GetFileType(out) == FILE_TYPE_DISK && handle_info(out, &info) && id_of(info) == id;
}

}  // namespace

bool is_standard_output(int fd) {
  BY_HANDLE_FILE_INFORMATION info;
  return is_disk_file(fd) && handle_info(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info) &&
         is_stdout_file(id_of(info));
}

bool leads_to_standard_output(const char* path) {
  FileId id;
  return path_file_id(path, &id) && is_stdout_file(id);
}

// CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL is refused on an existing hidden
// or system file (access denied), as CreateFile's documentation says: the
// file is opened with the attributes it has, which it keeps. A new file
// takes its rights from its directory: there are no permission bits to
// give it. stdout's file is known by its name, before CREATE_ALWAYS
// truncates it.
Descriptor open_named_output(const char* path, uint32_t) {
  if (leads_to_standard_output(path)) return Descriptor();
  DWORD attributes = attributes_of(path);
  const bool file = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Windows refuses to open a read-only file for writing; Wine, run by
  // root, would overwrite it.
  if (file && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return Descriptor();
  DWORD kept = file ? attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) : 0;
  HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Descriptor();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return Descriptor(fd);
}

bool sync_file(int fd) { return _commit(fd) == 0; }

bool set_length(int fd, int64_t size) { return _chsize_s(fd, size) == 0; }

bool has_hole(int, const FileFacts&, int64_t, int64_t) { return false; }

DataSearch find_data(int fd, const FileFacts& facts, int64_t from, int64_t* data, int64_t* hole) {
  *data = from;
  *hole = current_length(fd, facts);
  if (*hole == kUnknownLength) return DataSearch::kFailed;
  return *hole > from ? DataSearch::kFound : DataSearch::kHoleToEnd;
}

bool seek_to(int fd, int64_t offset) { return _lseeki64(fd, offset, SEEK_SET) == offset; }

bool read_file_stamp(int fd, const FileFacts& facts, FileStamp* stamp) {
  stamp->length = current_length(fd, facts);
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), FileBasicInfo, &basic, sizeof basic))
    return false;
  stamp->modified = basic.LastWriteTime.QuadPart;
  return true;
}

}  // namespace platform
