// Fuzzes the number-word reader against a reference written here from the
// rules of C's strtoll with base 0: white space, sign, 0x or 0 prefix, digits
// up to the first that does not belong, and a refusal past 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/numbers.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns false when the value does not fit.
bool reference(const std::string& word, int64_t* value) {
  size_t i = 0;
  while (i < word.size() && is_space(word[i])) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  int base = 10;
  if (i + 1 < word.size() && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X') &&
      i + 2 < word.size() && digit_value(word[i + 2]) < 16) {
    base = 16;
    i += 2;
  } else if (i < word.size() && word[i] == '0') {
    base = 8;
  }
  unsigned __int128 magnitude = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  bool fits = true;
  for (; i < word.size() && digit_value(word[i]) < base; ++i) {
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(word[i]));
    if (magnitude > limit) {
      fits = false;
      magnitude = limit;  // keep reading, as strtoll does, without growing
    }
  }
  if (!fits) return false;
  *value = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(magnitude))
                    : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command-line word ends at its first NUL.
  std::string word(reinterpret_cast<const char*>(data), size);
  word = word.c_str();
  int64_t got = 0, want = 0;
  bool got_fits = read_number(word.c_str(), &got);
  bool want_fits = reference(word, &want);
  if (got_fits != want_fits || (got_fits && got != want)) abort();
  return 0;
}
