// Text for standard output on Linux, the one POSIX system snipx is built
// for: the names' bytes go out as they are.
#include "platform/text.h"

#include <cstdio>

namespace platform {

void write_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace platform
