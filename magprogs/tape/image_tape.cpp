// The tape over an image of any format: reading and spacing on every
// format, the MTEOM and MTNBSF of a file, writing for the formats that are
// written.  A file is read and written at any offset; a stream (a pipe, a
// compressed image) only goes forward: motion back, MTEOM and writing are
// refused.
//
// A write puts whole objects (one record, the many of tape_write_blocks(),
// the marks of one MTWEOF) with as few writes as they take and, when one
// fails, cuts the image back to the end of the last object written whole,
// so an image never holds a partial object.  SIGINT and its kind wait until
// that is done.
#include "tape/image_tape.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "tape/codec.h"
#include "tape/object.h"
#include "tape/put_batch.h"
#include "tape/reason.h"
#include "tape/signals.h"

namespace {

int clamp_count(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

class image_tape final : public tape_dev {
 public:
  image_tape(int fd, bool writing, std::unique_ptr<byte_source> src, const tape_format &f, const format_opts &o,
             const char *name)
      : fd_(fd), writing_(writing), src_(std::move(src)), format_(f), name_(name ? name : "") {
    codec_ = f.make(*src_, f.name, o);
    codec_->name(name_);
    max_block_ = codec_->max_block();
  }
  ~image_tape() override {
    if (fd_ >= 0) (void)close();  // nobody is left to hear of a failure
  }

  ssize_t read(void *buf, size_t n) override { return get(buf, n, true, true); }
  ssize_t pass(void *buf, size_t n) override { return get(buf, n, false, true); }
  ssize_t read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) override;
  size_t pass_blocks(size_t n, size_t max, uint64_t &bytes) override;
  size_t pass_runs(size_t n, size_t max, tape_run *runs, size_t most_runs) override;
  ssize_t write(const void *buf, size_t n) override;
  size_t write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) override;
  void write_behind() override { src_->write_behind(); }
  tape_kind_t kind() const override { return tape_image; }
  int look_ahead(tape_ahead &ahead, bool count) override;
  ssize_t write_bad(const void *buf, size_t n) override;
  int end_hidden() const override { return hidden_; }
  int check_stream() override {
    if (!src_->compression() || src_->finish() == 0) return 0;
    errno = EIO;
    return -1;
  }
  // A name that outlives the tape (a listing prints it after the close).
  const char *format(const char **compression) const override {
    if (compression) *compression = src_->compression();
    return codec_->format_name();
  }
  int op(const struct mtop &op) override;
  int status(struct mtget &st) override;
  int close() override;

 private:
  ssize_t get(void *buf, size_t n, bool copy, bool words);
  // Out of line, so that the common case in get() stays small.
  [[gnu::noinline]] ssize_t decode(void *buf, size_t n, bool copy);
  ssize_t read_through(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx);
  void advance(const tape_object &o);
  int looked(const tape_object &o);
  off_t whole_end(off_t at);
  int refuse_motion(const char *what);
  int refuse_long(off_t at, uint64_t len);
  bool may_write();
  size_t put(off_t &end, uint32_t &tail, int &failed);
  int put_marks(int64_t count);
  int forward_files(int count);
  int end_of_data();
  int back_to_file(int count);

  int fd_;                              // the image, open O_RDWR when writing_, else O_RDONLY
  bool writing_;                        // open for writing: exclusively locked, writes allowed
  std::unique_ptr<byte_source> src_;    // its bytes
  const tape_format &format_;           // its format's row
  std::unique_ptr<codec> codec_;        // its format's codec
  std::string name_;                    // its path, for the words
  tape_place cur_;                      // where the tape stands
  put_batch out_;                       // the objects being written
  // Where the last read met a file mark, which stays in front of the tape
  // until MTFSF passes it; -1 once the tape has moved or been written.
  off_t mark_met_ = -1;
  off_t data_at_ = -1;  // where the bytes of the block read last lie as they are; -1: not so
  int hidden_ = -1;     // tape_end_hidden(): -1 until an MTEOM
  // The good records that follow the position in the window, made out at
  // once for the reads to come, in runs of one length (ahead_[ahead_at_]
  // holds the next, and is moved past each record taken): reads of small
  // records then cost little more than their copy.  Anything else that is
  // done with the tape drops them first, since it may move the tape or the
  // window.
  static constexpr size_t most_ahead = 64;
  plain_run ahead_[most_ahead];
  size_t ahead_at_ = 0, ahead_end_ = 0;
  int64_t ahead_size_ = 0;  // the image's size while they were made
  void drop_ahead() { ahead_at_ = ahead_end_ = 0; }
  bool make_ahead(size_t n, bool words);
  const plain_run *next_plain(size_t n, bool words);
  void take_plain(uint32_t count);
  size_t pass_plain(tape_place &p, int64_t &bytes);
  size_t max_block_;  // the codec's longest block
};

