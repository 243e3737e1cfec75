// A Linux st device as a tape of the layer.
#pragma once

#include <memory>

#include "tape/st_ops.h"
#include "tape/tape_dev.h"

// A Linux st device on fd, opened under path, reached only through ops.
// Never fails: a device that answers no status query (no tape at all)
// starts its counts at 0, and its first tape operation fails instead.
std::unique_ptr<tape_dev> st_open(int fd, const st_ops &ops, const char *path);
