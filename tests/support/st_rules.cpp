#include "support/st_rules.h"

#include <algorithm>
#include <cstring>

#include "support/fake_st.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace fst {

namespace {

constexpr int errors_survived = 10;  // failed reads in a row the engine reads again
constexpr int most_extra_allowed = 3;

// "b7": the block that is object 7 of the tape.  Appended rather than
// "b" + std::to_string(k), on which GCC 12 at -O3 warns falsely (-Wrestrict).
std::string block_name(size_t k) {
  std::string s = "b";
  return s += std::to_string(k);
}

// A tape as the engine's walk through it sees it.
class walked {
 public:
  virtual ~walked() = default;
  // One read: its result, and what it met written into `what`.
  virtual long read(std::string &what) = 0;
  // At a zero read: MTNOP, then the status, written "file/block".
  virtual std::string status() = 0;
  // MTFSF 1.
  virtual void next_file() = 0;
  // After two zero reads in a row: what follows, as a drive tells it
  // (tape_look_ahead): "end", "block" (good or bad), "mark" or "unknown".
  virtual std::string look() = 0;
};

// The copy engine's way through a tape, t_copy without an output: a block
// resets both counts; a failed read is read again, and the 11th in a row ends
// the run; a zero read is followed by the status and MTFSF 1, and a second
// zero read with no block between ends the run.  Writes what every read met,
// and the status at every zero read that does not end the run.  At a second
// zero read in a row it looks ahead, as the engine does, and with `whole`
// (-E) goes on unless the end of the data follows, writing what it saw.
std::string walk(walked &t, int cap, int &reads, bool whole) {
  std::string out;
  int n_eof = 0, n_err = 0;
  for (reads = 0; reads < cap;) {
    std::string what;
    long r = t.read(what);
    ++reads;
    out += (out.empty() ? "" : " ") + what;
    if (r > 0) {
      n_eof = n_err = 0;
    } else if (r < 0) {
      if (n_err++ >= errors_survived) return out + " | read error";
    } else {
      if (++n_eof >= 2) {
        const std::string ahead = t.look();
        if (!whole) return out + " | EOM";
        out += "?" + ahead;
        if (ahead == "end") return out + " | EOM";
      }
      (out += "@") += t.status();
      t.next_file();
    }
  }
  return out + " | no end";
}

// The same tape as an image with bad records: every object met in turn, a
// mark until MTFSF passes it, the end as often as asked.  What an image
// cannot hold stays in front of the tape and fails every read there: an
// unreadable stretch, and a block longer than the read.  One thing a drive
// cannot tell: a run that starts in front of a bad block that is the last
// object recorded, where the driver does not know it stands at the start of
// a file, looks just like one that starts at the end right behind it, and the
// bad block reads as the end (`hidden_bad`).
class image_model final : public walked {
 public:
  image_model(const std::vector<tb::object> &objs, size_t at, int file, int blocks, size_t read_size, bool hidden_bad)
      : objs_(objs), pos_(at), file_(file), blocks_(blocks), read_size_(read_size) {
    if (hidden_bad) pos_ = objs_.size();
  }

  long read(std::string &what) override {
    if (pos_ == objs_.size()) {
      what = "end";
      return 0;
    }
    const tb::object &o = objs_[pos_];
    if (o.kind == tb::object::mark) {
      what = "mark";
      return 0;
    }
    if (o.kind == tb::object::bad) {
      what = "bad";
      ++blocks_;
      if (!drive::unreadable(o)) ++pos_;
      return -1;
    }
    if (o.data.size() > read_size_) {
      what = "long";
      return -1;
    }
    what = block_name(pos_++);
    ++blocks_;
    return static_cast<long>(o.data.size());
  }
  std::string status() override { return std::to_string(file_) + "/" + std::to_string(blocks_); }
  void next_file() override {
    if (pos_ == objs_.size()) return;  // at the end MTFSF stops there
    ++pos_;
    ++file_;
    blocks_ = 0;
  }
  // The object after the mark the tape stands at: spacing passes a bad
  // block as any block, and fails at an unreadable stretch.
  std::string look() override {
    const size_t next = pos_ == objs_.size() ? pos_ : pos_ + 1;
    if (next == objs_.size()) return "end";
    const tb::object &o = objs_[next];
    if (o.kind == tb::object::mark) return "mark";
    return drive::unreadable(o) ? "unknown" : "block";
  }

