// The digests of the files of a tape image, side by side.
//
// A listing of an image learns where each file is from one pass that reads
// no data; the files are then digested on several threads at once, each
// reading its files through an open of its own, and handed back in tape
// order.  A drive is one stream and is never read this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// One tape file of an image, as a walk from the load point found it.
struct digest_span {
  int64_t marks = 0;   // file marks between the load point and the file's first block
  int64_t blocks = 0;  // blocks of the file the walk read, good and bad: the digest covers the good ones
};

// The SHA-256 (in hex) of the good blocks' bytes of each span of the image
// at path, computed on up to `threads` threads, each reading blocks of at
// most read_size bytes in pieces.  done(i, digest) is called from the caller's
// thread, in span order, as each becomes known.  Returns 0, or -1 with
// errno set when the image could not be read as the walk read it (it
// changed since, or a read failed): no digest after that is given.
int image_digests(const char *path, std::span<const digest_span> spans, size_t read_size, unsigned threads,
                  const std::function<void(size_t, const std::string &)> &done);

// Threads worth starting for the digests of `files` files, within the
// cores of the machine and a memory budget that keeps the whole program
// small.
unsigned digest_threads(size_t files);
