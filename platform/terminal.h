// The user's terminal and the standard streams: where the progress dots and
// the overwrite question go, where the single key that answers it comes from,
// and what a closed or broken stdout must not do to a run. Nothing here
// touches files; terminal_posix.cpp and terminal_win32.cpp implement it, and
// CMake picks the one for the platform.
#pragma once

#include <cstddef>

namespace platform {

// Opens descriptors 0 to 2 on the null device where they are closed (cron, a
// daemon, `>&-`), so that no file the run opens later takes their place and
// receives what is meant for stdout. Called first thing.
void open_standard_streams();

// From here on, a stdout whose reader has gone makes writes to it fail instead
// of ending the process. Called just before the first file is touched, so
// that no reader can stop the job halfway (doc/design.md, decision 22).
void ignore_broken_stdout();

// The user's terminal, for the progress dots and the overwrite question.
// Not present when the run has no terminal to talk to: no controlling
// terminal (no console), or the process sits in the background of it. Then
// writes are dropped and no key can be read.
struct Terminal {
  bool present = false;
  int fd = -1;  // /dev/tty where the platform reaches it by a descriptor; -1 on Windows
                // where the runtime's console calls reach the console themselves
  // stdout goes to this terminal too, so what stdout says is seen there.
  bool shows_stdout = false;
};

Terminal open_terminal();
void close_terminal(Terminal& term);

// Writes straight to the terminal, bypassing stdout; silently dropped when
// there is no terminal.
void write_terminal(const Terminal& term, const char* text, size_t size);

// Puts the terminal into single-key mode (no echo, no line editing, no signal
// keys) until read_key returns. Called before the question is printed, so that
// an early key press is not echoed. Until then, a signal that would end the
// process puts the terminal back first, a stop (SIGTSTP) puts it back for as
// long as it lasts, and after the continue the terminal is in single-key mode
// again. Returns false when there is no terminal.
bool begin_key_read(Terminal& term);

// Drops the keys typed so far and not yet read; where they reach the
// process late (Wine's console), also those still on their way. Called just
// before the question appears anywhere, so that only a key pressed after it
// can answer it.
void discard_typeahead(const Terminal& term);

// Waits for one key press and returns its first byte, discarding the rest of
// what the key sent, then restores the terminal. Returns -1 at once when there
// is no terminal, or when begin_key_read was not successful.
int read_key(Terminal& term);

}  // namespace platform
