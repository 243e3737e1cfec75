// SIMH tape images (placeholder until the image tape lands).
#include "tape/tape_impl.h"

#include <cerrno>

std::unique_ptr<tape_dev> image_open(int, bool) {
  errno = ENOSYS;
  return nullptr;
}
