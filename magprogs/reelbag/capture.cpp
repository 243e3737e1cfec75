// The capture: one walk over the tape feeds the image, the digests, the
// disc files of --files, the map and the log; then the tag files are
// written and the partial bag is renamed to its name.
#include "reelbag/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "labels/label_map.h"
#include "labels/scan.h"
#include "lib/args.h"
#include "lib/shell_word.h"
#include "reelbag/bagit.h"
#include "reelbag/check.h"
#include "reelbag/digest.h"
#include "reelbag/journal.h"
#include "report/report.h"
#include "tape/drive.h"
#include "tape/drive_say.h"
#include "tape/formats.h"
#include "tape/limits.h"  // max_blksize: the largest block the tools read
#include "lib/progress.h"
#include "tape/tape.h"
#include "walk/map.h"
#include "walk/drive_json.h"
#include "walk/drive_run.h"
#include "walk/resume.h"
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
// so that after a crash the log ends where the capture did.  A tag file:
// each line is UTF-8, with names written as bag-info.txt writes values.
struct capture_log {
  int fd = -1;
  int error = 0;  // errno of a line that could not be written (a full disc): the capture fails
};

void log_line(capture_log &lg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(capture_log &lg, const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  const std::string line = iso_time(std::time(nullptr)) + " " + bag::info_value(text) + "\n";
  if (lg.fd < 0 || lg.error != 0) return;
  const ssize_t w = ::write(lg.fd, line.data(), line.size());
  if (w != static_cast<ssize_t>(line.size())) lg.error = w < 0 ? errno : ENOSPC;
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

// The n bytes at p copied into chunks of the pool for the hashers hs: a
// block larger than a batch, or a pipe's bytes as they pass.
void hash_copy(bag::chunk_pool &pool, std::span<bag::stream_hasher *const> hs, const unsigned char *p, size_t n) {
  for (size_t off = 0; off < n;) {
    bag::chunk c = pool.take();
    c->len = std::min(n - off, c->size);
    std::memcpy(c->data, p + off, c->len);
    for (bag::stream_hasher *h : hs) h->add_chunk(c, 0, c->len);
    off += c->len;
  }
}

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
    hash_copy(*im.pool, im.records, p, n);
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

// Puts a file written on the disc and closes it: 0, or -1 with errno of the
// first call that failed.  fd is -1 after it either way.
int sync_close(int &fd) {
  int r = ::fsync(fd);
  int e = errno;
  if (::close(fd) < 0 && r == 0) {
    r = -1;
    e = errno;
  }
  fd = -1;
  errno = e;
  return r;
}

int close_file(files_out &fo) {
  if (fo.fd < 0) return 0;
  const int r = sync_close(fo.fd);
  if (r < 0) fo.error = errno;
  return r;
}

// The source as it was received: the bytes of its file, digested, and
// with --keep-source copied into the payload.  A file is read again on a
// thread of its own beside the walk: it is on a disc, and reading it again
// reads no tape.  A pipe's bytes pass once: the tape layer hands them over
// as it reads them (tape_stream_tap), and what follows the end of the
// tape's data is read here, to the pipe's end.  A drive is no file: it has
// none of this, its image is the capture.
struct source_in {
  enum kind_t : int { device, file, pipe } kind = device;
  int fd = -1;            // a file: opened again, to be read beside the walk
  struct stat opened {};  // a file: as it was when the capture began
  bag::chunk_pool *pool = nullptr;
  std::unique_ptr<bag::stream_hasher> h256, h512;
  std::unique_ptr<bag::readback> back;  // a file: feeds h256 and h512, destroyed before them
  int64_t bytes = 0;                    // a pipe: the bytes handed over so far
  int keep_fd = -1;                     // a pipe with --keep-source: its copy, written as the bytes pass
  int error = 0;                        // errno of a write of that copy that failed
  ~source_in() {
    back.reset();                              // its thread reads fd
    if (fd >= 0) (void)::close(fd);            // read only
    if (keep_fd >= 0) (void)::close(keep_fd);  // only a capture that failed leaves it open
  }
};

const char *kind_name(source_in::kind_t k) {
  switch (k) {
    case source_in::file: return "image";
    case source_in::pipe: return "pipe";
    case source_in::device: break;
  }
  return "device";
}

// The tape layer's tap of a pipe: each byte as the layer reads it.
void source_tapped(void *ctx, const unsigned char *p, size_t n) {
  auto &s = *static_cast<source_in *>(ctx);
  bag::stream_hasher *const hs[] = {s.h256.get(), s.h512.get()};
  hash_copy(*s.pool, hs, p, n);
  s.bytes += static_cast<int64_t>(n);
  if (s.keep_fd >= 0 && s.error == 0 && write_all(s.keep_fd, p, n) < 0) s.error = errno;
}

// The name of the source's copy in the payload: data/source and the
// extensions of what it holds.
std::string kept_name(const char *format, const char *compression) {
  static constexpr const char *ext[][2] = {{"simh", ".tap"},  {"aws", ".aws"}, {"het", ".het"},
                                           {"tpc", ".tpc"},   {"p7b", ".p7b"}, {"gzip", ".gz"},
                                           {"bzip2", ".bz2"}, {"xz", ".xz"},   {"zstd", ".zst"}};
  std::string name = source_name;
  for (const char *what : {format, compression})
    for (const auto &e : ext)
      if (what && std::strcmp(what, e[0]) == 0) name += e[1];
  return name;
}

// What the capture found, for bag-info.txt and the messages.
struct facts {
  std::string source_kind;
  // The source as received: an image's format ("het") and compression
  // ("gzip", "none"), the bytes of its file and their digests; "" and -1 on
  // a drive.  source_kept: its copy in the payload, "" without --keep-source.
  std::string source_format, source_compression, source_sha256, source_sha512, source_kept;
  int64_t source_size = -1;
  std::string density, block_size;  // from a drive's status, "" when it gives none
  // The drive as an agent of the capture (bag-info's Capture-Drive-*): its
  // identity and what it counted over the reading; none for an image.
  std::vector<std::pair<std::string, std::string>> drive;
  int64_t start_file = 0, start_block = 0;
  time_t start = 0, end = 0;
  int64_t files = 0, blocks = 0, bytes = 0, bad = 0;
  int64_t bad_not_kept = 0;  // bad blocks the image could not record
  std::string ending;
  std::string stop;  // where reeldump and reelcopy stop without -E, "" when nowhere
  std::vector<resumption> resumed;  // each time the capture went on after it was cut off
  // Of a labelled tape: its label standard ("IBM standard labels in
  // EBCDIC"), and its volume label's id and owner; "" when none.
  std::string labels, volume_id, owner;
};

// The run of one capture.
struct run_state {
  // The pools outlive the hashers and the chunks they hold.
  bag::chunk_pool batch_pool{batches, chunk_size};
  bag::chunk_pool read_pool{read_chunks, chunk_size};
  bag::chunk_pool source_pool{batches, chunk_size};  // of the source's digests
  const request *rq = nullptr;
  std::string partial;        // BAG.partial
  bool made_partial = false;  // this capture made it
  capture_log log;
  image_out image;
  files_out files;
  // Per tape file: SHA-256, and SHA-512 with --files, each on a thread of
  // its own, as the writing waits for them when they fall behind.
  std::unique_ptr<bag::stream_hasher> file_hash, file_hash512;
  source_in source;
  tape_map map;  // built by the walk library's map_builder, as reelmap lists it
  // The labels and contents beside it, as reelmap reads them: made where
  // the walk starts, or where the capture began when one goes on.
  std::optional<tape_scan> scan;
  facts f;
  // A drive's facts after its close (tape/drive.h), for drive.json and the
  // page; none for an image.
  std::optional<drive_facts> drive;
  // What the page (report.html) shows beyond the map: the blocks read after
  // re-reads, the files cut short, the data sets, the drive.
  report_extras page;
  // The walk met more than good blocks and file marks (a bad block, a
  // re-read, a stretch spaced over, a stop before the end): the image is
  // then checked against the map before the bag is named complete.
  bool irregular = false;
  // What a capture cut off needs to go on, written at every mark: the
  // request and the facts of the start, and the walk where it stands.
  journal jr;
  bool journaled = false;  // the partial bag holds a journal
  const walker *walk = nullptr;
};

// ---------------------------------------------------------------------------
// The events of the walk.

// What made the capture fail: the reason, for the log and the message.
struct failure {
  std::string what;  // "writing data/tape.tap"
  int error = 0;
  std::string why;  // in place of error's text, where no system call failed
  // It lies in what the tape holds (damage, a block too long, an image not
  // its map): a capture that went on would meet it again.
  bool in_the_tape = false;
  std::string text() const { return what + ": " + (why.empty() ? std::strerror(error) : why); }
};


// A digest that cannot be made is never written down as if it had been:
// the capture fails.
constexpr const char *digest_failed = "OpenSSL's digest failed";

int fail(failure &fl, std::string what, int error) {
  fl.what = std::move(what);
  fl.error = error;
  return -1;
}

int fail(failure &fl, std::string what, std::string why) {
  fl.what = std::move(what);
  fl.why = std::move(why);
  return -1;
}

// A failure of what the tape holds.
int fail_at_tape(failure &fl, std::string what, std::string why) {
  fl.in_the_tape = true;
  return fail(fl, std::move(what), std::move(why));
}

// What makes a block of n bytes, longer than the read size, fit a capture.
std::string too_long_hint(int64_t n, size_t read_size) {
  if (n > max_blksize) return ": reelbag reads blocks of at most " + std::to_string(max_blksize) + " bytes";
  if (n < 0) {
    if (read_size >= static_cast<size_t>(max_blksize)) return "";
    n = max_blksize;  // its size is not known: the most there is
  }
  return ": capture the tape again with -b " + std::to_string(n);
}

int ensure_file_open(run_state &rs, int64_t fileno, failure &fl) {
  if (!rs.rq->shape.files || rs.files.fd >= 0) return 0;
  if (open_file(rs.files, fileno) < 0) return fail(fl, "creating " + rs.files.name, rs.files.error);
  return 0;
}

// The journal brought to where the walk stands, after a mark: the last
// whole file, where its mark ends in the image (which the mark put on the
// disc), and the counts of the map and of the walk there.
int note_mark(run_state &rs, failure &fl) {
  struct stat sb {};
  if (::fstat(rs.image.read_fd, &sb) < 0) return fail(fl, std::string("reading back ") + image_name, errno);
  journal &j = rs.jr;
  const tape_map &m = rs.map;
  j.whole_files = static_cast<int64_t>(m.files.size());
  j.image_bytes = sb.st_size;
  j.blocks = m.blocks;
  j.bytes = m.bytes;
  j.bad = m.bad;
  j.marks = rs.walk->marks;
  j.stops = rs.walk->stops;
  j.failed_in_row = rs.walk->n_err;
  j.stop_met = m.stop.met;
  j.stop_after_file = m.stop.after_file;
  j.stop_failed_between = m.stop.failed_between;
  if (write_journal(rs.partial, j) < 0) return fail(fl, std::string("writing ") + journal_name, errno);
  return 0;
}

// The map has completed a file: its digests closed, its disc file closed.
// The blocks it ended with may wait in the batch still (no mark after them).
// A file that a mark ends is whole on the disc: the journal says so.
int file_done(run_state &rs, const walk_event &ev, failure &fl) {
  feed_records(rs.image);
  rs.file_hash->end_stream();
  if (rs.file_hash512) rs.file_hash512->end_stream();
  if (rs.rq->shape.files) {
    if (ensure_file_open(rs, rs.map.files.back().number, fl) < 0) return -1;
    if (close_file(rs.files) < 0) return fail(fl, "writing " + rs.files.name, rs.files.error);
  }
  return ev.kind == walk_event::file_end ? note_mark(rs, fl) : 0;
}

int on_block(run_state &rs, const walk_event &ev, failure &fl) {
  const size_t n = static_cast<size_t>(ev.length);
  if (put_block(rs.image, ev.data, n) < 0) return fail(fl, std::string("writing ") + image_name, rs.image.error);
  if (rs.rq->shape.files) {
    if (ensure_file_open(rs, ev.fileno, fl) < 0) return -1;
    if (write_all(rs.files.fd, ev.data, n) < 0) return fail(fl, "writing " + rs.files.name, errno);
  }
  return 0;
}

int on_bad(run_state &rs, const walk_event &ev, failure &fl) {
  const size_t kept = ev.recovered && ev.length > 0 ? static_cast<size_t>(ev.length) : 0;
  rs.irregular = true;
  if (ev.length > 0 && !ev.recovered) {
    // An image recorded bytes of it, more than a read takes: the bag's image
    // could keep only a bad block without them, unlike the tape's.
    log_line(rs.log, "bad block: file %" PRId64 " block %" PRId64 ", %" PRId64 " bytes recovered", ev.fileno, ev.blkno,
             ev.length);
    return fail_at_tape(
        fl, std::string(rs.rq->tape) + ": file " + std::to_string(ev.fileno) + " block " + std::to_string(ev.blkno),
        "a bad block of which " + std::to_string(ev.length) + " bytes were recovered, more than the read size " +
            std::to_string(rs.rq->shape.read_size) + too_long_hint(ev.length, rs.rq->shape.read_size));
  }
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

// One event of the walk: the image, the files, the log; then the labels
// and the map.
int on_event(run_state &rs, map_builder &mb, const walker &w, const walk_event &ev, failure &fl) {
  int r = 0;
  report_note(rs.page, ev);
  switch (ev.kind) {
    case walk_event::block: r = on_block(rs, ev, fl); break;
    case walk_event::bad: r = on_bad(rs, ev, fl); break;
    case walk_event::reread:
      rs.irregular = true;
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
      if (drive_alarming(ev.alerts)) {
        log_line(rs.log, "warning: the drive raised TapeAlert %s at the file mark after file %" PRId64,
                 map_alert_words(ev.alerts).c_str(), ev.fileno);
      }
      if (put_mark(rs.image) < 0) r = fail(fl, std::string("writing ") + image_name, rs.image.error);
      break;
    case walk_event::skipped:
      rs.irregular = true;
      rs.jr.cut_files.push_back(ev.fileno);
      log_line(rs.log,
               "warning: the rest of file %" PRId64 " from block %" PRId64 " was spaced over: it is not in the image",
               ev.fileno, ev.blkno);
      std::fprintf(stderr, "reelbag: warning: the rest of file %" PRId64 " from block %" PRId64 " was spaced over\n",
                   ev.fileno, ev.blkno);
      break;
    case walk_event::end: break;
  }
  if (r < 0) return -1;
  rs.scan->add(ev, w);  // first: a file the map ends, the scan has ended too
  switch (mb.add(ev)) {
    case map_file_done:
      label_map_file(*rs.scan, rs.map.files.back());
      return file_done(rs, ev, fl);
    case map_stop_met: label_map_stop(*rs.scan, rs.map.stop); return 0;
    case map_failed: return fail(fl, "the map's digest", EIO);
    default: return 0;
  }
}

// The end-of-medium word of a SIMH image.
constexpr unsigned char eom_word[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Appends the end-of-medium word to the closed image at path, on the disc
// when it returns: 0, or -1 with errno set.
int put_eom(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return -1;
  if (write_all(fd, eom_word, sizeof eom_word) < 0) {
    const int e = errno;
    (void)::close(fd);  // the write's failure is the news
    errno = e;
    return -1;
  }
  return sync_close(fd);
}

// After the end event: the second mark of a pair, the image closed, the
// end-of-medium word after it where the tape's data ended at one (the tape
// layer writes none), and the image's digests complete.
int finish_walk(run_state &rs, const walker &w, failure &fl) {
  if (w.end.kind == walk_ending::marks && put_mark(rs.image) < 0)
    return fail(fl, std::string("writing ") + image_name, rs.image.error);
  if (flush_blocks(rs.image) < 0) return fail(fl, std::string("writing ") + image_name, rs.image.error);
  int fd = rs.image.fd;
  rs.image.fd = -1;
  if (tape_close(fd) < 0) return fail(fl, std::string("writing ") + image_name, errno);
  if (w.end.kind == walk_ending::eom && put_eom(rs.partial + "/" + image_name) < 0)
    return fail(fl, std::string("writing ") + image_name, errno);
  if (rs.image.back->finish() < 0) return fail(fl, std::string("reading back ") + image_name, errno);
  rs.image.h256->end_stream();
  rs.image.h512->end_stream();
  return 0;
}

// A walk that stopped at damage or at a block longer than a read leaves a
// part of the tape, which no bag passes off as the whole: its own check
// refuses an image without the block too long that its map holds, and a
// damaged image would be a bag of what could be read of it.
int stopped_short(const run_state &rs, const walker &w, failure &fl) {
  const walk_ending &e = w.end;
  // A read of an image that failed otherwise (a compressed image that fails
  // its check, a file the system cannot read) leaves its blocks in doubt
  // too; a drive's failed read leaves what was read before it as it was.
  const bool image_failed = e.kind == walk_ending::failed && rs.source.kind != source_in::device;
  if (e.kind != walk_ending::damage && e.kind != walk_ending::too_long && !image_failed) return 0;
  std::string why = map_end_line(rs.map).substr(5);  // without "end: "
  if (e.kind == walk_ending::too_long) {
    why += " (file " + std::to_string(e.file) + " block " + std::to_string(e.block) + ")" +
           too_long_hint(e.size, rs.rq->shape.read_size);
  } else if (!rs.map.damage_why.empty()) {
    why += " (" + rs.map.damage_why + ")";
  } else if (const char *reason = tape_reason(); image_failed && reason) {
    why += " (" + std::string(reason) + ")";
  }
  return fail_at_tape(fl, std::string(rs.rq->tape) + ": the reading stopped before the end of the data", why);
}

// ---------------------------------------------------------------------------
// The source as received.

// The kind of what path names, before it is opened (a path that cannot be
// told is left to the open to refuse), and of what fd is open on after.
source_in::kind_t kind_of(const struct stat &sb) {
  if (S_ISREG(sb.st_mode)) return source_in::file;
  if (S_ISFIFO(sb.st_mode)) return source_in::pipe;
  return source_in::device;
}

source_in::kind_t kind_of(const char *path) {
  struct stat sb {};
  return ::stat(path, &sb) == 0 ? kind_of(sb) : source_in::file;
}

// The digests of the source, before the tape is opened: a pipe's first
// bytes pass in the open.
void start_source(run_state &rs) {
  source_in &s = rs.source;
  if (s.kind == source_in::device) return;
  s.pool = &rs.source_pool;
  s.h256 =
      std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha256()}, rs.source_pool, rs.rq->threads);
  s.h512 =
      std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha512()}, rs.source_pool, rs.rq->threads);
}

