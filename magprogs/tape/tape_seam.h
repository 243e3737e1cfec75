// What tests reach in the tape layer beyond tape.h: the programs include
// tape.h only, and nothing here is part of their interface.
#pragma once

#include <sys/uio.h>

#include "tape/st_ops.h"
#include "tape/tape.h"

// Makes fd, a device already open under path, a tape driven through ops.
// Returns fd.
int tape_attach_device(int fd, const st_ops *ops, const char *path = "");

// The pwritev through which an image writes its records and marks (the
// system's unless set; nullptr sets it back), so that tests can make a write
// fail or come back short at any point.
using tape_pwritev_fn = ssize_t (*)(int fd, const struct iovec *iov, int cnt, off_t at);
void tape_image_pwritev(tape_pwritev_fn fn);

// The most memory a decompressor of a compressed image may take for its
// window, for the images opened after the call (128 MiB unless set; 0 goes
// back to it): an image that needs more is refused with a reason.  The fuzz
// targets keep it below their allocation limit.  Returns 0, or -1 with errno
// EINVAL below 1 MiB.
int tape_decoder_memory(size_t bytes);
