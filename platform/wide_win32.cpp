/*
 * Recodes names between UTF-16 and UTF-8 one code point at a time, keeping no state between calls.
 * Decoding UTF-8 turns malformed bytes into replacement characters instead of failing, and path
 * preparation builds on that decoding.
 */
#include "platform/wide_win32.h"

#include <algorithm>
#include <cstdint>

namespace platform {

std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    uint32_t c = static_cast<uint16_t>(*p);
    // At the last unit p[1] is the terminating zero, which fails this test, so a trailing high
    // surrogate is encoded alone.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(p[1]) - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring wide_from_utf8(const std::string& text) {
  std::wstring out;
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    uint32_t c = byte(i);
    // Length 0 marks a byte that cannot start a sequence: 80 to BF, or F8 and above.
    size_t length = c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
    bool valid = length != 0 && i + length <= size;
    for (size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Keeps the lead byte's payload: for E2 82 AC the mask is 0x0F, leaving 2, and the loop
      // makes 0x20AC.
      c &= 0x3Fu >> (length - 1);
      for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
      valid = c <= 0x10FFFF;
    }
    if (!valid) {
      // Not made by the conversion above: a byte that starts nothing.
      out += static_cast<wchar_t>(0xFFFD);
      // Skips one byte only, so E2 41 still yields the A.
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // Surrogate values pass too: ED A0 80 becomes the lone unit D800.
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::wstring system_path(const std::string& path) {
  std::wstring wide = wide_from_utf8(path);
  // A path shorter than the prefix simply compares unequal.
  if (wide.compare(0, 4, L"\\\\?\\") == 0) std::replace(wide.begin() + 4, wide.end(), L'/', L'\\');
  return wide;
}

}  // namespace platform
