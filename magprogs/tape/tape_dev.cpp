// What a tape does that has no better way of its own: a device's.
#include "tape/tape_dev.h"

ssize_t tape_dev::read_pieces(void *buf, size_t /*n*/, size_t max, tape_piece_fn take, void *ctx) {
  // A drive has no second chance at a block longer than the read: max bytes
  // are asked for at once.
  ssize_t r = read(buf, max);
  if (r > 0 && take(ctx, static_cast<const unsigned char *>(buf), static_cast<size_t>(r)) != 0) return -1;
  return r;
}

size_t tape_dev::write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (write(buf, lens[i]) != static_cast<ssize_t>(lens[i])) return i;
    buf += lens[i];
  }
  return count;
}
