// Fuzzes the OUTPUT.TMP path builder against a model of its own: whatever
// the source name, the result is OUTPUT.TMP in the source's own directory,
// under the POSIX rule and the Windows one. The drive prefix is the code's
// own (this platform's drive_prefix_length, and the drive letter rule that
// Windows' follows), checked against the model's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace {

struct Rule {
  const char* separators;
  bool drive_letters;
  size_t (*drive_prefix)(const std::string& path);
};

bool separates(const Rule& rule, char c) {
  for (const char* s = rule.separators; *s != '\0'; ++s)
    if (*s == c) return true;
  return false;
}

// Reads the name from the front: each separator closes the directory part
// seen so far, and what follows the last one is the file's own name. A name
// with no separator at all may open with a drive letter and a colon.
std::string expected(const std::string& source, const Rule& rule, size_t* drive_prefix) {
  const char first = source.empty() ? '\0' : static_cast<char>(source[0] | 0x20);
  *drive_prefix = rule.drive_letters && source.size() >= 2 && source[1] == ':' && first >= 'a' && first <= 'z' ? 2 : 0;
  std::string seen, directory;
  bool has_directory = false;
  for (char c : source) {
    if (separates(rule, c)) {
      directory = seen;
      has_directory = true;
    }
    seen += c;
  }
  if (!has_directory) return source.substr(0, *drive_prefix) + "OUTPUT.TMP";
  return directory + "/OUTPUT.TMP";
}

void check(const std::string& source, const Rule& rule) {
  size_t drive_prefix = 0;
  const std::string want = expected(source, rule, &drive_prefix);
  const size_t code_prefix = rule.drive_prefix(source);
  if (code_prefix != drive_prefix) abort();
  if (platform::make_temp_path(source, rule.separators, code_prefix) != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  source = source.c_str();
  check(source, Rule{"/", false, platform::drive_prefix_length});
  check(source, Rule{"\\/", true, platform::drive_letter_length});
  return 0;
}
