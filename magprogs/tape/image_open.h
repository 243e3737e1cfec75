// The open of a tape image: a regular file, or a pipe read as it comes.
#pragma once

#include <memory>

#include "tape/formats.h"
#include "tape/tape_dev.h"

// The tape of the image on fd, a regular file opened under path (or, with
// `stream`, a pipe read as it comes), in the format its contents, the
// choice (a --format; nullptr: none) or its name give.  nullptr with errno
// set (and tape_reason()) when it is refused; fd is then the caller's to
// close.
std::unique_ptr<tape_dev> image_open(int fd, const char *path, bool writing, bool stream,
                                     const tape_format_choice *choice);
