// The open tapes, by descriptor.  A process has a few (an input, an output,
// a thread's own open of an image), so a map costs nothing and looks up in
// a step or two.  Threads may open, use and close tapes of their own side by
// side: the map is changed and searched under its lock.  A tape is used by
// one thread at a time.
#include "tape/registry.h"

#include <map>
#include <mutex>

namespace {

std::map<int, std::unique_ptr<tape_dev>> &tapes() {
  static std::map<int, std::unique_ptr<tape_dev>> open_tapes;
  return open_tapes;
}
std::mutex tapes_lock;

void forget_found() { tape_found_fd = -1; }

}  // namespace

constinit thread_local int tape_found_fd = -1;
constinit thread_local tape_dev *tape_found = nullptr;

tape_dev *tape_find_anew(int fd) {
  std::lock_guard<std::mutex> hold(tapes_lock);
  auto it = tapes().find(fd);
  tape_found_fd = fd;
  tape_found = it == tapes().end() ? nullptr : it->second.get();
  return tape_found;
}

void tape_add(int fd, std::unique_ptr<tape_dev> t) {
  std::lock_guard<std::mutex> hold(tapes_lock);
  tapes()[fd] = std::move(t);
  forget_found();
}

std::unique_ptr<tape_dev> tape_take(int fd) {
  std::unique_ptr<tape_dev> t;
  {
    std::lock_guard<std::mutex> hold(tapes_lock);
    auto it = tapes().find(fd);
    if (it != tapes().end()) {
      t = std::move(it->second);
      tapes().erase(it);
    }
  }
  forget_found();
  return t;
}