// A file opened again (the one the tape layer has open: 0, or -1 with errno
// set), and read from now on beside the walk.
int read_source_file(run_state &rs, int tape_fd) {
  source_in &s = rs.source;
  struct stat t {};
  s.fd = ::open(rs.rq->tape, O_RDONLY | O_CLOEXEC);
  if (s.fd < 0 || ::fstat(s.fd, &s.opened) < 0 || ::fstat(tape_fd, &t) < 0) return -1;
  if (t.st_dev != s.opened.st_dev || t.st_ino != s.opened.st_ino) {
    errno = ESTALE;  // another file took its name meanwhile
    return -1;
  }
  s.back = std::make_unique<bag::readback>(
      s.fd, rs.source_pool, std::vector<bag::stream_hasher *>{s.h256.get(), s.h512.get()}, rs.rq->threads);
  s.back->grown();  // all of it is there already
  return 0;
}

// The rest of a pipe after the end of the tape's data, read to the pipe's
// end for the digests of all it brought: 0, or -1 with errno set.
int drain_pipe(int fd, source_in &s) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[chunk_size]);
  for (;;) {
    if (stop_signal != 0) {
      errno = EINTR;
      return -1;
    }
    const ssize_t r = ::read(fd, buf.get(), chunk_size);
    if (r > 0) {
      source_tapped(&s, buf.get(), static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    // A pipe left non-blocking by the program that handed it over.
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// A file that changed while it was captured: its digests are not those of
// what was read.
bool source_changed(const source_in &s) {
  struct stat now {};
  if (::fstat(s.fd, &now) < 0) return true;
  const struct stat &was = s.opened;
  return now.st_size != was.st_size || now.st_mtim.tv_sec != was.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != was.st_mtim.tv_nsec || now.st_ctim.tv_sec != was.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != was.st_ctim.tv_nsec || s.back->hashed() != was.st_size;
}

// After the walk, with the tape still open: the source's format as the
// reading showed it (HET records after AWS ones), a pipe read to its end,
// and the digests of the bytes received.
int source_done(run_state &rs, int fd, failure &fl) {
  source_in &s = rs.source;
  const char *compression = nullptr;
  rs.map.format = tape_format_name(fd, &compression);
  rs.map.compression = compression;
  if (s.kind == source_in::device) return 0;
  rs.f.source_format = rs.map.format ? rs.map.format : "";
  rs.f.source_compression = compression ? compression : "none";
  const std::string tape = rs.rq->tape;
  if (s.kind == source_in::pipe) {
    if (drain_pipe(fd, s) < 0) return fail(fl, "reading the rest of " + tape, errno);
    if (s.error != 0) return fail(fl, std::string("writing ") + source_name, s.error);
    rs.f.source_size = s.bytes;
  } else {
    if (s.back->finish() < 0) return fail(fl, "reading " + tape + " for its digests", errno);
    rs.f.source_size = s.back->hashed();
  }
  s.h256->end_stream();
  s.h512->end_stream();
  if (s.h256->failed() || s.h512->failed()) return fail(fl, "the digests of " + tape, digest_failed);
  rs.f.source_sha256 = s.h256->results().at(0).at(0);
  rs.f.source_sha512 = s.h512->results().at(0).at(0);
  return 0;
}

// Copies the n bytes of the file in into out, from their starts: 0, or -1
// with errno set.  A file that became shorter is found by source_changed().
int copy_bytes(int in, int out, int64_t n) {
  off_t off = 0;
  while (off < n) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - off, int64_t{1} << 30));
    const ssize_t r = ::sendfile(out, in, &off, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
  }
  return 0;
}

// --keep-source: the source's bytes in the payload, on the disc, under the
// name of what they hold; and a file that changed meanwhile fails the capture.
int keep_source(run_state &rs, failure &fl) {
  source_in &s = rs.source;
  const std::string tape = rs.rq->tape;
  if (rs.rq->shape.keep_source) {
    const std::string name = kept_name(rs.map.format, rs.map.compression);
    const std::string path = rs.partial + "/" + name;
    if (s.kind == source_in::pipe) {
      if (sync_close(s.keep_fd) < 0 || ::rename((rs.partial + "/" + source_name).c_str(), path.c_str()) < 0)
        return fail(fl, "writing " + name, errno);
    } else {
      int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (out < 0) return fail(fl, "creating " + name, errno);
      if (copy_bytes(s.fd, out, rs.f.source_size) < 0) {
        const int e = errno;
        (void)::close(out);  // the copy's failure is the news
        return fail(fl, "writing " + name, e);
      }
      if (sync_close(out) < 0) return fail(fl, "writing " + name, errno);
    }
    rs.f.source_kept = name;
  }
  if (s.kind == source_in::file && source_changed(s))
    return fail_at_tape(fl, tape, "it changed while it was captured: its digests would not be those of what was read");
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

// The drive's density and block size, as the driver gives them; the block
// size the one found at the open, before the switch to variable blocks for
// the reading (walk_drive_open()).
void drive_status(int fd, facts &f) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%02lx", (st.mt_dsreg & MT_ST_DENSITY_MASK) >> MT_ST_DENSITY_SHIFT);
  f.density = buf;
  long bs = (st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT;
  drive_facts d;
  bool switched = false;
  if (tape_drive_facts(fd, &d) == 0 && d.block_size >= 0) {
    bs = d.block_size;
    switched = d.variable_for_run;
  }
  f.block_size = bs == 0 ? "0 (variable)" : std::to_string(bs) + (switched ? " (read in variable blocks)" : "");
}

// The drive's identity and what it counted over the reading, as bag-info
// fields.
std::vector<std::pair<std::string, std::string>> drive_fields(const drive_facts &d) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char *, const std::string *> id[] = {{"Capture-Drive-Vendor", &d.vendor},
                                                             {"Capture-Drive-Product", &d.product},
                                                             {"Capture-Drive-Revision", &d.revision},
                                                             {"Capture-Drive-Serial", &d.serial}};
  for (const auto &[label, value] : id)
    if (!value->empty()) out.emplace_back(label, *value);
  for (const drive_difference &c : drive_differences(d)) {
    if (c.page != 0x03) continue;
    const std::string key = c.key;
    if (key == "corrected") out.emplace_back("Capture-Drive-Read-Errors-Corrected", std::to_string(c.difference));
    if (key == "uncorrected") out.emplace_back("Capture-Drive-Read-Errors-Uncorrected", std::to_string(c.difference));
    if (key == "rereads") out.emplace_back("Capture-Drive-Read-Retries", std::to_string(c.difference));
  }
  std::string flags;
  for (const drive_alert_reading &a : d.alerts) {
    for (int n = 1; n <= 64; ++n) {
      if (!(a.flags >> (n - 1) & 1)) continue;
      flags += (flags.empty() ? "" : ", ") + std::to_string(n) + " " + tapealert_name(n);
    }
  }
  if (!flags.empty()) out.emplace_back("Capture-Drive-TapeAlert", flags);
  out.emplace_back("Capture-Drive-Facts", drive_name);
  return out;
}

std::string bag_info_text(const request &rq, const facts &f, uint64_t oxum_bytes, uint64_t oxum_files) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Bag-Software-Agent", std::string("reelbag (reeltools) ") + REELTOOLS_VERSION},
      {"Bagging-Date", utc_text(f.end, "%Y-%m-%d")},
      {"Payload-Oxum", bag::payload_oxum(oxum_bytes, oxum_files)},
      {"Capture-Source", rq.tape},
      {"Capture-Source-Kind", f.source_kind},
  };
  if (f.source_size >= 0) {
    fields.emplace_back("Capture-Source-Format", f.source_format);
    fields.emplace_back("Capture-Source-Compression", f.source_compression);
    fields.emplace_back("Capture-Source-Size", std::to_string(f.source_size));
    fields.emplace_back("Capture-Source-SHA256", f.source_sha256);
    fields.emplace_back("Capture-Source-SHA512", f.source_sha512);
  }
  if (!f.source_kept.empty()) fields.emplace_back("Capture-Source-Kept", f.source_kept);
  if (!f.density.empty()) fields.emplace_back("Capture-Drive-Density", f.density);
  if (!f.block_size.empty()) fields.emplace_back("Capture-Drive-Block-Size", f.block_size);
  fields.insert(fields.end(), f.drive.begin(), f.drive.end());
  fields.emplace_back("Capture-Start-Position",
                      "file " + std::to_string(f.start_file) + ", block " + std::to_string(f.start_block));
  fields.emplace_back("Capture-Start", iso_time(f.start));
  fields.emplace_back("Capture-End", iso_time(f.end));
  for (const resumption &r : f.resumed)
    fields.emplace_back("Capture-Resumed", iso_time(r.when) + ", at file " + std::to_string(r.file));
  fields.emplace_back("Capture-Image", std::string(image_name) + " (SIMH)");
  fields.emplace_back("Tape-Files", std::to_string(f.files));
  fields.emplace_back("Tape-Blocks", std::to_string(f.blocks));
  fields.emplace_back("Tape-Bytes", std::to_string(f.bytes));
  fields.emplace_back("Tape-Bad-Blocks", std::to_string(f.bad));
  if (f.bad_not_kept > 0) fields.emplace_back("Tape-Bad-Blocks-Not-In-Image", std::to_string(f.bad_not_kept));
  fields.emplace_back("Tape-Data-End", f.ending);
  if (!f.stop.empty()) fields.emplace_back("Tape-Stop-Without-E", "two file marks " + f.stop);
  if (!f.labels.empty()) fields.emplace_back("Tape-Labels", f.labels);
  // The volume as BagIt readers show a sender's identifier, unless --info
  // gives one.
  const auto given = [&](const char *label) {
    for (const auto &kv : rq.shape.info)
      if (strcasecmp(kv.first.c_str(), label) == 0) return true;
    return false;
  };
  if (!f.volume_id.empty() && !given("Internal-Sender-Identifier"))
    fields.emplace_back("Internal-Sender-Identifier", f.volume_id);
  if (!f.volume_id.empty() && !given("Internal-Sender-Description"))
    fields.emplace_back("Internal-Sender-Description",
                        "tape volume " + f.volume_id + (f.owner.empty() ? "" : ", owner " + f.owner));
  for (const auto &kv : rq.shape.info) fields.push_back(kv);
  return bag::info_text(fields);
}

