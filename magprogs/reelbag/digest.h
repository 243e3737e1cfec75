// Digests of byte streams with OpenSSL's libcrypto: several algorithms over
// the same bytes at once, and the same work on a thread of its own, fed with
// chunks, so that reading the tape waits for the hashing only when a small,
// fixed set of buffers is all in the hashers' hands.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include "digest/digest.h"

#include <atomic>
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
// passed off as a digest: from then on failed() is true, and the digests
// finish() gives are empty.
class multi_digest {
 public:
  explicit multi_digest(std::vector<const EVP_MD *> mds);
  ~multi_digest();
  multi_digest(const multi_digest &) = delete;
  multi_digest &operator=(const multi_digest &) = delete;
  void add(std::span<const unsigned char> bytes);
  // The digests of everything added since the last finish; starts afresh.
  digest_list finish();
  bool failed() const { return failed_; }

 private:
  void start();
  std::vector<const EVP_MD *> mds_;
  std::vector<std::unique_ptr<digest_ctx>> ctx_;
  bool failed_ = false;  // libcrypto failed once: no digest since is true
};

// libcrypto's digest of that name ("sha256"), or nullptr.
const EVP_MD *digest_named(const std::string &name);

// A fixed set of buffers for the bytes on their way to the hashers: the
// reading thread takes one, fills it, and hands it to every hasher of those
// bytes; it goes back when the last of them is done with it.  The memory of
// the hashing is count * size, allocated once, however long the tape or its
// blocks, and a reader that is ahead waits in take() for the hashers.
//
// Each wait of a thread is a sleep and a wake-up, dearer than hashing a
// small chunk: an idle hasher is woken when two chunks wait for it, or when
// the reader is about to wait for the chunks that hasher holds.
class chunk_pool;
class stream_hasher;

struct chunk_buf {
  unsigned char *data = nullptr;
  size_t size = 0;  // what data holds
  size_t len = 0;   // bytes filled, by the reading thread only
  chunk_pool *pool = nullptr;
};

// A buffer of the pool, shared by the hashers that read it.
using chunk = std::shared_ptr<chunk_buf>;

class chunk_pool {
 public:
  // count: 2 at least, as the one reading thread holds one chunk at most
  // when it asks for another.
  chunk_pool(size_t count, size_t size);
  ~chunk_pool();
  chunk_pool(const chunk_pool &) = delete;
  chunk_pool &operator=(const chunk_pool &) = delete;
  size_t size() const { return size_; }
  // A free buffer, empty.
  chunk take();

 private:
  friend class stream_hasher;  // the hashers of the pool's chunks, hurried before a wait
  void give_back(chunk_buf *b);

  size_t size_;
  std::unique_ptr<unsigned char[]> mem_;
  std::vector<chunk_buf> bufs_;
  // Under mu_, which is taken before a hasher's own, never after.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<stream_hasher *> hashers_;
  std::vector<chunk_buf *> free_;
  bool waiting_ = false;
};

// Streams one after another (a tape's files, or the one stream of an
// image), hashed on a thread of its own, or in the caller's when threaded is
// false, from chunks of the pool that others may hash too.  end_stream()
// closes the current stream; results() waits for all of them.
class stream_hasher {
 public:
  // pool: where its chunks come from, which hurries it before it waits.
  stream_hasher(std::vector<const EVP_MD *> mds, chunk_pool &pool, bool threaded);
  ~stream_hasher();
  stream_hasher(const stream_hasher &) = delete;
  stream_hasher &operator=(const stream_hasher &) = delete;
  // The bytes [off, off + n) of c, which the caller does not change while
  // it is shared.
  void add_chunk(const chunk &c, size_t off, size_t n);
  void end_stream();
  // The digests of every stream ended, in order (joins the thread).
  const std::vector<digest_list> &results();
  // libcrypto failed on one of them: their digests are not to be written
  // down (joins the thread).
  bool failed();

 private:
  friend class chunk_pool;
  struct job {
    chunk bytes;  // nullptr: the end of a stream
    size_t off = 0, len = 0;
  };
  void push(job j);
  void hurry();  // hashes all it has, the reader is about to wait
  bool ready() const;
  void work();

  static constexpr size_t wake_at = 2;  // jobs that wake an idle hasher
  // The chunks waiting are bounded by the pool; this bound is for the ends
  // of streams, of a tape of many empty files.
  static constexpr size_t queue_max = 64;

  multi_digest digest_;
  chunk_pool &pool_;
  bool threaded_;
  std::vector<digest_list> results_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> queue_;
  bool idle_ = false;     // the worker waits for ready()
  bool hurried_ = false;  // until the queue is empty
  bool full_ = false;     // the caller waits for room in the queue
  bool closing_ = false;
  std::thread worker_;
};

// The digests of a file that the calling thread is writing, taken from what
// the file holds (read back, from the page cache, in chunks of the pool) on a
// thread of its own, or in the caller's when threaded is false.  The writer
// does not wait for them, not even while it syncs the file.  grown() says
// that more was written; finish() reads to the end, after the last write.
// Destroyed unfinished (a capture that failed), it reads no more.
class readback {
 public:
  readback(int fd, chunk_pool &pool, std::vector<stream_hasher *> hashers, bool threaded);
  ~readback();
  readback(const readback &) = delete;
  readback &operator=(const readback &) = delete;
  void grown();
  // 0, or -1 with errno set by the read that failed.
  int finish();
  off_t hashed() const { return hashed_; }  // bytes read back, after finish()

 private:
  int read_some(bool to_end);
  void work();

  int fd_;
  chunk_pool &pool_;
  std::vector<stream_hasher *> hashers_;
  bool threaded_;
  off_t hashed_ = 0;  // by the reading thread
  int error_ = 0;     // errno of a read that failed
  std::mutex mu_;
  std::condition_variable cv_;
  bool grown_ = false, finishing_ = false, idle_ = false;
  std::atomic<bool> quit_{false};
  std::thread worker_;
};

}  // namespace bag