 private:
  const std::vector<tb::object> &objs_;
  size_t pos_;
  int file_, blocks_;
  size_t read_size_;
};

const char *met_name(tape_met::kind_t k) {
  switch (k) {
    case tape_met::mark: return "mark";
    case tape_met::end: return "end";
    case tape_met::bad: return "bad";
    case tape_met::too_long: return "long";
    default: return "other";
  }
}

// The tape read through the layer on the fake drive, every request the
// layer issued held against the rules of motion.
class layer_tape final : public walked {
 public:
  layer_tape(drive &d, int fd, size_t at, size_t read_size, bool file_known, reading &res)
      : d_(d), fd_(fd), buf_(read_size), given_(at), file_known_(file_known), res_(res) {}

  long read(std::string &what) override {
    const size_t first = d_.steps().size();
    ssize_t r = tape_read(fd_, buf_.data(), buf_.size());
    tape_met m;
    what = tape_last(fd_, &m) == 0 ? met_name(m.kind) : "no tape_last";
    if (r > 0) what = delivered(first, r, m);
    else if (r == 0 && m.kind != tape_met::mark && m.kind != tape_met::end) what += "(0)";
    else if (r < 0 && (m.kind == tape_met::mark || m.kind == tape_met::end)) what += "(-1)";
    trace_ += (trace_.empty() ? "" : " ") + what;
    check_since(first, true);
    return r;
  }
  std::string status() override {
    const size_t first = d_.steps().size();
    struct mtget st {};
    if (tape_op(fd_, MTNOP, 1) != 0) broken("MTNOP failed");
    if (tape_ioctl(fd_, MTIOCGET, &st) != 0) broken("MTIOCGET failed");
    check_since(first, false);
    return std::to_string(st.mt_fileno) + "/" + std::to_string(st.mt_blkno);
  }
  void next_file() override {
    const size_t first = d_.steps().size();
    if (tape_op(fd_, MTFSF, 1) != 0) broken("MTFSF 1 failed");
    check_since(first, false);
  }
  // The probe moves at most one object and back, and the drive stands where
  // it stood.
  std::string look() override {
    const size_t first = d_.steps().size();
    tape_ahead a;
    std::string what;
    if (tape_look_ahead(fd_, &a, false) != 0) {
      broken("tape_look_ahead failed");
      what = "failed";
    } else {
      what = a.next == tape_ahead::end       ? "end"
             : a.next == tape_ahead::block   ? "block"
             : a.next == tape_ahead::mark    ? "mark"
             : a.next == tape_ahead::unknown ? "unknown"
                                             : "other";
    }
    const auto &steps = d_.steps();
    int motions = 0;
    for (size_t i = first; i < steps.size(); ++i)
      if (steps[i].request != "MTIOCGET" && steps[i].request.rfind("MTNOP", 0) != 0) ++motions;
    if (motions > 2) broken("the look ahead moved the tape " + std::to_string(motions) + " times");
    // A driver that does not know its file number may be left past a mark
    // it cannot tell from a stretch (tests/support/st_rules.h).
    if (file_known_ && steps.size() > first && steps.back().to != steps[first].from)
      broken("the look ahead left the tape elsewhere");
    for (size_t i = first; i < steps.size(); ++i)
      if (steps[i].request.rfind("read", 0) == 0) broken("the look ahead read");
    check_since(first, false);
    trace_ += " ?" + what;
    return what;
  }

