// Digests of byte streams with OpenSSL's libcrypto: several algorithms over
// the same bytes at once, and the same work on a thread of its own, fed with
// chunks, so that reading the tape never waits for the hashing.
#pragma once

#include <openssl/evp.h>

#include "digest/digest.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bag {

// The digests of one stream, in the order of the algorithms asked for, in
// lower-case hex as sha256sum prints them.
using digest_list = std::vector<std::string>;

// Several algorithms over one stream.  A failure of libcrypto is never
// passed off as a digest: it ends the program (status 2, with its reason).
class multi_digest {
 public:
  explicit multi_digest(std::vector<const EVP_MD *> mds);
  ~multi_digest();
  multi_digest(const multi_digest &) = delete;
  multi_digest &operator=(const multi_digest &) = delete;
  void add(std::span<const unsigned char> bytes);
  // The digests of everything added since the last finish; starts afresh.
  digest_list finish();

 private:
  void start();
  std::vector<const EVP_MD *> mds_;
  std::vector<std::unique_ptr<digest_ctx>> ctx_;
};

// libcrypto's digest of that name ("sha256"), or nullptr.
const EVP_MD *digest_named(const std::string &name);

// A chunk of a stream, shared by the hashers that read it.
using chunk = std::shared_ptr<const std::vector<unsigned char>>;

// Streams one after another (a tape's files, or the one stream of an
// image), hashed on a thread of its own, or in the caller's when threaded is
// false.  add() copies; add_chunk() shares a chunk that others hash too.
// end_stream() closes the current stream; results() waits for all of them.
class stream_hasher {
 public:
  stream_hasher(std::vector<const EVP_MD *> mds, bool threaded);
  ~stream_hasher();
  stream_hasher(const stream_hasher &) = delete;
  stream_hasher &operator=(const stream_hasher &) = delete;
  void add(const void *p, size_t n);
  void add_chunk(const chunk &c);
  void end_stream();
  // The digests of every stream ended, in order (joins the thread).
  const std::vector<digest_list> &results();

 private:
  struct job {
    chunk bytes;  // nullptr: the end of a stream
  };
  void flush_pending();
  void push(job j);
  void work();

  static constexpr size_t chunk_size = 1 << 20;
  static constexpr size_t queue_max = 16;  // chunks waiting: memory stays bounded

  multi_digest digest_;
  bool threaded_;
  std::vector<unsigned char> pending_;  // bytes of add() not yet handed over
  std::vector<digest_list> results_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> queue_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace bag