// The map, with the files' digests from the hashing thread, in tape-map.json.
int write_map(run_state &rs, failure &fl) {
  if (rs.file_hash->failed()) return fail(fl, "the digests of the tape files", digest_failed);
  const auto &file_sums = rs.file_hash->results();
  for (size_t i = 0; i < rs.map.files.size() && i < file_sums.size(); ++i) rs.map.files[i].sha256 = file_sums[i][0];
  rs.map.digest = true;
  label_map_tail(*rs.scan, rs.map);
  if (bag::write_new_file(rs.partial + "/" + map_name, map_json(rs.map, map_status(rs.map)) + "\n") < 0)
    return fail(fl, std::string("writing ") + map_name, errno);
  return 0;
}

// The image against the map, as --check compares them, where the walk met
// more than good blocks and file marks: a bag is named complete only when
// its own check passes.  Each finding goes to the log and standard error.
int check_own_map(run_state &rs, failure &fl) {
  if (!rs.irregular && walk_complete(rs.map.end)) return 0;
  const std::vector<std::string> findings = check::map_only(rs.partial).findings;
  if (findings.empty()) return 0;
  for (const auto &f : findings) {
    log_line(rs.log, "finding: %s", f.c_str());
    std::fprintf(stderr, "reelbag: %s: %s\n", rs.partial.c_str(), f.c_str());
  }
  return fail_at_tape(fl, "the bag's own check",
              std::to_string(findings.size()) + (findings.size() == 1 ? " finding" : " findings") +
                  ": the image is not what its map says");
}

