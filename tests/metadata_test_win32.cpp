// read_metadata and apply_metadata on real files, under Wine: what is read
// from the source's handle is what the private file's handle is given, and
// a DACL that cannot be given stops the run. The names the metadata travels
// under are metadata_win32.cpp's.
#include <ostream>
#include <string>
#include <vector>

#include <aclapi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/metadata.h"
#include "platform/metadata_win32.h"
#include "platform/private_win32.h"
#include "platform/replace.h"
#include "platform/wide_win32.h"

namespace {

const char kSecurity[] = "win32.security";
const char kBasic[] = "win32.basic";
const char kZone[] = "win32.stream:Zone.Identifier:$DATA";

// A directory of the test's own under the temporary directory.
class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    dir_ = std::wstring(temp) + L"snipx-metadata-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    for (const std::wstring& name : made_) {
      SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(name.c_str());
    }
    RemoveDirectoryW(dir_.c_str());
  }

  std::wstring file(const std::wstring& name) {
    made_.push_back(dir_ + L"\\" + name);
    return made_.back();
  }
  std::string utf8(const std::wstring& path) { return platform::utf8_from_wide(path.c_str()); }

  // The private file the source's metadata goes to.
  platform::Descriptor make_private(std::string* made) {
    platform::Descriptor file = platform::create_private(platform::Directory(), utf8(dir_ + L"\\OUTPUT.TMP"), made);
    if (file.is_open()) made_.push_back(platform::wide_from_utf8(*made));
    return file;
  }

  std::wstring dir_;
  std::vector<std::wstring> made_;
};

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const std::string* find(const platform::Metadata& metadata, const char* name) {
  for (const platform::Attribute& attribute : metadata.attributes)
    if (attribute.name == name) return &attribute.value;
  return nullptr;
}

void write(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
  CloseHandle(h);
}

FILE_BASIC_INFO basic_of(HANDLE h) {
  FILE_BASIC_INFO basic = {};
  EXPECT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
  return basic;
}

// Hidden and system go from the source's handle to the private file's, and
// the creation time is read. Wine keeps no creation time of its own (it
// shows the Unix change time), so its setting rests on the documentation.
TEST_F(Dir, AttributesAndCreationTime) {
  const std::wstring source = file(L"src.bin");
  write(source, "data");
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  platform::Descriptor source_file = platform::open_source(platform::Directory(), utf8(source));
  const int fd = source_file.get();
  ASSERT_GE(fd, 0);
  platform::Metadata metadata;
  ASSERT_TRUE(platform::read_metadata(fd, &metadata));
  const FILE_BASIC_INFO read = basic_of(handle_of(fd));
  source_file.reset();
  const std::string* times = find(metadata, kBasic);
  ASSERT_NE(times, nullptr);
  ASSERT_EQ(times->size(), 12u);
  EXPECT_EQ(times->substr(0, 4), std::string(reinterpret_cast<const char*>(&read.FileAttributes), 4));
  EXPECT_EQ(times->substr(4), std::string(reinterpret_cast<const char*>(&read.CreationTime), 8));

  std::string made;
  platform::Descriptor out_file = make_private(&made);
  const int out = out_file.get();
  ASSERT_GE(out, 0);
  platform::Metadata attributes_only;
  attributes_only.attributes.push_back({kBasic, *times});
  EXPECT_EQ(platform::apply_metadata(out, attributes_only), platform::Applied::kDone);
  const FILE_BASIC_INFO given = basic_of(handle_of(out));
  EXPECT_EQ(given.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  out_file.reset();
}

// The owner, group and DACL read are the source's own; the private file
// ends with them on Windows. Under Wine it is refused them: what they stand
// for there, the permission bits, cannot be read back.
TEST_F(Dir, SecurityDescriptor) {
  const std::wstring source = file(L"src.bin");
  write(source, "data");
  platform::Descriptor source_file = platform::open_source(platform::Directory(), utf8(source));
  const int fd = source_file.get();
  ASSERT_GE(fd, 0);
  platform::Metadata metadata;
  ASSERT_TRUE(platform::read_metadata(fd, &metadata));
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR own = nullptr;
  ASSERT_EQ(GetSecurityInfo(handle_of(fd), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, &group, &dacl, nullptr, &own),
            static_cast<DWORD>(ERROR_SUCCESS));
  source_file.reset();
  const std::string* security = find(metadata, kSecurity);
  ASSERT_NE(security, nullptr);
  PSECURITY_DESCRIPTOR carried = const_cast<char*>(security->data());
  PSID carried_owner = nullptr, carried_group = nullptr;
  PACL carried_dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(carried, &carried_owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(carried, &carried_group, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(carried, &present, &carried_dacl, &defaulted));
  EXPECT_TRUE(EqualSid(carried_owner, owner));
  EXPECT_TRUE(EqualSid(carried_group, group));
  ASSERT_TRUE(present && carried_dacl != nullptr && dacl != nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried_dacl), carried_dacl->AclSize),
            std::string(reinterpret_cast<const char*>(dacl), dacl->AclSize));

  std::string made;
  platform::Descriptor out_file = make_private(&made);
  const int out = out_file.get();
  ASSERT_GE(out, 0);
  if (under_wine()) {
    EXPECT_EQ(platform::apply_metadata(out, metadata), platform::Applied::kAccessWidened)
        << "Wine's DACL does not show the permission bits it stands for";
    LocalFree(own);
    out_file.reset();
    return;
  }
  EXPECT_EQ(platform::apply_metadata(out, metadata), platform::Applied::kDone);
  PSID given_owner = nullptr;
  PACL given_dacl = nullptr;
  PSECURITY_DESCRIPTOR given = nullptr;
  ASSERT_EQ(GetSecurityInfo(handle_of(out), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &given_owner, nullptr, &given_dacl, nullptr, &given),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(EqualSid(given_owner, owner));
  ASSERT_NE(given_dacl, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(given_dacl), given_dacl->AclSize),
            std::string(reinterpret_cast<const char*>(dacl), dacl->AclSize));
  LocalFree(given);
  LocalFree(own);
  out_file.reset();
}

