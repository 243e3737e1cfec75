// What the fuzz targets of the image formats share: the image file they
// write each input to, and one tape call per script byte, each checked
// against the layer's promises.
#pragma once

#include <sys/mtio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_image {

// The image file of this process (in /dev/shm where it can be).
const std::string &image_path();

// Writes the bytes as the image (or as the file at path); false when that
// fails.
bool put_image(const uint8_t *data, size_t size);
bool put_image(const uint8_t *data, size_t size, const std::string &path);

// The status of the tape on fd, which must be known.
struct mtget where(int fd);

// One read into a buffer of exactly n bytes, so that the sanitizer sees any
// byte written past it.  A pass (tape_pass) must give what a read gives.
ssize_t read_block(int fd, size_t n, bool pass = false);

// One tape call for the script byte b: reads and passes of several sizes,
// runs of blocks passed at once, spacing, MTEOM, MTNOP, writes and marks.
void step(int fd, uint8_t b, bool writing);

// The copy engine's way through a tape: read; at a mark take the status and
// step past it; two marks in a row end the data.  Failed reads are retried a
// few times and then given up, as the engine does.
void read_to_end(int fd);

}  // namespace fuzz_image
