// The terminal on Linux and other POSIX systems: /dev/tty, termios and the
// signals that must not leave it in single-key mode.
#include "console/terminal.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace console {

namespace {

ssize_t write_retrying(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// What a signal handler needs to put the terminal back while a key read is
// pending. Only one key read runs at a time, so one slot serves.
int key_read_fd = -1;
struct termios key_read_saved;
const int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction key_read_old_actions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void restore_and_reraise(int sig) {
  if (key_read_fd >= 0) tcsetattr(key_read_fd, TCSANOW, &key_read_saved);
  // The handler was installed with SA_RESETHAND, so the default action is
  // back; the raised signal is delivered as soon as the handler returns.
  raise(sig);
}

void install_restore_handlers() {
  struct sigaction action = {};
  action.sa_handler = restore_and_reraise;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kRestoreSignals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
    sigaction(kRestoreSignals[i], &action, &key_read_old_actions[i]);
}

void remove_restore_handlers() {
  for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
    sigaction(kRestoreSignals[i], &key_read_old_actions[i], nullptr);
}

}  // namespace

Terminal open_terminal() {
  Terminal term;
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return term;
  // A job in the background must not touch the terminal: reading would stop
  // it with SIGTTIN and the keys belong to the foreground job.
  if (tcgetpgrp(fd) != getpgrp()) {
    ::close(fd);
    return term;
  }
  term.fd = fd;
  return term;
}

void close_terminal(Terminal& term) {
  if (term.fd >= 0) ::close(term.fd);
  term.fd = -1;
}

void write_terminal(const Terminal& term, const char* text, size_t size) {
  if (term.fd >= 0) write_retrying(term.fd, text, size);
}

bool begin_key_read(Terminal& term) {
  if (term.fd < 0 || key_read_fd >= 0) return false;
  struct termios raw;
  if (tcgetattr(term.fd, &key_read_saved) != 0) return false;
  raw = key_read_saved;
  // ISIG off makes Ctrl-C an ordinary key, which declines.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  key_read_fd = term.fd;
  install_restore_handlers();
  if (tcsetattr(term.fd, TCSANOW, &raw) != 0) {
    remove_restore_handlers();
    key_read_fd = -1;
    return false;
  }
  return true;
}

int read_key(Terminal& term) {
  if (term.fd < 0 || key_read_fd != term.fd) return -1;
  unsigned char key = 0;
  ssize_t n;
  do {
    n = ::read(term.fd, &key, 1);
  } while (n < 0 && errno == EINTR);

  // An arrow or function key, or a non-ASCII letter, sends several bytes;
  // none of them may reach the shell after we exit. The rest of such a
  // sequence gets a tenth of a second to arrive.
  struct termios drain = key_read_saved;
  drain.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  drain.c_cc[VMIN] = 0;
  drain.c_cc[VTIME] = (n == 1 && (key == 0x1b || key >= 0x80)) ? 1 : 0;
  if (n == 1 && tcsetattr(term.fd, TCSANOW, &drain) == 0) {
    char rest[64];
    while (::read(term.fd, rest, sizeof rest) > 0) {
    }
  }
  tcsetattr(term.fd, TCSAFLUSH, &key_read_saved);
  remove_restore_handlers();
  key_read_fd = -1;
  return n == 1 ? key : -1;
}

}  // namespace console