// A DACL the file cannot be given (here: its handle lacks WRITE_DAC; under
// Wine any) is a refusal: the engine drops the file and ends with -13.
TEST_F(Dir, DaclThatCannotBeGivenIsARefusal) {
  const std::wstring target = file(L"plain.bin");
  HANDLE h = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  ASSERT_GE(fd, 0);
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &wanted,
                                                                   &size));
  platform::Metadata metadata;
  metadata.attributes.push_back({kSecurity, std::string(static_cast<const char*>(wanted), size)});
  LocalFree(wanted);
  EXPECT_EQ(platform::apply_metadata(fd, metadata), platform::Applied::kAccessWidened);
  _close(fd);
}

// A named stream, the mark of the web here, is written under its name.
// Wine has no streams: it keeps "name:Zone.Identifier" as a file of its own
// beside the file, and lists none, so only the writing is shown here.
TEST_F(Dir, NamedStreamIsWritten) {
  std::string made;
  platform::Descriptor out_file = make_private(&made);
  const int out = out_file.get();
  ASSERT_GE(out, 0);
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  platform::Metadata metadata;
  metadata.attributes.push_back({kZone, zone});
  EXPECT_EQ(platform::apply_metadata(out, metadata), platform::Applied::kDone);
  // A file marked for deletion cannot be opened again, its streams included.
  platform::mark_for_deletion(handle_of(out), false);
  const std::wstring stream = platform::wide_from_utf8(made) + L":Zone.Identifier:$DATA";
  made_.push_back(stream);
  HANDLE h = CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[256];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
  CloseHandle(h);
  EXPECT_EQ(std::string(buffer, got), zone);
  out_file.reset();
}

// A descriptor from its SDDL text, freed with LocalFree.
PSECURITY_DESCRIPTOR descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR d = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &d, nullptr)) << sddl;
  return d;
}

TEST(Dacl, SameOnlyForTheSameOwnAcesAndProtection) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  } cases[] = {
      {L"D:(A;;FA;;;WD)", L"D:(A;;FA;;;WD)", true},
      {L"D:(A;;FA;;;WD)", L"D:(A;;FR;;;WD)", false},
      {L"D:(A;;FA;;;WD)", L"D:P(A;;FA;;;WD)", false},              // protected from inheritance
      {L"D:(A;;FA;;;WD)", L"D:(A;;FA;;;WD)(A;ID;FA;;;BU)", true},  // an inherited ACE: the directory's
      {L"D:(A;;FA;;;WD)(D;;FW;;;BU)", L"D:(D;;FW;;;BU)(A;;FA;;;WD)", false},  // order
      {L"D:NO_ACCESS_CONTROL", L"D:(A;;FA;;;WD)", false},  // no DACL: everyone may do anything
      {L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL", true},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR a = descriptor(c.a), b = descriptor(c.b);
    EXPECT_EQ(platform::same_dacl(a, b), c.same) << platform::utf8_from_wide(c.a) << " / "
                                                 << platform::utf8_from_wide(c.b);
    LocalFree(a);
    LocalFree(b);
  }
}

// The system the DACL is given to, as a test makes it: whether a DACL can
// be set, and what the file reads back afterwards. Wine's set always takes
// and its reading back never shows what the set changed, so this is where
// the judgement can be seen.
struct FakeSystem {
  bool sets = true;
  bool reads = true;
  const wchar_t* reads_back = nullptr;
  int set_calls = 0;
};
FakeSystem fake;

