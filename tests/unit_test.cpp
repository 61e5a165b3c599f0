/*
 * Calls the number reader, the temporary-path builder, the range arithmetic and the message table
 * directly, without starting the tool. Most tests walk a table of rows through one function and
 * stream the row's input into the failure text, so a failing row can be told from its neighbours.
 * The path rules take separators and drive prefix as arguments, which lets both platforms' rules
 * be checked on either one. The tests share only constants, so they can run in any order.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "driver/messages.h"
#include "driver/numbers.h"
#include "engine/range.h"
#include "engine/output.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Has no positive counterpart in 64 bits, so a row that counts back by it also covers arithmetic
// that would overflow on negating it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The prefix picks the base, and reading stops at the first character that is no digit of it:
// "010" gives 8, "12kB" gives 12. A word without digits reads as 0 and still counts as fitting;
// only a value outside 64 bits is refused.
TEST(ReadNumber, ReadsWordsAsStrtollWithBaseZeroIn64Bits) {
  struct Case {
    const char* word;
    bool fits;
    int64_t value;
  } cases[] = {
      {"1024", true, 1024},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"010", true, 8},
      {"08", true, 0},  // octal stops at the 8
      {"12kB", true, 12},
      {"abc", true, 0},
      {"", true, 0},
      {"  42", true, 42},
      {"+7", true, 7},
      {"-10", true, -10},
      {"-0x10", true, -16},
      {"0x", true, 0},
      {"1,", true, 1},  // a typed comma is part of the word, not a separator
      {"4294967296", true, 4294967296},
      {"0x7fffffffffffffff", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"0x10000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -777, so finding it afterwards shows that a refused word left the caller's
    // value untouched.
    int64_t value = -777;
    EXPECT_EQ(read_number(c.word, &value), c.fits) << c.word;
    EXPECT_EQ(value, c.fits ? c.value : -777) << c.word;
  }
}

// The name is cut at its last separator and the temporary name joined on with a slash, even where
// a backslash was cut: "a/b\c.img" becomes "a/b/OUTPUT.TMP" under the Windows set, but
// "a/OUTPUT.TMP" under the POSIX one.
TEST(MakeTempPath, WindowsAndPosixSeparatorRules) {
  struct Case {
    const char* separators;
    // Matters when no separator follows the drive: with 2, "C:disk.img" keeps "C:" and gets no
    // slash, since "C:/" would mean the drive's root.
    size_t drive_prefix;  // what the platform says of the source name
    const char* source;
    const char* temp;
  } cases[] = {
      // Windows: the last backslash or slash, whichever comes later.
      {"\\/", 2, "C:\\data\\disk.img", "C:\\data/OUTPUT.TMP"},
      {"\\/", 0, "data/disk.img", "data/OUTPUT.TMP"},
      {"\\/", 0, "disk.img", "OUTPUT.TMP"},
      {"\\/", 0, "\\disk.img", "/OUTPUT.TMP"},
      {"\\/", 2, "C:\\disk.img", "C:/OUTPUT.TMP"},
      {"\\/", 0, "a\\b/c.img", "a\\b/OUTPUT.TMP"},
      {"\\/", 0, "a/b\\c.img", "a/b/OUTPUT.TMP"},
      {"\\/", 0, "sub\\inner/src.bin", "sub\\inner/OUTPUT.TMP"},
      // A drive-relative name: the drive's current directory, not the
      // process's.
      {"\\/", 2, "C:disk.img", "C:OUTPUT.TMP"},
      {"\\/", 2, "C:sub\\disk.img", "C:sub/OUTPUT.TMP"},
      {"\\/", 2, "C:sub/disk.img", "C:sub/OUTPUT.TMP"},
      // UNC and \\?\ paths: the directory as it is written.
      {"\\/", 0, "\\\\server\\share\\disk.img", "\\\\server\\share/OUTPUT.TMP"},
      {"\\/", 0, "\\\\?\\C:\\data\\disk.img", "\\\\?\\C:\\data/OUTPUT.TMP"},
      {"\\/", 0, "\\\\?\\UNC\\server\\share\\d.img", "\\\\?\\UNC\\server\\share/OUTPUT.TMP"},
      // POSIX: only the slash; a backslash or a colon is part of a name.
      {"/", 0, "C:\\data\\disk.img", "OUTPUT.TMP"},
      {"/", 0, "C:disk.img", "OUTPUT.TMP"},
      {"/", 0, "data/disk.img", "data/OUTPUT.TMP"},
      {"/", 0, "disk.img", "OUTPUT.TMP"},
      {"/", 0, "/disk.img", "/OUTPUT.TMP"},
      {"/", 0, "a\\b/c.img", "a\\b/OUTPUT.TMP"},
      {"/", 0, "a/b\\c.img", "a/OUTPUT.TMP"},
      {"/", 0, "/mnt/images/sd.img", "/mnt/images/OUTPUT.TMP"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::make_temp_path(c.source, c.separators, c.drive_prefix), c.temp)
        << c.source << " with separators " << c.separators;
}

// What this platform's rule gives, through the platform's own answers.
TEST(MakeTempPath, ThisPlatformsRule) {
  // Decided at run time from the separators the platform reports; it picks the column to compare
  // with.
  const bool windows = std::string(platform::path_separators()).find('\\') != std::string::npos;
  struct Case {
    const char* source;
    const char* windows_temp;
    const char* posix_temp;
  } cases[] = {
      {"C:disk.img", "C:OUTPUT.TMP", "OUTPUT.TMP"},
      {"z:disk.img", "z:OUTPUT.TMP", "OUTPUT.TMP"},
      {"1:disk.img", "OUTPUT.TMP", "OUTPUT.TMP"},
      {":disk.img", "OUTPUT.TMP", "OUTPUT.TMP"},
      {"C", "OUTPUT.TMP", "OUTPUT.TMP"},
      {"sub\\inner/src.bin", "sub\\inner/OUTPUT.TMP", "sub\\inner/OUTPUT.TMP"},
      {"a/b\\c.img", "a/b/OUTPUT.TMP", "a/OUTPUT.TMP"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::make_temp_path(c.source, platform::path_separators(), platform::drive_prefix_length(c.source)),
              windows ? c.windows_temp : c.posix_temp)
        << c.source;
}

// The path is only computed, so no such directory has to exist. At 1500 characters it would show a
// fixed buffer of the classic 260-character Windows limit cutting it.
TEST(MakeTempPath, LongDirectoryIsKeptWhole) {
  std::string dir(1500, 'd');
  EXPECT_EQ(platform::make_temp_path(dir + "/disk.img", "/", 0), dir + "/OUTPUT.TMP");
  EXPECT_EQ(platform::make_temp_path(dir + "\\disk.img", "\\/", 0), dir + "/OUTPUT.TMP");
}

// A negative offset is added to the length, a count of 0 runs to the end, and a negative count
// leaves that many bytes off the end. For offset 100 and count -900 of 1000 that is 1000 - 900 -
// 100 = 0, still accepted; -901 would give -1 and is refused.
TEST(ResolveRange, NegativeValuesCountFromTheEnd) {
  // With no known length nothing can be counted from the end, so negative values are refused and a
  // count of 0 turns into to_eof.
  constexpr int64_t kUnknown = platform::kUnknownLength;
  struct Case {
    int64_t offset, count, length;
    Status status;
    int64_t want_offset, want_count;
    // beyond_end needs a known length: the offset lies past it, or exactly on it with a positive
    // count. Offset 1000 of 1000 with count 0 is just an empty range.
    bool to_eof, beyond_end;
  } cases[] = {
      {512, 1024, 10000, Status::kOk, 512, 1024, false, false},
      {100, 0, 1000, Status::kOk, 100, 900, false, false},
      {1000, 0, 1000, Status::kOk, 1000, 0, false, false},
      {1001, 0, 1000, Status::kOk, 1001, 0, false, true},
      // Starting at or past the end, with a count: nothing there to read.
      {2000, 5, 1000, Status::kOk, 2000, 5, false, true},
      {1000, 1, 1000, Status::kOk, 1000, 1, false, true},
      {0, 1, 0, Status::kOk, 0, 1, false, true},
      {kMax, 1, 1000, Status::kOk, kMax, 1, false, true},
      {999, 5, 1000, Status::kOk, 999, 5, false, false},  // runs short in the copy
      {2000, 5, kUnknown, Status::kOk, 2000, 5, false, false},  // read up to it to know
      {-10, 0, 1000, Status::kOk, 990, 10, false, false},
      {0, -10, 1000, Status::kOk, 0, 990, false, false},
      {-10, 4, 1000, Status::kOk, 990, 4, false, false},
      {100, -900, 1000, Status::kOk, 100, 0, false, false},
      {-1000, 0, 1000, Status::kOk, 0, 1000, false, false},
      {-1001, 0, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {100, -901, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {0, -1001, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {1500, -10, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {kMin, 0, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {0, kMin, 1000, Status::kRangeOutsideFile, 0, 0, false, false},
      {kMax, kMax, 1000, Status::kOk, kMax, kMax, false, true},
      {7, 0, kUnknown, Status::kOk, 7, 0, true, false},
      {7, 3, kUnknown, Status::kOk, 7, 3, false, false},
      {-1, 0, kUnknown, Status::kRangeOutsideFile, 0, 0, false, false},
      {0, -1, kUnknown, Status::kRangeOutsideFile, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    Range r;
    Status s = resolve_range(c.offset, c.count, c.length, &r);
    std::string what = std::to_string(c.offset) + " " + std::to_string(c.count) + " of " +
                       std::to_string(c.length);
    // Stops the test at a wrong status, because the range fields checked below mean something only
    // when the status agrees.
    ASSERT_EQ(s, c.status) << what;
    if (s != Status::kOk) continue;
    EXPECT_EQ(r.offset, c.want_offset) << what;
    EXPECT_EQ(r.to_eof, c.to_eof) << what;
    EXPECT_EQ(r.beyond_end, c.beyond_end) << what;
    // The count is left unchecked where it has no meaning: when reading to the end of an unknown
    // length, or when offset 1001 of 1000 comes with count 0. A positive count past the end must
    // still come through unchanged.
    if (!r.to_eof && (!r.beyond_end || c.count > 0)) {
      EXPECT_EQ(r.count, c.want_count) << what;
    }
  }
}

// Each message carries its own newline, one, as the output shows it: a
// row that left it to the printing would run into what follows wherever
// it is printed another way.
TEST(Messages, EachEndsItsOwnLine) {
  size_t size = 0;
  const StatusEntry* table = status_table(&size);
  for (size_t i = 0; i < size; ++i) {
    // A row may have no message; building a std::string from a null pointer is undefined, so it is
    // skipped first.
    if (table[i].format == nullptr) continue;
    const std::string text = table[i].format;
    // The size test comes first to keep the index size - 2 in range. It also rejects a lone
    // newline, while the last condition rejects a blank line after the text.
    EXPECT_TRUE(text.size() >= 2 && text.back() == '\n' && text[text.size() - 2] != '\n') << text;
  }
}

}  // namespace
