// Termination signals held while a tape object is being written.
//
// SIGHUP, SIGINT, SIGQUIT and SIGTERM end a tape program as they always
// have, by their default action, except while a tape_signal_hold lives: one
// that arrives then is acted on as soon as the outermost hold ends.  An image
// whose writer is stopped by one of them therefore ends in whole records and
// marks.  SIGKILL cannot be held; after it an image may end in part of a
// record, which has to be cut off by hand.
//
// A hold costs two stores and a test: it makes no system call, so it can
// stand around every single write.
#pragma once

// Catches the four signals, once, first thing in main.  A signal that the
// process was started with ignored (nohup, a background job of a script)
// stays ignored.  Without this call a hold holds nothing.  Returns 0, or -1
// with errno set.
int tape_signals_setup();

class tape_signal_hold {
 public:
  tape_signal_hold();
  ~tape_signal_hold();
  tape_signal_hold(const tape_signal_hold &) = delete;
  tape_signal_hold &operator=(const tape_signal_hold &) = delete;
};
