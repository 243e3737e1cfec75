// Hostile images: the memory of every reader is bounded by the largest
// block a run reads, whatever the input (images of a few kilobytes that
// claim, or unpack to, records of many megabytes, read from a compressed
// file, from a pipe, and from HET records); HET records that do not unpack
// as they should are damage that says what is wrong.  Every byte the tape
// layer takes through new (its buffers) is counted here, and the most held
// at once during a reading is what each case bounds.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <bzlib.h>
#include <zlib.h>

#include "support/run.h"
#include "tape/formats.h"
#include "tape/tape.h"

namespace {

std::atomic<size_t> held{0};       // bytes taken through new and not yet given back
std::atomic<size_t> most_held{0};  // the most of them since the last reset

void *counted(size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  const size_t now = held += malloc_usable_size(p);
  for (size_t m = most_held; now > m && !most_held.compare_exchange_weak(m, now);) {
  }
  return p;
}

void uncounted(void *p) {
  if (!p) return;
  held -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void *operator new(size_t n) {
  if (void *p = counted(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t n) {
  if (void *p = counted(n)) return p;
  throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, size_t) noexcept { uncounted(p); }
void operator delete[](void *p, size_t) noexcept { uncounted(p); }

namespace {

// The gzip data of `head`, then `count` bytes of `fill`, made as the data
// comes (a few hundred MiB cost no memory here).
std::string gzip_of(const std::string &head, unsigned char fill, size_t count) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<unsigned char> in(1 << 16, fill), buf(1 << 16);
  auto pump = [&](const unsigned char *p, size_t n, int flush) {
    z.next_in = const_cast<unsigned char *>(p);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      (void)deflate(&z, flush);  // Z_OK until the end, Z_STREAM_END there: the output says
      out.append(reinterpret_cast<char *>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(reinterpret_cast<const unsigned char *>(head.data()), head.size(), Z_NO_FLUSH);
  for (size_t done = 0; done < count; done += in.size())
    pump(in.data(), std::min(in.size(), count - done), Z_NO_FLUSH);
  pump(nullptr, 0, Z_FINISH);
  (void)deflateEnd(&z);  // all is out
  return out;
}

// AWS chunk headers: length, the length before, flags.
std::string chunk(size_t len, size_t before, unsigned flags) {
  const unsigned char h[6] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(before), static_cast<unsigned char>(before >> 8),
                              static_cast<unsigned char>(flags), 0};
  return std::string(reinterpret_cast<const char *>(h), 6);
}

// AWS chunks of 65,535 bytes of 1 that begin a record and never end it.
std::string endless_chain(size_t chunks) {
  std::string s = chunk(65535, 0, 0x80) + std::string(65535, '\1');
  for (size_t i = 1; i < chunks; ++i) s += chunk(65535, 65535, 0) + std::string(65535, '\1');
  return s;
}

// The zlib (1) or bzip2 (2) data of `len` null bytes, as HET writes a record.
std::string packed_zeros(unsigned how, size_t len) {
  std::vector<char> zeros(len);
  std::vector<char> packed(len + len / 100 + 1024);
  if (how == 1) {
    uLongf n = packed.size();
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(packed.data()), &n, reinterpret_cast<const Bytef *>(zeros.data()),
                        len, 9),
              Z_OK);
    return std::string(packed.data(), n);
  }
  unsigned n = static_cast<unsigned>(packed.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &n, zeros.data(), static_cast<unsigned>(len), 9, 0, 0), BZ_OK);
  return std::string(packed.data(), n);
}

// A HET record of the packed bytes (how: 1 zlib, 2 bzip2), in chunks of
// 65,535 bytes, then a mark.
std::string het_record(const std::string &packed, unsigned how = 1) {
  std::string s;
  size_t before = 0;
  for (size_t at = 0; at < packed.size(); at += 65535) {
    const size_t k = std::min<size_t>(65535, packed.size() - at);
    s += chunk(k, before, (at == 0 ? 0x80 : 0) | (at + k == packed.size() ? 0x20 : 0) | how);
    s += packed.substr(at, k);
    before = k;
  }
  return s + chunk(0, before, 0x40);
}
std::string het_record(size_t len) { return het_record(packed_zeros(1, len)); }

struct memory_case {
  const char *name;
  const char *file;      // its name, which may tell the format; nullptr: a pipe
  const char *format;    // --format, or nullptr
  std::string bytes;     // the image
  tape_met::kind_t met;  // what the reading ends at
  int64_t length;        // too_long: the block's size, -1 not known
};

// What the reading of a case meets last, and the most memory held then.
TEST(FormatsMemory, BoundedByTheLargestBlockRead) {
  ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);  // a pipe's writer outlives the reading
  const std::string dir = e2e::scratch_dir();
  // The first word of a SIMH image: a bad record of 268,435,455 bytes.
  const std::string huge_bad("\xff\xff\xff\x8f", 4);
  const std::vector<memory_case> cases = {
      {"a gzipped image whose first word claims 256 MiB", "t.tap.gz", nullptr,
       gzip_of(huge_bad + std::string(44, 'x'), 0, 0), tape_met::damage, -1},
      {"a P7B record of 64 MiB, gzipped", "t.p7b.gz", nullptr, gzip_of("\x81", 1, 64 << 20), tape_met::too_long, -1},
      {"a P7B record of 64 MiB from a pipe", nullptr, "p7b", "\x81" + std::string(64 << 20, '\1'),
       tape_met::too_long, -1},
      {"an AWS record of 64 MiB that never ends, gzipped", "t.aws.gz", nullptr,
       gzip_of(endless_chain(1024), 0, 0), tape_met::too_long, -1},
      {"an AWS record of 64 MiB that never ends, from a pipe", nullptr, nullptr, endless_chain(1024),
       tape_met::too_long, -1},
      {"a HET record that unpacks to 65 MiB", "t.het", nullptr, het_record(65 << 20), tape_met::damage, -1},
      {"a HET record that unpacks to 8 MiB", "t.het", nullptr, het_record(8 << 20), tape_met::too_long, 8 << 20},
  };
  std::vector<unsigned char> buf(1 << 20);
  for (const memory_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tape_set_format(c.format), 0);
    std::string path;
    int ends[2] = {-1, -1};
    std::thread writer;
    if (c.file) {
      path = dir + "/" + c.file;
      e2e::write_file(path, c.bytes);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      path = "/proc/self/fd/" + std::to_string(ends[0]);
      writer = std::thread([&] {
        for (size_t done = 0; done < c.bytes.size();) {
          const ssize_t r = write(ends[1], c.bytes.data() + done, c.bytes.size() - done);
          if (r <= 0) break;  // the reading is over
          done += static_cast<size_t>(r);
        }
        (void)close(ends[1]);  // the end of the image, or a reader gone
      });
    }
    most_held = held.load();
    const size_t before = held;
    const int fd = tape_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno) << ": " << (tape_reason() ? tape_reason() : "");
    ssize_t r = 0;
    while ((r = tape_read(fd, buf.data(), buf.size())) > 0) {
    }
    tape_met met;
    EXPECT_EQ(tape_last(fd, &met), 0);
    EXPECT_EQ(tape_close(fd), 0);
    const size_t most = most_held - before;
    if (ends[0] >= 0) {
      (void)close(ends[0]);  // the writer's next write fails
      writer.join();
    }
    EXPECT_EQ(met.kind, c.met);
    if (c.met == tape_met::too_long) {
      EXPECT_EQ(met.length, c.length);
    }
    EXPECT_LT(most, size_t{8} << 20) << "the reading held " << most << " bytes at once";
    std::printf("%s: at most %zu bytes held\n", c.name, most);
  }
  ASSERT_EQ(tape_set_format(nullptr), 0);
  e2e::remove_dir(dir);
}

