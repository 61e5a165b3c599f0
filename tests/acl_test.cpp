// The system's binary form of a default access control list, read on byte
// strings as the kernel stores them: no file system, no root.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/acl_posix.h"

namespace {

// Tag values as the kernel stores them, one bit each. kUser and kGroup mark named users and
// groups, told apart by id; the id of the other tags is kNoId.
const uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
               kOther = 0x20;

// One entry before encoding. acl() writes it out field by field, so neither the struct's layout
// nor the host's byte order reaches the test data.
struct Entry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// Puts the lowest byte first whatever the host's order: little_endian(0x10002, 4) gives 02 00 01
// 00. bytes may be 4 at most, as a uint32_t cannot be shifted by 32 or more.
std::string little_endian(uint32_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xff);
  return s;
}

// Writes a 4-byte version and then 8 bytes an entry, in the order given and unchecked, so that
// unordered, incomplete and other-version lists can be built too.
std::string acl(const std::vector<Entry>& entries, uint32_t version = 2) {
  std::string s = little_endian(version, 4);
  for (const Entry& e : entries)
    s += little_endian(e.tag, 2) + little_endian(e.perm, 2) + little_endian(e.id, 4);
  return s;
}

const uint32_t kNoId = 0xffffffff;

TEST(ModeUnderDefaultAcl, DerivesWhatTheKernelGivesAFileMadeWith0666) {
  std::vector<Entry> many = {{kUserObj, 7, kNoId}, {kGroupObj, 4, kNoId}};
  for (uint32_t id = 1000; id < 1600; ++id) many.push_back({kUser, 4, id});  // 4,836 bytes
  many.push_back({kMask, 4, kNoId});
  many.push_back({kOther, 0, kNoId});
  // The mode is worked out class by class from the list and 0666: for the 600 users, owner 7 & 6 =
  // 6, mask 4 & 6 = 4 and others 0 give 0640. Three entries make 28 bytes, so substr(0, 27) takes
  // the last byte of the last id.
  struct Case {
    const char* name;
    std::string acl;
    bool parsed;
    uint32_t mode;
  } cases[] = {
      {"owner, group and others only", acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}),
       true, 0644},
      {"execute never given", acl({{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 5, kNoId}}), true,
       0664},
      {"the mask, not the group, is the group class",
       acl({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 0, kNoId}, {kGroup, 2, 42},
            {kMask, 6, kNoId}, {kOther, 0, kNoId}}),
       true, 0660},
      {"a mask narrower than the group", acl({{kUserObj, 6, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 4, kNoId},
                                              {kOther, 0, kNoId}}),
       true, 0640},
      {"a mask of none is a mask", acl({{kUserObj, 6, kNoId}, {kUser, 6, 65534}, {kGroupObj, 4, kNoId},
                                        {kMask, 0, kNoId}, {kOther, 0, kNoId}}),
       true, 0600},
      {"entries in any order", acl({{kOther, 2, kNoId}, {kMask, 6, kNoId}, {kGroupObj, 0, kNoId},
                                    {kUserObj, 4, kNoId}}),
       true, 0462},
      {"600 named users", acl(many), true, 0640},
      {"no others' entry", acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}}), false, 0},
      {"no owner's entry", acl({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}), false, 0},
      {"no group's entry", acl({{kUserObj, 6, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}}), false, 0},
      {"another version", acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 1), false, 0},
      {"a later version", acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 3), false, 0},
      {"the version's upper bits set",
       acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 0x10002), false, 0},
      {"cut inside an entry",
       acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}).substr(0, 27), false, 0},
      {"the header alone", acl({}), false, 0},
      {"shorter than the header", std::string("\x02\x00", 2), false, 0},
      {"empty", std::string(), false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 0777, so a call that returns true without setting mode fails its row. After
    // false, mode is not looked at.
    uint32_t mode = 0777;
    EXPECT_EQ(platform::mode_under_default_acl(c.acl, 0666, &mode), c.parsed) << c.name;
    if (c.parsed) {
      EXPECT_EQ(mode, c.mode) << c.name << ": " << std::oct << mode;
    }
  }
  // 4 + 8 * 604 bytes, which keeps this row's list longer than 4096 bytes.
  EXPECT_EQ(acl(many).size(), 4836u);
}

// A file is created with its source's bits: each class keeps only what both
// the list and those bits give it, execute included.
TEST(ModeUnderDefaultAcl, KeepsOnlyWhatTheBitsAskedForGive) {
  const std::string everything = acl({{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 7, kNoId}});
  // Under the mask 5, a request of 0777 gives 7, 7 & 5 = 5 and 7 & 4 = 4, so 0754; 0706 gives 7, 0
  // and 6 & 4 = 4, so 0704.
  const std::string masked =
      acl({{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 7, kNoId}, {kMask, 5, kNoId}, {kOther, 4, kNoId}});
  struct Case {
    // Refers to one of the two lists above, which must therefore outlive the table.
    const std::string& acl;
    uint32_t requested, mode;
  } cases[] = {
      {everything, 0600, 0600}, {everything, 0755, 0755}, {everything, 0640, 0640}, {everything, 0, 0},
      {masked, 0777, 0754},     {masked, 0640, 0640}, {masked, 0706, 0704},
  };
  for (const Case& c : cases) {
    uint32_t mode = 0;
    EXPECT_TRUE(platform::mode_under_default_acl(c.acl, c.requested, &mode));
    EXPECT_EQ(mode, c.mode) << std::oct << c.requested << " gave " << mode;
  }
}

}  // namespace
