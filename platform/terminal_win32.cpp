// The console on Windows: keys read as UTF-16 console input, characters
// written by the C runtime's _putch.
#include "platform/terminal.h"

#include <cstdio>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/signals_win32.h"
#include "platform/wine_win32.h"

namespace platform {

void open_standard_streams() {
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

// The console, when the process has one; _putch and CONIN$ reach it
// without a descriptor.
Terminal open_terminal() {
  Terminal term;
  // GetConsoleMode needs read access as well.
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return term;
  DWORD mode;
  bool console = GetConsoleMode(out, &mode) != 0;
  CloseHandle(out);
  // Wine's console reads its keys from the Unix stdin: where that is not
  // the terminal, no key can ever come, and a wait for one would not end.
  DWORD stdin_mode;
  term.present = console && (!under_wine() || GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &stdin_mode) != 0);
  DWORD stdout_mode;
  term.shows_stdout = console && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &stdout_mode) != 0;
  return term;
}

void close_terminal(Terminal& term) { term.present = false; }

void write_terminal(const Terminal& term, const char* text, size_t size) {
  if (!term.present) return;
  for (size_t i = 0; i < size; ++i) _putch(static_cast<unsigned char>(text[i]));
}

namespace {

HANDLE open_console_input() {
  return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Reads, and drops, whatever the console holds; true where it held anything.
// A Ctrl-C among it sets `ctrl_c`. Under Wine each call on the console waits
// while the console is still turning bytes it has read from the terminal
// into keys (up to 20 ms for the first key of a run, measured here): what
// was typed by then is found.
bool drop_input(HANDLE in, bool* ctrl_c) {
  bool dropped = false;
  INPUT_RECORD record;
  DWORD got = 0;
  while (PeekConsoleInputW(in, &record, 1, &got) && got == 1 && ReadConsoleInputW(in, &record, 1, &got) &&
         got == 1) {
    dropped = true;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.uChar.UnicodeChar == 3) *ctrl_c = true;
  }
  return dropped;
}

// Under Wine the console's keys come from a Unix terminal, which holds
// what was typed before the first wait on the console (in canonical mode it
// is not yet readable); it reaches the console some 60 ms after that wait,
// and nothing tells when the last key has. So before the question the keys
// are dropped until none has come for this long; just before it appears,
// the console holds only what came since.
constexpr DWORD kQuietMs = 200;

// Ctrl-C at the question is an answer: no. A console that sends it as a
// signal even while keys are read (Wine on a Unix terminal, whose ^C the
// terminal turns into SIGINT) would have it end the run instead; Ctrl-Break
// is a signal on every console. Until the answer is read, the handler types
// the key in their place and the signal ends there; from then on it is
// passed on to the handler that ends the run. The handler runs on a thread
// of its own, so the two steps exclude each other: a key typed before the
// answer was taken is read as the answer or found among the keys dropped
// after it, and none is typed after.
SRWLOCK question_lock = SRWLOCK_INIT;
bool answered = true;  // under question_lock

void set_answered(bool value) {
  AcquireSRWLockExclusive(&question_lock);
  answered = value;
  ReleaseSRWLockExclusive(&question_lock);
}

bool type_ctrl_c() {
  HANDLE in = open_console_input();
  if (in == INVALID_HANDLE_VALUE) return false;
  INPUT_RECORD key = {};
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent.bKeyDown = TRUE;
  key.Event.KeyEvent.wRepeatCount = 1;
  key.Event.KeyEvent.wVirtualKeyCode = 'C';
  key.Event.KeyEvent.uChar.UnicodeChar = 3;
  key.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  const BOOL typed = WriteConsoleInputW(in, &key, 1, &written);
  CloseHandle(in);
  return typed && written == 1;
}

BOOL WINAPI ctrl_c_as_key(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  AcquireSRWLockExclusive(&question_lock);
  const bool typed = !answered && type_ctrl_c();
  ReleaseSRWLockExclusive(&question_lock);
  return typed ? TRUE : FALSE;
}

// A key that only changes the next one: no answer.
bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU:
      return true;
    default:
      return false;
  }
}

// The question's time, from begin_key_read to read_key: the console's mode
// as it was, and whether it was changed.
DWORD saved_mode = 0;
bool mode_changed = false;

}  // namespace

bool begin_key_read(Terminal& term) {
  if (!term.present) return false;
  HANDLE in = open_console_input();
  if (in == INVALID_HANDLE_VALUE) return false;
  set_answered(false);
  SetConsoleCtrlHandler(ctrl_c_as_key, TRUE);
  // Processed input would take the typed key for another Ctrl-C: the
  // console reads it as a key meanwhile, as _getch has it.
  mode_changed = GetConsoleMode(in, &saved_mode) && SetConsoleMode(in, saved_mode & ~ENABLE_PROCESSED_INPUT);
  CloseHandle(in);
  return true;
}

// A Ctrl-C among the keys dropped is a break. Read, not flushed, so that
// one the handler typed is seen.
void discard_typeahead(const Terminal& term) {
  if (!term.present) return;
  HANDLE in = open_console_input();
  if (in == INVALID_HANDLE_VALUE) return;
  bool ctrl_c = false;
  bool dropped = drop_input(in, &ctrl_c);
  // Quiet once a wait has timed out and the look after it, which waits for
  // a key the console is still making, found none: a key typed just before
  // the wait ended is dropped too.
  bool quiet = false;
  while (under_wine() && (!quiet || dropped)) {
    quiet = WaitForSingleObject(in, kQuietMs) == WAIT_TIMEOUT;
    dropped = drop_input(in, &ctrl_c);
  }
  CloseHandle(in);
  if (ctrl_c) break_run();
}

// The key as UTF-16, so that only y and Y are read as yes: _getch gives
// the console code page's best fit, which makes y of ý, ŷ, Ÿ or ｙ. A key
// without a character (an arrow, a function key) reads as a code above
// 0xFFFF, which is no.
int read_key(Terminal& term) {
  if (!term.present) return -1;
  HANDLE in = open_console_input();
  if (in == INVALID_HANDLE_VALUE) return -1;
  int key = -1;
  INPUT_RECORD record;
  DWORD got = 0;
  while (key < 0 && ReadConsoleInputW(in, &record, 1, &got) && got == 1) {
    const KEY_EVENT_RECORD& event = record.Event.KeyEvent;
    if (record.EventType != KEY_EVENT || !event.bKeyDown || is_modifier(event.wVirtualKeyCode)) continue;
    key = event.uChar.UnicodeChar != 0 ? event.uChar.UnicodeChar : 0x10000 | event.wVirtualKeyCode;
  }
  set_answered(true);
  SetConsoleCtrlHandler(ctrl_c_as_key, FALSE);
  if (mode_changed) SetConsoleMode(in, saved_mode);
  // The rest of what the key sent, and what came after it.
  bool ctrl_c = false;
  drop_input(in, &ctrl_c);
  CloseHandle(in);
  if (ctrl_c && key != 3) break_run();
  return key;
}

}  // namespace platform
