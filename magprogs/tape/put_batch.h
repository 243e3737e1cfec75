// The bytes of objects on their way to an image, written in one go: the
// framing and the bytes of short records copied into a stage, the bytes of
// longer records referred to where they lie (they stay there until the
// batch is written).  A batch knows where each object ends, so that a write
// that fails part way is cut back to the last whole one.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class put_batch {
 public:
  // Bytes that one batch copies at most before it is written, framing and
  // short records.
  static constexpr size_t stage_size = 256 << 10;
  // Pieces in one batch at most: one pwritev takes IOV_MAX.
  static constexpr size_t most_pieces = 1024;
  // Room kept for one more object: a record copied whole (shorter than 4
  // KiB) and its framing fit it, so that a stage of short records never
  // grows; an object that stages more grows it for its batch.
  static constexpr size_t stage_slack = 4096 + 16;

  // k bytes at the end of the stage, to be filled now.
  unsigned char *room(size_t k) {
    if (used_ + k > cap_) grow(used_ + k);
    if (!open_run_) {
      open_run_ = true;
      run_from_ = used_;
    }
    unsigned char *p = stage_.get() + used_;
    used_ += k;
    total_ += k;
    return p;
  }
  void copy(const void *p, size_t k) {
    if (k > 0) std::memcpy(room(k), p, k);
  }
  // k bytes at p, written from where they are.
  void refer(const void *p, size_t k) {
    close_run();
    pieces_.push_back({static_cast<const unsigned char *>(p), 0, k});
    total_ += k;
  }
  // The bytes put since the last object end one, after which the tail
  // (tape_place::tail) is `tail`.
  void end_object(uint32_t tail) { ends_.push_back({total_, tail}); }
  size_t objects() const { return ends_.size(); }
  size_t bytes() const { return total_; }
  // Full: to be written before more is put in it.
  bool full() const { return used_ + stage_slack > stage_size || pieces_.size() + 4 > most_pieces; }
  // Where object i ends, from the start of the batch, and the tail after it.
  size_t end_of(size_t i) const { return ends_[i].end; }
  uint32_t tail_of(size_t i) const { return ends_[i].tail; }
  // The objects that lie whole in the first `done` bytes.
  size_t whole_in(size_t done) const {
    size_t k = 0;
    while (k < ends_.size() && ends_[k].end <= done) ++k;
    return k;
  }
  // The pieces as iovecs, for the write.
  std::vector<struct iovec> &iov() {
    close_run();
    iov_.clear();
    for (const auto &p : pieces_)
      iov_.push_back({const_cast<unsigned char *>(p.at ? p.at : stage_.get() + p.off), p.len});
    return iov_;
  }
  void clear() {
    pieces_.clear();
    ends_.clear();
    used_ = total_ = 0;
    open_run_ = false;
  }

 private:
  // The bytes staged since run_from_ are one piece.
  void close_run() {
    if (open_run_) pieces_.push_back({nullptr, run_from_, used_ - run_from_});
    open_run_ = false;
  }
  void grow(size_t need) {
    size_t cap = cap_ > 0 ? cap_ : stage_size;
    while (cap < need) cap *= 2;
    std::unique_ptr<unsigned char[]> s(new unsigned char[cap]);
    if (used_ > 0) std::memcpy(s.get(), stage_.get(), used_);
    stage_ = std::move(s);
    cap_ = cap;
  }
  struct piece {
    const unsigned char *at;  // bytes referred to; nullptr: in the stage from `off`
    size_t off;
    size_t len;
  };
  std::unique_ptr<unsigned char[]> stage_;  // allocated when first written into
  size_t cap_ = 0;
  size_t used_ = 0;         // bytes in the stage
  size_t total_ = 0;        // bytes of the batch
  bool open_run_ = false;   // the bytes staged from run_from_ on are a piece still growing
  size_t run_from_ = 0;
  std::vector<piece> pieces_;
  struct object_end {
    size_t end;     // where it ends, from the start of the batch
    uint32_t tail;  // the tail after it
  };
  std::vector<object_end> ends_;
  std::vector<struct iovec> iov_;
};
