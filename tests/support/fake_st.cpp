#include "support/fake_st.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace fst {

namespace {

// The largest block the drive takes; a longer read is refused unmoved.
constexpr size_t max_block = 1048576;

std::map<int, drive *> &drives() {
  static std::map<int, drive *> attached;
  return attached;
}

// Far above the descriptors a test process really has open.
int next_fd = 9000;

drive *find(int fd) {
  auto it = drives().find(fd);
  if (it != drives().end()) return it->second;
  errno = EBADF;
  return nullptr;
}

ssize_t seam_read(int fd, void *buf, size_t n) {
  drive *d = find(fd);
  return d ? d->read(buf, n) : -1;
}
ssize_t seam_write(int fd, const void *buf, size_t n) {
  drive *d = find(fd);
  return d ? d->write(buf, n) : -1;
}
int seam_ioctl(int fd, unsigned long request, void *arg) {
  drive *d = find(fd);
  return d ? d->ioctl(request, arg) : -1;
}
int seam_close(int fd) {
  drive *d = find(fd);
  return d ? d->close() : -1;
}

const char *op_name(short op) {
  switch (op) {
    case MTNOP: return "MTNOP";
    case MTFSF: return "MTFSF";
    case MTBSF: return "MTBSF";
    case MTFSR: return "MTFSR";
    case MTBSR: return "MTBSR";
    case MTWEOF: return "MTWEOF";
    case MTREW: return "MTREW";
    case MTBSFM: return "MTBSFM";
    case MTEOM: return "MTEOM";
    default: return "MTOP";
  }
}

}  // namespace

const st_ops ops = {seam_read, seam_write, seam_ioctl, seam_close};

drive::drive(std::string_view desc) {
  for (auto &o : tb::parse(tb::build(desc)))
    if (o.kind != tb::object::damage) objs_.push_back(std::move(o));
  failed_.assign(objs_.size(), 0);
}

drive::~drive() {
  if (fd_ >= 0) (void)tape_close(fd_);  // a test that failed before its close
}

bool drive::unreadable(const tb::object &o) { return o.kind == tb::object::bad && o.data == tb::unreadable_mark; }

int drive::attach(const char *path) {
  fd_ = next_fd++;
  drives()[fd_] = this;
  return tape_attach_device(fd_, &ops, path);
}

drive::counters drive::counters_before(size_t i) const {
  counters c;
  for (size_t k = 0; k < i && k < objs_.size(); ++k) {
    if (objs_[k].kind == tb::object::mark) {
      ++c.fileno;
      c.blkno = 0;
    } else {
      ++c.blkno;
    }
  }
  return c;
}

void drive::place(size_t i, bool file_known, bool block_known) {
  pos_ = i;
  const counters c = counters_before(i);
  fileno_ = file_known ? c.fileno : -1;
  blkno_ = block_known ? c.blkno : -1;
  last_ = last_t::none;
  writing_ = false;
}

void drive::skew(int files, int blocks) {
  if (fileno_ >= 0) fileno_ += files;
  if (blkno_ >= 0) blkno_ += blocks;
}

std::string drive::tape() const {
  std::string t;
  for (const auto &o : objs_) {
    if (!t.empty()) t += ' ';
    if (o.kind == tb::object::mark) t += "FM";
    else if (unreadable(o)) t += "UNREAD";
    else if (int k = tb::marginal_fails(o.data); o.kind == tb::object::bad && k >= 0)
      t += "MARGINAL:" + std::to_string(k) + ":" + std::to_string(o.data.size());
    else if (o.kind == tb::object::bad) t += "BAD";
    else t += std::to_string(o.data.size());
  }
  return t;
}

std::string drive::calls_text() const {
  std::string t;
  for (const auto &c : log_) t += (t.empty() ? "" : ", ") + c;
  return t;
}

bool drive::issued(std::string_view request) const {
  for (const auto &c : log_)
    if (std::string_view(c).substr(0, request.size()) == request) return true;
  return false;
}

long drive::note(std::string request, size_t from, long result) {
  if (echo_fd >= 0) (void)!::write(echo_fd, (request + "\n").data(), request.size() + 1);
  log_.push_back(request);
  steps_.push_back({std::move(request), result, from, pos_});
  return result;
}

bool drive::after_mark() const { return pos_ > 0 && objs_[pos_ - 1].kind == tb::object::mark; }

bool drive::stuck_ahead() {
  if (pos_ == objs_.size() || !unreadable(objs_[pos_])) return false;
  errno = EIO;
  return true;
}

bool drive::stuck_behind() {
  if (pos_ == 0 || !unreadable(objs_[pos_ - 1])) return false;
  errno = EIO;
  return true;
}

