// The terminal on Linux, the one POSIX system snipx is built for: /dev/tty,
// termios and the signals that must not leave it in single-key mode; the
// standard descriptors.
#include "platform/terminal.h"

#include "platform/io.h"
#include "platform/signals_posix.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// What the signal handlers need while a key read is pending. Only one key
// read runs at a time, so one slot serves.
struct KeyRead {
  int fd = -1;
  struct termios saved;  // the user's modes, put back on every way out
  struct termios raw;    // single-key mode
  sigset_t handled;      // the signals whose handlers are ours meanwhile
  struct sigaction old_actions[NSIG];
};
KeyRead key_read;

void put_back_and_reraise(int sig) {
  int saved_errno = errno;
  tcsetattr(key_read.fd, TCSANOW, &key_read.saved);
  // The signal stays blocked until this handler returns; then it meets the
  // action it had before the key read, the default one as a rule.
  sigaction(sig, &key_read.old_actions[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

// A shell puts its own modes back when a job stops; after `fg` the key is
// still awaited. In the background, reading stops the job again instead.
void resume_single_key(int) {
  int saved_errno = errno;
  if (tcgetpgrp(key_read.fd) == getpgrp()) tcsetattr(key_read.fd, TCSANOW, &key_read.raw);
  errno = saved_errno;
}

// Stopped from outside (kill -TSTP; in single-key mode the key is no
// signal), the job leaves the terminal in the user's modes meanwhile; the
// continue brings single-key mode back.
void put_back_and_stop(int sig) {
  int saved_errno = errno;
  tcsetattr(key_read.fd, TCSANOW, &key_read.saved);
  struct sigaction ours;
  sigaction(sig, &key_read.old_actions[sig], &ours);
  raise(sig);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  // The stop happens here; in an orphaned process group it does not happen.
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  sigprocmask(SIG_BLOCK, &just_this, nullptr);
  sigaction(sig, &ours, nullptr);
  resume_single_key(SIGCONT);
  errno = saved_errno;
}

void install_handlers() {
  sigemptyset(&key_read.handled);
  add_fatal_signals(&key_read.handled);
  sigset_t stops;
  sigemptyset(&stops);
  add_if_not_ignored(&stops, SIGTSTP);

  struct sigaction action = {};
  action.sa_flags = SA_RESTART;
  action.sa_mask = key_read.handled;
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGCONT);
  action.sa_handler = put_back_and_reraise;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&key_read.handled, sig) == 1)
      sigaction(sig, &action, &key_read.old_actions[sig]);
  if (sigismember(&stops, SIGTSTP) == 1) {
    action.sa_handler = put_back_and_stop;
    sigaction(SIGTSTP, &action, &key_read.old_actions[SIGTSTP]);
    sigaddset(&key_read.handled, SIGTSTP);
  }
  action.sa_handler = resume_single_key;
  sigaction(SIGCONT, &action, &key_read.old_actions[SIGCONT]);
  sigaddset(&key_read.handled, SIGCONT);
}

// Puts the user's modes back and the old actions with them. The handled
// signals wait meanwhile, so that none of them finds the terminal raw
// without a handler, or sets single-key mode again after it was put back.
void end_key_read() {
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &key_read.handled, &old_mask);
  tcsetattr(key_read.fd, TCSAFLUSH, &key_read.saved);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&key_read.handled, sig) == 1)
      sigaction(sig, &key_read.old_actions[sig], nullptr);
  key_read.fd = -1;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one, those below being open.
    int opened = ::open("/dev/null", O_RDWR);
    // Without /dev/null (a bare chroot) the root directory fills the slot:
    // reads and writes on it fail, and no file lands there.
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened > fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignore_broken_stdout() {
  // Writes to a pipe without a reader then fail with EPIPE.
  signal(SIGPIPE, SIG_IGN);
}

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
  term.present = true;
  term.fd = fd;
  // /dev/tty is a name of its own; whether stdout is this terminal shows in
  // the session that stdout's terminal belongs to.
  term.shows_stdout = isatty(STDOUT_FILENO) && tcgetsid(STDOUT_FILENO) == getsid(0);
  return term;
}

void close_terminal(Terminal& term) {
  if (term.present) ::close(term.fd);
  term = Terminal();
}

void write_terminal(const Terminal& term, const char* text, size_t size) {
  if (term.present) write_all(term.fd, text, size);
}

bool begin_key_read(Terminal& term) {
  if (!term.present || key_read.fd >= 0) return false;
  if (tcgetattr(term.fd, &key_read.saved) != 0) return false;
  key_read.raw = key_read.saved;
  // ISIG off makes Ctrl-C an ordinary key, which declines.
  key_read.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  key_read.raw.c_cc[VMIN] = 1;
  key_read.raw.c_cc[VTIME] = 0;
  key_read.fd = term.fd;
  install_handlers();
  if (tcsetattr(term.fd, TCSANOW, &key_read.raw) != 0) {
    end_key_read();
    return false;
  }
  return true;
}

void discard_typeahead(const Terminal& term) {
  if (term.present) tcflush(term.fd, TCIFLUSH);
}

int read_key(Terminal& term) {
  if (!term.present || key_read.fd != term.fd) return -1;
  unsigned char key = 0;
  const ssize_t n = read_some(term.fd, reinterpret_cast<char*>(&key), 1);

  // An arrow or function key, or a non-ASCII letter, sends several bytes;
  // none of them may reach the shell after we exit. The rest of such a
  // sequence gets a tenth of a second to arrive.
  // A continue meanwhile must bring back this mode, not a blocking read.
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &key_read.handled, &old_mask);
  key_read.raw.c_cc[VMIN] = 0;
  key_read.raw.c_cc[VTIME] = (n == 1 && (key == 0x1b || key >= 0x80)) ? 1 : 0;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (n == 1 && tcsetattr(term.fd, TCSANOW, &key_read.raw) == 0) {
    char rest[64];
    while (::read(term.fd, rest, sizeof rest) > 0) {
    }
  }
  end_key_read();
  return n == 1 ? key : -1;
}

}  // namespace platform