// The capture report's page of the tape: its map, what the walk noted, the
// data sets of its labels and, from a drive, what the drive said.
std::string page_of(run_state &rs) {
  report_extras &x = rs.page;
  x.tool = "reelbag";
  x.version = REELTOOLS_VERSION;
  x.date = utc_text(rs.f.end, "%Y-%m-%d %H:%M:%S UTC");
  for (const label_map_name &l : label_map_names(*rs.scan)) x.labels.push_back({l.file, l.name, l.kind});
  return report_html(rs.map, x);
}

// Writes the tag files of a bag whose payload and map are complete.
int write_tags(run_state &rs, failure &fl) {
  const request &rq = *rs.rq;
  const std::string &dir = rs.partial;
  if ((rs.file_hash512 && rs.file_hash512->failed()) || rs.image.h256->failed() || rs.image.h512->failed())
    return fail(fl, "the digests of the payload", digest_failed);
  const auto &file_sums = rs.file_hash->results();
  const std::vector<bag::digest_list> none;
  const auto &file_sums512 = rs.file_hash512 ? rs.file_hash512->results() : none;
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
  if (!rs.f.source_kept.empty()) {
    m256.emplace_back(rs.f.source_sha256, rs.f.source_kept);
    m512.emplace_back(rs.f.source_sha512, rs.f.source_kept);
    oxum_bytes += static_cast<uint64_t>(rs.f.source_size);
    ++oxum_files;
  }
  std::vector<std::pair<std::string, std::string>> tags = {
      {"manifest-sha256.txt", bag::manifest_text(m256)},
      {"manifest-sha512.txt", bag::manifest_text(m512)},
      {"bag-info.txt", bag_info_text(rq, rs.f, oxum_bytes, oxum_files)},
  };
  if (rs.drive) tags.emplace_back(drive_name, drive_json(*rs.drive).dump() + "\n");
  tags.emplace_back(page_name, page_of(rs));
  // A tag manifest for each algorithm of the payload's, as BagIt asks.
  bag::multi_digest d({bag::digest_named(bag::payload_algorithms[0]), bag::digest_named(bag::payload_algorithms[1])});
  std::vector<std::pair<std::string, std::string>> tagm[2];
  for (const auto &[name, text] : tags) {
    if (bag::write_new_file(dir + "/" + name, text) < 0) return fail(fl, "writing " + name, errno);
  }
  // The tag manifests cover every tag file but themselves, the log included.
  std::vector<std::string> listed = {"bagit.txt", "bag-info.txt", "manifest-sha256.txt", "manifest-sha512.txt",
                                     map_name,    log_name};
  if (rs.drive) listed.push_back(drive_name);
  listed.push_back(page_name);
  for (const std::string &name : listed) {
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
    const bag::digest_list sums = d.finish();
    if (d.failed()) return fail(fl, std::string("the digests of ") + name, digest_failed);
    for (size_t i = 0; i < 2; ++i) tagm[i].emplace_back(sums[i], name);
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = std::string("tagmanifest-") + bag::payload_algorithms[i] + ".txt";
    if (bag::write_new_file(dir + "/" + name, bag::manifest_text(tagm[i])) < 0)
      return fail(fl, "writing " + name, errno);
  }
  if (sync_dir(dir + "/data") < 0 || sync_dir(dir) < 0) return fail(fl, "syncing " + dir, errno);
  return 0;
}

// A capture that cannot be completed: what is left and what to do with it.
// One cut off by what befell it (a signal, a full disc) goes on where it
// stopped; one that stopped at what the tape holds, or that read a pipe,
// which cannot be read again, is captured again.
int left_partial(const run_state &rs, const failure *fl = nullptr) {
  const std::string p = shell_word(rs.partial.c_str(), shell_also_plain);
  std::fprintf(stderr, "reelbag: no bag: the partial capture is left in %s with its log (%s)\n", rs.partial.c_str(),
               log_name);
  if (rs.journaled && !(fl && fl->in_the_tape) && rs.source.kind != source_in::pipe) {
    const std::string b = shell_word(rs.rq->bag.c_str(), shell_also_plain);
    if (rs.source.kind == source_in::device)
      std::fprintf(stderr, "reelbag: to go on where it stopped, the reel rewound to its load point: reelbag --resume %s\n",
                   b.c_str());
    else std::fprintf(stderr, "reelbag: to go on where it stopped: reelbag --resume %s\n", b.c_str());
    std::fprintf(stderr, "reelbag: to discard it: rm -r %s\n", p.c_str());
    return status_no_bag;
  }
  std::fprintf(stderr,
               "reelbag: to discard it: rm -r %s; to capture again, discard it, put the tape back where\n"
               "reelbag: this capture started and run the same command again\n",
               p.c_str());
  return status_no_bag;
}