void drive::cut_and_add(tb::object o) {
  objs_.resize(pos_);
  objs_.push_back(std::move(o));
  failed_.resize(objs_.size(), 0);
  failed_.back() = 0;
  ++pos_;
}

ssize_t drive::read(void *buf, size_t n) {
  if (before) before(steps_.size());
  const size_t from = pos_;
  auto done = [&](long r) { return static_cast<ssize_t>(note("read " + std::to_string(n), from, r)); };
  writing_ = false;
  if (n > max_block) {
    errno = EINVAL;
    return done(-1);
  }
  if (pos_ == objs_.size()) {
    // The blank check: 0 the first time right after a mark, and the end
    // reported from then on; otherwise EIO, with the end reported only when
    // it already was (after MTEOM, or spacing into the end).
    blkno_ = -1;
    if (last_ != last_t::end && after_mark()) {
      last_ = last_t::end;
      return done(0);
    }
    errno = EIO;
    return done(-1);
  }
  if (stuck_ahead()) {
    blkno_ = -1;
    last_ = last_t::none;
    return done(-1);
  }
  const size_t at = pos_;
  const tb::object &o = objs_[pos_++];
  if (o.kind == tb::object::mark) {
    if (fileno_ >= 0) ++fileno_;
    blkno_ = 0;
    last_ = last_t::mark;
    return done(0);
  }
  last_ = last_t::none;
  const int fails = o.kind == tb::object::bad ? tb::marginal_fails(o.data) : -1;
  if (o.kind == tb::object::bad && (fails < 0 || failed_[at] < fails)) {
    ++failed_[at];
    blkno_ = -1;
    errno = EIO;
    return done(-1);
  }
  if (blkno_ >= 0) ++blkno_;
  if (o.data.size() > n) {
    errno = ENOMEM;
    return done(-1);
  }
  std::memcpy(buf, o.data.data(), o.data.size());
  return done(static_cast<long>(o.data.size()));
}

ssize_t drive::write(const void *buf, size_t n) {
  if (before) before(steps_.size());
  const size_t from = pos_;
  auto done = [&](long r) { return static_cast<ssize_t>(note("write " + std::to_string(n), from, r)); };
  if (n == 0) return done(0);
  if (n > max_block) {
    errno = EINVAL;
    return done(-1);
  }
  cut_and_add({tb::object::record, std::string(static_cast<const char *>(buf), n)});
  if (blkno_ >= 0) ++blkno_;
  last_ = last_t::none;
  writing_ = true;
  return done(static_cast<long>(n));
}

int drive::ioctl(unsigned long request, void *arg) {
  if (before) before(steps_.size());
  const size_t from = pos_;
  if (request == MTIOCGET) {
    auto *st = static_cast<struct mtget *>(arg);
    std::memset(st, 0, sizeof *st);
    st->mt_type = MT_ISSCSI2;
    st->mt_fileno = fileno_;
    st->mt_blkno = blkno_;
    long g = GMT_ONLINE(~0L);
    if (blkno_ == 0) g |= fileno_ == 0 ? GMT_BOT(~0L) : GMT_EOF(~0L);
    if (last_ == last_t::end) g |= GMT_EOD(~0L);
    st->mt_gstat = g;
    st->mt_dsreg = static_cast<long>(block_size) << MT_ST_BLKSIZE_SHIFT & MT_ST_BLKSIZE_MASK;
    st->mt_erreg = static_cast<long>(recovered) << MT_ST_SOFTERR_SHIFT & MT_ST_SOFTERR_MASK;
    recovered = 0;
    return static_cast<int>(note("MTIOCGET", from, 0));
  }
  if (request == MTIOCTOP && static_cast<const struct mtop *>(arg)->mt_op == MTSETBLK) {
    // Moves nothing, and leaves a write before it pending for the close.
    const int size = static_cast<const struct mtop *>(arg)->mt_count;
    if (refuse_setblk) errno = EIO;
    else block_size = size;
    return static_cast<int>(note("MTSETBLK " + std::to_string(size), from, refuse_setblk ? -1 : 0));
  }
  if (request == SG_IO) {
    auto *h = static_cast<sg_io_hdr_t *>(arg);
    char what[32];  // the command and its page: "SG_IO 4d 2e"
    std::snprintf(what, sizeof what, "SG_IO %02x %02x", h->cmdp[0], h->cmdp[2]);
    if (!scsi) {
      errno = ENOTTY;
      return static_cast<int>(note(what, from, -1));
    }
    return static_cast<int>(note(what, from, scsi(*h)));
  }
  if (request == MTIOCTOP) {
    const auto *m = static_cast<const struct mtop *>(arg);
    int r = op(m->mt_op, m->mt_count);
    return static_cast<int>(note(std::string(op_name(m->mt_op)) + " " + std::to_string(m->mt_count), from, r));
  }
  errno = ENOTTY;
  return static_cast<int>(note("ioctl " + std::to_string(request), from, -1));
}

