// The signals that end the process, for the handlers of the POSIX platform
// layer that tidy up first: the terminal's modes during the question, the
// private file during the copy. terminal_posix.cpp implements it.
#pragma once

#include <csignal>

namespace console {

// Adds to *set every signal whose default action ends the process and whose
// action is not "ignore" at this moment: a signal ignored when snipx started
// (nohup, trap "" INT) stays ignored. SIGKILL cannot be caught and is left
// out.
void add_fatal_signals(sigset_t* set);

}  // namespace console
