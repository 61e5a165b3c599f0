// What a file has beyond its bytes, on Windows: its security descriptor
// (owner, group, DACL, mandatory label), its attributes and creation time,
// and its named streams (Zone.Identifier, the mark of the web, among them).
// They travel in Metadata::attributes under names of their own, read from
// the source's handle and applied to the private file's handle before it
// takes the source's place.
#include "platform/metadata.h"

#include <cstring>
#include <string>
#include <vector>

#include <aclapi.h>
#include <io.h>
#include <windows.h>

#include "platform/metadata_win32.h"
#include "platform/private_win32.h"
#include "platform/wine_win32.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

const char kSecurity[] = "win32.security";  // a self-relative security descriptor
const char kBasic[] = "win32.basic";        // attributes (4 bytes), creation time (8)
const char kStream[] = "win32.stream";      // + the stream's name, ":Zone.Identifier:$DATA"

// A named stream larger than this is not carried in memory: the run stops
// rather than lose it.
constexpr LONGLONG kLargestStream = 16 << 20;

// What SetFileInformationByHandle can give a file, read-only aside: a
// read-only source is not replaced (replace_win32.cpp).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_TEMPORARY;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

const std::string* find(const Metadata& metadata, const std::string& name) {
  for (const Attribute& attribute : metadata.attributes)
    if (attribute.name == name) return &attribute.value;
  return nullptr;
}

// The file's path, for what Windows reaches only by name: its streams.
bool path_of(HANDLE h, std::wstring* path) {
  DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
  if (size == 0) return false;
  path->assign(size, L'\0');
  size = GetFinalPathNameByHandleW(h, &(*path)[0], size, VOLUME_NAME_DOS);
  if (size == 0 || size >= path->size()) return false;
  path->resize(size);
  return true;
}

bool read_whole(HANDLE h, LONGLONG size, std::string* data) {
  data->assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < data->size()) {
    DWORD got = 0;
    if (!ReadFile(h, &(*data)[done], static_cast<DWORD>(data->size() - done), &got, nullptr) || got == 0)
      return false;
    done += got;
  }
  return true;
}

bool write_whole(HANDLE h, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &put, nullptr) || put == 0)
      return false;
    done += put;
  }
  return true;
}

// The named streams, listed through the handle (FileStreamInfo) and read
// by name; the file's own data (::$DATA) is the range's business. A file
// system that keeps no streams (FAT; Wine) cannot list them.
bool read_streams(HANDLE h, std::vector<Attribute>* attributes) {
  std::vector<char> listing(4096);
  while (!GetFileInformationByHandleEx(h, FileStreamInfo, listing.data(), static_cast<DWORD>(listing.size()))) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_HANDLE_EOF)
      return true;
    if (error != ERROR_MORE_DATA || listing.size() >= (1u << 24)) return false;
    listing.resize(listing.size() * 2);
  }
  std::wstring path;
  for (size_t at = 0;;) {
    const FILE_STREAM_INFO* entry = reinterpret_cast<const FILE_STREAM_INFO*>(listing.data() + at);
    const std::wstring name(entry->StreamName, entry->StreamNameLength / sizeof(wchar_t));
    if (!name.empty() && name != L"::$DATA") {
      if (entry->StreamSize.QuadPart > kLargestStream) return false;
      if (path.empty() && !path_of(h, &path)) return false;
      HANDLE stream = CreateFileW((path + name).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
      std::string data;
      const bool read = stream != INVALID_HANDLE_VALUE && read_whole(stream, entry->StreamSize.QuadPart, &data);
      if (stream != INVALID_HANDLE_VALUE) CloseHandle(stream);
      if (!read) return false;
      attributes->push_back({kStream + utf8_from_wide(name.c_str()), data});
    }
    if (entry->NextEntryOffset == 0) return true;
    at += entry->NextEntryOffset;
  }
}

// The private file is marked for deletion, and a marked file's streams
// cannot be opened: the mark is off while they are written.
bool write_streams(HANDLE h, const Metadata& metadata) {
  std::wstring path;
  bool any = false, ok = true;
  for (const Attribute& attribute : metadata.attributes) {
    if (attribute.name.compare(0, sizeof kStream - 1, kStream) != 0) continue;
    if (!any && !path_of(h, &path)) return false;
    if (!any) mark_for_deletion(h, false);
    any = true;
    const std::wstring name = path + wide_from_utf8(attribute.name.substr(sizeof kStream - 1));
    HANDLE stream = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ok = stream != INVALID_HANDLE_VALUE && write_whole(stream, attribute.value) && ok;
    if (stream != INVALID_HANDLE_VALUE) ok = CloseHandle(stream) && ok;
  }
  if (any) mark_for_deletion(h, true);
  return ok;
}

struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr, label = nullptr;
  bool from_system = false;  // GetSecurityInfo's, for LocalFree
  ~Security() {
    if (from_system) LocalFree(descriptor);
  }
};

constexpr SECURITY_INFORMATION kSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

bool security_of(HANDLE h, SECURITY_INFORMATION parts, Security* security) {
  security->from_system =
      GetSecurityInfo(h, SE_FILE_OBJECT, parts, &security->owner, &security->group, &security->dacl,
                      (parts & LABEL_SECURITY_INFORMATION) != 0 ? &security->label : nullptr,
                      &security->descriptor) == ERROR_SUCCESS;
  return security->from_system;
}

bool is_protected(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

// The ACEs a file has of its own, in their order.
std::vector<std::string> own_aces(PACL acl) {
  std::vector<std::string> aces;
  if (acl == nullptr) return aces;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERITED_ACE) == 0)
      aces.emplace_back(static_cast<const char*>(ace), header->AceSize);
  }
  return aces;
}

// The descriptor's DACL; null for none, where everyone may do anything.
PACL dacl_of(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

bool set_dacl(HANDLE h, PACL dacl, bool protect) {
  const SECURITY_INFORMATION part =
      DACL_SECURITY_INFORMATION |
      (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return SetSecurityInfo(h, SE_FILE_OBJECT, part, nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

bool read_dacl(HANDLE h, PSECURITY_DESCRIPTOR* descriptor) {
  PACL dacl = nullptr;
  return GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                         descriptor) == ERROR_SUCCESS;
}

bool same_sid(PSID a, PSID b) { return a == nullptr || b == nullptr ? a == b : EqualSid(a, b) != 0; }

Applied apply_security(HANDLE h, const std::string& bytes) {
  // Wine keeps a file's rights as its Unix permission bits, and shows them as
  // a DACL without the group's bits or the execute bits: a 0604 file and a
  // 0644 one, a 0755 and a 0644, show the same DACL, and setting the
  // attributes adds write bits by the umask. Nothing it gives a Windows
  // program shows the bits (FileStatLxInformation, which carries them on
  // Windows, is not implemented), so no private file can be shown to grant no
  // more than the source: there, nothing's security is given, and in place
  // is refused with -13 before its private file is made (why_not_in_place,
  // doc/windows.md).
  if (under_wine()) return Applied::kAccessWidened;
  PSECURITY_DESCRIPTOR descriptor = const_cast<char*>(bytes.data());
  Security wanted;
  wanted.descriptor = descriptor;
  BOOL present = FALSE, defaulted = FALSE;
  if (!IsValidSecurityDescriptor(descriptor) || !GetSecurityDescriptorOwner(descriptor, &wanted.owner, &defaulted) ||
      !GetSecurityDescriptorGroup(descriptor, &wanted.group, &defaulted))
    return Applied::kAccessWidened;
  PACL sacl = nullptr;
  if (GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) && present && sacl != nullptr &&
      sacl->AceCount > 0)
    wanted.label = sacl;
  Security file;
  if (!security_of(h, kSecurityParts, &file)) return Applied::kAccessWidened;
  Applied applied = Applied::kDone;
  // Another owner takes a privilege (SeRestorePrivilege): where it is
  // missing the file stays ours, as cp -p leaves it.
  if (!same_sid(file.owner, wanted.owner) &&
      SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, wanted.owner, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
    applied = Applied::kPartly;
  if (!same_sid(file.group, wanted.group) &&
      SetSecurityInfo(h, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, wanted.group, nullptr, nullptr) !=
          ERROR_SUCCESS)
    applied = Applied::kPartly;
  // A mandatory label keeps processes of lower integrity from writing: one
  // that cannot be given may leave the file open to them.
  if (wanted.label != nullptr &&
      SetSecurityInfo(h, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, wanted.label) !=
          ERROR_SUCCESS)
    return Applied::kAccessWidened;
  const Applied dacl = give_dacl(h, file.descriptor, descriptor, system_dacl_calls());
  return dacl == Applied::kDone ? applied : dacl;
}

}  // namespace

bool same_dacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b) {
  const PACL a_dacl = dacl_of(a), b_dacl = dacl_of(b);
  return (a_dacl == nullptr) == (b_dacl == nullptr) && is_protected(a) == is_protected(b) &&
         own_aces(a_dacl) == own_aces(b_dacl);
}

const DaclCalls& system_dacl_calls() {
  static const DaclCalls calls = {set_dacl, read_dacl};
  return calls;
}

// The DACL is set only where it differs: a file made in the source's
// directory has the inherited ACEs already.
Applied give_dacl(HANDLE h, PSECURITY_DESCRIPTOR now, PSECURITY_DESCRIPTOR wanted, const DaclCalls& calls) {
  if (same_dacl(now, wanted)) return Applied::kDone;
  if (!calls.set(h, dacl_of(wanted), is_protected(wanted))) return Applied::kAccessWidened;
  PSECURITY_DESCRIPTOR after = nullptr;
  if (!calls.read(h, &after)) return Applied::kAccessWidened;
  const bool taken = same_dacl(after, wanted);
  LocalFree(after);
  return taken ? Applied::kDone : Applied::kAccessWidened;
}

bool read_metadata(int fd, Metadata* metadata) {
  HANDLE h = handle_of(fd);
  metadata->attributes.clear();
  Security security;
  // The label where the system has labels (Vista and later).
  if (!security_of(h, kSecurityParts | LABEL_SECURITY_INFORMATION, &security) &&
      !security_of(h, kSecurityParts, &security))
    return false;
  metadata->attributes.push_back(
      {kSecurity, std::string(static_cast<const char*>(security.descriptor),
                              GetSecurityDescriptorLength(security.descriptor))});
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  std::string times(12, '\0');
  std::memcpy(&times[0], &basic.FileAttributes, 4);
  std::memcpy(&times[4], &basic.CreationTime.QuadPart, 8);
  metadata->attributes.push_back({kBasic, times});
  return read_streams(h, &metadata->attributes);
}

// A new file takes its rights from the directory's inheritable ACEs, and
// nothing else: there are no mode bits to carry over.
Metadata new_file_metadata(const Directory&, uint32_t) { return Metadata(); }
Metadata without_privileges(const Metadata& metadata) { return metadata; }

// The streams first, by name, while the file still grants us what its
// creation did; then the attributes and the creation time; the security
// last.
Applied apply_metadata(int fd, const Metadata& metadata) {
  HANDLE h = handle_of(fd);
  Applied applied = Applied::kDone;
  if (!write_streams(h, metadata)) return Applied::kAccessWidened;  // the mark of the web among them
  if (const std::string* times = find(metadata, kBasic); times != nullptr && times->size() == 12) {
    DWORD attributes = 0;
    LONGLONG created = 0;
    std::memcpy(&attributes, times->data(), 4);
    std::memcpy(&created, times->data() + 4, 8);
    attributes &= kSettableAttributes;
    // Only what differs is set: under Wine, setting any attribute gives the
    // file write permission bits wherever it has read bits, as far as the
    // umask lets it. What the file ends with is read back.
    FILE_BASIC_INFO now = {};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &now, sizeof now)) return Applied::kAccessWidened;
    FILE_BASIC_INFO basic = {};  // times and attributes of 0 stay as they are
    if ((now.FileAttributes & kSettableAttributes) != attributes)
      basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (now.CreationTime.QuadPart != created) basic.CreationTime.QuadPart = created;
    if ((basic.FileAttributes != 0 || basic.CreationTime.QuadPart != 0) &&
        !SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic))
      applied = Applied::kPartly;
    FILE_BASIC_INFO after = {};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &after, sizeof after) ||
        (after.FileAttributes & kSettableAttributes) != attributes)
      applied = Applied::kPartly;
  }
  if (const std::string* security = find(metadata, kSecurity); security != nullptr) {
    Applied secured = apply_security(h, *security);
    if (secured != Applied::kDone) return secured;
  }
  return applied;
}

bool apply_set_id(int, const Metadata&) { return true; }

bool shows_permissions() { return !under_wine(); }

// Windows has no set-id bits: nothing is taken off, nor given back.
bool take_set_id(int, TakenSetId* taken) {
  *taken = TakenSetId();
  return true;
}

void give_back_set_id(int, const TakenSetId&) {}

}  // namespace platform
