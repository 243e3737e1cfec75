// The system calls the Linux st adaptation makes on a device, so that tests
// can put a fake driver under it.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct st_ops {
  ssize_t (*read)(int fd, void *buf, size_t n);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  int (*close)(int fd);
};