// A capture refused before anything was read: the partial bag made for it
// is removed, and nothing is left.
int refused(run_state &rs) {
  if (rs.image.fd >= 0) (void)tape_close(rs.image.fd);  // an empty image, about to go
  rs.image.fd = -1;
  for (int *fd : {&rs.image.read_fd, &rs.log.fd, &rs.source.keep_fd}) {
    if (*fd >= 0) (void)::close(*fd);  // files about to go
    *fd = -1;
  }
  if (!rs.made_partial) return status_usage;
  std::error_code ec;
  std::filesystem::remove_all(rs.partial, ec);
  if (ec) std::fprintf(stderr, "reelbag: %s cannot be removed: %s\n", rs.partial.c_str(), ec.message().c_str());
  return status_usage;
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

// Makes the partial bag: BAG.partial, its data/, bagit.txt, the log, the
// image, and the copy of a pipe kept as it passes.
int make_partial(run_state &rs) {
  const std::string &p = rs.partial;
  if (::mkdir(p.c_str(), 0777) < 0) {
    std::fprintf(stderr, "reelbag: cannot create %s: %s\n", p.c_str(), std::strerror(errno));
    return -1;
  }
  rs.made_partial = true;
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
  if (rs.rq->shape.keep_source && rs.source.kind == source_in::pipe) {
    const std::string kept = p + "/" + source_name;
    rs.source.keep_fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (rs.source.keep_fd < 0) {
      std::fprintf(stderr, "reelbag: cannot create %s: %s\n", kept.c_str(), std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

// Opens the source, its digests begun: the descriptor, or -1 with the
// reason said.
int open_source(run_state &rs) {
  const request &rq = *rs.rq;
  start_source(rs);
  if (rs.source.kind == source_in::pipe) tape_stream_tap(source_tapped, &rs.source);
  (void)tape_image_window(tape_window);  // larger than the smallest: cannot fail
  int fd = tape_open(rq.tape, O_RDONLY);
  const int open_error = errno;
  (void)tape_image_window(0);         // back to the default: cannot fail
  tape_stream_tap(nullptr, nullptr);  // the bag's own image is no pipe
  if (fd < 0) {
    walk_refusal("reelbag:", rq.tape, false, open_error);
    return -1;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) < 0 || kind_of(sb) != rs.source.kind) {
    std::fprintf(stderr, "reelbag: %s changed while it was opened\n", rq.tape);
    (void)tape_close(fd);  // nothing was read of it
    return -1;
  }
  if (rs.source.kind == source_in::file && read_source_file(rs, fd) < 0) {
    std::fprintf(stderr, "reelbag: cannot read %s again for its digests: %s\n", rq.tape, std::strerror(errno));
    (void)tape_close(fd);  // nothing was read of it
    return -1;
  }
  return fd;
}

// The digests of the tape's files, fed by the walk, and by the reading back
// of a partial bag's whole files when a capture goes on.
void start_file_hashers(run_state &rs) {
  const bool threads = rs.rq->threads;
  rs.image.pool = &rs.batch_pool;
  rs.file_hash = std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha256()}, rs.batch_pool, threads);
  rs.image.records.push_back(rs.file_hash.get());
  if (rs.rq->shape.files) {
    rs.file_hash512 =
        std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha512()}, rs.batch_pool, threads);
    rs.image.records.push_back(rs.file_hash512.get());
  }
}

// The digests of the image, read back from its first byte as it grows:
// what a capture that goes on found there as well.
void start_image_hashers(run_state &rs) {
  const bool threads = rs.rq->threads;
  rs.image.h256 = std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha256()}, rs.read_pool, threads);
  rs.image.h512 = std::make_unique<bag::stream_hasher>(std::vector<const EVP_MD *>{EVP_sha512()}, rs.read_pool, threads);
  rs.image.back = std::make_unique<bag::readback>(
      rs.image.read_fd, rs.read_pool, std::vector<bag::stream_hasher *>{rs.image.h256.get(), rs.image.h512.get()},
      threads);
}

walk_opts capture_opts(const request &rq) {
  walk_opts wo;
  wo.read_size = rq.shape.read_size;
  wo.reading = walk_bytes;
  wo.retry = rq.shape.retry;
  wo.stop_on_alert = rq.stop_on_alert;
  wo.tag = "reelbag:";
  wo.name = rq.tape;
  return wo;
}

// A drive is read in variable blocks unless --fixed-block: 0, or -1 after
// the reason when it refused them.
int drive_mode(const request &rq, const source_in &source, int fd) {
  if (source.kind != source_in::device) return 0;
  return walk_drive_open(fd, "reelbag:", rq.tape, rq.fixed_block);
}

// After the close of the tape: a drive's facts, what its counters show said,
// and the drive in bag-info and in the log.
void drive_closed(run_state &rs) {
  drive_facts d;
  if (rs.source.kind != source_in::device || !walk_drive_closed("reelbag:", rs.rq->tape, &d)) return;
  rs.f.drive = drive_fields(d);
  report_drive(rs.page, d);
  for (const auto &[name, value] : rs.page.facts) log_line(rs.log, "drive: %s: %s", name.c_str(), value.c_str());
  rs.drive = std::move(d);
}

// The journal goes before the bag takes its name: a complete bag has none.
// 0, or -1 with errno set.
int drop_journal(const std::string &dir) {
  for (const std::string &name : {std::string(journal_name), std::string(journal_name) + ".new"})
    if (::unlink((dir + "/" + name).c_str()) < 0 && errno != ENOENT) return -1;
  return sync_dir(dir);
}

// The line of a complete capture on standard output, and its status.
int summary(const std::string &bag, const char *tape, int64_t files, int64_t blocks, int64_t bytes, int64_t bad,
            const std::string &ending, int status) {
  std::printf("%s: %" PRId64 " files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks; %s\n", bag.c_str(),
              files, blocks, bytes, bad, ending.c_str());
  if (status == map_stopped) {
    std::fprintf(stderr, "reelbag: %s: the reading stopped before the end of the data: %s\n", tape, ending.c_str());
    return status_stopped;
  }
  return status == map_bad ? status_bad : status_ok;
}

// The walk from where the tape stands to the end of its data, and the bag
// completed and named: the exit status.  fd is closed.
int walk_and_complete(run_state &rs, walker &w, map_builder &mb, int fd) {
  const request &rq = *rs.rq;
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
    if (on_event(rs, mb, w, ev, fl) < 0 || rs.log.error != 0 || rs.source.error != 0) ok = false;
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
  if (!walk_complete(rs.map.end)) {
    if (const char *why = tape_reason()) rs.map.damage_why = why;  // what the format's reader said of it
  }
  if (ok && (stopped_short(rs, w, fl) < 0 || source_done(rs, fd, fl) < 0)) ok = false;
  (void)tape_close(fd);  // only read: its close has nothing to lose
  drive_closed(rs);
  if (ok &&
      (finish_walk(rs, w, fl) < 0 || keep_source(rs, fl) < 0 || write_map(rs, fl) < 0 || check_own_map(rs, fl) < 0))
    ok = false;
  if (rs.source.error != 0 && fl.what.empty()) fail(fl, std::string("writing ") + source_name, rs.source.error);
  if (rs.log.error != 0 && fl.what.empty()) fail(fl, std::string("writing ") + log_name, rs.log.error);
  if (!ok || !fl.what.empty()) {
    log_line(rs.log, "failed: %s", fl.text().c_str());
    std::fprintf(stderr, "reelbag: %s\n", fl.text().c_str());
    return left_partial(rs, &fl);
  }
  rs.f.end = std::time(nullptr);
  rs.f.resumed = rs.jr.resumed;
  const tape_map &t = rs.map;
  rs.f.files = static_cast<int64_t>(t.files.size());
  rs.f.blocks = t.blocks;
  rs.f.bytes = t.bytes;
  rs.f.bad = t.bad;
  rs.f.ending = map_end_line(t).substr(5);  // without "end: "
  if (t.stop.met) rs.f.stop = "after file " + std::to_string(t.stop.after_file);
  const label_volume &v = rs.scan->volume();
  if (v.labelled) {
    rs.f.labels = std::string(v.code == label_ebcdic ? "IBM standard labels in " : "ANSI labels in ") +
                  label_code_name(v.code);
    if (!v.volume.empty() && v.volume.front().kind == label_vol) {
      rs.f.volume_id = v.volume.front().value("volume_id");
      rs.f.owner = v.volume.front().value("owner");
    }
  }
  // The data sets whose trailers count blocks that are not on the tape.
  for (const std::string &why : label_map_faults(*rs.scan, walk_complete(t.end))) {
    log_line(rs.log, "warning: %s", why.c_str());
    std::fprintf(stderr, "reelbag: %s: %s\n", rq.tape, why.c_str());
  }
  if (rs.f.source_size >= 0) {
    log_line(rs.log, "received: %" PRId64 " bytes (%s, compression %s), sha256 %s, sha512 %s%s%s", rs.f.source_size,
             rs.f.source_format.c_str(), rs.f.source_compression.c_str(), rs.f.source_sha256.c_str(),
             rs.f.source_sha512.c_str(), rs.f.source_kept.empty() ? "" : "; kept as ", rs.f.source_kept.c_str());
  }
  log_line(rs.log, "end: %s; %" PRId64 " files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks",
           rs.f.ending.c_str(), rs.f.files, t.blocks, t.bytes, t.bad);
  if (rs.log.error != 0 || sync_close(rs.log.fd) < 0) {
    std::fprintf(stderr, "reelbag: writing %s: %s\n", log_name,
                 std::strerror(rs.log.error != 0 ? rs.log.error : errno));
    return left_partial(rs);
  }
  if (write_tags(rs, fl) < 0) {
    std::fprintf(stderr, "reelbag: %s\n", fl.text().c_str());
    return left_partial(rs);
  }
  if (drop_journal(rs.partial) < 0) {
    std::fprintf(stderr, "reelbag: removing %s: %s\n", journal_name, std::strerror(errno));
    return left_partial(rs);
  }
  if (::renameat2(AT_FDCWD, rs.partial.c_str(), AT_FDCWD, rq.bag.c_str(), RENAME_NOREPLACE) < 0) {
    std::fprintf(stderr, "reelbag: cannot rename %s to %s: %s\n", rs.partial.c_str(), rq.bag.c_str(),
                 std::strerror(errno));
    return left_partial(rs);
  }
  (void)sync_dir(parent_of(rq.bag));  // the rename is made; a failed sync of it leaves a bag either way
  return summary(rq.bag, rq.tape, rs.f.files, t.blocks, t.bytes, t.bad, rs.f.ending, map_status(t));
}

// ---------------------------------------------------------------------------
// A capture that goes on where it stopped.

// The most bytes of a file of the partial bag read whole: the journal, and
// the tag files of a bag whose capture completed it, as the check reads them.
constexpr size_t small_file_most = size_t{64} << 20;

// The names a partial bag's data/ may hold: the image, the disc files of
// --files and the copy of --keep-source, each a regular file.  0, or -1
// with the reason.
int check_data_names(const run_state &rs, std::string &why) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(rs.files.dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool file_n = name.rfind("file_", 0) == 0 && name.size() > 5 &&
                        name.find_first_not_of("0123456789", 5) == std::string::npos;
    const bool known = name == "tape.tap" || (rs.rq->shape.files && file_n) ||
                       (rs.rq->shape.keep_source && name.rfind("source", 0) == 0);
    if (!known || !e.is_regular_file(ec) || e.is_symlink(ec)) {
      why = "data/" + name + " is no file of this capture";
      return -1;
    }
  }
  if (ec) {
    why = "data/ cannot be read: " + ec.message();
    return -1;
  }
  return 0;
}

// The n bytes at p against what the disc file fd holds next: 0 when they
// are the same.
int same_as_disc(int fd, const unsigned char *p, size_t n, unsigned char *buf, size_t size) {
  for (size_t off = 0; off < n;) {
    const size_t want = std::min(n - off, size);
    const ssize_t r = ::read(fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || std::memcmp(buf, p + off, static_cast<size_t>(r)) != 0) return -1;
    off += static_cast<size_t>(r);
  }
  return 0;
}

// The whole files of the partial bag's image read back, as they were
// captured: each block, bad block and mark goes to the map, as the walk's
// events, and to the digests of the tape's files; with --files each file's
// bytes are held against its disc file.  Nothing is written.  The image
// must hold exactly the journal's whole files, their last mark ending at the
// byte the journal gives, with its counts.  0, or -1 with the reason.
int replay_partial(run_state &rs, std::string &why) {
  const journal &j = rs.jr;
  const size_t n = rs.rq->shape.read_size;
  const std::string path = rs.partial + "/" + image_name;
  const int fd = tape_open(path.c_str(), O_RDONLY);
  if (fd < 0 || tape_kind(fd) != tape_image) {
    why = std::string(image_name) + " cannot be read: " + std::strerror(fd < 0 ? errno : EINVAL);
    if (fd >= 0) (void)tape_close(fd);  // only opened
    return -1;
  }
  walker started;  // where the capture began, for the map
  started.opts.read_size = n;
  started.start_file = j.start_file;
  started.start_block = j.start_block;
  map_builder mb(rs.map, started);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[n]), disc_buf;
  int disc = -1;  // --files: the disc file of the tape file read back
  walk_event ev;
  ev.fileno = j.start_file;
  ev.blkno = j.start_block;
  int64_t whole = 0, ends_at = 0;
  auto close_disc = [&disc] {
    if (disc >= 0) (void)::close(disc);  // only read
    disc = -1;
  };
  while (why.empty() && whole < j.whole_files) {
    const ssize_t r = tape_read(fd, buf.get(), n);
    tape_met met;
    if (tape_last(fd, &met) < 0) met.kind = tape_met::failed;
    ev.count = 0;
    ev.length = 0;
    ev.data = nullptr;
    ev.recovered = false;
    const std::string file_name = "data/file_" + std::to_string(ev.fileno);
    if (rs.rq->shape.files && disc < 0 && (r > 0 || met.kind == tape_met::mark)) {
      disc = ::open((rs.partial + "/" + file_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (disc < 0) why = file_name + " cannot be read: " + std::strerror(errno);
      if (!disc_buf) disc_buf.reset(new unsigned char[n]);
    }
    if (!why.empty()) break;
    if (r > 0) {
      ev.kind = walk_event::block;
      ev.count = 1;
      ev.length = r;
      ev.data = buf.get();
      hash_copy(*rs.image.pool, rs.image.records, buf.get(), static_cast<size_t>(r));
      if (disc >= 0 && same_as_disc(disc, buf.get(), static_cast<size_t>(r), disc_buf.get(), n) < 0)
        why = file_name + " is not the tape file " + image_name + " holds";
    } else if (r < 0 && met.kind == tape_met::bad) {
      ev.kind = walk_event::bad;
      ev.length = met.length;
      ev.recovered = met.recovered && met.length >= 0;
      if (ev.recovered) ev.data = buf.get();
    } else if (r == 0 && met.kind == tape_met::mark) {
      ev.kind = walk_event::file_end;
      unsigned char more;
      if (disc >= 0 && ::read(disc, &more, 1) != 0) why = file_name + " is not the tape file " + image_name + " holds";
      close_disc();
      for (bag::stream_hasher *h : rs.image.records) h->end_stream();
      if (rs.rq->shape.files) rs.files.names.push_back(file_name);
      ends_at = met.offset + 4;
      ++whole;
      if (tape_op(fd, MTFSF, 1) < 0) why = std::string(image_name) + ": a file mark cannot be passed";
    } else {
      why = std::string(image_name) + " holds " + std::to_string(whole) + " whole files, where its journal has " +
            std::to_string(j.whole_files);
      break;
    }
    rs.scan->add(ev, started);  // first: a file the map ends, the scan has ended too
    const map_change_t added = mb.add(ev);
    if (added == map_failed) why = "OpenSSL's SHA-256 failed";
    if (added == map_file_done) label_map_file(*rs.scan, rs.map.files.back());
    if (ev.kind == walk_event::file_end) {
      ++ev.fileno;
      ev.blkno = 0;
    } else {
      ++ev.blkno;
    }
  }
  close_disc();
  (void)tape_close(fd);  // only read
  if (!why.empty()) return -1;
  const tape_map &m = rs.map;
  if (ends_at != j.image_bytes || m.blocks != j.blocks || m.bytes != j.bytes || m.bad != j.bad) {
    why = std::string(image_name) + ": its " + std::to_string(whole) + " whole files end at byte " +
          std::to_string(ends_at) + " and hold " + std::to_string(m.blocks) + " blocks, " + std::to_string(m.bytes) +
          " bytes, " + std::to_string(m.bad) + " bad blocks; its journal has byte " + std::to_string(j.image_bytes) +
          ", " + std::to_string(j.blocks) + " blocks, " + std::to_string(j.bytes) + " bytes, " +
          std::to_string(j.bad) + " bad blocks";
    return -1;
  }
  return 0;
}

// The tape brought to the start of the file after the whole ones: an image
// by its position, a drive from its load point by spacing over the files
// already taken, each one checked for the block count of the map on the
// way.  0, or -1 with the reason, the tape left where the check stopped.
int to_resume_point(run_state &rs, int fd, std::string &why) {
  const journal &j = rs.jr;
  if (rs.source.kind != source_in::device)
    return space_to_file(fd, j.start_file + j.whole_files, 0, {}, why);
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0 || st.mt_fileno != 0 || st.mt_blkno != 0) {
    why = std::string("it does not stand at its load point: rewind it first (mt -f ") + rs.rq->tape + " rewind)";
    return -1;
  }
  std::vector<int64_t> blocks;
  for (const map_file &f : rs.map.files) {
    const bool cut = std::find(j.cut_files.begin(), j.cut_files.end(), f.number) != j.cut_files.end();
    blocks.push_back(cut ? -1 : f.blocks);  // a file cut short is spaced over to its mark
  }
  return space_to_file(fd, j.start_file, j.start_block, blocks, why);
}

// The tag files a capture writes at its end: those of one cut off there go.
int drop_end_files(const std::string &dir) {
  std::vector<std::string> names = {map_name, "bag-info.txt", drive_name, page_name};
  for (const char *alg : bag::payload_algorithms) {
    names.push_back(std::string("manifest-") + alg + ".txt");
    names.push_back(std::string("tagmanifest-") + alg + ".txt");
  }
  for (const auto &name : names)
    if (::unlink((dir + "/" + name).c_str()) < 0 && errno != ENOENT) return -1;
  return 0;
}

// The partial bag cut back to its whole files, for the capture to go on
// after them: the image after the last whole file's mark, the disc files
// after the whole ones, the copy of --keep-source (made at the end), the tag
// files of an end that did not complete, and bagit.txt as it is written.
// 0, or -1 with the reason said.
int cut_partial(run_state &rs) {
  const journal &j = rs.jr;
  const std::string &p = rs.partial;
  const auto failed = [&](const std::string &what) {
    std::fprintf(stderr, "reelbag: %s: %s: %s\n", p.c_str(), what.c_str(), std::strerror(errno));
    return -1;
  };
  if (::truncate((p + "/" + image_name).c_str(), j.image_bytes) < 0) return failed(std::string("cutting ") + image_name);
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(rs.files.dir, ec)) {
    const std::string name = e.path().filename().string();
    long long k = 0;
    const bool later = name.rfind("file_", 0) == 0 &&
                       (number_arg(name.c_str() + 5, 0, INT64_MAX, k) < 0 || k >= j.start_file + j.whole_files);
    if ((later || name.rfind("source", 0) == 0) && ::unlink(e.path().c_str()) < 0) return failed("removing data/" + name);
  }
  if (ec) {
    errno = ec.value();
    return failed("reading data/");
  }
  if (drop_end_files(p) < 0) return failed("removing the tag files of the end");
  std::string bagit;
  if (read_small_file(p + "/bagit.txt", small_file_most, bagit) < 0 || bagit != bag::bagit_txt()) {
    if ((::unlink((p + "/bagit.txt").c_str()) < 0 && errno != ENOENT) ||
        bag::write_new_file(p + "/bagit.txt", bag::bagit_txt()) < 0)
      return failed("writing bagit.txt");
  }
  return 0;
}

// The partial bag's log, image and image's reading back opened to go on:
// the log ends in a whole line, the image stands after its whole files.
int reopen_partial(run_state &rs) {
  const std::string &p = rs.partial;
  const std::string log = p + "/" + log_name, image = p + "/" + image_name;
  rs.log.fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (rs.log.fd < 0) {
    std::fprintf(stderr, "reelbag: cannot open %s: %s\n", log.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat sb {};
  char last = '\n';
  if (::fstat(rs.log.fd, &sb) == 0 && sb.st_size > 0 && ::pread(rs.log.fd, &last, 1, sb.st_size - 1) == 1 &&
      last != '\n' && ::write(rs.log.fd, "\n", 1) != 1) {
    std::fprintf(stderr, "reelbag: writing %s: %s\n", log.c_str(), std::strerror(errno));
    return -1;
  }
  std::string why;
  if ((rs.image.fd = tape_open(image.c_str(), O_WRONLY)) < 0 ||
      space_to_file(rs.image.fd, rs.jr.whole_files, 0, {}, why) < 0 ||
      (rs.image.read_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    std::fprintf(stderr, "reelbag: cannot open %s to go on: %s\n", image.c_str(),
                 why.empty() ? std::strerror(errno) : why.c_str());
    return -1;
  }
  return 0;
}

// The request of the capture the journal holds.
request request_of(const journal &j, const resume_request &rr) {
  request rq;
  rq.tape = j.tape.c_str();
  rq.bag = rr.bag;
  rq.shape = j.shape;
  rq.threads = rr.threads;
  rq.fixed_block = rr.fixed_block;
  rq.stop_on_alert = rr.stop_on_alert;
  rq.command = j.command;
  return rq;
}

// A partial bag without a journal: a capture that completed it and was cut
// off as it took its name (the journal goes just before) leaves one, which
// is named now if its own check passes; any other cannot go on.
int name_complete(const std::string &bag, const std::string &partial) {
  const std::string p = shell_word(partial.c_str(), shell_also_plain);
  struct stat sb {};
  if (::lstat((partial + "/tagmanifest-sha256.txt").c_str(), &sb) < 0) {
    std::fprintf(stderr,
                 "reelbag: %s holds no journal (%s): it cannot go on; discard it (rm -r %s) and capture again\n",
                 partial.c_str(), journal_name, p.c_str());
    return status_usage;
  }
  const check::report r = check::run(partial);
  if (r.verdict != bag::bag_valid || !r.findings.empty()) {
    std::fprintf(stderr,
                 "reelbag: %s holds no journal (%s) and its check finds %zu faults (reelbag --check %s): it cannot "
                 "go on; discard it (rm -r %s) and capture again\n",
                 partial.c_str(), journal_name, r.findings.size(), p.c_str(), p.c_str());
    return status_usage;
  }
  std::vector<std::pair<std::string, std::string>> info;
  std::map<std::string, std::string> field;
  std::string info_text, map_text;
  if (read_small_file(partial + "/bag-info.txt", small_file_most, info_text) == 0 && bag::parse_bag_info(info_text, info))
    for (auto &[label, value] : info) (void)bag::decode_manifest_path(value, field[label]);  // as the check read it
  const json map = read_small_file(partial + "/" + map_name, small_file_most, map_text) == 0 ? json::parse(map_text, nullptr, false) : json();
  if (!map.is_object() || !map.contains("status") || !map["status"].is_number_integer()) {
    std::fprintf(stderr, "reelbag: %s holds no journal and its map cannot be read: it cannot go on\n",
                 partial.c_str());
    return status_usage;
  }
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, bag.c_str(), RENAME_NOREPLACE) < 0) {
    std::fprintf(stderr, "reelbag: cannot rename %s to %s: %s\n", partial.c_str(), bag.c_str(), std::strerror(errno));
    return status_no_bag;
  }
  (void)sync_dir(parent_of(bag));  // the rename is made; a failed sync of it leaves a bag either way
  std::fprintf(stderr, "reelbag: %s was complete, its check passes: named %s\n", partial.c_str(), bag.c_str());
  const auto count = [&](const char *label) { return std::strtoll(field[label].c_str(), nullptr, 10); };
  return summary(bag, field["Capture-Source"].c_str(), count("Tape-Files"), count("Tape-Blocks"), count("Tape-Bytes"),
                 count("Tape-Bad-Blocks"), field["Tape-Data-End"], map["status"].get<int>());
}

}  // namespace

int run(const request &rq) {
  run_state rs;
  rs.rq = &rq;
  rs.partial = rq.bag + ".partial";
  if (rq.bag.empty()) {
    std::fprintf(stderr, "reelbag: the bag's name is empty\n");
    return status_usage;
  }
  struct stat sb {};
  if (::lstat(rq.bag.c_str(), &sb) == 0) {
    std::fprintf(stderr, "reelbag: %s exists: a bag is never written over\n", rq.bag.c_str());
    return status_usage;
  }
  if (::lstat(rs.partial.c_str(), &sb) == 0) {
    const std::string p = shell_word(rs.partial.c_str(), shell_also_plain);
    std::fprintf(stderr,
                 "reelbag: %s is there, left by a capture that did not complete: see its %s; go on with it "
                 "(reelbag --resume %s), or discard it (rm -r %s) before capturing again\n",
                 rs.partial.c_str(), log_name, shell_word(rq.bag.c_str(), shell_also_plain).c_str(), p.c_str());
    return status_usage;
  }
  rs.source.kind = kind_of(rq.tape);
  if (rq.shape.keep_source && rs.source.kind == source_in::device) {
    std::fprintf(stderr, "reelbag: --keep-source: %s is no file: the image in the bag is all there is of it\n",
                 rq.tape);
    return status_usage;
  }
  // The bag is made before the tape is opened: a bag that cannot be made
  // refuses the capture before anything is read.
  if (make_partial(rs) < 0) return refused(rs);
  int fd = open_source(rs);
  if (fd < 0) return refused(rs);
  rs.f.source_kind = kind_name(rs.source.kind);
  if (drive_mode(rq, rs.source, fd) < 0) {
    (void)tape_close(fd);  // never read; the drive's refusal is the news
    return refused(rs);
  }
  if (rs.source.kind == source_in::device) drive_status(fd, rs.f);
  walker w;
  if (walk_start(w, fd, capture_opts(rq)) < 0) {
    walk_refusal("reelbag:", rq.tape, true, errno);
    (void)tape_close(fd);  // only its status was asked for
    return refused(rs);
  }
  rs.walk = &w;
  rs.f.start_file = w.start_file;
  rs.f.start_block = w.start_block;
  rs.map.name = rq.tape;
  rs.map.image = rs.source.kind != source_in::device;
  map_builder mb(rs.map, w);
  rs.scan.emplace(w.start_file);
  if (catch_signals() < 0) {
    std::fprintf(stderr, "reelbag: signal handlers: %s\n", std::strerror(errno));
    (void)tape_close(fd);  // nothing was read yet
    return refused(rs);
  }
  start_file_hashers(rs);
  start_image_hashers(rs);

  rs.f.start = std::time(nullptr);
  journal &j = rs.jr;
  j.tape = rq.tape;
  j.command = rq.command;
  j.shape = rq.shape;
  j.source_kind = rs.f.source_kind;
  if (rs.source.kind == source_in::file) {
    j.source_size = rs.source.opened.st_size;
    j.source_mtime = rs.source.opened.st_mtim.tv_sec * int64_t{1000000000} + rs.source.opened.st_mtim.tv_nsec;
  }
  j.density = rs.f.density;
  j.block_size = rs.f.block_size;
  j.start_file = rs.f.start_file;
  j.start_block = rs.f.start_block;
  j.start = rs.f.start;
  if (write_journal(rs.partial, j) < 0) {
    std::fprintf(stderr, "reelbag: writing %s/%s: %s\n", rs.partial.c_str(), journal_name, std::strerror(errno));
    (void)tape_close(fd);  // nothing was read yet
    return refused(rs);
  }
  rs.journaled = true;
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
  return walk_and_complete(rs, w, mb, fd);
}

