// The digests of the files of a tape image, side by side.
#include "walk/image_digests.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "tape/tape.h"

namespace {

// The read-ahead of each thread's open of the image, which hands the
// blocks it holds to the digest uncopied; and the pieces in which a block
// longer than it is read, once, into the thread's buffer.  Small, since
// every thread has both, whatever the blocks' size.
constexpr size_t thread_window = 64 << 10;
constexpr size_t piece = 64 << 10;

// What all the threads may hold for their windows and pieces together.
constexpr size_t memory_budget = 1 << 20;

// The results, by span, as the threads make them.
struct shared_state {
  std::mutex lock;
  std::condition_variable ready;
  std::vector<std::string> digest;  // "" until known
  std::vector<int> error;           // errno of a span that could not be read, 0 while none
  std::atomic<size_t> next{0};      // the next span a thread takes
};

// The digest of one span: from the load point, over its marks, then its
// blocks.  0, or an errno.
int add_piece(void *sum, const unsigned char *p, size_t len) {
  if (static_cast<digest_ctx *>(sum)->add(p, len) == 0) return 0;
  errno = ENOMEM;
  return -1;
}

int digest_one(const char *path, const digest_span &span, unsigned char *buf, size_t read_size, std::string &out) {
  int fd = tape_open(path, O_RDONLY);
  if (fd < 0) return errno;
  int err = 0;
  digest_ctx sum(EVP_sha256());
  // MTFSF takes an int; a longer way is made in steps.
  for (int64_t left = span.marks; err == 0 && left > 0;) {
    const int step = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    if (tape_op(fd, MTFSF, step) != 0) err = errno;
    left -= step;
  }
  for (int64_t b = 0; err == 0 && b < span.blocks; ++b) {
    ssize_t r = tape_read_pieces(fd, buf, piece, read_size, add_piece, &sum);
    if (r > 0) continue;
    tape_met met;
    // A bad block counts among the blocks and not in the digest; anything
    // else is not what the walk met here.
    if (r < 0 && tape_last(fd, &met) == 0 && met.kind == tape_met::bad) continue;
    err = r < 0 && errno != 0 ? errno : EIO;
  }
  if (err == 0 && sum.finish(out) < 0) err = ENOMEM;
  (void)tape_close(fd);  // only read: nothing left to fail
  return err;
}

void worker(const char *path, std::span<const digest_span> spans, size_t read_size, shared_state &st) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[piece]);
  for (size_t i; (i = st.next++) < spans.size();) {
    std::string d;
    int err = digest_one(path, spans[i], buf.get(), read_size, d);
    std::lock_guard<std::mutex> hold(st.lock);
    st.digest[i] = std::move(d);
    st.error[i] = err;
    if (err != 0) st.next = spans.size();  // what follows is not worth reading
    st.ready.notify_all();
  }
}

}  // namespace

unsigned digest_threads(size_t files) {
  constexpr size_t each = thread_window + piece;
  size_t n = std::min<size_t>({files, std::max(1u, std::thread::hardware_concurrency()), memory_budget / each, 8});
  return static_cast<unsigned>(std::max<size_t>(n, 1));
}

int image_digests(const char *path, std::span<const digest_span> spans, size_t read_size, unsigned threads,
                  const std::function<void(size_t, const std::string &)> &done) {
  if (spans.empty()) return 0;
  shared_state st;
  st.digest.assign(spans.size(), std::string());
  st.error.assign(spans.size(), -1);
  // The threads' opens read ahead little; each thread's own malloc arena
  // would cost more than all its buffers.
  (void)mallopt(M_ARENA_MAX, 1);           // a hint: without it the figure is only larger
  (void)tape_image_window(thread_window);  // at least the smallest window: cannot fail
  std::vector<std::thread> pool;
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(spans.size())));
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, path, spans, read_size, std::ref(st));
  int result = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    std::unique_lock<std::mutex> hold(st.lock);
    st.ready.wait(hold, [&] { return st.error[i] >= 0; });
    if (st.error[i] != 0) {
      result = -1;
      errno = st.error[i] > 0 ? st.error[i] : EIO;
      break;
    }
    std::string d = st.digest[i];
    hold.unlock();
    done(i, d);
  }
  st.next = spans.size();
  for (auto &t : pool) t.join();
  (void)tape_image_window(0);  // back to the default for the opens to come: cannot fail
  return result;
}
