// The Ctrl-C flag: set by SIGINT, SIGTERM and SIGHUP, read by every loop that may run long.
#pragma once

namespace jqr::cli {

// Set once handle_interrupts() has run and one of the signals came.
bool interrupted();

// SIGINT, SIGTERM (how service managers stop a program) and SIGHUP set the flag instead of
// ending the program, so that what it has on disk is removed before it exits.  A reader that
// goes away makes a write fail with EPIPE, reported like any other write error, for the same
// reason.
void handle_interrupts();

}  // namespace jqr::cli