int resume(const resume_request &rr) {
  run_state rs;
  resume_request at = rr;
  rs.partial = at.bag + ".partial";
  struct stat sb {};
  // The partial bag may be named for itself.
  const std::string suffix = ".partial";
  if (::lstat(rs.partial.c_str(), &sb) < 0 && at.bag.size() > suffix.size() &&
      at.bag.compare(at.bag.size() - suffix.size(), suffix.size(), suffix) == 0) {
    rs.partial = at.bag;
    at.bag.resize(at.bag.size() - suffix.size());
  }
  if (::lstat(at.bag.c_str(), &sb) == 0) {
    std::fprintf(stderr, "reelbag: %s exists: a complete bag has no capture to go on with\n", at.bag.c_str());
    return status_usage;
  }
  if (::lstat(rs.partial.c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode)) {
    std::fprintf(stderr, "reelbag: %s is not there: no capture of %s to go on with\n", rs.partial.c_str(),
                 at.bag.c_str());
    return status_usage;
  }
  const std::string journal_path = rs.partial + "/" + journal_name;
  std::string text, why;
  const int read = read_small_file(journal_path, small_file_most, text);
  if (read < 0 && errno == ENOENT) return name_complete(at.bag, rs.partial);
  if (read < 0) why = std::strerror(errno);
  if (read < 0 || parse_journal(text, rs.jr, why) < 0) {
    std::fprintf(stderr, "reelbag: %s: %s: the capture cannot go on\n", journal_path.c_str(), why.c_str());
    return status_usage;
  }
  journal &j = rs.jr;
  const request rq = request_of(j, at);
  rs.rq = &rq;
  rs.files.dir = rs.partial + "/data";
  rs.journaled = true;
  const std::string p = shell_word(rs.partial.c_str(), shell_also_plain);
  if (j.source_kind == "pipe") {
    std::fprintf(stderr,
                 "reelbag: %s was captured from a pipe (%s), whose bytes cannot be read again: it cannot go on; "
                 "discard it (rm -r %s) and capture again\n",
                 rs.partial.c_str(), rq.tape, p.c_str());
    return status_usage;
  }
  rs.source.kind = kind_of(rq.tape);
  if (::stat(rq.tape, &sb) < 0) {
    std::fprintf(stderr, "reelbag: cannot open %s, which %s was captured from: %s\n", rq.tape, rs.partial.c_str(),
                 std::strerror(errno));
    return status_usage;
  }
  if (kind_name(rs.source.kind) != j.source_kind) {
    std::fprintf(stderr, "reelbag: %s is no %s now, as it was when the capture of %s began\n", rq.tape,
                 j.source_kind.c_str(), rs.partial.c_str());
    return status_usage;
  }
  if (rs.source.kind == source_in::file &&
      (sb.st_size != j.source_size ||
       sb.st_mtim.tv_sec * int64_t{1000000000} + sb.st_mtim.tv_nsec != j.source_mtime)) {
    std::fprintf(stderr,
                 "reelbag: %s changed since the capture of %s began (its size or its time): the capture cannot "
                 "go on with it\n",
                 rq.tape, rs.partial.c_str());
    return status_usage;
  }
  // What the partial bag holds, read back and checked: nothing is written
  // until the tape stands where the capture goes on.
  rs.f.source_kind = j.source_kind;
  rs.f.density = j.density;
  rs.f.block_size = j.block_size;
  rs.f.start_file = j.start_file;
  rs.f.start_block = j.start_block;
  rs.f.start = j.start;
  rs.map.name = rq.tape;
  rs.map.image = rs.source.kind != source_in::device;
  start_file_hashers(rs);
  rs.scan.emplace(j.start_file);
  if (check_data_names(rs, why) < 0 || replay_partial(rs, why) < 0) {
    std::fprintf(stderr, "reelbag: %s: %s: the capture cannot go on; discard it (rm -r %s) and capture again\n",
                 rs.partial.c_str(), why.c_str(), p.c_str());
    return status_usage;
  }
  int fd = open_source(rs);
  if (fd < 0) return status_usage;
  if (drive_mode(rq, rs.source, fd) < 0) {
    (void)tape_close(fd);  // never read; the drive's refusal is the news
    return status_usage;
  }
  facts now;
  if (rs.source.kind == source_in::device) drive_status(fd, now);
  if (to_resume_point(rs, fd, why) < 0) {
    std::fprintf(stderr,
                 "reelbag: %s: %s: not the tape %s was captured from, or not as it was; nothing in %s is changed, "
                 "and the tape stands where the check stopped\n",
                 rq.tape, why.c_str(), rs.partial.c_str(), rs.partial.c_str());
    (void)tape_close(fd);  // only spaced
    return status_usage;
  }
  if (cut_partial(rs) < 0 || reopen_partial(rs) < 0) {
    (void)tape_close(fd);  // only spaced
    return left_partial(rs);
  }
  start_image_hashers(rs);
  rs.image.back->grown();  // the whole files are there already
  walker w;
  if (walk_start(w, fd, capture_opts(rq)) < 0) {
    walk_refusal("reelbag:", rq.tape, true, errno);
    (void)tape_close(fd);  // only spaced
    return left_partial(rs);
  }
  // The walk as it stood after the last whole file: in the next one, past
  // the mark that ended it, with the counts that run on across files.
  w.start_file = w.file = j.start_file + j.whole_files;
  w.start_block = w.block = j.whole_files > 0 ? 0 : j.start_block;
  w.passed_mark = j.whole_files > 0;
  w.n_err = j.failed_in_row;
  w.marks = j.marks;
  w.stops = j.stops;
  rs.walk = &w;
  map_builder mb(rs.map, w);
  rs.map.start_file = j.start_file;
  rs.map.start_block = j.start_block;
  rs.map.cut_short = static_cast<int64_t>(j.cut_files.size());
  rs.map.stop = {j.stop_met, j.stop_after_file, j.stop_failed_between, false, {}};
  if (rs.map.stop.met) label_map_stop(*rs.scan, rs.map.stop);
  // The whole files cut short after a long bad stretch, where the walk that
  // read them said so, for the page.
  for (const map_file &f : rs.map.files)
    if (std::find(j.cut_files.begin(), j.cut_files.end(), f.number) != j.cut_files.end())
      rs.page.cut_short.push_back({f.number, f.blocks});
  // A capture that went on is walked against its map before it is named
  // complete, whatever it met.
  rs.irregular = true;
  if (catch_signals() < 0) {
    std::fprintf(stderr, "reelbag: signal handlers: %s\n", std::strerror(errno));
    (void)tape_close(fd);  // nothing was read yet
    return left_partial(rs);
  }
  const time_t when = std::time(nullptr);
  j.resumed.push_back({when, w.file});
  log_line(rs.log, "resumed: reelbag (reeltools) %s: %s", REELTOOLS_VERSION, at.command.c_str());
  log_line(rs.log, "source: %s (%s)", rq.tape, rs.f.source_kind.c_str());
  if (!now.density.empty())
    log_line(rs.log, "drive: density %s, block size %s", now.density.c_str(), now.block_size.c_str());
  log_line(rs.log,
           "checked: %" PRId64 " whole files in the first %" PRId64 " bytes of %s (%" PRId64 " blocks, %" PRId64
           " bytes, %" PRId64 " bad blocks), their map and digests made again from it; what followed them is cut",
           j.whole_files, j.image_bytes, image_name, j.blocks, j.bytes, j.bad);
  log_line(rs.log, "position: file %" PRId64 ", block %" PRId64 " (%s)", w.file, w.block,
           rs.source.kind == source_in::device ? "spaced from the load point over the files taken, each as the map has it"
                                               : "by its position in the image");
  if (write_journal(rs.partial, j) < 0) {
    std::fprintf(stderr, "reelbag: writing %s/%s: %s\n", rs.partial.c_str(), journal_name, std::strerror(errno));
    (void)tape_close(fd);  // nothing was read yet
    return left_partial(rs);
  }
  std::fprintf(stderr, "reelbag: %s: going on at file %" PRId64 " of %s, after the %" PRId64 " whole files it holds\n",
               rs.partial.c_str(), w.file, rq.tape, j.whole_files);
  return walk_and_complete(rs, w, mb, fd);
}

}  // namespace capture