void image_tape::advance(const tape_object &o) {
  cur_.pos = o.next;
  cur_.tail = o.tail;
  src_->release(cur_.pos);
}

// A read (copy), or a pass that needs no bytes (by the record's framing
// alone, with words, where the window does not hold it).
ssize_t image_tape::get(void *buf, size_t n, bool copy, bool words) {
  const plain_run *b = next_plain(n, words && !copy);
  if (!b) return decode(buf, n, copy);
  const uint32_t len = b->len;
  last_ = tape_met{tape_met::block, len, cur_.pos, ahead_size_};
  if (copy) std::memcpy(buf, b->data, len);
  take_plain(1);
  return static_cast<ssize_t>(len);
}

// The run whose first record is the next object, when that record is of
// at most n bytes; nullptr leaves it to decode().  A record made out by its
// words alone (no bytes at hand) is a run of one, taken by the call that
// asked for it, so a read never meets one here.
const plain_run *image_tape::next_plain(size_t n, bool words) {
  if ((ahead_at_ == ahead_end_ || ahead_[ahead_at_].len > n) && !make_ahead(n, words)) return nullptr;
  return &ahead_[ahead_at_];
}

// Moves the tape past `count` records of the next run (at most its count).
void image_tape::take_plain(uint32_t count) {
  plain_run &r = ahead_[ahead_at_];
  const off_t skipped = static_cast<off_t>(count - 1) * r.step;
  cur_.pos = r.next + skipped;
  cur_.blkno += count;
  if (count == r.count) {
    ++ahead_at_;
    return;
  }
  r.count -= count;
  r.data += skipped + r.step;
  r.next += skipped + r.step;
}

// The good records that follow in the window, or with words the one that
// its framing shows: false for none.
bool image_tape::make_ahead(size_t n, bool words) {
  drop_ahead();
  ahead_end_ = codec_->plain_ahead(cur_.pos, n, ahead_, most_ahead, words);
  ahead_size_ = src_->size();
  return ahead_end_ > 0;
}

// get() for every object the fast path does not take.
ssize_t image_tape::decode(void *buf, size_t n, bool copy) {
  drop_ahead();
  src_->hold(n);
  for (;;) {
    tape_object o;
    last_ = tape_met{};
    last_.offset = cur_.pos;
    last_.size = src_->size();
    if (codec_->look(cur_.pos, cur_.tail, o, copy ? static_cast<unsigned char *>(buf) : nullptr, n) < 0) {
      last_.kind = tape_met::failed;
      return -1;
    }
    switch (o.kind) {
      case tape_object::skip: advance(o); continue;
      case tape_object::mark:  // the tape stays at the mark: only MTFSF passes it
        last_.kind = tape_met::mark;
        mark_met_ = cur_.pos;
        return 0;
      case tape_object::end:
        // The end of the tape's data: a compressed image is sound only when
        // its stream is, to its last byte.
        if (src_->finish() < 0) {
          last_.kind = tape_met::failed;
          return -1;
        }
        last_.kind = o.eom ? tape_met::eom : tape_met::end;
        return 0;
      case tape_object::too_long:
        last_.kind = tape_met::too_long;
        last_.length = o.len > 0 ? static_cast<int64_t>(o.len) : -1;
        errno = ENOMEM;  // the block stays where it is
        return -1;
      case tape_object::damage:
        last_.kind = tape_met::damage;
        if (src_->seekable()) {
          last_.cut = whole_end(cur_.pos);
        } else {
          last_.cut = cur_.pos;
          last_.size = -1;
        }
        if (codec_->tells_damage()) tape_set_reason(o.why.c_str());
        errno = EIO;
        return -1;
      case tape_object::bad:
        last_.kind = tape_met::bad;
        last_.length = o.len > 0 ? static_cast<int64_t>(o.len) : -1;
        last_.recovered = o.recovered;
        advance(o);
        ++cur_.blkno;
        errno = EIO;
        return -1;
      case tape_object::block: break;
    }
    last_.length = static_cast<int64_t>(o.len);
    if (o.len > n) {
      last_.kind = tape_met::too_long;
      errno = ENOMEM;  // the block stays where it is for a larger read
      return -1;
    }
    data_at_ = o.data;
    advance(o);
    ++cur_.blkno;
    last_.kind = tape_met::block;
    return static_cast<ssize_t>(o.len);
  }
}