 private:
  void broken(const std::string &why) {
    if (res_.broken.size() < 8) res_.broken.push_back(why + " (reads: " + trace_ + ")");
  }

  // A block reached the engine: the one read by the only request that gave
  // data, whole.
  std::string delivered(size_t first, ssize_t r, const tape_met &m) {
    const drive::step *giver = nullptr;
    for (size_t i = first; i < d_.steps().size(); ++i) {
      const drive::step &s = d_.steps()[i];
      if (s.request.rfind("read", 0) == 0 && s.result > 0) {
        if (giver) broken("two blocks read for one");
        giver = &s;
      }
    }
    if (!giver) {
      broken("a block from no read of the drive");
      return "b?";
    }
    const std::string &data = d_.objects()[giver->from].data;
    if (data.size() != static_cast<size_t>(r) || std::memcmp(data.data(), buf_.data(), data.size()) != 0)
      broken("the block read is not the block delivered");
    if (m.kind != tape_met::block || m.length != r) broken("tape_last does not tell the block");
    given_ = giver->to;
    return block_name(giver->from);
  }

  // The requests from `first` on: no rewind, no motion back over a block the
  // engine has been given except one object that the next motion undoes, and
  // for a read no more than 3 tape operations beyond its own.
  void check_since(size_t first, bool one_read) {
    const auto &steps = d_.steps();
    int motions = 0, statuses = 0;
    for (size_t i = first; i < steps.size(); ++i) {
      const drive::step &s = steps[i];
      if (s.request == "MTIOCGET") {
        ++statuses;
        continue;
      }
      if (s.request.rfind("MTNOP", 0) == 0) continue;
      ++motions;
      if (s.request.rfind("MTREW", 0) == 0) broken("rewound");
      if (dip_ && s.to < given_) broken("a probe back over a block given was not undone at once");
      dip_ = false;
      if (s.to + 1 < given_) broken("moved back over blocks given: " + s.request);
      else if (s.to + 1 == given_) dip_ = true;
    }
    if (!one_read) return;
    res_.most_extra = std::max(res_.most_extra, motions - 1);
    res_.most_status = std::max(res_.most_status, statuses);
    if (motions - 1 > most_extra_allowed) broken(std::to_string(motions - 1) + " tape operations beyond the read");
  }

  drive &d_;
  int fd_;
  std::vector<unsigned char> buf_;
  size_t given_;       // the tape position after the last block the engine was given
  bool file_known_;    // the driver knows its file number
  bool dip_ = false;   // the last motion went back one object from there
  std::string trace_;  // what the reads met so far
  reading &res_;
};

}  // namespace

reading read_through(std::string_view desc, size_t at, bool file_known, bool block_known, size_t read_size,
                     bool whole) {
  reading res;
  drive d(desc);
  const auto &objs = d.objects();
  if (at > objs.size()) at = objs.size();
  // The layer counts from the driver's figures where it has them, else from 0.
  const drive::counters c = d.counters_before(at);
  const int file = file_known ? c.fileno : 0, blocks = block_known ? c.blkno : 0;
  const int cap = (errors_survived + 1) * static_cast<int>(objs.size() + 2);

  const bool hidden_bad = at + 1 == objs.size() && objs[at].kind == tb::object::bad && !drive::unreadable(objs[at]) &&
                          !(block_known && blocks == 0);
  image_model model(objs, at, file, blocks, read_size, hidden_bad);
  int model_reads = 0;
  res.expected = walk(model, cap, model_reads, whole);

  d.place(at, file_known, block_known);
  int fd = d.attach();
  if (fd < 0) {
    res.broken.push_back("cannot attach the drive");
    return res;
  }
  layer_tape t(d, fd, at, read_size, file_known, res);
  res.got = walk(t, cap, res.reads, whole);
  if (tape_close(fd) != 0) res.broken.push_back("close failed");
  if (res.got != res.expected) res.broken.push_back("the reads differ from the image's");
  return res;
}

}  // namespace fst
