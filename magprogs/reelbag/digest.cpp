// Digests of byte streams, inline or on a thread.
#include "reelbag/digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace bag {

multi_digest::multi_digest(std::vector<const EVP_MD *> mds) : mds_(std::move(mds)) {
  for (const EVP_MD *md : mds_) ctx_.push_back(std::make_unique<digest_ctx>(md));
  start();
}

multi_digest::~multi_digest() = default;

void multi_digest::start() {
  for (auto &c : ctx_)
    if (c->start() < 0) failed_ = true;
}

void multi_digest::add(std::span<const unsigned char> bytes) {
  if (bytes.empty() || failed_) return;
  for (auto &c : ctx_)
    if (c->add(bytes.data(), bytes.size()) < 0) failed_ = true;
}

digest_list multi_digest::finish() {
  digest_list out;
  for (auto &c : ctx_) {
    std::string hex;
    if (!failed_ && c->finish(hex) < 0) failed_ = true;
    out.push_back(std::move(hex));
  }
  start();
  return out;
}

// The names a bag of ours uses are the constants: EVP's lookup by name
// first sets up its tables of every algorithm, 0.6 MiB resident.
const EVP_MD *digest_named(const std::string &name) {
  if (name == "sha256") return EVP_sha256();
  if (name == "sha512") return EVP_sha512();
  return EVP_get_digestbyname(name.c_str());
}

chunk_pool::chunk_pool(size_t count, size_t size) : size_(size), mem_(new unsigned char[count * size]), bufs_(count) {
  for (size_t i = 0; i < count; ++i) {
    bufs_[i].data = mem_.get() + i * size;
    bufs_[i].size = size;
    bufs_[i].pool = this;
    free_.push_back(&bufs_[i]);
  }
}

// Every chunk is back by now: the hashers that held them are gone first.
chunk_pool::~chunk_pool() = default;

chunk chunk_pool::take() {
  std::unique_lock<std::mutex> lk(mu_);
  if (free_.empty()) {
    // The chunks are all with the hashers (but for one the reader may
    // hold), some of them with hashers that wait for more.
    for (stream_hasher *h : hashers_) h->hurry();
    waiting_ = true;
    cv_.wait(lk, [this] { return !free_.empty(); });
    waiting_ = false;
  }
  chunk_buf *b = free_.back();
  free_.pop_back();
  lk.unlock();
  b->len = 0;
  return chunk(b, [](chunk_buf *c) { c->pool->give_back(c); });
}

void chunk_pool::give_back(chunk_buf *b) {
  std::unique_lock<std::mutex> lk(mu_);
  free_.push_back(b);
  const bool wake = waiting_;
  lk.unlock();
  if (wake) cv_.notify_one();
}

stream_hasher::stream_hasher(std::vector<const EVP_MD *> mds, chunk_pool &pool, bool threaded)
    : digest_(std::move(mds)), pool_(pool), threaded_(threaded) {
  if (!threaded_) return;
  worker_ = std::thread([this] { work(); });
  std::lock_guard<std::mutex> lk(pool_.mu_);
  pool_.hashers_.push_back(this);
}

stream_hasher::~stream_hasher() {
  (void)results();
  std::lock_guard<std::mutex> lk(pool_.mu_);
  auto &h = pool_.hashers_;
  h.erase(std::remove(h.begin(), h.end(), this), h.end());
}

void stream_hasher::add_chunk(const chunk &c, size_t off, size_t n) {
  if (n == 0) return;
  if (!threaded_) {
    digest_.add({c->data + off, n});
    return;
  }
  push({c, off, n});
}

void stream_hasher::end_stream() {
  if (!threaded_) {
    results_.push_back(digest_.finish());
    return;
  }
  push({nullptr});
}

bool stream_hasher::failed() {
  (void)results();  // the worker's digests are done with
  return digest_.failed();
}

const std::vector<digest_list> &stream_hasher::results() {
  if (threaded_ && worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  return results_;
}

bool stream_hasher::ready() const { return closing_ || queue_.size() >= wake_at || (hurried_ && !queue_.empty()); }

void stream_hasher::push(job j) {
  std::unique_lock<std::mutex> lk(mu_);
  if (queue_.size() >= queue_max) {
    full_ = true;
    cv_.notify_all();  // the worker is ready: the queue is full
    cv_.wait(lk, [this] { return queue_.size() < queue_max; });
    full_ = false;
  }
  queue_.push_back(std::move(j));
  const bool wake = idle_ && ready();
  lk.unlock();
  if (wake) cv_.notify_all();
}

// Called by the pool, under its lock.
void stream_hasher::hurry() {
  std::unique_lock<std::mutex> lk(mu_);
  hurried_ = true;
  const bool wake = idle_ && ready();
  lk.unlock();
  if (wake) cv_.notify_all();
}

void stream_hasher::work() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    // Once woken, the worker hashes all it is given before it sleeps again.
    if (queue_.empty()) {
      hurried_ = false;
      idle_ = true;
      cv_.wait(lk, [this] { return ready(); });
      idle_ = false;
      if (queue_.empty()) return;  // closing, and everything handed over is done
    }
    job j = std::move(queue_.front());
    queue_.pop_front();
    const bool room = full_;
    lk.unlock();
    if (room) cv_.notify_all();
    // results_ is read by the caller only after the join.
    if (j.bytes) digest_.add({j.bytes->data + j.off, j.len});
    else results_.push_back(digest_.finish());
    // The chunk goes back to the pool here, when no other hasher holds it.
  }
}

readback::readback(int fd, chunk_pool &pool, std::vector<stream_hasher *> hashers, bool threaded)
    : fd_(fd), pool_(pool), hashers_(std::move(hashers)), threaded_(threaded) {
  if (threaded_) worker_ = std::thread([this] { work(); });
}

readback::~readback() {
  if (!worker_.joinable()) return;
  quit_ = true;
  (void)finish();  // what it says is nobody's news now
}

void readback::grown() {
  if (!threaded_) {
    if (error_ == 0 && read_some(false) < 0) error_ = errno;
    return;
  }
  std::unique_lock<std::mutex> lk(mu_);
  grown_ = true;
  const bool wake = idle_;
  lk.unlock();
  if (wake) cv_.notify_one();
}

int readback::finish() {
  if (!threaded_) {
    if (error_ == 0 && read_some(true) < 0) error_ = errno;
  } else if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finishing_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  if (error_ == 0) return 0;
  errno = error_;
  return -1;
}

// What the file holds beyond hashed_, in whole chunks, and the rest too
// when to_end.
int readback::read_some(bool to_end) {
  struct stat sb {};
  if (::fstat(fd_, &sb) < 0) return -1;
  const off_t size = static_cast<off_t>(pool_.size());
  while (!quit_ && (sb.st_size - hashed_ >= size || (to_end && sb.st_size > hashed_))) {
    chunk c = pool_.take();
    ssize_t r = ::pread(fd_, c->data, c->size, hashed_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    c->len = static_cast<size_t>(r);
    hashed_ += r;
    for (stream_hasher *h : hashers_) h->add_chunk(c, 0, c->len);
  }
  return 0;
}

void readback::work() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    idle_ = true;
    cv_.wait(lk, [this] { return grown_ || finishing_; });
    idle_ = false;
    const bool last = finishing_;
    grown_ = false;
    lk.unlock();
    // After a failed read, nothing more is read: the capture fails.
    if (error_ == 0 && read_some(last) < 0) error_ = errno;
    if (last) return;
  }
}

}  // namespace bag
