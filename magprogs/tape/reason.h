// The reason of a refusal: why the layer refused the last call it refused
// with words of its own.  Every file of the layer sets it; the programs read
// it through tape/formats.h.
#pragma once

#include <string>

// Why the layer refused the last call it refused with a reason of its own
// (an open, a motion on a stream, a record a format cannot hold), in words;
// nullptr when there is none.  Reading it clears it.  Each thread has its
// own: the reason of a refusal is told to the thread that called.
const char *tape_reason();

// Sets the reason for tape_reason() (the layer's own); nullptr clears it.
void tape_set_reason(const char *why);

// Whether a reason is set and not yet read.
bool tape_reason_pending();

// Sets the reason why and errno err, and returns -1: the end of a refusal.
int tape_refuse(int err, const std::string &why);
