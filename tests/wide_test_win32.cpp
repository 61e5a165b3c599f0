// The one conversion between Windows' UTF-16 names and UTF-8: every name
// the system can hold must come back unchanged.
#include <string>

#include <gtest/gtest.h>

#include "platform/wide_win32.h"

namespace {

TEST(WideNames, RoundTrip) {
  // Windows names need not be valid UTF-16, so unpaired surrogates must survive as well. Low
  // before high must not be joined into a pair, and the last name sits on the borders between
  // UTF-8 lengths.
  const std::wstring names[] = {
      L"plain.img",
      L"R\u00e9sum\u00e9\u65e5\u672c.img",
      L"\U0001F600\U0001F4C1",  // surrogate pairs
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"lone high",
      L"lone low" + std::wstring(1, static_cast<wchar_t>(0xDC00)),
      std::wstring(1, static_cast<wchar_t>(0xDC00)) + std::wstring(1, static_cast<wchar_t>(0xD800)),
      L"\uffff\u0080\u07ff\u0800",
  };
  for (const std::wstring& name : names)
    EXPECT_EQ(platform::wide_from_utf8(platform::utf8_from_wide(name.c_str())), name);
}

// Any reversible encoding would pass the round trip; fixed bytes pin it to real UTF-8, with
// characters of two, three and four bytes.
TEST(WideNames, Utf8) {
  EXPECT_EQ(platform::utf8_from_wide(L"\u00e9\u65e5\U0001F600"),
            "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(platform::wide_from_utf8("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), L"\u00e9\u65e5\U0001F600");
}

TEST(WideNames, BytesThatStartNothingBecomeReplacementCharacters) {
  const std::wstring bad(1, static_cast<wchar_t>(0xFFFD));
  EXPECT_EQ(platform::wide_from_utf8("a\x80z"), L"a" + bad + L"z");
  EXPECT_EQ(platform::wide_from_utf8("\xc3"), bad);                   // cut short
  // Each bad byte gets its own replacement, so five bytes give five characters, not one for the
  // sequence.
  EXPECT_EQ(platform::wide_from_utf8("\xf8\x88\x80\x80\x80"), std::wstring(5, bad[0]));
  EXPECT_EQ(platform::wide_from_utf8("\xf4\x90\x80\x80"), std::wstring(4, bad[0]));  // past U+10FFFF
}

}  // namespace