int drive::op(short op, int count) {
  if (op == MTNOP) return 0;  // flushes buffers; nothing moves, no status changes
  bool wrote = writing_;
  writing_ = false;
  last_ = last_t::none;
  switch (op) {
    case MTFSF: return space_forward(count);
    case MTFSR: return forward_records(count);
    case MTBSF:
    case MTBSFM:
      if (wrote) {
        cut_and_add({tb::object::mark, {}});
        if (fileno_ >= 0) ++fileno_;
        blkno_ = 0;
      }
      if (space_back(count) != 0) return -1;
      return op == MTBSFM ? space_forward(1) : 0;
    case MTBSR: return back_records(count);
    case MTWEOF:
      for (int i = 0; i < count; ++i) cut_and_add({tb::object::mark, {}});
      if (fileno_ >= 0) fileno_ += count;
      blkno_ = 0;
      last_ = last_t::mark;
      return 0;
    case MTREW:
      pos_ = 0;
      fileno_ = blkno_ = 0;
      return 0;
    case MTEOM:
      for (; pos_ < objs_.size(); ++pos_) {
        if (stuck_ahead()) {
          blkno_ = -1;
          return -1;
        }
        if (objs_[pos_].kind == tb::object::mark && fileno_ >= 0) ++fileno_;
      }
      if (fast_mteom) fileno_ = -1;
      blkno_ = -1;
      last_ = last_t::end;
      return 0;
    default: errno = EINVAL; return -1;
  }
}

// Forward over count marks; the end of the data stops it with EIO there, an
// unreadable stretch in front of it.
int drive::space_forward(int count) {
  for (int i = 0; i < count; ++i) {
    while (pos_ < objs_.size() && objs_[pos_].kind != tb::object::mark) {
      if (stuck_ahead()) {
        blkno_ = -1;
        return -1;
      }
      ++pos_;
    }
    if (pos_ == objs_.size()) {
      blkno_ = -1;
      last_ = last_t::end;
      errno = EIO;
      return -1;
    }
    ++pos_;
    if (fileno_ >= 0) ++fileno_;
    blkno_ = 0;
    last_ = last_t::mark;
  }
  return 0;
}

// Back over count marks, to the load-point side of the last; the load point
// stops it with EIO, an unreadable stretch behind the tape as well.
int drive::space_back(int count) {
  for (int i = 0; i < count; ++i) {
    while (pos_ > 0 && objs_[pos_ - 1].kind != tb::object::mark) {
      if (stuck_behind()) {
        blkno_ = 0;  // as at the load point
        return -1;
      }
      --pos_;
    }
    if (pos_ == 0) {
      blkno_ = 0;  // the file number, counted down per mark, stays as it is
      errno = EIO;
      return -1;
    }
    --pos_;
    if (fileno_ > 0) --fileno_;
  }
  blkno_ = -1;
  return 0;
}

// Forward over count blocks; a mark stops it with EIO past the mark, the end
// of the data with EIO there and the end reported, an unreadable stretch with
// EIO in front of it.
int drive::forward_records(int count) {
  for (int i = 0; i < count; ++i) {
    if (pos_ == objs_.size()) {
      blkno_ = -1;
      last_ = last_t::end;
      errno = EIO;
      return -1;
    }
    if (stuck_ahead()) return -1;
    if (objs_[pos_++].kind == tb::object::mark) {
      if (fileno_ >= 0) ++fileno_;
      blkno_ = 0;
      last_ = last_t::mark;
      errno = EIO;
      return -1;
    }
    if (blkno_ >= 0) ++blkno_;
  }
  return 0;
}

// Back over count blocks; a mark stops it with EIO on its load-point side,
// the load point with EIO and block number 0, an unreadable stretch with EIO
// where the tape stands.
int drive::back_records(int count) {
  for (int i = 0; i < count; ++i) {
    if (pos_ == 0) {
      blkno_ = 0;
      errno = EIO;
      return -1;
    }
    if (stuck_behind()) return -1;
    if (objs_[--pos_].kind == tb::object::mark) {
      --fileno_;  // as the driver does: an unknown -1 becomes -2
      blkno_ = -1;
      errno = EIO;
      return -1;
    }
    if (blkno_ > 0) --blkno_;
  }
  return 0;
}

int drive::close() {
  note("close", pos_, 0);
  if (writing_) cut_and_add({tb::object::mark, {}});
  writing_ = false;
  drives().erase(fd_);
  fd_ = -1;
  return 0;
}

}  // namespace fst
