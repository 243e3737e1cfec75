// The open tapes of the layer, by descriptor.
#pragma once

#include <memory>

#include "tape/tape_dev.h"

// The tape each thread found last, since the engine asks for the same one
// block after block: tape_find() takes it without the lock.  A thread's own
// opens and closes clear it; another thread's cannot touch the tapes this
// one uses.
extern constinit thread_local int tape_found_fd;
extern constinit thread_local tape_dev *tape_found;

// tape_find() for a descriptor other than the one found last.
tape_dev *tape_find_anew(int fd);

// The tape of the layer on fd; nullptr for a descriptor that is none.
inline tape_dev *tape_find(int fd) { return fd == tape_found_fd ? tape_found : tape_find_anew(fd); }

// Makes t the tape on fd.
void tape_add(int fd, std::unique_ptr<tape_dev> t);

// Takes the tape on fd out of the open ones (nullptr when fd is none), for
// its close.
std::unique_ptr<tape_dev> tape_take(int fd);