// A HET record whose data does not unpack as a record's should is damage at
// the record, and the reason says what is wrong with it; an image of such a
// record is HET all the same, opened as one with no hint at other formats.
TEST(FormatsHostile, HetRecordsThatDoNotUnpack) {
  struct het_case {
    const char *name;
    std::string record;
    const char *why;  // after "damage at byte N: "
  };
  const std::string zlib = packed_zeros(1, 5000), bzip2 = packed_zeros(2, 5000);
  const std::vector<het_case> cases = {
      {"zlib data that unpacks past 64 MiB", het_record(65 << 20),
       "a record whose zlib data unpacks to more than 64 MiB, more than any block of a tape"},
      {"bytes after the zlib data", het_record(zlib + "xyz"),
       "a record with bytes after the end of its zlib data"},
      {"bytes after the bzip2 data", het_record(bzip2 + "xyz", 2),
       "a record with bytes after the end of its bzip2 data"},
      {"zlib data cut short", het_record(zlib.substr(0, zlib.size() - 3)),
       "a record whose zlib data does not unpack"},
      {"bzip2 data cut short", het_record(bzip2.substr(0, bzip2.size() - 3), 2),
       "a record whose bzip2 data does not unpack"},
  };
  const std::string dir = e2e::scratch_dir();
  std::vector<unsigned char> buf(1 << 20);
  for (const het_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = het_record(zlib);  // a sound record first, so that the image is HET by any count
    e2e::write_file(dir + "/t.het", good + c.record);
    const int fd = tape_open((dir + "/t.het").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << (tape_reason() ? tape_reason() : "");
    EXPECT_STREQ(tape_format_name(fd, nullptr), "het");
    EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), 5000);
    EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), 0);
    EXPECT_EQ(tape_op(fd, MTFSF, 1), 0);
    EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), -1);
    tape_met met;
    EXPECT_EQ(tape_last(fd, &met), 0);
    EXPECT_EQ(met.kind, tape_met::damage);
    const char *why = tape_reason();
    EXPECT_EQ(std::string(why ? why : ""), "damage at byte " + std::to_string(good.size()) + ": " + c.why);
    EXPECT_EQ(tape_close(fd), 0);
  }
  // The record alone: the image is HET, and its listing names the damage
  // with no word of another format.
  e2e::write_file(dir + "/big.het", het_record(65 << 20));
  e2e::run_opts o;
  o.dir = dir;
  e2e::run_result r = e2e::run(e2e::bin("reelmap"), {"big.het"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "end: damage at byte 0 of " + std::to_string(r.files["big.het"].size()) +
                       "\ntotal: 0 files, 0 blocks, 0 bytes, 0 bad blocks\nformat: het\n");
  EXPECT_EQ(r.err,
            "reelmap: big.het: no HET tape image: no block or file mark before the damage at byte 0\n"
            "reelmap: big.het: damage at byte 0: a record whose zlib data unpacks to more than 64 MiB, more than "
            "any block of a tape\n");
  e2e::remove_dir(dir);
}

}  // namespace
