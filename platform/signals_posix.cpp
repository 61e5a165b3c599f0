// The signals that end the process, and the private file they must not
// leave behind, on Linux and other POSIX systems.
#include "platform/signals.h"
#include "platform/signals_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace platform {

namespace {

// Signals whose default action ends the process (SIGKILL aside, which cannot
// be caught). The real-time signals are added when the handlers are set.
const int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

}  // namespace

void add_if_not_ignored(sigset_t* set, int sig) {
  struct sigaction now;
  if (sigaction(sig, nullptr, &now) != 0) return;
  if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return;
  sigaddset(set, sig);
}

void add_fatal_signals(sigset_t* set) {
  for (int sig : kFatalSignals) add_if_not_ignored(set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) add_if_not_ignored(set, sig);
}

namespace {

// What the handlers need, set before they are installed: async-signal-safe
// code may read it but not build it.
sigset_t guarded;  // the signals whose handler is unlink_and_reraise
bool guarding = false;
struct sigaction guard_old_actions[NSIG];
char* volatile guarded_path = nullptr;

void unlink_and_reraise(int sig) {
  int saved = errno;
  if (char* path = guarded_path) unlink(path);
  // The earlier disposition takes over: the default ends the process, an
  // earlier handler runs. The raised signal is delivered as soon as this
  // handler returns.
  sigaction(sig, &guard_old_actions[sig], nullptr);
  raise(sig);
  errno = saved;
}

}  // namespace

void guard_private_file(const std::string& path) {
  release_private_file();
  guarded_path = strdup(path.c_str());
  if (guarded_path == nullptr) return;
  sigemptyset(&guarded);
  add_fatal_signals(&guarded);
  struct sigaction action = {};
  action.sa_handler = unlink_and_reraise;
  action.sa_mask = guarded;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&guarded, sig) == 1 && sigaction(sig, &action, &guard_old_actions[sig]) != 0)
      sigdelset(&guarded, sig);
  guarding = true;
}

void release_private_file() {
  if (guarding) {
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&guarded, sig) == 1) sigaction(sig, &guard_old_actions[sig], nullptr);
  }
  guarding = false;
  char* path = guarded_path;
  guarded_path = nullptr;
  free(path);
}


}  // namespace platform
