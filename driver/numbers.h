#pragma once

#include <cstdint>

// Reads a number word in 64 bits, as strtoll does with base 0: leading
// white space, an optional sign, then 0x/0X for hexadecimal, a leading 0 for
// octal, decimal otherwise; reading stops at the first character that is
// not part of the number and a word without a number reads as 0. Returns
// false, leaving *value alone, when the number does not fit in 64 signed
// bits, on 32-bit builds too.
bool read_number(const char* word, int64_t* value);
