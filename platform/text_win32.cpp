// A console shows text in its own code page, which rarely holds every
// character of a name; written as UTF-16 it needs none. A file or a pipe gets
// the UTF-8 bytes.
#include "platform/text.h"

#include <cstdio>

#include <io.h>
#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

// A Windows pipe or file handle blocks: nothing is refused for now.
void make_stdout_wait() {}

void write_text(const std::string& text) {
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  DWORD mode;
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0) {
    std::fflush(stdout);
    std::wstring wide = wide_from_utf8(text);
    DWORD written;
    if (WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0)
      return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace platform