// The end of the last whole object before the damage at `at`: an image cut
// there reads to its end with no damage.  A half gap is no whole object, as
// an image cut after one ends in half of its word.  Everything from the start
// of the file to `at` was read whole once, so a scan from there finds the
// same objects; -1 when the image cannot be read again.
off_t image_tape::whole_end(off_t at) {
  off_t end = cur_.start;
  uint32_t tail = 0;
  for (off_t p = cur_.start; p < at;) {
    tape_object o;
    if (codec_->look(p, tail, o, nullptr, 0) < 0) return -1;
    if (o.kind == tape_object::damage || o.kind == tape_object::end) break;
    const bool half_gap = o.kind == tape_object::skip && o.next == p + 2;
    p = o.next;
    tail = o.tail;
    if (!half_gap) end = p;
  }
  return end;
}

// A pass that leaves the record's bytes in the window when they fit it,
// handed over from there; the bytes of a longer record are read after it,
// into buf, n at a time.  A format whose bytes are packed or cut into chunks
// on the way, and a stream, read the block through buf.
ssize_t image_tape::read_pieces(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) {
  if (!src_->seekable() || !codec_->bytes_in_place()) {
    drop_ahead();
    return read_through(buf, n, max, take, ctx);
  }
  if (const plain_run *b = next_plain(max, false)) {
    const unsigned char *p = b->data;
    const uint32_t len = b->len;
    last_ = tape_met{tape_met::block, len, cur_.pos, ahead_size_};
    take_plain(1);
    return take(ctx, p, len) != 0 ? -1 : static_cast<ssize_t>(len);
  }
  const ssize_t r = decode(nullptr, max, false);
  if (r <= 0) return r;
  const size_t len = static_cast<size_t>(r);
  size_t done = 0, avail = 0;
  if (const unsigned char *p = src_->held(data_at_, avail)) {
    done = std::min(avail, len);
    if (take(ctx, p, done) != 0) return -1;
  }
  while (done < len) {
    const size_t k = std::min(n, len - done);
    if (src_->copy_out(data_at_ + static_cast<off_t>(done), static_cast<unsigned char *>(buf), k) < 0) {
      last_.kind = tape_met::failed;
      return -1;
    }
    if (take(ctx, static_cast<const unsigned char *>(buf), k) != 0) return -1;
    done += k;
  }
  return r;
}

// A read of the block into buf, or into one of the block's size when buf is
// too small: a block longer than buf stays in front of the tape for a
// larger read.
ssize_t image_tape::read_through(void *buf, size_t n, size_t max, tape_piece_fn take, void *ctx) {
  ssize_t r = read(buf, std::min(n, max));
  std::unique_ptr<unsigned char[]> whole;
  if (r < 0 && n < max && last_.kind == tape_met::too_long && last_.length > 0 &&
      static_cast<uint64_t>(last_.length) <= max) {
    whole.reset(new (std::nothrow) unsigned char[static_cast<size_t>(last_.length)]);
    if (!whole) {
      errno = ENOMEM;
      return -1;
    }
    buf = whole.get();
    r = read(buf, static_cast<size_t>(last_.length));
  }
  if (r > 0 && take(ctx, static_cast<const unsigned char *>(buf), static_cast<size_t>(r)) != 0) return -1;
  return r;
}

size_t image_tape::pass_blocks(size_t n, size_t max, uint64_t &bytes) {
  tape_run runs[16];
  size_t k = 0;
  while (k < max) {
    const size_t m = pass_runs(n, max - k, runs, std::size(runs));
    for (size_t i = 0; i < m; ++i) {
      k += runs[i].count;
      bytes += runs[i].size * runs[i].count;
    }
    if (m < std::size(runs)) break;
  }
  return k;
}

