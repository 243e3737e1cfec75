// The tape of an image, of any format: a byte source and the codec of its
// format, under one tape that reads, spaces and writes over the objects the
// codec makes out.
#pragma once

#include <memory>

#include "tape/format_opts.h"
#include "tape/format_table.h"
#include "tape/source.h"
#include "tape/tape_dev.h"

// The tape of the image on fd, in format f (with the options o for its
// writing), reading (and writing) src; fd is closed with the tape, and name
// is the path, for the notes and reasons.  fd is already locked.
std::unique_ptr<tape_dev> image_tape_open(int fd, bool writing, std::unique_ptr<byte_source> src, const tape_format &f,
                                          const format_opts &o, const char *name);
