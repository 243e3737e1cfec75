#include "support/walk_map.h"

#include <fcntl.h>

#include "tape/formats.h"
#include "tape/tape.h"

namespace e2e {

bool map_image(const std::string &path, walked_map &out, walk_opts o, bool digest) {
  out = walked_map{};
  tape_map &m = out.map;
  m.name = path;
  m.digest = digest;
  const int fd = tape_open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  m.image = tape_kind(fd) == tape_image;
  m.format = tape_format_name(fd, &m.compression);
  if (digest) o.reading = walk_bytes;
  walker w;
  if (walk_start(w, fd, o) < 0) {
    (void)tape_close(fd);  // only read
    return false;
  }
  map_builder mb(m, w);
  walk_event ev;
  bool ok = true;
  while (walk_next(w, ev)) {
    if (mb.add(ev) == map_failed) ok = false;
    report_note(out.extras, ev);
  }
  (void)tape_close(fd);  // only read
  return ok;
}

}  // namespace e2e