size_t image_tape::pass_runs(size_t n, size_t max, tape_run *runs, size_t most_runs) {
  size_t k = 0, m = 0;
  off_t at = cur_.pos;  // where the last block passed begins,
  uint32_t len = 0;     // its length,
  int64_t size = 0;     // and the image's size when it was made out
  while (k < max) {
    if (ahead_at_ == ahead_end_ && !make_ahead(n, true)) break;
    const plain_run &b = ahead_[ahead_at_];
    if (b.len > n) break;
    if (m == 0 || runs[m - 1].size != b.len) {
      if (m == most_runs) break;
      runs[m++] = tape_run{b.len, 0};
    }
    const auto count = static_cast<uint32_t>(std::min<size_t>(b.count, max - k));
    const uint32_t step = b.step;
    len = b.len;
    size = ahead_size_;
    take_plain(count);
    at = cur_.pos - step;
    runs[m - 1].count += count;
    k += count;
  }
  // What the last read met is the last block passed: told once for them all.
  if (k > 0) last_ = tape_met{tape_met::block, len, at, size};
  return m;
}

// The motions' fast path, on a file: the good records from p on that the
// codec makes out by their framing, passed at once (p moved past them, their
// bytes added up); how many.  0 leaves everything else to look().
size_t image_tape::pass_plain(tape_place &p, int64_t &bytes) {
  if (!src_->seekable()) return 0;
  drop_ahead();
  const size_t runs = codec_->plain_ahead(p.pos, max_block_, ahead_, most_ahead, true);
  size_t k = 0;
  for (size_t i = 0; i < runs; ++i) {
    const plain_run &r = ahead_[i];
    bytes += static_cast<int64_t>(uint64_t{r.len} * r.count);
    p.pos = r.next + static_cast<off_t>(r.count - 1) * r.step;
    k += r.count;
  }
  p.blkno += static_cast<int64_t>(k);
  return k;
}

// A record too long for the stream to keep cannot be spaced over: its
// bytes would have to be kept to make out where it ends.
int image_tape::refuse_long(off_t at, uint64_t len) {
  return tape_refuse(EFBIG, name_ + " is read as a stream: the record at byte " + std::to_string(at) +
                                " of its data (" +
                                (len > 0 ? std::to_string(len) + " bytes" : std::string("of unknown length")) +
                                ") is longer than the largest block read, and is not spaced over");
}

int image_tape::refuse_motion(const char *what) {
  return tape_refuse(ESPIPE, name_ + " is read as a stream (" +
                                 (src_->compression() ? std::string(src_->compression()) + "-compressed"
                                                      : std::string("a pipe")) +
                                 "): it goes forward only, so " + what + " cannot be done");
}

// The motions meet damage or a record a stream does not keep as a failure:
// -1 with errno set (and the reason, where the codec gives one); 0 for
// anything else.
int image_tape::looked(const tape_object &o) {
  if (o.kind == tape_object::damage) {
    if (codec_->tells_damage()) tape_set_reason(o.why.c_str());
    errno = EIO;
    return -1;
  }
  if (o.kind == tape_object::too_long) return refuse_long(o.next, o.len);
  return 0;
}

bool image_tape::may_write() {
  if (writing_ && format_.writes) return true;
  if (writing_) tape_set_reason((name_ + ": " + format_.name + " images are read only here").c_str());
  errno = EBADF;
  return false;
}

// Writes the objects of out_ at end: how many of them were written whole,
// end and tail moved past those.  failed is set to errno when the writing
// failed part way; the caller cuts the image back.
size_t image_tape::put(off_t &end, uint32_t &tail, int &failed) {
  auto &iov = out_.iov();
  const size_t total = out_.bytes();
  const size_t done = src_->put_out(end, iov.data(), iov.size(), total);
  if (done < total) failed = errno;
  const size_t whole = out_.whole_in(done);
  if (whole > 0) {
    end += static_cast<off_t>(out_.end_of(whole - 1));
    tail = out_.tail_of(whole - 1);
  }
  out_.clear();
  return whole;
}

ssize_t image_tape::write(const void *buf, size_t n) {
  if (!may_write()) return -1;
  if (n == 0) return 0;  // a zero-length record would read back as a file mark
  if (n > max_block_) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t len = static_cast<uint32_t>(n);
  return write_blocks(static_cast<const unsigned char *>(buf), &len, 1) == 1 ? static_cast<ssize_t>(n) : -1;
}

