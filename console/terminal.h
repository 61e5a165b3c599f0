// The user's terminal: where the progress dots and the overwrite question go,
// and where the single key that answers it comes from. Nothing here touches
// files; terminal_posix.cpp and terminal_win32.cpp implement it, and CMake
// picks the one for the platform.
#pragma once

#include <cstddef>

namespace console {

// The user's terminal, for the progress dots and the overwrite question.
// fd is -1 when the run has no terminal to talk to: no controlling terminal,
// or the process sits in the background of it. Then writes are dropped and
// no key can be read.
struct Terminal {
  int fd = -1;
};

Terminal open_terminal();
void close_terminal(Terminal& term);

// Writes straight to the terminal, bypassing stdout; silently dropped when
// there is no terminal.
void write_terminal(const Terminal& term, const char* text, size_t size);

// Puts the terminal into single-key mode (no echo, no line editing, no signal
// keys) until read_key returns. Called before the question is printed, so that
// an early key press is not echoed. Returns false when there is no terminal.
bool begin_key_read(Terminal& term);

// Waits for one key press and returns its first byte, discarding the rest of
// what the key sent, then restores the terminal. Returns -1 at once when there
// is no terminal, or when begin_key_read was not successful.
int read_key(Terminal& term);

}  // namespace console
