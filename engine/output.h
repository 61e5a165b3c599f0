#pragma once

#include <string>

// Where the copied range goes.
struct Output {
  int fd = -1;
  std::string name;       // the name messages show for the output
  std::string temp_file;  // the temporary file fd writes, when there is one
  std::string replace;    // the name temp_file takes once complete; empty: none
  bool unique = false;    // temp_file is a name of our own making, not OUTPUT.TMP
};

// Closes the output after a failure. A temporary file of our own making goes
// too: the user never saw its name.
void discard_output(Output& out);
