// The signals that end the process, for the handlers of the POSIX platform
// layer that tidy up first: the terminal's modes during the question, the
// private file during the copy. signals_posix.cpp implements it.
#pragma once

#include <csignal>

namespace platform {

// Adds to *set every signal whose default action ends the process and whose
// action is not "ignore" at this moment: a signal ignored when snipx started
// (nohup, trap "" INT) stays ignored. SIGKILL cannot be caught and is left
// out.
void add_fatal_signals(sigset_t* set);

// Adds `sig` to *set unless its action is "ignore" at this moment.
void add_if_not_ignored(sigset_t* set, int sig);

}  // namespace platform
