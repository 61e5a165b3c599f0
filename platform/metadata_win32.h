// The DACL step of giving the private file the source's security, on
// Windows, with the system's calls passed in: what the file ends with is
// judged by what it reads back, and a test gives it calls of its own to see
// that judgement made. Windows-only: the sources that include it are chosen
// by CMake.
#pragma once

#include <windows.h>

#include "platform/metadata.h"

namespace platform {

// Whether two descriptors give a file the same DACL: the same ACEs of its
// own, in their order (the inherited ones come from the directory, the same
// one for the private file and the source), the same protection from
// inheritance, and no DACL (everyone may do anything) only where the other
// has none either.
bool same_dacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b);

struct DaclCalls {
  // Gives the file open on `h` the DACL, protected from inheritance or not.
  bool (*set)(HANDLE h, PACL dacl, bool protect);
  // The file's descriptor, its DACL in it, to be freed with LocalFree.
  bool (*read)(HANDLE h, PSECURITY_DESCRIPTOR* descriptor);
};
const DaclCalls& system_dacl_calls();

// Gives the file open on `h` the DACL of `wanted`, unless `now`, the file's
// descriptor, has it already, and reads back what the file ends with: a
// system that did not take the ACL as given may grant more than the
// source's. kAccessWidened where it could not be set, could not be read
// back, or reads back otherwise.
Applied give_dacl(HANDLE h, PSECURITY_DESCRIPTOR now, PSECURITY_DESCRIPTOR wanted, const DaclCalls& calls);

}  // namespace platform
