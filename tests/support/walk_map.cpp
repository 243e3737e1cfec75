/*
 * Feeds a walk of a tape image to a map builder and the report notes, and makes two large test
 * inputs: a description string in tape tokens, and a map filled in directly with no walk.
 */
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
  // A digest needs the bytes of the blocks, so it overrides the reading the caller chose.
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
    // A failed add is remembered but the walk goes on, so out is filled to the end even when false
    // is returned.
    if (mb.add(ev) == map_failed) ok = false;
    report_note(out.extras, ev);
  }
  (void)tape_close(fd);  // only read
  return ok;
}

std::string million_blocks() {
  std::string d;
  int64_t at = 0;
  auto good = [&](int64_t n) {
    d += "80x" + std::to_string(n) + " ";
    at += n;
  };
  for (int k = 0; k < 100; ++k) {
    if (k == 50) {
      good(500100 - at);
      d += "BAD 80 BAD 80 BAD ";
      at += 5;
    }
    // at counts the blocks so far: k = 0 gives 5000 good ones and a bad one at index 5000, k = 1
    // then 9999 good ones up to index 15000.
    good(k * 10000 + 5000 - at);
    d += "BAD ";
    ++at;
  }
  good(1000000 - at);
  return d + "FM FM";
}

tape_map million_runs() {
  tape_map m;
  m.name = "worst.tap";
  m.image = true;
  map_file f;
  for (int64_t i = 0; i < 1000000; ++i) {
    if (i % 10 == 9) {
      f.runs.push_back({block_run::bad, -1, 1});
      ++f.bad;
    } else {
      const int64_t size = 80 + i % 2;
      f.runs.push_back({block_run::good, size, 1});
      f.bytes += size;
    }
    ++f.blocks;
  }
  m.blocks = f.blocks;
  m.bytes = f.bytes;
  m.bad = f.bad;
  m.files.push_back(std::move(f));
  return m;
}

}  // namespace e2e