// The records one after another from the position, in batches of the
// stage's size.
size_t image_tape::write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) {
  drop_ahead();
  if (!may_write()) return 0;
  if (count == 0) return 0;
  tape_signal_hold hold;  // a record cut off by Ctrl-C would be damage
  mark_met_ = -1;
  codec_->forget();
  if (src_->cut(cur_.pos) < 0) return 0;
  off_t end = cur_.pos;  // where the records written whole end
  uint32_t tail = cur_.tail;
  uint32_t batch_tail = tail;  // the tail after the records put in out_
  size_t whole = 0, next = 0;
  int failed = 0;  // errno of a failure
  while (next < count && failed == 0) {
    const size_t staged = codec_->put_blocks(buf, lens + next, count - next, max_block_, batch_tail, out_, failed);
    for (size_t i = 0; i < staged; ++i) buf += lens[next + i];
    next += staged;
    if (staged == 0) break;
    int put_failed = 0;
    const size_t k = put(end, tail, put_failed);
    whole += k;
    if (put_failed != 0) failed = put_failed;
    if (k < staged) break;
  }
  out_.clear();
  // After a failure the image is cut back to the last whole record.
  if (failed != 0) {
    errno = failed;
    src_->cut_back(end);
  }
  cur_.pos = end;
  cur_.tail = tail;
  cur_.blkno += static_cast<int64_t>(whole);
  return whole;
}

ssize_t image_tape::write_bad(const void *buf, size_t n) {
  drop_ahead();
  if (!codec_->records_bad()) {
    return tape_refuse(ENOTSUP, name_ + ": " + format_.name + " has no way to record a bad block");
  }
  if (!may_write()) return -1;
  if (n > max_block_) {
    errno = EINVAL;
    return -1;
  }
  tape_signal_hold hold;  // a record cut off by Ctrl-C would be damage
  mark_met_ = -1;
  codec_->forget();
  if (src_->cut(cur_.pos) < 0) return -1;
  off_t end = cur_.pos;
  uint32_t tail = cur_.tail;
  int failed = 0;
  if (codec_->put_bad(static_cast<const unsigned char *>(buf), n, out_) < 0) {
    out_.clear();
    return -1;
  }
  out_.end_object(tail);
  if (put(end, tail, failed) == 0) {
    errno = failed;
    src_->cut_back(cur_.pos);
    return -1;
  }
  cur_.pos = end;
  ++cur_.blkno;
  return static_cast<ssize_t>(n);
}

// Writes count file marks at the position, all of them or none.
int image_tape::put_marks(int64_t count) {
  if (!may_write()) return -1;
  if (count == 0) return 0;
  tape_signal_hold hold;  // over all the writes and the cut-back
  mark_met_ = -1;
  codec_->forget();
  const off_t at = cur_.pos;
  if (src_->cut(at) < 0) return -1;
  off_t end = at, last_at = at;  // where the marks written end; where the last one begins
  uint32_t tail = cur_.tail, batch_tail = tail;
  for (int64_t i = 0; i < count;) {
    for (; i < count && !out_.full(); ++i) {
      if (codec_->put_mark(batch_tail, out_) < 0) {
        const int e = errno;
        out_.clear();
        src_->cut_back(at);  // all or none
        errno = e;
        return -1;
      }
      out_.end_object(batch_tail);
    }
    const size_t n = out_.objects();
    const off_t from = end;
    const size_t before_last = n > 1 ? out_.end_of(n - 2) : 0;
    int failed = 0;
    if (put(end, tail, failed) < n) {
      errno = failed;
      src_->cut_back(at);  // all or none
      return -1;
    }
    last_at = from + static_cast<off_t>(before_last);
  }
  cur_.prev_start = count == 1 ? cur_.start : last_at;
  cur_.pos = end;
  cur_.start = end;
  cur_.fileno += count;
  cur_.blkno = 0;
  cur_.tail = tail;
  return 0;
}

