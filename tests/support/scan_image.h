// A tape image walked as the programs walk a tape, with a scan of its
// labels and contents (magprogs/labels/scan.h): for the tests that link
// the label library.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "labels/scan.h"
#include "tape/tape.h"
#include "walk/walk.h"

struct scanned {
  label_volume v;
  std::vector<contents_result> contents;  // of each file
  int64_t bytes_read = 0;                 // of the blocks whose bytes the scan asked for
};

// Walks the tape at path as a program does: sizes only, but the bytes of
// the blocks the scan asks for.
inline scanned scan_image(const std::string &path) {
  scanned r;
  int fd = tape_open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return r;
  walker w;
  EXPECT_EQ(walk_start(w, fd, {}), 0);
  tape_scan scan(w.start_file);
  walk_event ev;
  for (;;) {
    w.opts.reading = scan.wants_bytes() ? walk_bytes : walk_sizes;
    if (!walk_next(w, ev)) break;
    if (ev.kind == walk_event::block && ev.data) r.bytes_read += ev.length;
    scan.add(ev, w);
  }
  (void)tape_close(fd);  // read only
  r.v = scan.volume();
  r.contents = scan.contents();
  return r;
}
