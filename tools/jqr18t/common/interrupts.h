// The Ctrl-C flag: set by SIGINT, SIGTERM and SIGHUP, read by every loop that may run long.
#pragma once

namespace jqr::cli {

// Set once handle_interrupts() has run and one of the signals came; in a host that handles its
// own signals, once a wait of this thread was interrupted by one.
bool interrupted();

// Whether a call that failed with `error` ends the wait it was part of: an EINTR once the user
// interrupted (in a host that handles its own signals, any EINTR); otherwise the call is made
// again.
bool ends_wait(int error);

// SIGINT, SIGTERM (how service managers stop a program) and SIGHUP set the flag instead of
// ending the program, so that what it has on disk is removed before it exits.  A reader that
// goes away makes a write fail with EPIPE, and a write past the file size limit (ulimit -f)
// fails with EFBIG, each reported like any other write error, for the same reason.
void handle_interrupts();

// For a host that installs its own handlers (the Python package): a wait interrupted by any
// signal ends, and interrupted() holds on that thread until forget_host_signal(), which the
// host's door calls before each of its calls.
void leave_signals_to_host();
void forget_host_signal();

// A routine the signal handler runs once it has set the flag (one only; NULL for none): it runs
// in the handler, and may do only what is safe there.
void also_on_interrupt(void (*routine)());

}  // namespace jqr::cli
