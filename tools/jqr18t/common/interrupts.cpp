// The interrupt flag and its signal handler.
#include "common/interrupts.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace jqr::cli {
namespace {

// Lock-free, so the handler may set it and any thread read it.
std::atomic<int> interrupt_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A host that handles its own signals: a signal seen by a wait of this thread ends it.
std::atomic<bool> signals_are_the_hosts{false};
thread_local bool host_signal_seen = false;

std::atomic<void (*)()> also{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void on_interrupt(int) {
  interrupt_seen = 1;
  if (void (*routine)() = also.load()) routine();
}

}  // namespace

bool interrupted() {
  return interrupt_seen != 0 || host_signal_seen;
}

bool ends_wait(int error) {
  if (error != EINTR) return false;
  if (signals_are_the_hosts) host_signal_seen = true;
  return interrupted();
}

void leave_signals_to_host() {
  signals_are_the_hosts = true;
}

void forget_host_signal() {
  host_signal_seen = false;
}

void also_on_interrupt(void (*routine)()) {
  also.store(routine);
}

void handle_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a call that waits on a terminal or a pipe must end when the user cancels.
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace jqr::cli
