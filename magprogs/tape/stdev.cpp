// Linux st devices (placeholder until the adaptation lands).
#include "tape/tape_impl.h"

std::unique_ptr<tape_dev> st_open(int, const st_ops &) { return nullptr; }
