// The entry on Windows. The start-up code of the wide entry point (linked
// with -municode) splits the command line into UTF-16 words and expands their
// wildcards; the words go on as UTF-8, and the platform layer turns names
// back into UTF-16 for each call, so that no character is lost to the ANSI
// code page.
#include <string>
#include <vector>

#include <windows.h>

#include "platform/signals_win32.h"
#include "platform/wide_win32.h"
#include "driver/snipx.h"

// mingw-w64's start-up expands * and ? in unquoted words against existing
// file names only when asked to, as the Microsoft runtime's setargv does.
int _dowildcard = -1;

// Before anything else, as the process attaches to its image, before the
// runtime's start-up: until then Wine ends the run with 0 on a Ctrl-C.
namespace {
void NTAPI on_attach(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) platform::end_run_on_breaks();
}
}  // namespace
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK snipx_on_attach = on_attach;

extern "C" int wmain(int argc, wchar_t** argv) {
  platform::end_run_on_quit();
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(platform::utf8_from_wide(argv[i]));
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  return snipx_main(argc, args.data());
}
