// The console on Windows, through the C runtime's _getch and _putch.
#include "platform/terminal.h"

#include <cstdio>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// Ctrl-C, Ctrl-Break or closing the console ends the run as Windows' own
// default handler does, with STATUS_CONTROL_C_EXIT (0xC000013A), which
// scripts know as a break; Wine's default handler ends it with 0, as if the
// run had succeeded. Registered first, it runs last: the private file's
// handler (signals_win32.cpp) and the question's come before it.
BOOL WINAPI end_run_on_break(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void open_standard_streams() {
  SetConsoleCtrlHandler(end_run_on_break, TRUE);
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    int opened = _open("NUL", _O_RDWR | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

// Windows has no SIGPIPE: a write to a pipe without a reader just fails.
void ignore_broken_stdout() {}

// The console, when the process has one; _putch and _getch reach it
// themselves, without a descriptor.
Terminal open_terminal() {
  Terminal term;
  // GetConsoleMode needs read access as well.
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return term;
  DWORD mode;
  bool console = GetConsoleMode(out, &mode) != 0;
  CloseHandle(out);
  term.present = console;
  DWORD stdout_mode;
  term.shows_stdout = console && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &stdout_mode) != 0;
  return term;
}

void close_terminal(Terminal& term) { term.present = false; }

void write_terminal(const Terminal& term, const char* text, size_t size) {
  if (!term.present) return;
  for (size_t i = 0; i < size; ++i) _putch(static_cast<unsigned char>(text[i]));
}

bool begin_key_read(Terminal& term) { return term.present; }

void discard_typeahead(const Terminal& term) {
  if (!term.present) return;
  while (_kbhit()) _getch();
}

namespace {

// Ctrl-C at the question is an answer: no. While _getch waits, the console
// reads it as the key 3; but a console that still sends it as a signal (Wine
// on a Unix terminal, whose ^C the terminal turns into SIGINT) would have the
// default handler end the run with status 0. Ctrl-Break is a signal on every
// console. The handler types the key in their place.
BOOL WINAPI ctrl_c_as_key(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  INPUT_RECORD key = {};
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent.bKeyDown = TRUE;
  key.Event.KeyEvent.wRepeatCount = 1;
  key.Event.KeyEvent.wVirtualKeyCode = 'C';
  key.Event.KeyEvent.uChar.UnicodeChar = 3;
  key.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  BOOL typed = WriteConsoleInputW(in, &key, 1, &written);
  CloseHandle(in);
  return typed && written == 1;
}

}  // namespace

int read_key(Terminal& term) {
  if (!term.present) return -1;
  SetConsoleCtrlHandler(ctrl_c_as_key, TRUE);
  int key = _getch();
  // Arrow and function keys arrive as a prefix and a second code.
  if (key == 0 || key == 0xE0) _getch();
  while (_kbhit()) _getch();
  SetConsoleCtrlHandler(ctrl_c_as_key, FALSE);
  return key;
}

}  // namespace platform
