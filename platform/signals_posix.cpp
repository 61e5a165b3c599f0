// The signals that end the process, and the private file they must not
// leave behind, on Linux, the one POSIX system snipx is built for.
#include "platform/signals.h"
#include "platform/signals_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/paths.h"

namespace platform {

namespace {

// Signals whose default action ends the process (SIGKILL aside, which cannot
// be caught). The real-time signals are added when the handlers are set.
const int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGSYS,
    // Linux defines these for some processors only.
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
volatile int guarded_dir = -1;
char* volatile guarded_name = nullptr;  // in guarded_dir

void unlink_and_reraise(int sig) {
  int saved = errno;
  if (char* name = guarded_name) unlinkat(guarded_dir, name, 0);
  // The earlier disposition takes over: the default ends the process, an
  // earlier handler runs. The raised signal is delivered as soon as this
  // handler returns.
  sigaction(sig, &guard_old_actions[sig], nullptr);
  raise(sig);
  errno = saved;
}

}  // namespace

void guard_private_file(const Directory& dir, const std::string& path) {
  unguard_private_file();
  guarded_name = strdup(leaf_of(path).c_str());
  if (guarded_name == nullptr) return;
  guarded_dir = dir.fd.get();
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

void unguard_private_file() {
  if (guarding) {
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&guarded, sig) == 1) sigaction(sig, &guard_old_actions[sig], nullptr);
  }
  guarding = false;
  char* name = guarded_name;
  guarded_name = nullptr;
  guarded_dir = -1;
  free(name);
}

SignalHold::SignalHold() {
  // Every signal that may end the process, whatever its action now: one
  // that is ignored stays ignored once let through.
  sigset_t fatal, before;
  sigemptyset(&fatal);
  for (int sig : kFatalSignals) sigaddset(&fatal, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&fatal, sig);
  if (sigprocmask(SIG_BLOCK, &fatal, &before) != 0) return;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&fatal, sig) == 1 && sigismember(&before, sig) == 0) held_.set(static_cast<size_t>(sig));
}

SignalHold::~SignalHold() {
  if (held_.none()) return;
  sigset_t held;
  sigemptyset(&held);
  for (int sig = 1; sig < NSIG; ++sig)
    if (held_.test(static_cast<size_t>(sig))) sigaddset(&held, sig);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

void ignore_file_size_limit() { signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