// MTFSF: past the next count marks; stops at the end of the recorded data.
int image_tape::forward_files(int count) {
  tape_place p = cur_;
  int passed = 0;
  int64_t bytes = 0;
  while (passed < count) {
    if (pass_plain(p, bytes) > 0) continue;
    tape_object o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    switch (o.kind) {
      case tape_object::mark:
        p.pos = o.next;
        pass_mark(p);
        ++passed;
        break;
      case tape_object::block:
      case tape_object::bad:
        p.pos = o.next;
        p.tail = o.tail;
        ++p.blkno;
        break;
      case tape_object::skip:
        p.pos = o.next;
        p.tail = o.tail;
        break;
      case tape_object::end: cur_ = p; return 0;
      case tape_object::damage: return looked(o);
      case tape_object::too_long: return refuse_long(p.pos, o.len);
    }
    if (!src_->seekable()) {
      cur_ = p;  // a stream cannot be left behind what was read
      src_->release(p.pos);
    }
  }
  cur_ = p;
  src_->release(p.pos);
  return 0;
}

// MTEOM: to where the next write begins a new file after the last file that
// holds a block (good or bad): right after the mark that ends it.  Marks
// after that one end empty files, which hold nothing to lose, and files
// appended behind them would lie behind a double mark, where no reader
// looks.  A tape of marks only (or a blank one) is appended at its load
// point; a last file with no mark gets its mark first, since without one the
// next write would extend that file instead of beginning a new one.  The
// scan starts at the load point, since the marks that decide it may lie
// behind the tape, and goes to the real end of the image, so that nothing
// recorded after an inner double mark is ever overwritten; it also notes
// whether a reader that stops at two marks in a row (only bad blocks between
// them count for nothing) stops before that place.
int image_tape::end_of_data() {
  if (!src_->seekable()) return refuse_motion("MTEOM (which scans the tape from its start)");
  tape_place p;             // the scan
  tape_place after_data;    // just past the mark after the last block; the load point while none
  bool block_last = false;  // the last mark or block met is a block
  int marks = 0;            // marks since the last good block, as a reader counts them
  off_t stop = -1;          // where such a reader stops: its second mark in a row; -1: nowhere
  int64_t bytes = 0;
  for (;;) {
    if (pass_plain(p, bytes) > 0) {
      block_last = true;
      marks = 0;
      continue;
    }
    tape_object o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    if (o.kind == tape_object::end) break;
    if (looked(o) < 0) return -1;
    const off_t at = p.pos;
    p.pos = o.next;
    p.tail = o.tail;
    if (o.kind == tape_object::skip) continue;
    if (o.kind == tape_object::mark) {
      pass_mark(p);
      if (block_last) after_data = p;
      block_last = false;
      if (++marks == 2 && stop < 0) stop = at;
    } else {
      ++p.blkno;
      block_last = true;
      if (o.kind == tape_object::block) marks = 0;
    }
  }
  tape_place was = cur_;
  cur_ = block_last ? p : after_data;
  if (block_last && writing_ && format_.writes && put_marks(1) < 0) {
    cur_ = was;
    return -1;
  }
  hidden_ = stop >= 0 && stop < cur_.pos ? 1 : 0;
  return 0;
}

// MTNBSF: to the start of the file count files before the one the tape is in.
int image_tape::back_to_file(int count) {
  int64_t target = cur_.fileno - count;
  if (target < 0) {
    errno = EIO;  // no such file: the tape would run into the load point
    return -1;
  }
  if (!src_->seekable()) {
    if (count == 0 && cur_.blkno == 0 && cur_.pos == cur_.start) return 0;  // nothing moves
    return refuse_motion("a move back");
  }
  tape_place p;
  if (count == 0) {
    p = cur_;
    p.pos = cur_.start;
    p.blkno = 0;
    p.tail = 0;
  } else if (count == 1 && cur_.prev_start >= 0) {
    p.pos = cur_.prev_start;
    p.fileno = target;
    p.start = cur_.prev_start;
    p.prev_start = -1;  // not known without a scan; a later MTNBSF makes one
  } else {
    // From the load point, counting marks: there is no damage behind the
    // tape, since nothing ever moves past damage.
    int64_t bytes = 0;
    while (p.fileno < target) {
      if (pass_plain(p, bytes) > 0) continue;
      tape_object o;
      if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
      if (o.kind == tape_object::end || o.kind == tape_object::damage || o.kind == tape_object::too_long) {
        errno = EIO;
        return -1;
      }
      p.pos = o.next;
      p.tail = o.tail;
      if (o.kind == tape_object::mark) pass_mark(p);
    }
    p.blkno = 0;
  }
  cur_ = p;
  return 0;
}

