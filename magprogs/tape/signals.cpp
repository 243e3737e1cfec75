// Holding the termination signals around the writes of an image.
#include "tape/signals.h"

#include "tape/drive_impl.h"

#include <signal.h>

#include <array>

namespace {

constexpr std::array<int, 4> held_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Written by the program and read by the handler, or the other way round:
// each is one sig_atomic_t, so neither side ever sees half a value.
volatile sig_atomic_t hold_depth;   // holds now alive
volatile sig_atomic_t held_signal;  // the first signal that came during a hold; 0: none

// Ends the process by sig's default action, as if it had never been caught,
// once the drives switched to variable blocks have their block size again.
// From the handler, sig is blocked until the handler returns, and the
// process ends right then; elsewhere it ends before raise() returns.
void end_by(int sig) {
  tape_drive_modes_restore();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // Both calls are async-signal-safe and cannot fail for these signals.
  (void)sigaction(sig, &sa, nullptr);
  (void)raise(sig);
}

void on_signal(int sig) {
  if (hold_depth > 0) {
    if (held_signal == 0) held_signal = sig;
    return;
  }
  end_by(sig);
}

}  // namespace

int tape_signals_setup() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // One handler at a time.  A system call that a held signal interrupts is
  // restarted, so the write it is part of is finished.
  sigemptyset(&sa.sa_mask);
  for (int sig : held_signals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int sig : held_signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler == SIG_IGN) continue;
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

tape_signal_hold::tape_signal_hold() { hold_depth = hold_depth + 1; }

tape_signal_hold::~tape_signal_hold() {
  // A signal that comes after the decrement finds no hold and ends the
  // process itself; one that came before is in held_signal.
  hold_depth = hold_depth - 1;
  if (hold_depth == 0 && held_signal != 0) end_by(held_signal);
}
