// Fuzzing the image tape: any byte string, read as a tape image, must be
// read, positioned and written without a crash, a hang or a read outside
// the image, and the results must keep the layer's promises.
//
// Input: byte 0 holds in its low nibble the length k of a script, in bit 4
// the mode (set: open for writing), in bit 5 the write test, and in bits 6-7
// where the read sizes of the pass test begin; bytes 1..k are the script;
// the rest is the image.
// - The script: one tape call per byte.  After it the tape is read to its
//   end the way the copy engine reads it.
// - The write test (bit 5), in place of the script: its first byte tells
//   how many files to space over from the load point and which write of
//   the system fails, its second how; each further byte is one write of
//   records, marks or a bad record.  Then the image must hold what it held
//   before the place written at, the records and marks of the writes that
//   the layer reported whole, and nothing else.
// - The pass test, last: the image passed through by tape_pass_blocks() and
//   tape_pass() (or tape_read_pieces()) on one descriptor and read with
//   tape_read() on another must give the same blocks, bytes, places and
//   failures; at the first marks, tape_look_ahead() must count what reading
//   on from there meets.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image_steps.h"
#include "tape/formats.h"
#include "tape/tape_seam.h"

using namespace fuzz_image;

namespace {

// The file's bytes, as they are on the disc, in a buffer kept from input
// to input.
const std::vector<unsigned char> &file_bytes(const std::string &path) {
  static std::vector<unsigned char> bytes;
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0) abort();
  bytes.resize(static_cast<size_t>(sb.st_size));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t r = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (r <= 0) abort();
    done += static_cast<size_t>(r);
  }
  (void)::close(fd);  // read-only: nothing to lose
  return bytes;
}

