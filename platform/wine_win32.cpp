// Whether the Windows build runs under Wine.
#include "platform/wine_win32.h"

#include <windows.h>

namespace platform {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform
