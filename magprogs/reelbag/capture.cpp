// The capture: one walk over the tape feeds the image, the digests, the
// disc files of --files, the map and the log; then the tag files are
// written and the partial bag is renamed to its name.
#include "reelbag/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell_word.h"
#include "reelbag/bagit.h"
#include "reelbag/digest.h"
#include "tape/progress.h"
#include "tape/tape.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace capture {

namespace {

using json = nlohmann::ordered_json;

// Set by the handler of SIGHUP, SIGINT, SIGQUIT and SIGTERM, read by the
// capture after every event: the one state a signal handler can reach.
volatile sig_atomic_t stop_signal;

void on_stop_signal(int sig) {
  if (stop_signal == 0) stop_signal = sig;
}

// An interrupt ends the capture between two events, so that the image ends
// in whole records and the log says where it stopped; during a read that
// waits (a stalled pipe), the status line's thread ends it there.  A full disc under a
// file size limit is a write that fails (EFBIG), not a signal that kills.
int catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler == SIG_IGN) continue;  // nohup and background jobs keep theirs
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  return sigaction(SIGXFSZ, &ign, nullptr);
}

std::string utc_text(time_t t, const char *fmt) {
  struct tm tm {};
  char buf[64];
  if (!gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, fmt, &tm) == 0) return "unknown";
  return buf;
}
std::string iso_time(time_t t) { return utc_text(t, "%Y-%m-%dT%H:%M:%SZ"); }

// The capture log: one line per event, each written at once with the time,
// so that after a crash the log ends where the capture did.
struct capture_log {
  int fd = -1;
  bool failed = false;  // a line could not be written (the disc is full): the capture fails
};

void log_line(capture_log &lg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(capture_log &lg, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::string line = iso_time(std::time(nullptr)) + " " + text + "\n";
  if (lg.fd < 0) return;
  if (::write(lg.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) lg.failed = true;
}

// The image being written, through the tape layer, and its digests taken
// from what it holds as it grows.  The blocks go out in batches, copied
// into a chunk of a pool, which then goes to the digests of the tape file
// too: a block is copied once for both.
struct image_out {
  int fd = -1;                      // the tape layer's descriptor
  int read_fd = -1;                 // the same file, to read back what was written
  bag::chunk_pool *pool = nullptr;  // of the batches
  std::unique_ptr<bag::stream_hasher> h256, h512;
  std::unique_ptr<bag::readback> back;        // feeds h256 and h512: destroyed before them
  std::vector<bag::stream_hasher *> records;  // the digests of the tape file's blocks
  // Blocks waiting to go out in one tape_write_blocks().
  bag::chunk batch;
  size_t fed = 0;  // bytes of batch already handed to records
  std::vector<uint32_t> lens;
  size_t unread = 0;  // bytes written since the reading back was last told, about
  int error = 0;      // errno of the write that failed
};

// The chunks of the hashing.  A batch is a chunk: a block larger than one
// is written from the walk's buffer and copied in pieces for its digest.
// Three batches, so that the reading thread does not wait for the digests
// of the files, which are faster than the writing; two chunks of the image
// read back, one read while the other is hashed.
constexpr size_t chunk_size = 128 << 10;
constexpr size_t batches = 3;
constexpr size_t read_chunks = 2;

// What is read ahead in the tape, an image, at each system call: a block
// larger than it is read straight into the walk's buffer.
constexpr size_t tape_window = 256 << 10;

// Tells the reading back when a chunk's worth more was written.
void written(image_out &im, size_t n) {
  im.unread += n;
  if (im.unread < chunk_size) return;
  im.unread = 0;
  im.back->grown();
}

// The blocks of the batch not yet given to the tape file's digests.
void feed_records(image_out &im) {
  if (!im.batch) return;
  for (bag::stream_hasher *h : im.records) h->add_chunk(im.batch, im.fed, im.batch->len - im.fed);
  im.fed = im.batch->len;
}

int flush_blocks(image_out &im) {
  if (im.lens.empty()) return 0;
  size_t done = tape_write_blocks(im.fd, im.batch->data, im.lens.data(), im.lens.size());
  if (done != im.lens.size()) {
    im.error = errno ? errno : EIO;
    return -1;
  }
  feed_records(im);
  written(im, im.batch->len + 8 * im.lens.size());
  im.batch.reset();
  im.fed = 0;
  im.lens.clear();
  return 0;
}

int put_block(image_out &im, const unsigned char *p, size_t n) {
  if (im.batch && im.batch->len + n > im.batch->size && flush_blocks(im) < 0) return -1;
  if (n > im.pool->size()) {
    const uint32_t len = static_cast<uint32_t>(n);
    if (tape_write_blocks(im.fd, p, &len, 1) != 1) {
      im.error = errno ? errno : EIO;
      return -1;
    }
    for (size_t off = 0; off < n;) {
      bag::chunk c = im.pool->take();
      c->len = std::min(n - off, c->size);
      std::memcpy(c->data, p + off, c->len);
      for (bag::stream_hasher *h : im.records) h->add_chunk(c, 0, c->len);
      off += c->len;
    }
    written(im, n + 8);
    return 0;
  }
  if (!im.batch) im.batch = im.pool->take();
  std::memcpy(im.batch->data + im.batch->len, p, n);
  im.batch->len += n;
  im.lens.push_back(static_cast<uint32_t>(n));
  return 0;
}

int put_mark(image_out &im) {
  if (flush_blocks(im) < 0) return -1;
  if (tape_op(im.fd, MTWEOF, 1) < 0) {
    im.error = errno;
    return -1;
  }
  written(im, 4);
  return 0;
}

// A bad block, kept in the image as a bad record with the bytes an image
// recorded for it.  -1 with ENOTSUP where the layer cannot write one: the
// caller says so and goes on.
int put_bad(image_out &im, const unsigned char *p, size_t n) {
  if (flush_blocks(im) < 0) return -1;
  if (tape_write_bad(im.fd, p, n) < 0) {
    im.error = errno;
    return -1;
  }
  written(im, n + 8);
  return 0;
}

// The disc files of --files.
struct files_out {
  std::string dir;  // data/ of the partial bag
  int fd = -1;
  std::string name;  // data/file_N, from the bag's top
  int error = 0;
  std::vector<std::string> names;  // every file written, in order
};

int open_file(files_out &fo, int64_t fileno) {
  fo.name = "data/file_" + std::to_string(fileno);
  fo.fd = ::open((fo.dir + "/../" + fo.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fo.fd < 0) {
    fo.error = errno;
    return -1;
  }
  fo.names.push_back(fo.name);
  return 0;
}

int write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int close_file(files_out &fo) {
  if (fo.fd < 0) return 0;
  int r = ::fsync(fo.fd);
  int e = errno;
  if (::close(fo.fd) < 0 && r == 0) {
    r = -1;
    e = errno;
  }
  fo.fd = -1;
  if (r < 0) fo.error = e;
  return r;
}

// What the capture found, for bag-info.txt and the messages.
struct facts {
  std::string source_kind;
  std::string density, block_size;  // from a drive's status, "" when it gives none
  int64_t start_file = 0, start_block = 0;
  time_t start = 0, end = 0;
  int64_t files = 0, blocks = 0, bytes = 0, bad = 0;
  int64_t bad_not_kept = 0;  // bad blocks the image could not record
  std::string ending;
  std::string stop;  // where reeldump and reelcopy stop without -E, "" when nowhere
};

// The run of one capture.
struct run_state {
  // The pools outlive the hashers and the chunks they hold.
  bag::chunk_pool batch_pool{batches, chunk_size};
  bag::chunk_pool read_pool{read_chunks, chunk_size};
  const request *rq = nullptr;
  std::string partial;  // BAG.partial
  capture_log log;
  image_out image;
  files_out files;
  // Per tape file: SHA-256, and SHA-512 with --files, each on a thread of
  // its own, as the writing waits for them when they fall behind.
  std::unique_ptr<bag::stream_hasher> file_hash, file_hash512;
  tape_map map;  // built by the walk library's map_builder, as reelmap lists it
  facts f;
};

// ---------------------------------------------------------------------------
// The events of the walk.

// An output that failed: the reason, for the log and the message.
struct failure {
  std::string what;  // "writing data/tape.tap"
  int error = 0;
};

int fail(failure &fl, std::string what, int error) {
  fl.what = std::move(what);
  fl.error = error;
  return -1;
}

int ensure_file_open(run_state &rs, int64_t fileno, failure &fl) {
  if (!rs.rq->files || rs.files.fd >= 0) return 0;
  if (open_file(rs.files, fileno) < 0) return fail(fl, "creating " + rs.files.name, rs.files.error);
  return 0;
}

// The map has completed a file: its digests closed, its disc file closed.
// The blocks it ended with may wait in the batch still (no mark after them).
int file_done(run_state &rs, failure &fl) {
  feed_records(rs.image);
  rs.file_hash->end_stream();
  if (rs.file_hash512) rs.file_hash512->end_stream();
  if (rs.rq->files) {
    if (ensure_file_open(rs, rs.map.files.back().number, fl) < 0) return -1;
    if (close_file(rs.files) < 0) return fail(fl, "writing " + rs.files.name, rs.files.error);
  }
  return 0;
}

int on_block(run_state &rs, const walk_event &ev, failure &fl) {
  const size_t n = static_cast<size_t>(ev.length);
  if (put_block(rs.image, ev.data, n) < 0) return fail(fl, std::string("writing ") + image_name, rs.image.error);
  if (rs.rq->files) {
    if (ensure_file_open(rs, ev.fileno, fl) < 0) return -1;
    if (write_all(rs.files.fd, ev.data, n) < 0) return fail(fl, "writing " + rs.files.name, errno);
  }
  return 0;
}

int on_bad(run_state &rs, const walk_event &ev, failure &fl) {
  const size_t kept = ev.recovered && ev.length > 0 ? static_cast<size_t>(ev.length) : 0;
  if (ev.length >= 0) {
    log_line(rs.log, "bad block: file %" PRId64 " block %" PRId64 ", %" PRId64 " bytes recovered", ev.fileno, ev.blkno,
             ev.length);
  } else {
    log_line(rs.log, "bad block: file %" PRId64 " block %" PRId64, ev.fileno, ev.blkno);
  }
  std::fprintf(stderr, "reelbag: bad block: file %" PRId64 " block %" PRId64 "\n", ev.fileno, ev.blkno);
  if (put_bad(rs.image, ev.data, kept) == 0) return 0;
  if (rs.image.error != ENOTSUP) return fail(fl, std::string("writing ") + image_name, rs.image.error);
  // The image cannot record it: the block is missing from the image, which
  // the log and the bag-info say.
  if (rs.f.bad_not_kept++ == 0) {
    log_line(rs.log, "warning: the image cannot record bad blocks (%s): they are left out of it",
             std::strerror(ENOTSUP));
    std::fprintf(stderr, "reelbag: warning: the image cannot record bad blocks (%s): they are left out of it\n",
                 std::strerror(ENOTSUP));
  }
  return 0;
}

// One event of the walk: the image, the files, the log; then the map.
int on_event(run_state &rs, map_builder &mb, const walk_event &ev, failure &fl) {
  int r = 0;
  switch (ev.kind) {
    case walk_event::block: r = on_block(rs, ev, fl); break;
    case walk_event::bad: r = on_bad(rs, ev, fl); break;
    case walk_event::reread:
      log_line(rs.log, "reread: file %" PRId64 " block %" PRId64 ": %d tries, %s", ev.fileno, ev.blkno, ev.tries,
               ev.read_ok ? "read on the last" : "still bad");
      break;
    case walk_event::stop_point:
      log_line(rs.log,
               "warning: two file marks in a row after file %" PRId64
               ", and data follows them: reeldump and reelcopy stop there without -E",
               ev.fileno - 1);
      std::fprintf(stderr,
                   "reelbag: warning: two file marks in a row after file %" PRId64
                   ", and data follows them: reeldump and reelcopy stop there without -E\n",
                   ev.fileno - 1);
      break;
    case walk_event::file_end:
      if (put_mark(rs.image) < 0) r = fail(fl, std::string("writing ") + image_name, rs.image.error);
      break;
    case walk_event::skipped:
      log_line(rs.log,
               "warning: the rest of file %" PRId64 " from block %" PRId64 " was spaced over: it is not in the image",
               ev.fileno, ev.blkno);
      std::fprintf(stderr, "reelbag: warning: the rest of file %" PRId64 " from block %" PRId64 " was spaced over\n",
                   ev.fileno, ev.blkno);
      break;
    case walk_event::end: break;
  }
  if (r < 0) return -1;
  switch (mb.add(ev)) {
    case map_file_done: return file_done(rs, fl);
    case map_failed: return fail(fl, "the map's digest", EIO);
    default: return 0;
  }
}

// After the end event: the second mark of a pair, the image closed and its
// digests complete.
int finish_walk(run_state &rs, const walker &w, failure &fl) {
  if (w.end.kind == walk_ending::marks && put_mark(rs.image) < 0)
    return fail(fl, std::string("writing ") + image_name, rs.image.error);
  if (flush_blocks(rs.image) < 0) return fail(fl, std::string("writing ") + image_name, rs.image.error);
  int fd = rs.image.fd;
  rs.image.fd = -1;
  if (tape_close(fd) < 0) return fail(fl, std::string("writing ") + image_name, errno);
  if (rs.image.back->finish() < 0) return fail(fl, std::string("reading back ") + image_name, errno);
  rs.image.h256->end_stream();
  rs.image.h512->end_stream();
  return 0;
}

// ---------------------------------------------------------------------------
// The bag around it.

int sync_dir(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int e = errno;
  (void)::close(fd);  // a directory opened to be synced: its close has nothing to lose
  errno = e;
  return r;
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The drive's density and block size, as the driver gives them.
void drive_status(int fd, facts &f) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%02lx", (st.mt_dsreg & MT_ST_DENSITY_MASK) >> MT_ST_DENSITY_SHIFT);
  f.density = buf;
  long bs = (st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT;
  f.block_size = bs == 0 ? "0 (variable)" : std::to_string(bs);
}

std::string bag_info_text(const request &rq, const facts &f, uint64_t oxum_bytes, uint64_t oxum_files) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Bag-Software-Agent", std::string("reelbag (reeltools) ") + REELTOOLS_VERSION},
      {"Bagging-Date", utc_text(f.end, "%Y-%m-%d")},
      {"Payload-Oxum", bag::payload_oxum(oxum_bytes, oxum_files)},
      {"Capture-Source", rq.tape},
      {"Capture-Source-Kind", f.source_kind},
  };
  if (!f.density.empty()) fields.emplace_back("Capture-Drive-Density", f.density);
  if (!f.block_size.empty()) fields.emplace_back("Capture-Drive-Block-Size", f.block_size);
  fields.emplace_back("Capture-Start-Position",
                      "file " + std::to_string(f.start_file) + ", block " + std::to_string(f.start_block));
  fields.emplace_back("Capture-Start", iso_time(f.start));
  fields.emplace_back("Capture-End", iso_time(f.end));
  fields.emplace_back("Capture-Image", std::string(image_name) + " (SIMH)");
  fields.emplace_back("Tape-Files", std::to_string(f.files));
  fields.emplace_back("Tape-Blocks", std::to_string(f.blocks));
  fields.emplace_back("Tape-Bytes", std::to_string(f.bytes));
  fields.emplace_back("Tape-Bad-Blocks", std::to_string(f.bad));
  if (f.bad_not_kept > 0) fields.emplace_back("Tape-Bad-Blocks-Not-In-Image", std::to_string(f.bad_not_kept));
  fields.emplace_back("Tape-Data-End", f.ending);
  if (!f.stop.empty()) fields.emplace_back("Tape-Stop-Without-E", "two file marks " + f.stop);
  for (const auto &kv : rq.info) fields.push_back(kv);
  std::string s;
  for (const auto &[label, value] : fields) s += label + ": " + value + "\n";
  return s;
}

// Writes the tag files of a bag whose payload is complete.
int write_tags(run_state &rs, failure &fl) {
  const request &rq = *rs.rq;
  const std::string &dir = rs.partial;
  const auto &file_sums = rs.file_hash->results();
  const std::vector<bag::digest_list> none;
  const auto &file_sums512 = rs.file_hash512 ? rs.file_hash512->results() : none;
  // The files' digests were taken on the hashing thread, not by the map.
  for (size_t i = 0; i < rs.map.files.size() && i < file_sums.size(); ++i) rs.map.files[i].sha256 = file_sums[i][0];
  rs.map.digest = true;
  const auto &img256 = rs.image.h256->results();
  const auto &img512 = rs.image.h512->results();

  std::vector<std::pair<std::string, std::string>> m256 = {{img256.at(0).at(0), image_name}};
  std::vector<std::pair<std::string, std::string>> m512 = {{img512.at(0).at(0), image_name}};
  uint64_t oxum_bytes = static_cast<uint64_t>(rs.image.back->hashed()), oxum_files = 1;
  for (size_t i = 0; i < rs.files.names.size() && i < file_sums.size() && i < file_sums512.size(); ++i) {
    m256.emplace_back(file_sums[i][0], rs.files.names[i]);
    m512.emplace_back(file_sums512[i][0], rs.files.names[i]);
    oxum_bytes += static_cast<uint64_t>(rs.map.files[i].bytes);
    ++oxum_files;
  }
  const std::string map_text = map_json(rs.map, map_status(rs.map)) + "\n";
  const std::string tags[][2] = {
      {map_name, map_text},
      {"manifest-sha256.txt", bag::manifest_text(m256)},
      {"manifest-sha512.txt", bag::manifest_text(m512)},
      {"bag-info.txt", bag_info_text(rq, rs.f, oxum_bytes, oxum_files)},
  };
  bag::multi_digest d({EVP_sha256()});
  std::vector<std::pair<std::string, std::string>> tagm;
  std::string text;
  for (const auto &t : tags) {
    if (bag::write_new_file(dir + "/" + t[0], t[1]) < 0) return fail(fl, "writing " + t[0], errno);
  }
  // The tag manifest covers every tag file but itself, the log included.
  for (const char *name :
       {"bagit.txt", "bag-info.txt", "manifest-sha256.txt", "manifest-sha512.txt", map_name, log_name}) {
    std::string content;
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fl, std::string("reading back ") + name, errno);
    char buf[65536];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) != 0;) {
      if (r < 0) {
        int e = errno;
        (void)::close(fd);  // the read's failure is the news
        return fail(fl, std::string("reading back ") + name, e);
      }
      d.add({reinterpret_cast<unsigned char *>(buf), static_cast<size_t>(r)});
    }
    (void)::close(fd);  // read only
    tagm.emplace_back(d.finish()[0], name);
  }
  if (bag::write_new_file(dir + "/tagmanifest-sha256.txt", bag::manifest_text(tagm)) < 0)
    return fail(fl, "writing tagmanifest-sha256.txt", errno);
  if (sync_dir(dir + "/data") < 0 || sync_dir(dir) < 0) return fail(fl, "syncing " + dir, errno);
  return 0;
}

// A capture that cannot be completed: what is left and what to do with it.
int left_partial(const run_state &rs) {
  const std::string p = shell_word(rs.partial.c_str(), "=:,@%");
  std::fprintf(stderr,
               "reelbag: no bag: the partial capture is left in %s with its log (%s)\n"
               "reelbag: to discard it: rm -r %s; to capture again, discard it, put the tape back where\n"
               "reelbag: this capture started and run the same command again\n",
               rs.partial.c_str(), log_name, p.c_str());
  return S_NO_BAG;
}

const char *signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
  }
  return "a signal";
}

// Where the tape stood after the last event taken: kept beside the walk,
// which the reading thread changes inside its reads.
struct stop_point {
  run_state *rs;
  int64_t file, block;
};

// The capture stopped by a signal: the log and the message say where, the
// image is left as whole records; it is no bag.
int interrupted(const stop_point &at) {
  run_state &rs = *at.rs;
  log_line(rs.log, "interrupted: %s at file %" PRId64 " block %" PRId64, signal_name(stop_signal), at.file, at.block);
  std::fprintf(stderr, "reelbag: interrupted by %s at file %" PRId64 " block %" PRId64 "\n", signal_name(stop_signal),
               at.file, at.block);
  (void)flush_blocks(rs.image);  // what it leaves is no bag either way
  return left_partial(rs);
}

// The same from the status line's thread while a read waits.
void stop_in_read(void *ctx) {
  const int status = interrupted(*static_cast<const stop_point *>(ctx));
  (void)std::fflush(stdout);  // nothing is printed there before the end: cannot lose anything
  _exit(status);
}

// Makes the partial bag: BAG.partial, its data/, bagit.txt and the log.
int make_partial(run_state &rs) {
  const std::string &p = rs.partial;
  if (::mkdir(p.c_str(), 0777) < 0) {
    std::fprintf(stderr, "reelbag: cannot create %s: %s\n", p.c_str(), std::strerror(errno));
    return -1;
  }
  rs.files.dir = p + "/data";
  if (::mkdir(rs.files.dir.c_str(), 0777) < 0 || bag::write_new_file(p + "/bagit.txt", bag::bagit_txt()) < 0 ||
      (rs.log.fd = ::open((p + "/" + log_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666)) <
          0) {
    std::fprintf(stderr, "reelbag: cannot create the bag in %s: %s\n", p.c_str(), std::strerror(errno));
    return -1;
  }
  const std::string image = p + "/" + image_name;
  int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::close(fd) < 0 || (rs.image.fd = tape_open(image.c_str(), O_WRONLY)) < 0 ||
      (rs.image.read_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    std::fprintf(stderr, "reelbag: cannot create %s: %s\n", image.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int run(const request &rq) {
  run_state rs;
  rs.rq = &rq;
  rs.partial = rq.bag + ".partial";
  struct stat sb {};
  if (::lstat(rq.bag.c_str(), &sb) == 0) {
    std::fprintf(stderr, "reelbag: %s exists: a bag is never written over\n", rq.bag.c_str());
    return S_USAGE;
  }
  if (::lstat(rs.partial.c_str(), &sb) == 0) {
    std::fprintf(stderr,
                 "reelbag: %s is there, left by a capture that did not complete: see its %s, and discard it "
                 "(rm -r %s) before capturing again\n",
                 rs.partial.c_str(), log_name, shell_word(rs.partial.c_str(), "=:,@%").c_str());
    return S_USAGE;
  }
  (void)tape_image_window(tape_window);  // larger than the smallest: cannot fail
  int fd = tape_open(rq.tape, O_RDONLY);
  const int open_error = errno;
  (void)tape_image_window(0);  // back to the default: cannot fail
  if (fd < 0) {
    walk_refusal("reelbag:", rq.tape, false, open_error);
    return S_USAGE;
  }
  rs.f.source_kind = tape_kind(fd) == tape_image ? "image" : "device";
  if (rs.f.source_kind == "device") drive_status(fd, rs.f);
  walker w;
  walk_opts wo;
  wo.read_size = rq.read_size;
  wo.reading = walk_bytes;
  wo.retry = rq.retry;
  if (walk_start(w, fd, wo) < 0) {
    walk_refusal("reelbag:", rq.tape, true, errno);
    (void)tape_close(fd);  // only its status was asked for
    return S_USAGE;
  }
  rs.f.start_file = w.start_file;
  rs.f.start_block = w.start_block;
  rs.map.name = rq.tape;
  rs.map.image = rs.f.source_kind == "image";
  map_builder mb(rs.map, w);
  if (catch_signals() < 0 || make_partial(rs) < 0) {
    (void)tape_close(fd);  // nothing was read yet
    return ::lstat(rs.partial.c_str(), &sb) == 0 ? left_partial(rs) : S_USAGE;
  }
  rs.image.pool = &rs.batch_pool;
  rs.image.h256 =
      std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha256()}, rs.read_pool, rq.threads);
  rs.image.h512 =
      std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha512()}, rs.read_pool, rq.threads);
  rs.image.back = std::make_unique<bag::readback>(
      rs.image.read_fd, rs.read_pool, std::vector<bag::stream_hasher *>{rs.image.h256.get(), rs.image.h512.get()},
      rq.threads);
  rs.file_hash =
      std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha256()}, rs.batch_pool, rq.threads);
  rs.image.records.push_back(rs.file_hash.get());
  if (rq.files) {
    rs.file_hash512 =
        std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha512()}, rs.batch_pool, rq.threads);
    rs.image.records.push_back(rs.file_hash512.get());
  }

  rs.f.start = std::time(nullptr);
  log_line(rs.log, "start: reelbag (reeltools) %s: %s", REELTOOLS_VERSION, rq.command.c_str());
  log_line(rs.log, "source: %s (%s)", rq.tape, rs.f.source_kind.c_str());
  if (!rs.f.density.empty())
    log_line(rs.log, "drive: density %s, block size %s", rs.f.density.c_str(), rs.f.block_size.c_str());
  log_line(rs.log, "position: file %" PRId64 ", block %" PRId64, w.start_file, w.start_block);
  if (w.start_block > 0) {
    std::fprintf(stderr,
                 "reelbag: %s stands at block %" PRId64 " of file %" PRId64 ": that file is captured from there\n",
                 rq.tape, w.start_block, w.start_file);
  }

  failure fl;
  walk_event ev;
  bool ok = true;
  stop_point at{&rs, w.file, w.block};
  progress_stop_when(&stop_signal, stop_in_read, &at);
  progress_size(progress_image_size(fd));
  progress_counts counts;
  for (bool more = true; ok;) {
    {
      progress_read reading;  // a stop may be taken while it waits
      more = walk_next(w, ev);
    }
    if (!more) break;
    if (on_event(rs, mb, ev, fl) < 0 || rs.log.failed) ok = false;
    at.file = w.file;
    at.block = w.block;
    walk_progress(counts, ev, fd);
    if (stop_signal != 0) break;
  }
  progress_end();
  if (stop_signal != 0) {
    (void)tape_close(fd);  // only read
    return interrupted(at);
  }
  (void)tape_close(fd);  // only read: its close has nothing to lose
  if (ok && finish_walk(rs, w, fl) < 0) ok = false;
  if (rs.log.failed && fl.what.empty()) fail(fl, std::string("writing ") + log_name, ENOSPC);
  if (!ok || !fl.what.empty()) {
    log_line(rs.log, "failed: %s: %s", fl.what.c_str(), std::strerror(fl.error));
    std::fprintf(stderr, "reelbag: %s: %s\n", fl.what.c_str(), std::strerror(fl.error));
    return left_partial(rs);
  }
  rs.f.end = std::time(nullptr);
  const tape_map &t = rs.map;
  rs.f.files = static_cast<int64_t>(t.files.size());
  rs.f.blocks = t.blocks;
  rs.f.bytes = t.bytes;
  rs.f.bad = t.bad;
  rs.f.ending = map_end_line(t).substr(5);  // without "end: "
  if (t.stop.met) rs.f.stop = "after file " + std::to_string(t.stop.after_file);
  log_line(rs.log, "end: %s; %" PRId64 " files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks",
           rs.f.ending.c_str(), rs.f.files, t.blocks, t.bytes, t.bad);
  if (rs.log.failed || ::fsync(rs.log.fd) < 0 || ::close(rs.log.fd) < 0) {
    std::fprintf(stderr, "reelbag: writing %s: %s\n", log_name, std::strerror(errno));
    return left_partial(rs);
  }
  rs.log.fd = -1;
  if (write_tags(rs, fl) < 0) {
    std::fprintf(stderr, "reelbag: %s: %s\n", fl.what.c_str(), std::strerror(fl.error));
    return left_partial(rs);
  }
  if (::renameat2(AT_FDCWD, rs.partial.c_str(), AT_FDCWD, rq.bag.c_str(), RENAME_NOREPLACE) < 0) {
    std::fprintf(stderr, "reelbag: cannot rename %s to %s: %s\n", rs.partial.c_str(), rq.bag.c_str(),
                 std::strerror(errno));
    return left_partial(rs);
  }
  (void)sync_dir(parent_of(rq.bag));  // the rename is made; a failed sync of it leaves a bag either way
  std::printf("%s: %" PRId64 " files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks; %s\n",
              rq.bag.c_str(), rs.f.files, t.blocks, t.bytes, t.bad, rs.f.ending.c_str());
  const int status = map_status(t);
  if (status == map_stopped) {
    std::fprintf(stderr, "reelbag: %s: the reading stopped before the end of the data: %s\n", rq.tape,
                 rs.f.ending.c_str());
    return S_STOPPED;
  }
  return status == map_bad ? S_BAD : S_OK;
}

namespace {

// The map of an image, walked as a capture walks a tape: 0, or -1 with the
// reason in why.
int map_of_image(const std::string &path, size_t read_size, tape_map &m, std::string &why) {
  (void)tape_image_window(tape_window);  // larger than the smallest: cannot fail
  int fd = tape_open(path.c_str(), O_RDONLY);
  (void)tape_image_window(0);  // back to the default: cannot fail
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  walker w;
  walk_opts wo;
  wo.read_size = read_size;
  wo.reading = walk_bytes;
  if (walk_start(w, fd, wo) < 0) {
    why = std::string("not a tape image: ") + std::strerror(errno);
    (void)tape_close(fd);  // only read
    return -1;
  }
  m.image = true;
  m.digest = true;
  map_builder mb(m, w);
  progress_size(progress_image_size(fd));
  progress_counts counts;  // for the status line of --check
  walk_event ev;
  int r = 0;
  while (walk_next(w, ev)) {
    walk_progress(counts, ev, fd);
    if (mb.add(ev) == map_failed) r = -1;
  }
  (void)tape_close(fd);  // only read
  if (r < 0) why = "OpenSSL's SHA-256 failed";
  return r;
}

}  // namespace

void check_map(const std::string &dir, std::vector<std::string> &findings) {
  // A bag made by another tool, with neither the map nor the image, is
  // checked as a bag only.
  struct stat sb {};
  if (::lstat((dir + "/" + map_name).c_str(), &sb) < 0 && errno == ENOENT &&
      ::lstat((dir + "/" + image_name).c_str(), &sb) < 0 && errno == ENOENT) {
    std::fprintf(stderr, "reelbag: %s: no %s and no %s: checked as a bag only\n", dir.c_str(), map_name, image_name);
    return;
  }
  std::string text;
  {
    std::string path = dir + "/" + map_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      findings.push_back(std::string(map_name) + ": cannot be read: " + std::strerror(errno));
      return;
    }
    char buf[65536];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
    (void)::close(fd);  // read only
  }
  json stored = json::parse(text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object() || !stored.contains("files") || !stored["files"].is_array() ||
      !stored.contains("total")) {
    findings.push_back(std::string(map_name) + ": not a map of a tape");
    return;
  }
  size_t read_size = stored.value("read_size", size_t{1} << 20);
  tape_map m;
  std::string why;
  if (map_of_image(dir + "/" + image_name, read_size, m, why) < 0) {
    findings.push_back(std::string(image_name) + ": " + why);
    return;
  }
  // The image begins at its own file 0 where the capture began at the
  // tape's file start.file.
  const int64_t first = stored["start"].value("file", int64_t{0});
  json found = json::parse(map_json(m, map_status(m)));
  const json &sf = stored["files"];
  const json &ff = found["files"];
  for (size_t i = 0; i < sf.size() || i < ff.size(); ++i) {
    const int64_t number = first + static_cast<int64_t>(i);
    if (i >= ff.size()) {
      findings.push_back(std::string(image_name) + ": file " + std::to_string(number) + " of " + map_name +
                         " is not in the image");
      continue;
    }
    if (i >= sf.size()) {
      findings.push_back(std::string(image_name) + ": the image holds file " + std::to_string(number) +
                         ", which is not in " + map_name);
      continue;
    }
    for (const char *key : {"blocks", "bytes", "bad", "sha256", "sizes"}) {
      if (!sf[i].contains(key) || sf[i][key] == ff[i][key]) continue;
      std::string what = std::string(image_name) + ": file " + std::to_string(number) + ": ";
      if (ff[i][key].is_array()) what += std::string("the block sizes differ from ") + map_name;
      else
        what += std::string(key) + " " + ff[i][key].dump() + " in the image, " + sf[i][key].dump() + " in " + map_name;
      findings.push_back(what);
    }
  }
  if (stored["total"] != found["total"]) {
    findings.push_back(std::string(image_name) + ": the totals " + found["total"].dump() + " differ from " + map_name +
                       " " + stored["total"].dump());
  }
  // A drive's end or an image's end-of-medium word is not in the image;
  // two closing marks are.
  if (stored["end"].value("kind", "") == "marks" && found["end"].value("kind", "") != "marks")
    findings.push_back(std::string(image_name) + ": it does not end in two file marks as " + map_name + " says");
}

}  // namespace capture