// memcmp, but of no bytes at all for empty vectors (whose data() may be null).
bool same_bytes(const unsigned char *a, const unsigned char *b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

bool same_place(int a, int b) {
  struct mtget x = where(a), y = where(b);
  return x.mt_fileno == y.mt_fileno && x.mt_blkno == y.mt_blkno;
}

// --- The write test.

// Which system write goes wrong, and how.
struct fault_plan {
  enum kind_t {
    fails,       // that write fails (EIO), nothing written
    disc_full,   // that write comes back short, every later one fails (ENOSPC)
    short_once,  // that write comes back short, the rest go through
    zero,        // that write returns 0
    none,        // no write goes wrong
  } kind = none;
  int at = 0;           // the system write (counted from 0) that goes wrong
  size_t part = 0;      // what decides the bytes a short write writes
  int calls = 0;        // system writes so far
  bool failed = false;  // a write was made to fail
} plan;

ssize_t faulty_pwritev(int fd, const struct iovec *iov, int cnt, off_t at) {
  const int call = plan.calls++;
  const bool full = plan.kind == fault_plan::disc_full && call > plan.at;
  if (plan.kind == fault_plan::none || (call != plan.at && !full)) return ::pwritev(fd, iov, cnt, at);
  size_t total = 0;
  for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
  switch (full ? fault_plan::fails : plan.kind) {
    case fault_plan::fails:
      plan.failed = true;
      errno = full ? ENOSPC : EIO;
      return -1;
    case fault_plan::zero: plan.failed = true; return 0;
    default: break;
  }
  if (total < 2) return ::pwritev(fd, iov, cnt, at);
  // A short write: the first `want` bytes, 1 .. total - 1 of them.
  size_t want = 1 + plan.part % (total - 1);
  if (plan.kind == fault_plan::disc_full) plan.failed = true;
  std::vector<struct iovec> part;
  for (int i = 0; i < cnt && want > 0; ++i) {
    part.push_back(iov[i]);
    if (part.back().iov_len > want) part.back().iov_len = want;
    want -= part.back().iov_len;
  }
  return ::pwritev(fd, part.data(), static_cast<int>(part.size()), at);
}

// The bytes of the r-th record written, so that a read-back tells records
// and their places apart: a stretch of one long pattern, from a place of
// its own.
const unsigned char *record_bytes(size_t r) {
  static const std::vector<unsigned char> pattern = [] {
    std::vector<unsigned char> p((size_t{1} << 16) + 70000);
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<unsigned char>(j * 7 + (j >> 8) + (j >> 16));
    return p;
  }();
  return pattern.data() + r * 131 % (size_t{1} << 16);
}

// What the layer reported written whole: a record, a bad record, a mark.
// A record's bytes are those of record r, n of them.
struct written {
  enum kind_t { record, bad, mark } kind;
  size_t r = 0;
  size_t n = 0;
  const unsigned char *bytes() const { return record_bytes(r); }
};

// The length of the image's form of what was written: each record framed
// by its word, padded to an even length; a mark one word of zeros.
size_t form_size(const std::vector<written> &objects) {
  size_t n = 0;
  for (const auto &o : objects) n += o.kind == written::mark ? 4 : 8 + o.n + (o.n & 1);
  return n;
}

// Where the bytes at p (form_size() of them) first differ from the image's
// form of what was written, as an offset from p, with the byte expected
// there; form_size() when they do not.
size_t form_differs(const std::vector<written> &objects, const unsigned char *p, unsigned char &expected) {
  size_t at = 0;
  auto same = [&](const unsigned char *want, size_t n) {
    if (n == 0 || std::memcmp(p + at, want, n) == 0) {  // one call, not a traced comparison a byte
      at += n;
      return true;
    }
    while (p[at] == *want) ++at, ++want;
    expected = *want;
    return false;
  };
  for (const auto &o : objects) {
    unsigned char word[4] = {}, pad = 0;
    if (o.kind != written::mark) {
      const uint32_t w = static_cast<uint32_t>(o.n) | (o.kind == written::bad ? 0x80000000u : 0);
      for (int i = 0; i < 4; ++i) word[i] = static_cast<unsigned char>(w >> (8 * i));
    }
    if (!same(word, 4)) return at;
    if (o.kind == written::mark) continue;
    if (!same(o.bytes(), o.n) || !same(&pad, o.n & 1) || !same(word, 4)) return at;
  }
  return at;
}

constexpr size_t record_sizes[] = {0, 1, 2, 3, 80, 4095, 4096, 4097, 9001, 70000};
constexpr size_t batch_sizes[] = {1, 80, 3, 4097, 2, 800, 4095, 4096, 31, 9001};
constexpr size_t bad_sizes[] = {0, 1, 3, 80, 5000};
constexpr size_t most_batch_bytes = 1 << 20;

// One write of the test; returns whether the layer reported it whole, and
// adds what it wrote to objects.
bool write_one(int fd, uint8_t b, std::vector<written> &objects, size_t &records) {
  const size_t arg = b >> 2;
  switch (b & 3) {
    case 0: {
      const size_t n = record_sizes[arg % std::size(record_sizes)];
      ssize_t r = tape_write(fd, record_bytes(records), n);
      if (r != static_cast<ssize_t>(n)) return false;
      if (n > 0) objects.push_back({written::record, records++, n});
      return true;
    }
    case 1: {
      // The batch laid out in one buffer kept from input to input.
      static std::vector<uint32_t> lens;
      static const std::unique_ptr<unsigned char[]> data(new unsigned char[most_batch_bytes]);
      lens.clear();
      size_t bytes = 0;
      for (size_t i = 0, count = 1 + arg * 37 % 700; i < count; ++i) {
        const size_t n = batch_sizes[(i * 3 + arg) % std::size(batch_sizes)];
        if (bytes + n > most_batch_bytes) break;
        std::memcpy(data.get() + bytes, record_bytes(records + i), n);
        lens.push_back(static_cast<uint32_t>(n));
        bytes += n;
      }
      size_t k = tape_write_blocks(fd, data.get(), lens.data(), lens.size());
      if (k > lens.size()) abort();
      for (size_t i = 0; i < k; ++i) objects.push_back({written::record, records + i, lens[i]});
      records += k;
      return k == lens.size();
    }
    case 2: {
      const int count = static_cast<int>(arg % 4);
      if (tape_op(fd, MTWEOF, count) != 0) return false;  // all of them or none
      for (int i = 0; i < count; ++i) objects.push_back({written::mark, {}});
      return true;
    }
    default: {
      const size_t n = bad_sizes[arg % std::size(bad_sizes)];
      ssize_t r = tape_write_bad(fd, record_bytes(records), n);
      if (r == -1 && errno == ENOTSUP) return true;  // a layer that records none writes nothing
      if (r != static_cast<ssize_t>(n)) return false;
      objects.push_back({written::bad, records++, n});
      return true;
    }
  }
}

// Reads back what the test wrote, from the place it was written at: the
// same objects, then the end of the data.
void read_back(const std::vector<written> &objects, const struct mtget &at) {
  int fd = tape_open(image_path().c_str(), O_RDONLY);
  if (fd < 0) abort();
  // Over the files and blocks that lay before the place, each of which the
  // image held before.
  if (at.mt_fileno > 0 && tape_op(fd, MTFSF, static_cast<int>(at.mt_fileno)) != 0) abort();
  static std::vector<unsigned char> buf(size_t{1} << 24);
  tape_met met;
  for (long i = 0; i < at.mt_blkno; ++i) {
    ssize_t r = tape_read(fd, buf.data(), buf.size());
    if (r <= 0 && (r == 0 || tape_last(fd, &met) != 0 || met.kind != tape_met::bad)) abort();
  }
  struct mtget st = where(fd);
  if (st.mt_fileno != at.mt_fileno || st.mt_blkno != at.mt_blkno) abort();
  for (const auto &o : objects) {
    ssize_t r = tape_read(fd, buf.data(), buf.size());
    if (tape_last(fd, &met) != 0) abort();
    switch (o.kind) {
      case written::mark:
        if (r != 0 || met.kind != tape_met::mark || tape_op(fd, MTFSF, 1) != 0) abort();
        break;
      case written::record:
        if (r != static_cast<ssize_t>(o.n) || !same_bytes(buf.data(), o.bytes(), o.n)) abort();
        break;
      case written::bad:
        if (r != -1 || met.kind != tape_met::bad) abort();
        if (met.length != (o.n == 0 ? -1 : static_cast<int64_t>(o.n))) abort();
        if (o.n > 0 && (!met.recovered || !same_bytes(buf.data(), o.bytes(), o.n))) abort();
        break;
    }
  }
  if (tape_read(fd, buf.data(), buf.size()) != 0 || tape_last(fd, &met) != 0 || met.kind != tape_met::end) abort();
  if (tape_close(fd) != 0) abort();
}

void write_test(const uint8_t *plan_bytes, size_t k, const unsigned char *before, size_t before_size) {
  if (k < 2) return;
  const int files = plan_bytes[0] & 3;
  plan = fault_plan{};
  plan.kind = static_cast<fault_plan::kind_t>(plan_bytes[1] % 5);
  plan.at = plan_bytes[0] >> 2;
  plan.part = plan_bytes[1] / 5;
  int fd = tape_open(image_path().c_str(), O_WRONLY);
  if (fd < 0) abort();
  if (files > 0 && tape_op(fd, MTFSF, files) != 0) {
    (void)tape_close(fd);  // damage on the way: nothing to write after
    return;
  }
  const struct mtget at = where(fd);
  std::vector<written> objects;
  size_t records = 0;
  tape_image_pwritev(faulty_pwritev);
  for (size_t i = 2; i < k; ++i) {
    const bool failed_before = plan.failed;
    const bool whole = write_one(fd, plan_bytes[i], objects, records);
    // A write reported failed exactly when the system failed one of it.
    if (whole == (plan.failed && !failed_before)) abort();
    if (!whole) break;
  }
  tape_image_pwritev(nullptr);
  if (tape_close(fd) != 0) abort();
  // Writes that reached no system write (of no bytes, no marks) leave the
  // image as it was.  Otherwise what lay before the place written at is as
  // it was, and what follows it is the whole records and marks written, and
  // nothing else.
  const std::vector<unsigned char> &after = file_bytes(image_path());
  if (plan.calls == 0) {
    if (after.size() != before_size || !same_bytes(after.data(), before, before_size)) abort();
    return;
  }
  const size_t form = form_size(objects);
  if (after.size() < form) abort();
  const size_t place = after.size() - form;
  unsigned char expected = 0;
  const size_t differs = place > before_size ? 0 : form_differs(objects, after.data() + place, expected);
  if (place > before_size || !same_bytes(after.data(), before, place) || differs < form) {
    std::fprintf(stderr, "image of %zu bytes, was %zu, written at %zu: %zu bytes expected\n", after.size(),
                 before_size, place, form);
    if (place <= before_size && differs < form)
      std::fprintf(stderr, "first difference at %zu: %02x, expected %02x\n", place + differs, after[place + differs],
                   expected);
    abort();
  }
  read_back(objects, at);
}

// --- The pass test.

constexpr size_t pass_sizes[] = {32768, 80, 8, 800, 1, 4096, 100, 65536};

// At a file mark that a read has just met on fd, what tape_look_ahead()
// counts must be what reading on from past that mark meets, to the end of
// the recorded data or to damage.
void check_look_ahead(int fd) {
  tape_ahead ahead;
  if (tape_look_ahead(fd, &ahead, true) != 0) abort();
  const struct mtget at = where(fd);
  int c = tape_open(image_path().c_str(), O_RDONLY);
  if (c < 0 || tape_op(c, MTFSF, static_cast<int>(at.mt_fileno) + 1) != 0) abort();
  static std::vector<unsigned char> buf(size_t{1} << 24);
  int64_t blocks = 0, bytes = 0, bad = 0, marks = 0;
  tape_ahead::kind_t first = tape_ahead::end;
  tape_met met;
  for (bool more = true, any = false; more; any = true) {
    ssize_t r = tape_read(c, buf.data(), buf.size());
    if (tape_last(c, &met) != 0) abort();
    tape_ahead::kind_t k = tape_ahead::end;
    if (r > 0) {
      k = tape_ahead::block;
      ++blocks;
      bytes += r;
    } else if (met.kind == tape_met::bad) {
      k = tape_ahead::bad;
      ++bad;
    } else if (met.kind == tape_met::mark) {
      k = tape_ahead::mark;
      ++marks;
      if (tape_op(c, MTFSF, 1) != 0) abort();
    } else {
      k = met.kind == tape_met::damage ? tape_ahead::damage : tape_ahead::end;
      more = false;
    }
    if (!any) first = k;
  }
  if (tape_close(c) != 0) abort();
  if (ahead.next != first || ahead.blocks != blocks || ahead.bytes != bytes || ahead.bad_blocks != bad ||
      ahead.marks != marks) {
    std::fprintf(
        stderr,
        "look ahead: next %d, %lld blocks, %lld bytes, %lld bad, %lld marks; read: %d, %lld, %lld, %lld, %lld\n",
        ahead.next, static_cast<long long>(ahead.blocks), static_cast<long long>(ahead.bytes),
        static_cast<long long>(ahead.bad_blocks), static_cast<long long>(ahead.marks), first,
        static_cast<long long>(blocks), static_cast<long long>(bytes), static_cast<long long>(bad),
        static_cast<long long>(marks));
    abort();
  }
  // Nothing moved.
  const struct mtget after = where(fd);
  if (after.mt_fileno != at.mt_fileno || after.mt_blkno != at.mt_blkno) abort();
}

void pass_test(unsigned first) {
  int a = tape_open(image_path().c_str(), O_RDONLY), b = tape_open(image_path().c_str(), O_RDONLY);
  if (a < 0 || b < 0) abort();
  static std::vector<unsigned char> buf(65536);
  int zeros = 0, failures = 0, marks_met = 0;
  for (unsigned i = 0; i < 4096 && zeros < 2 && failures < 8; ++i) {
    const size_t n = pass_sizes[(first + i) % std::size(pass_sizes)];
    const size_t most = 1 + (i * 7 + first) % 40;
    uint64_t bytes = 0, read_bytes = 0;
    tape_met ma, mb;
    const size_t k = tape_pass_blocks(a, n, most, &bytes);
    if (k > most) abort();
    for (size_t j = 0; j < k; ++j) {
      ssize_t r = tape_read(b, buf.data(), n);
      if (r <= 0) abort();
      read_bytes += static_cast<uint64_t>(r);
    }
    if (read_bytes != bytes || !same_place(a, b)) abort();
    if (k > 0) {
      if (tape_last(a, &ma) != 0 || tape_last(b, &mb) != 0) abort();
      if (ma.kind != mb.kind || ma.length != mb.length || ma.offset != mb.offset) abort();
    }
    // Every third block is taken in pieces (through a buffer of 3 bytes),
    // which must make up what the read gives.
    const bool in_pieces = (first + i) % 3 == 2;
    std::string pieces;
    unsigned char piece[3];
    auto take = [](void *to, const unsigned char *p, size_t len) {
      static_cast<std::string *>(to)->append(reinterpret_cast<const char *>(p), len);
      return 0;
    };
    ssize_t ra = in_pieces ? tape_read_pieces(a, piece, sizeof piece, n, take, &pieces) : tape_pass(a, buf.data(), n);
    const int ea = errno;
    ssize_t rb = tape_read(b, buf.data(), n);
    if (ra != rb || (ra < 0 && ea != errno) || !same_place(a, b)) abort();
    if (in_pieces && ra > 0 && pieces != std::string(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(rb)))
      abort();
    if (tape_last(a, &ma) != 0 || tape_last(b, &mb) != 0) abort();
    if (ma.kind != mb.kind || ma.length != mb.length || ma.offset != mb.offset || ma.cut != mb.cut) abort();
    if (ra == 0) {
      ++zeros;
      if (ma.kind == tape_met::mark && ++marks_met <= 4) check_look_ahead(a);
      int fa = tape_op(a, MTFSF, 1), fb = tape_op(b, MTFSF, 1);
      if (fa != fb || !same_place(a, b)) abort();
      if (fa != 0) ++failures;
    } else if (ra < 0) {
      ++failures;
    } else {
      zeros = 0;
    }
  }
  if (tape_close(a) != 0 || tape_close(b) != 0) abort();
}

}  // namespace

