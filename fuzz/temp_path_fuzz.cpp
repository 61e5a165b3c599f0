// Fuzzes the OUTPUT.TMP path builder: whatever the source name, the result
// is OUTPUT.TMP in the source's own directory, under both separator rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/output.h"

namespace {

void check(const std::string& source, const char* separators) {
  const std::string path = make_temp_path(source, separators);
  const std::string name = "OUTPUT.TMP";
  if (source.find_first_of(separators) == std::string::npos) {
    if (path != name) abort();
    return;
  }
  // dir + "/OUTPUT.TMP", where dir is the source up to a separator ...
  if (path.size() < name.size() + 1 || path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) != 0)
    abort();
  const std::string dir = path.substr(0, path.size() - name.size() - 1);
  if (source.compare(0, dir.size(), dir) != 0 || source.size() == dir.size()) abort();
  if (std::string(separators).find(source[dir.size()]) == std::string::npos) abort();
  // ... and what follows that separator is the file's own name: it holds no
  // separator of the rule's first kind, nor of the second when the first
  // does not occur at all.
  const std::string rest = source.substr(dir.size() + 1);
  if (rest.find(separators[0]) != std::string::npos) abort();
  if (source.find(separators[0]) == std::string::npos && rest.find_first_of(separators) != std::string::npos)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  source = source.c_str();
  check(source, "/");
  check(source, "\\/");
  return 0;
}