// What follows the position, and with count (on a file) all that follows to
// the end of the recorded data or to damage.  A mark the last read met is
// still in front of the tape: what follows it is asked for.
int image_tape::look_ahead(tape_ahead &ahead, bool count) {
  drop_ahead();
  tape_place p = cur_;
  if (mark_met_ == cur_.pos) {
    tape_object o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    if (o.kind == tape_object::mark) {
      p.pos = o.next;
      p.tail = o.tail;
    }
  }
  bool first = true;
  if (count && src_->seekable()) ahead.blocks = ahead.bytes = ahead.bad_blocks = ahead.marks = 0;
  for (;;) {
    if (count) {
      if (const size_t k = pass_plain(p, ahead.bytes); k > 0) {
        if (first) ahead.next = tape_ahead::block;
        first = false;
        ahead.blocks += static_cast<int64_t>(k);
        continue;
      }
    }
    tape_object o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) {
      // A compressed stream whose data fails there: what a read there
      // meets, not a tape that cannot tell.
      if (errno != EIO || !src_->compression()) return -1;
      if (first) ahead.next = tape_ahead::damage;
      return 0;
    }
    tape_ahead::kind_t k = tape_ahead::end;
    switch (o.kind) {
      case tape_object::skip:
        p.pos = o.next;
        p.tail = o.tail;
        continue;
      case tape_object::end:
        // What a read there would meet: a compressed stream that fails its
        // check at its end is damage.
        k = src_->finish() < 0 ? tape_ahead::damage : tape_ahead::end;
        break;
      case tape_object::damage: k = tape_ahead::damage; break;
      case tape_object::too_long: k = tape_ahead::block; break;
      case tape_object::mark: k = tape_ahead::mark; break;
      case tape_object::block: k = tape_ahead::block; break;
      case tape_object::bad: k = tape_ahead::bad; break;
    }
    if (first) ahead.next = k;
    first = false;
    if (!count || !src_->seekable() || k == tape_ahead::end || k == tape_ahead::damage) return 0;
    if (k == tape_ahead::mark) ++ahead.marks;
    if (k == tape_ahead::bad) ++ahead.bad_blocks;
    if (k == tape_ahead::block) {
      ++ahead.blocks;
      ahead.bytes += static_cast<int64_t>(o.len);
    }
    p.pos = o.next;
    p.tail = o.tail;
  }
}

int image_tape::op(const struct mtop &op) {
  drop_ahead();
  if (op.mt_op != MTNOP) mark_met_ = -1;
  switch (op.mt_op) {
    case MTNOP: return 0;
    case MTFSF:
      if (op.mt_count < 0) break;
      return forward_files(op.mt_count);
    case MTWEOF:
      if (op.mt_count < 0) break;
      if (put_marks(op.mt_count) < 0) return -1;
      // A file mark is where a drive empties its buffer onto the tape.  The
      // marks and all written before them are on the disc when MTWEOF
      // returns, so a copy whose closing mark succeeded is really there;
      // close() only has the blocks after the last mark left to flush.
      return src_->sync() < 0 ? -1 : 0;
    case MTEOM: return end_of_data();
    case MTNBSF:
      if (op.mt_count < 0) break;
      return back_to_file(op.mt_count);
    default: break;
  }
  errno = EINVAL;
  return -1;
}

int image_tape::status(struct mtget &st) {
  std::memset(&st, 0, sizeof st);
  st.mt_type = MT_ISUNKNOWN;
  st.mt_fileno = clamp_count(cur_.fileno);
  st.mt_blkno = clamp_count(cur_.blkno);
  st.mt_gstat = GMT_ONLINE(~0L);
  if (cur_.pos == 0) st.mt_gstat |= GMT_BOT(~0L);
  if (!writing_) st.mt_gstat |= GMT_WR_PROT(~0L);
  return 0;
}

int image_tape::close() {
  int r = 0, e = 0;
  if (writing_ && src_->sync() < 0) {
    r = -1;
    e = errno;
  }
  if (::close(fd_) < 0 && r == 0) {
    r = -1;
    e = errno;
  }
  fd_ = -1;
  if (r < 0) errno = e;
  return r;
}

}  // namespace

std::unique_ptr<tape_dev> image_tape_open(int fd, bool writing, std::unique_ptr<byte_source> src, const tape_format &f,
                                          const format_opts &o, const char *name) {
  return std::make_unique<image_tape>(fd, writing, std::move(src), f, o, name);
}
