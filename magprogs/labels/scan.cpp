// The labels and contents of a tape from its walk (scan.h).
#include "labels/scan.h"

tape_scan::tape_scan(int64_t first_file) : reader_(v_, first_file) {}

// The files the reader closed since the last call get their contents, with
// what their data set's labels say.
void tape_scan::files_closed() {
  while (contents_.size() < v_.files.size()) {
    const label_file &f = v_.files[contents_.size()];
    contents_result r;
    if (f.role == role_data) r = contents_recognise(head_, contents_hint_of(v_, v_.sets[f.set]));
    else if (f.role == role_unlabelled) r = contents_recognise(head_, {});
    contents_.push_back(std::move(r));
    head_ = {};
  }
}

void tape_scan::add(const walk_event &ev, const walker &w) {
  switch (ev.kind) {
    case walk_event::block:
      if (ev.count != 1) {
        reader_.blocks(ev.count);
        break;
      }
      reader_.block(ev.data, static_cast<size_t>(ev.length));
      if (ev.data && head_.wants_bytes()) head_.add(ev.data, static_cast<size_t>(ev.length));
      break;
    case walk_event::bad: reader_.bad(); break;
    case walk_event::file_end:
      reader_.file_end();
      files_closed();
      break;
    case walk_event::end:
      reader_.end(w.end.kind == walk_ending::marks);
      files_closed();
      break;
    case walk_event::reread:
    case walk_event::stop_point:
    case walk_event::skipped: break;
  }
}

void tape_scan::file_skipped() {
  reader_.file_skipped();
  files_closed();
}
