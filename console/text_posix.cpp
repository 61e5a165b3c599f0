/*
 * Writes text to stdout unchanged, through stdio's buffer.
 */
#include "console/text.h"

#include <cstdio>

namespace console {

// Goes by size, so embedded NULs are written too.
void write_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace console