const platform::DaclCalls kFakeCalls = {
    [](HANDLE, PACL, bool) {
      ++fake.set_calls;
      return fake.sets;
    },
    [](HANDLE, PSECURITY_DESCRIPTOR* d) {
      if (!fake.reads) return false;
      *d = descriptor(fake.reads_back);
      return *d != nullptr;
    },
};

TEST(Dacl, WhatTheFileReadsBackDecides) {
  const wchar_t* wanted = L"D:P(A;;FA;;;OW)";
  const wchar_t* wider = L"D:P(A;;FA;;;OW)(A;;FR;;;WD)";
  struct Case {
    const char* name;
    const wchar_t* now;
    FakeSystem system;
    platform::Applied applied;
    int set_calls;
  } cases[] = {
      {"the file has it already", wanted, {true, true, wider}, platform::Applied::kDone, 0},
      {"set, and read back as given", wider, {true, true, wanted}, platform::Applied::kDone, 1},
      {"set, but read back otherwise", wider, {true, true, wider}, platform::Applied::kAccessWidened, 1},
      {"cannot be set", wider, {false, true, wanted}, platform::Applied::kAccessWidened, 1},
      {"cannot be read back", wider, {true, false, wanted}, platform::Applied::kAccessWidened, 1},
  };
  for (const Case& c : cases) {
    fake = c.system;
    PSECURITY_DESCRIPTOR now = descriptor(c.now), want = descriptor(wanted);
    EXPECT_EQ(platform::give_dacl(nullptr, now, want, kFakeCalls), c.applied) << c.name;
    EXPECT_EQ(fake.set_calls, c.set_calls) << c.name;
    LocalFree(now);
    LocalFree(want);
  }
}

}  // namespace

namespace platform {
void PrintTo(InPlaceRefusal refusal, std::ostream* os) {
  static const char* const kNames[] = {"kNone", "kMayNotBeDeleted", "kAccessNotShown"};
  *os << kNames[static_cast<int>(refusal)];
}
}  // namespace platform

namespace {

// In place is refused before anything is made: a read-only source may not
// be deleted on Windows, and under Wine, whatever the source, nothing can
// show a replacement to grant no more than it. Windows' own answer is asked
// with the access shown, as it is there; the run's own, from the source's
// descriptor, is Wine's under Wine and Windows' on Windows.
TEST_F(Dir, InPlaceRefusedForAReadOnlySourceOrWhereAccessIsNotShown) {
  struct Case {
    const char* name;
    bool read_only;
    bool access_shown;
    platform::InPlaceRefusal refusal;
  } cases[] = {
      {"writable, on Windows", false, true, platform::InPlaceRefusal::kNone},
      {"read-only, on Windows", true, true, platform::InPlaceRefusal::kMayNotBeDeleted},
      {"writable, under Wine", false, false, platform::InPlaceRefusal::kAccessNotShown},
      {"read-only, under Wine", true, false, platform::InPlaceRefusal::kAccessNotShown},
  };
  for (const Case& c : cases) {
    const std::wstring source = file(c.read_only ? L"read-only.bin" : L"writable.bin");
    write(source, "data");
    if (c.read_only) {
      ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY)) << c.name;
    }
    platform::Descriptor source_file = platform::open_source(platform::Directory(), utf8(source));
    ASSERT_TRUE(source_file.is_open()) << c.name;
    EXPECT_EQ(platform::why_not_in_place(handle_of(source_file.get()), c.access_shown), c.refusal) << c.name;
    EXPECT_EQ(platform::why_not_in_place(source_file.get()),
              under_wine() ? platform::InPlaceRefusal::kAccessNotShown
                           : platform::why_not_in_place(handle_of(source_file.get()), true))
        << c.name;
    SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Windows will not open a file marked for deletion to move it; Wine moves
// it all the same. Here the move is Windows': the mark must be off for it,
// and back on after one that failed, so that a break then leaves nothing.
TEST(MarkedFile, MarkIsOffForTheMoveAndBackAfterAFailedOne) {
  for (bool move_fails : {false, true}) {
    bool marked = true;
    std::vector<std::string> steps;
    const bool moved = platform::move_marked(
        [&](bool deleted) {
          marked = deleted;
          steps.push_back(deleted ? "mark" : "unmark");
        },
        [&] {
          steps.push_back("move");
          return !marked && !move_fails;
        });
    EXPECT_EQ(moved, !move_fails);
    EXPECT_EQ(marked, move_fails) << "a file that did not move goes when the run ends";
    EXPECT_EQ(steps, move_fails ? (std::vector<std::string>{"unmark", "move", "mark"})
                                : (std::vector<std::string>{"unmark", "move"}));
  }
}

}  // namespace
