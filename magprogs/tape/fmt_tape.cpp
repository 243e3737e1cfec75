// The tape over an image of any format that a codec makes out: reading and
// spacing on every format, the MTEOM and MTNBSF of a file, and writing for
// the formats that are written (AWS, HET).  A stream (a pipe, a compressed
// image) only goes forward: motion back, MTEOM and writing are refused.
#include "tape/fmt_tape.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tape/formats.h"

namespace {

struct spot {
  off_t pos = 0;
  int64_t fileno = 0;
  int64_t blkno = 0;
  off_t start = 0;
  off_t prev_start = -1;
  uint32_t tail = 0;  // the tail of the object before pos
};

void pass_mark(spot &p) {
  ++p.fileno;
  p.blkno = 0;
  p.prev_start = p.start;
  p.start = p.pos;
  p.tail = 0;
}

int clamp_count(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

class fmt_tape final : public tape_dev {
 public:
  fmt_tape(int fd, bool writing, std::unique_ptr<byte_source> src, const std::string &format, const write_opts &w,
           const char *name)
      : fd_(fd), writing_(writing), src_(std::move(src)), format_(format), name_(name ? name : ""), strict_(w.strict) {
    codec_ = make_codec(format, *src_, w);
  }
  ~fmt_tape() override {
    if (fd_ >= 0) (void)close();  // nobody is left to hear of a failure
  }
  bool usable() const { return codec_ != nullptr; }
  void disown() { fd_ = -1; }  // the caller keeps the descriptor
  // An image taken for AWS whose later records turn out compressed is HET.
  // A name that outlives the tape (a listing prints it after the close).
  const char *format() const {
    if (format_ == "aws" && codec_->compressed_seen()) return "het";
    for (const char *f : {"simh", "aws", "het", "tpc", "p7b"})
      if (format_ == f) return f;
    return "unknown";
  }
  const char *compression() const { return src_->compression(); }

  ssize_t read(void *buf, size_t n) override { return get(static_cast<unsigned char *>(buf), n, true); }
  ssize_t pass(void *buf, size_t n) override { return get(static_cast<unsigned char *>(buf), n, false); }
  ssize_t write(const void *buf, size_t n) override;
  size_t write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) override;
  tape_kind_t kind() const override { return tape_image; }
  int look_ahead(tape_ahead &ahead, bool count) override;
  int check_stream() override {
    if (!src_->compression() || src_->finish() == 0) return 0;
    errno = EIO;
    return -1;
  }
  ssize_t write_bad(const void *buf, size_t n) override;
  int op(const struct mtop &op) override;
  int status(struct mtget &st) override;
  int close() override;

 private:
  ssize_t get(unsigned char *buf, size_t n, bool copy);
  void advance(const fobj &o);
  int refuse_motion(const char *what);
  int refuse_long(off_t at, uint64_t len);
  int put_marks(int64_t count);
  int forward_files(int count);
  int end_of_data();
  int back_to_file(int count);
  bool may_write();

  int fd_;
  bool writing_;
  std::unique_ptr<byte_source> src_;
  std::unique_ptr<codec> codec_;
  std::string format_;
  std::string name_;
  spot cur_;
  bool strict_;             // no block over 65,535 bytes is written (--format aws:strict)
  bool told_long_ = false;  // the note on blocks over 65,535 bytes is made once
  std::vector<unsigned char> out_;
};

void fmt_tape::advance(const fobj &o) {
  cur_.pos = o.next;
  cur_.tail = o.tail;
  src_->release(cur_.pos);
}

ssize_t fmt_tape::get(unsigned char *buf, size_t n, bool copy) {
  src_->hold(n);
  for (;;) {
    fobj o;
    last_ = tape_met{};
    last_.offset = cur_.pos;
    last_.size = src_->size();
    if (codec_->look(cur_.pos, cur_.tail, o, copy ? buf : nullptr, n) < 0) {
      last_.kind = tape_met::failed;
      return -1;
    }
    switch (o.kind) {
      case fobj::skip: advance(o); continue;
      case fobj::mark: last_.kind = tape_met::mark; return 0;
      case fobj::end:
        // The end of the tape's data: a compressed image is sound only when
        // its stream is, to its last byte.
        if (src_->finish() < 0) {
          last_.kind = tape_met::failed;
          return -1;
        }
        last_.kind = o.eom ? tape_met::eom : tape_met::end;
        return 0;
      case fobj::too_long:
        last_.kind = tape_met::too_long;
        last_.length = o.len > 0 ? static_cast<int64_t>(o.len) : -1;
        errno = ENOMEM;  // the block stays where it is
        return -1;
      case fobj::damage:
        last_.kind = tape_met::damage;
        last_.cut = cur_.pos;
        last_.size = src_->seekable() ? src_->size() : -1;
        tape_set_reason(o.why.c_str());
        errno = EIO;
        return -1;
      case fobj::bad:
        last_.kind = tape_met::bad;
        last_.length = o.len > 0 ? static_cast<int64_t>(o.len) : -1;
        // The codec put the bytes recovered in buf when they fit.
        last_.recovered = copy && o.len > 0 && o.len <= n;
        advance(o);
        ++cur_.blkno;
        errno = EIO;
        return -1;
      case fobj::block: break;
    }
    last_.length = static_cast<int64_t>(o.len);
    if (o.len > n) {
      last_.kind = tape_met::too_long;
      errno = ENOMEM;  // the block stays where it is for a larger read
      return -1;
    }
    advance(o);
    ++cur_.blkno;
    last_.kind = tape_met::block;
    return static_cast<ssize_t>(o.len);
  }
}

// A record too long for the stream to keep cannot be spaced over: its
// bytes would have to be kept to make out where it ends.
int fmt_tape::refuse_long(off_t at, uint64_t len) {
  std::string r = name_ + " is read as a stream: the record at byte " + std::to_string(at) + " of its data (" +
                  (len > 0 ? std::to_string(len) + " bytes" : std::string("of unknown length")) +
                  ") is longer than the largest block read, and is not spaced over";
  tape_set_reason(r.c_str());
  errno = EFBIG;
  return -1;
}

int fmt_tape::refuse_motion(const char *what) {
  std::string r = name_ + " is read as a stream (" +
                  (src_->compression() ? std::string(src_->compression()) + "-compressed" : std::string("a pipe")) +
                  "): it goes forward only, so " + what + " cannot be done";
  tape_set_reason(r.c_str());
  errno = ESPIPE;
  return -1;
}

bool fmt_tape::may_write() {
  if (writing_ && codec_->writes()) return true;
  if (writing_) {
    std::string r = name_ + ": " + format_ + " images are read only here";
    tape_set_reason(r.c_str());
  }
  errno = EBADF;
  return false;
}

ssize_t fmt_tape::write(const void *buf, size_t n) {
  if (!may_write()) return -1;
  if (n == 0) return 0;  // a zero-length record would read back as nothing at all
  if (n > UINT32_MAX) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t len = static_cast<uint32_t>(n);
  return write_blocks(static_cast<const unsigned char *>(buf), &len, 1) == 1 ? static_cast<ssize_t>(n) : -1;
}

size_t fmt_tape::write_blocks(const unsigned char *buf, const uint32_t *lens, size_t count) {
  if (!may_write()) return 0;
  out_.clear();
  std::vector<size_t> ends;  // where each record's bytes end in out_
  std::vector<uint32_t> tails;
  uint32_t tail = cur_.tail;
  int failed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (lens[i] == 0 || lens[i] > codec_->max_block()) {
      failed = EINVAL;
      break;
    }
    if (lens[i] > 65535 && strict_) {
      const std::string r = name_ + ": a block of " + std::to_string(lens[i]) +
                            " bytes: Hercules' tools read at most 65,535-byte blocks, and --format " + format_ +
                            ":strict writes none longer";
      tape_set_reason(r.c_str());
      failed = EINVAL;
      break;
    }
    if (lens[i] > 65535 && !told_long_) {
      told_long_ = true;
      std::fprintf(stderr,
                   "%s: %s: a block of %u bytes is written in several chunks, as %s allows; Hercules' tools read at "
                   "most 65,535-byte blocks (--format %s:strict refuses longer ones)\n",
                   program_invocation_short_name, name_.c_str(), lens[i], format_.c_str(), format_.c_str());
    }
    if (codec_->put_block(buf, lens[i], tail, out_) < 0) {
      failed = errno;
      break;
    }
    ends.push_back(out_.size());
    tails.push_back(tail);
    buf += lens[i];
  }
  size_t whole = ends.size();
  if (whole > 0) {
    size_t written = 0;
    if (src_->put(cur_.pos, out_.data(), ends.back(), written) < 0) {
      failed = errno;
      whole = 0;
      while (whole < ends.size() && ends[whole] <= written) ++whole;
      // No partial record is left: the image is cut back to the last whole one.
      (void)src_->cut(cur_.pos + static_cast<off_t>(whole > 0 ? ends[whole - 1] : 0));  // the write's error is the news
    }
    if (whole > 0) {
      cur_.pos += static_cast<off_t>(ends[whole - 1]);
      cur_.tail = tails[whole - 1];
      cur_.blkno += static_cast<int64_t>(whole);
    }
  } else if (failed == 0) {
    return 0;
  }
  if (failed != 0) errno = failed;
  return whole;
}

ssize_t fmt_tape::write_bad(const void * /*buf*/, size_t /*n*/) {
  std::string r = name_ + ": " + format_ + " has no way to record a bad block";
  tape_set_reason(r.c_str());
  errno = ENOTSUP;
  return -1;
}

int fmt_tape::put_marks(int64_t count) {
  if (!may_write()) return -1;
  out_.clear();
  uint32_t tail = cur_.tail;
  for (int64_t i = 0; i < count; ++i)
    if (codec_->put_mark(tail, out_) < 0) return -1;
  if (count == 0) return 0;
  size_t written = 0;
  if (src_->put(cur_.pos, out_.data(), out_.size(), written) < 0) {
    const int e = errno;
    (void)src_->cut(cur_.pos);  // all or none; the write's error is the news
    errno = e;
    return -1;
  }
  const size_t one = out_.size() / static_cast<size_t>(count);
  cur_.prev_start = count == 1 ? cur_.start : cur_.pos + static_cast<off_t>(out_.size() - one);
  cur_.pos += static_cast<off_t>(out_.size());
  cur_.start = cur_.pos;
  cur_.fileno += count;
  cur_.blkno = 0;
  cur_.tail = tail;
  return 0;
}

int fmt_tape::forward_files(int count) {
  spot p = cur_;
  int passed = 0;
  while (passed < count) {
    fobj o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    switch (o.kind) {
      case fobj::mark:
        p.pos = o.next;
        pass_mark(p);
        p.tail = o.tail;
        ++passed;
        break;
      case fobj::block:
      case fobj::bad:
        p.pos = o.next;
        p.tail = o.tail;
        ++p.blkno;
        break;
      case fobj::skip:
        p.pos = o.next;
        p.tail = o.tail;
        break;
      case fobj::end: cur_ = p; return 0;
      case fobj::damage:
        tape_set_reason(o.why.c_str());
        errno = EIO;
        return -1;
      case fobj::too_long: return refuse_long(p.pos, o.len);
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

int fmt_tape::end_of_data() {
  if (!src_->seekable()) return refuse_motion("MTEOM (which scans the tape from its start)");
  enum { none, saw_mark, saw_block };
  spot p, after_last, after_prev;
  int last = none, before = none;
  for (;;) {
    fobj o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    if (o.kind == fobj::end) break;
    if (o.kind == fobj::damage) {
      tape_set_reason(o.why.c_str());
      errno = EIO;
      return -1;
    }
    if (o.kind == fobj::too_long) return refuse_long(p.pos, o.len);
    p.pos = o.next;
    p.tail = o.tail;
    if (o.kind == fobj::skip) continue;
    before = last;
    if (o.kind == fobj::mark) {
      pass_mark(p);
      p.tail = o.tail;
      after_prev = after_last;
      after_last = p;
      last = saw_mark;
    } else {
      ++p.blkno;
      last = saw_block;
    }
  }
  if (last == saw_mark && before == saw_mark) {
    cur_ = after_prev;  // between the two closing marks
    return 0;
  }
  spot was = cur_;
  cur_ = p;
  if (last == saw_block && writing_ && codec_->writes()) {
    // The last file has no mark of its own: without one the next write
    // would extend that file instead of beginning a new one.
    if (put_marks(1) < 0) {
      cur_ = was;
      return -1;
    }
  }
  return 0;
}

int fmt_tape::back_to_file(int count) {
  int64_t target = cur_.fileno - count;
  if (target < 0) {
    errno = EIO;
    return -1;
  }
  if (!src_->seekable()) {
    if (count == 0 && cur_.blkno == 0 && cur_.pos == cur_.start) return 0;  // nothing moves
    return refuse_motion("a move back");
  }
  spot p;
  if (count == 0) {
    p = cur_;
    p.pos = cur_.start;
    p.blkno = 0;
    p.tail = 0;
  } else if (count == 1 && cur_.prev_start >= 0) {
    p.pos = cur_.prev_start;
    p.fileno = target;
    p.start = cur_.prev_start;
    p.prev_start = -1;
  } else {
    while (p.fileno < target) {
      fobj o;
      if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
      if (o.kind == fobj::end || o.kind == fobj::damage || o.kind == fobj::too_long) {
        errno = EIO;
        return -1;
      }
      p.pos = o.next;
      p.tail = o.tail;
      if (o.kind == fobj::mark) {
        pass_mark(p);
        p.tail = o.tail;
      }
    }
    p.blkno = 0;
  }
  cur_ = p;
  return 0;
}

int fmt_tape::look_ahead(tape_ahead &ahead, bool count) {
  spot p = cur_;
  // A mark the last read met is still in front of the tape (only MTFSF
  // passes it): what follows it is asked for.
  if (last_.kind == tape_met::mark && last_.offset == cur_.pos) {
    fobj o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) return -1;
    if (o.kind == fobj::mark) {
      p.pos = o.next;
      p.tail = o.tail;
    }
  }
  bool first = true;
  if (count && src_->seekable()) ahead.blocks = ahead.bytes = ahead.bad_blocks = ahead.marks = 0;
  for (;;) {
    fobj o;
    if (codec_->look(p.pos, p.tail, o, nullptr, 0) < 0) {
      // A compressed stream whose data fails there: what a read there
      // meets, not a tape that cannot tell.
      if (errno != EIO || !src_->compression()) return -1;
      if (first) ahead.next = tape_ahead::damage;
      return 0;
    }
    tape_ahead::kind_t k = tape_ahead::end;
    switch (o.kind) {
      case fobj::skip:
        p.pos = o.next;
        p.tail = o.tail;
        continue;
      case fobj::end:
        // What a read there would meet: a compressed stream that fails its
        // check at its end is damage.
        k = src_->finish() < 0 ? tape_ahead::damage : tape_ahead::end;
        break;
      case fobj::damage: k = tape_ahead::damage; break;
      case fobj::too_long: k = tape_ahead::block; break;
      case fobj::mark: k = tape_ahead::mark; break;
      case fobj::block: k = tape_ahead::block; break;
      case fobj::bad: k = tape_ahead::bad; break;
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

int fmt_tape::op(const struct mtop &op) {
  switch (op.mt_op) {
    case MTNOP: return 0;
    case MTFSF:
      if (op.mt_count < 0) break;
      return forward_files(op.mt_count);
    case MTWEOF:
      if (op.mt_count < 0) break;
      if (put_marks(op.mt_count) < 0) return -1;
      return src_->sync() < 0 ? -1 : 0;  // a mark is where a drive empties its buffer
    case MTEOM: return end_of_data();
    case MTNBSF:
      if (op.mt_count < 0) break;
      return back_to_file(op.mt_count);
    default: break;
  }
  errno = EINVAL;
  return -1;
}

int fmt_tape::status(struct mtget &st) {
  std::memset(&st, 0, sizeof st);
  st.mt_type = MT_ISUNKNOWN;
  st.mt_fileno = clamp_count(cur_.fileno);
  st.mt_blkno = clamp_count(cur_.blkno);
  st.mt_gstat = GMT_ONLINE(~0L);
  if (cur_.pos == 0) st.mt_gstat |= GMT_BOT(~0L);
  if (!writing_) st.mt_gstat |= GMT_WR_PROT(~0L);
  return 0;
}

int fmt_tape::close() {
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

std::unique_ptr<tape_dev> fmt_tape_open(int fd, bool writing, std::unique_ptr<byte_source> src,
                                        const std::string &format, const write_opts &w, const char *name) {
  auto t = std::make_unique<fmt_tape>(fd, writing, std::move(src), format, w, name);
  if (!t->usable()) {
    t->disown();
    errno = EINVAL;
    return nullptr;
  }
  return t;
}

const char *fmt_tape_format(tape_dev *t, const char **compression) {
  auto *f = dynamic_cast<fmt_tape *>(t);
  if (!f) return nullptr;
  if (compression) *compression = f->compression();
  return f->format();
}
