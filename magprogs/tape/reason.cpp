// The reason of the last refusal, the thread's own: several threads open
// images at once (the digests side by side).
#include "tape/reason.h"

#include <cerrno>

namespace {

thread_local std::string reason;
thread_local bool reason_set = false;

}  // namespace

void tape_set_reason(const char *why) {
  reason_set = why != nullptr;
  reason = why ? why : "";
}

const char *tape_reason() {
  if (!reason_set) return nullptr;
  reason_set = false;
  return reason.c_str();
}

bool tape_reason_pending() { return reason_set; }

int tape_refuse(int err, const std::string &why) {
  reason = why;
  reason_set = true;
  errno = err;
  return -1;
}
