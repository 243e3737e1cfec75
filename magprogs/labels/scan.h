// What a walk learns of a tape's labels and of what each file holds, fed
// with the walk's events as they come: the one walk of a program, never a
// motion of its own.  The bytes of a block matter only at the start of a
// file and in label groups, so a walk of sizes reads those blocks' bytes
// instead, as the same motion of the tape:
//
//   tape_scan scan(w.start_file);
//   for (;;) {
//     w.opts.reading = scan.wants_bytes() ? walk_bytes : walk_sizes;  // (or the program's own mode)
//     if (!walk_next(w, ev)) break;
//     scan.add(ev, w);
//   }
//   ... scan.volume(), scan.contents()[i] for scan.volume().files[i]
#pragma once

#include <cstdint>
#include <vector>

#include "labels/contents.h"
#include "labels/labels.h"
#include "walk/walk.h"

class tape_scan {
 public:
  explicit tape_scan(int64_t first_file);
  tape_scan(const tape_scan &) = delete;  // the reader holds the volume by reference
  tape_scan &operator=(const tape_scan &) = delete;
  // Whether the bytes of the next block are wanted.
  bool wants_bytes() const { return reader_.wants_bytes() || head_.wants_bytes(); }
  // Whether they are wanted for the labels alone: a walk that looks for a
  // data set spaces over a file from where they are not.
  bool labels_want_bytes() const { return reader_.wants_bytes(); }
  // An event of the walk, in order; w is the walker, which tells how it ended.
  void add(const walk_event &ev, const walker &w);
  // The rest of the current file was spaced over (walk_space_file).
  void file_skipped();

  const label_volume &volume() const { return v_; }
  // What each file of volume().files holds; a file of labels is unknown.
  const std::vector<contents_result> &contents() const { return contents_; }

 private:
  void files_closed();

  label_volume v_;
  label_reader reader_;
  contents_head head_;                     // the current file's first blocks
  std::vector<contents_result> contents_;  // of each file closed
};
