// Text for standard output that may hold file names. The names are bytes as
// the words brought them: on Windows UTF-8, elsewhere whatever the system
// holds. text_posix.cpp and text_win32.cpp implement it, and CMake picks the
// one for the platform.
#pragma once

#include <string>

namespace platform {

// Makes every write to standard output, write_text's and stdio's, wait
// where stdout does not block (O_NONBLOCK) and is full, rather than lose
// what it refuses for now. Called first thing, once descriptor 1 is open
// (open_standard_streams), before anything is printed.
void make_stdout_wait();

// Writes `text` to standard output, after what is buffered there already.
// Where that is a Windows console, the text is shown in the console's own
// characters; anywhere else its bytes are written as they are.
void write_text(const std::string& text);

}  // namespace platform
