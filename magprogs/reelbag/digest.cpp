// Digests of byte streams, inline or on a thread.
#include "reelbag/digest.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bag {

namespace {

// A digest that cannot be made is never written down as if it had been.
[[noreturn]] void digest_failed() {
  std::fprintf(stderr, "reelbag: OpenSSL's digest failed\n");
  std::_Exit(2);
}

}  // namespace

multi_digest::multi_digest(std::vector<const EVP_MD *> mds) : mds_(std::move(mds)) {
  for (const EVP_MD *md : mds_) ctx_.push_back(std::make_unique<digest_ctx>(md));
  start();
}

multi_digest::~multi_digest() = default;

void multi_digest::start() {
  for (auto &c : ctx_)
    if (c->start() < 0) digest_failed();
}

void multi_digest::add(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;
  for (auto &c : ctx_)
    if (c->add(bytes.data(), bytes.size()) < 0) digest_failed();
}

digest_list multi_digest::finish() {
  digest_list out;
  for (auto &c : ctx_) {
    std::string hex;
    if (c->finish(hex) < 0) digest_failed();
    out.push_back(std::move(hex));
  }
  start();
  return out;
}

const EVP_MD *digest_named(const std::string &name) { return EVP_get_digestbyname(name.c_str()); }

stream_hasher::stream_hasher(std::vector<const EVP_MD *> mds, bool threaded)
    : digest_(std::move(mds)), threaded_(threaded) {
  if (threaded_) worker_ = std::thread([this] { work(); });
}

stream_hasher::~stream_hasher() { (void)results(); }

void stream_hasher::add(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  if (!threaded_) {
    digest_.add({b, n});
    return;
  }
  pending_.insert(pending_.end(), b, b + n);
  if (pending_.size() >= chunk_size) flush_pending();
}

void stream_hasher::add_chunk(const chunk &c) {
  if (!threaded_) {
    digest_.add(*c);
    return;
  }
  flush_pending();
  push({c});
}

void stream_hasher::end_stream() {
  if (!threaded_) {
    results_.push_back(digest_.finish());
    return;
  }
  flush_pending();
  push({nullptr});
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

void stream_hasher::flush_pending() {
  if (pending_.empty()) return;
  auto c = std::make_shared<std::vector<unsigned char>>(std::move(pending_));
  pending_ = {};
  pending_.reserve(chunk_size);
  push({std::move(c)});
}

void stream_hasher::push(job j) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return queue_.size() < queue_max; });
  queue_.push_back(std::move(j));
  lk.unlock();
  cv_.notify_all();
}

void stream_hasher::work() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing, and everything handed over is done
    job j = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    cv_.notify_all();
    // results_ is read by the caller only after the join.
    if (j.bytes) digest_.add(*j.bytes);
    else results_.push_back(digest_.finish());
  }
}

}  // namespace bag
