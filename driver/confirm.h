#pragma once

#include "platform/terminal.h"

// Asks before an existing destination is overwritten. Returns true when the
// destination is absent or the user pressed y or Y. Without a terminal there
// is nobody to say yes: the question is printed and the answer is no.
bool confirm_overwrite(platform::Terminal& term, const char* destination_file);
