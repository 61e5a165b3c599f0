/*
 * Parses with strtoll and detects overflow through errno, cleared first because success leaves it
 * untouched.
 */
#include "driver/numbers.h"

#include <cerrno>
#include <cstdlib>

bool read_number(const char* word, int64_t* value) {
  errno = 0;
  long long parsed = std::strtoll(word, nullptr, 0);
  if (errno == ERANGE) return false;
  *value = static_cast<int64_t>(parsed);
  return true;
}