// A small read-ahead window, so that short inputs already meet records that
// straddle it and records too large for it; a decompressor's window kept
// below the allocation limit of the fuzzing runs (a zstd frame may ask for
// a 72 MiB window in a dozen bytes, which the 128 MiB default allows).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tape_image_window(64) != 0 || tape_decoder_memory(32 << 20) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t k = data[0] & 0x0f;
  bool writing = data[0] & 0x10;
  if (k > size - 1) k = size - 1;
  if (!put_image(data + 1 + k, size - 1 - k)) abort();
  // This target takes the SIMH images, the format whose writer it knows
  // byte for byte: any other format, and what the layer refuses (it fits
  // no format or two, its compressed data does not decompress), is
  // formats_fuzz's.
  {
    const int probe = tape_open(image_path().c_str(), O_RDONLY);
    if (probe < 0) {
      if (errno == EMEDIUMTYPE || errno == EROFS || errno == EIO) return 0;
      abort();
    }
    const char *compression = nullptr;
    const char *format = tape_format_name(probe, &compression);
    (void)tape_close(probe);  // only opened: nothing to fail
    if (!format || std::strcmp(format, "simh") != 0 || compression) return 0;
  }
  if (data[0] & 0x20) {
    write_test(data + 1, k, data + 1 + k, size - 1 - k);
  } else {
    int fd = tape_open(image_path().c_str(), writing ? O_WRONLY : O_RDONLY);
    if (fd < 0) abort();
    for (size_t i = 0; i < k; ++i) step(fd, data[1 + i], writing);
    read_to_end(fd);
    if (tape_close(fd) != 0) abort();
  }
  pass_test(data[0] >> 6);
  // libFuzzer leaves without running exit handlers: the name goes now.
  if (unlink(image_path().c_str()) != 0) abort();
  return 0;
}
