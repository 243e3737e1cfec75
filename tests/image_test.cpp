// The image tape through the tape layer: every behaviour the copy engine
// relies on, on SIMH images built from descriptions.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace {

std::string errname(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENOMEM: return "ENOMEM";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case ENOTTY: return "ENOTTY";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    default: return "errno" + std::to_string(e);
  }
}

std::string image_path(const std::string &bytes) {
  std::string path = e2e::scratch_dir() + "/t.tap";
  e2e::write_file(path, bytes);
  return path;
}

std::string status(int fd) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return errname(errno);
  return std::to_string(st.mt_fileno) + "/" + std::to_string(st.mt_blkno);
}

// The block lengths of a batch word "bN,NxK,...": N, and K times N.
std::vector<uint32_t> batch_lengths(const std::string &list) {
  std::vector<uint32_t> lens;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    size_t x = item.find('x');
    uint32_t n = static_cast<uint32_t>(std::stoul(item.substr(0, x)));
    size_t k = x == std::string::npos ? 1 : std::stoul(item.substr(x + 1));
    lens.insert(lens.end(), k, n);
  }
  return lens;
}

// Plays a script of tape calls and returns their results, one word each:
//   r, rN      a read with a buffer of 32768 or N bytes: the length or errno
//   p, pN      the same with tape_pass: the bytes are not looked at
//   m, mN      tape_pass_blocks with n = 32768 or N: blocks/bytes passed
//   wN         a write of N bytes: the result or errno
//   bN,NxK,... one tape_write_blocks of these blocks: the blocks written
//              whole, and ":" and errno when that is not all of them
//   st         the status: mt_fileno/mt_blkno
//   nop, fsfN, weofN, eom, nbsfN, opN (a raw operation, count 1): ok or errno
// Every block read must be byte for byte one of the blocks the image was
// built with or that the script wrote.
std::string play(int fd, const std::string &script, std::set<std::string> &blocks) {
  std::istringstream in(script);
  std::string tok, out;
  int writes = 0;
  auto arg = [&](size_t prefix, int dflt) {
    return tok.size() > prefix ? std::stoi(tok.substr(prefix)) : dflt;
  };
  auto result = [&](int r) { return r == 0 ? std::string("ok") : errname(errno); };
  while (in >> tok) {
    std::string res;
    if (tok[0] == 'r' || tok[0] == 'p') {
      std::vector<char> buf(static_cast<size_t>(arg(1, 32768)));
      ssize_t n = tok[0] == 'r' ? tape_read(fd, buf.data(), buf.size()) : tape_pass(fd, buf.data(), buf.size());
      if (n < 0) {
        res = errname(errno);
      } else {
        res = std::to_string(n);
        if (n > 0 && tok[0] == 'r') {
          EXPECT_TRUE(blocks.count(std::string(buf.data(), static_cast<size_t>(n))))
              << "block of " << n << " bytes at " << tok << " is not in the image";
        }
      }
    } else if (tok[0] == 'm') {
      uint64_t bytes = 0;
      size_t k = tape_pass_blocks(fd, static_cast<size_t>(arg(1, 32768)), SIZE_MAX, &bytes);
      res = std::to_string(k) + "/" + std::to_string(bytes);
    } else if (tok[0] == 'w' && tok.rfind("weof", 0) != 0) {
      std::string data = tb::pattern(1000 + writes++, static_cast<size_t>(arg(1, 0)));
      ssize_t n = tape_write(fd, data.data(), data.size());
      res = n < 0 ? errname(errno) : std::to_string(n);
      blocks.insert(data);
    } else if (tok[0] == 'b') {
      std::vector<uint32_t> lens = batch_lengths(tok.substr(1));
      std::string data;
      for (uint32_t n : lens) {
        std::string one = tb::pattern(1000 + writes++, n);
        blocks.insert(one);
        data += one;
      }
      size_t k = tape_write_blocks(fd, data.data(), lens.data(), lens.size());
      res = std::to_string(k) + (k < lens.size() ? ":" + errname(errno) : "");
    } else if (tok == "st") {
      res = status(fd);
    } else if (tok == "nop") {
      res = result(tape_op(fd, MTNOP, 1));
    } else if (tok.rfind("fsf", 0) == 0) {
      res = result(tape_op(fd, MTFSF, arg(3, 1)));
    } else if (tok.rfind("weof", 0) == 0) {
      res = result(tape_op(fd, MTWEOF, arg(4, 1)));
    } else if (tok == "eom") {
      res = result(tape_op(fd, MTEOM, 1));
    } else if (tok.rfind("nbsf", 0) == 0) {
      res = result(tape_op(fd, MTNBSF, arg(4, 1)));
    } else if (tok.rfind("op", 0) == 0) {
      res = result(tape_op(fd, arg(2, 0), 1));
    } else {
      ADD_FAILURE() << "bad script word " << tok;
    }
    if (!out.empty()) out += ' ';
    out += res;
  }
  return out;
}

struct tape_case {
  const char *name;
  const char *image;    // tb::build description
  bool writing;         // opened O_WRONLY, else O_RDONLY
  const char *script;   // see play()
  const char *results;  // what play() returns
  const char *after;    // tb::describe of the image after close, or nullptr
};

void run_case(const tape_case &c) {
  SCOPED_TRACE(c.name);
  std::string img = tb::build(c.image);
  std::string path = image_path(img);
  std::set<std::string> blocks;
  for (const auto &o : tb::parse(img)) blocks.insert(o.data);
  int fd = tape_open(path.c_str(), c.writing ? O_WRONLY : O_RDONLY);
  ASSERT_GE(fd, 0) << errname(errno);
  EXPECT_EQ(play(fd, c.script, blocks), c.results) << c.script;
  EXPECT_EQ(tape_close(fd), 0);
  std::string now = e2e::read_file(path);
  if (c.after) {
    EXPECT_EQ(tb::describe(now), c.after);
  }
  if (!c.writing) {
    EXPECT_EQ(now, img) << "a tape open for reading changed";
  }
}

// Reading: blocks, marks, the end of the data, bad blocks, large blocks.
const tape_case reading_cases[] = {
    {"blocks of at most the asked size", "800 500 1", false, "r r r r500 st", "800 500 1 0 0/3", nullptr},
    {"larger block is not lost", "800 FM", false, "r100 r799 st r st", "ENOMEM ENOMEM 0/0 800 0/1", nullptr},
    {"oversized read at a pending mark", "800 FM 5", false, "r r1 r1 st", "800 0 0 0/1", nullptr},
    {"bad blocks are passed and counted", "BAD BAD:10 800 BAD FM 7", false, "r st r st r r r st fsf1 r",
     "EIO 0/1 EIO 0/2 800 EIO 0 0/4 ok 7", nullptr},
    {"read at a mark stays there", "800 FM 500", false, "r r r st fsf1 st r st",
     "800 0 0 0/1 ok 1/0 500 1/1", nullptr},
    {"status at a mark describes the file it ends", "800x3 FM 500 FM FM", false,
     "r r r r st fsf1 st r r st fsf1 st r st", "800 800 800 0 0/3 ok 1/0 500 0 1/1 ok 2/0 0 2/0", nullptr},
    {"two marks in a row", "800 FM FM 500", false, "r r fsf1 st r st fsf1 r", "800 0 ok 1/0 0 1/0 ok 500", nullptr},
    {"end of data without a mark", "800", false, "r r r r st", "800 0 0 0 0/1", nullptr},
    {"end-of-medium word ends the data", "800 EOM 500 FM", false, "r r r fsf1 st r", "800 0 0 ok 0/1 0", nullptr},
    {"blank tape", "", false, "r r st fsf1 st", "0 0 0/0 ok 0/0", nullptr},
    {"odd lengths and text", "3 \"ab\" 1 FM", false, "r r r r st", "3 2 1 0 0/3", nullptr},
    {"blocks larger than the read-ahead", "2000000 FM 3000001 FM FM", false,
     "r r2000000 st fsf1 r2999999 r3000001 r st", "ENOMEM 2000000 0/1 ok ENOMEM 3000001 0 1/1", nullptr},
    // tape_pass_blocks passes plain blocks only, those the read-ahead window
    // holds (none before a read has filled it), and stops before anything else.
    {"a run of blocks passed at once", "800 500 1 FM 7", false, "m r m st r fsf1 m st",
     "0/0 800 2/501 0/3 0 ok 1/7 1/1", nullptr},
    {"a run stops before a larger block", "800 500 900 1", false, "r m600 st m m", "800 1/500 0/2 2/901 0/0",
     nullptr},
    {"a run stops before a bad block and damage", "800 BAD 7 TRUNC:10", false, "r m r m r st",
     "800 0/0 EIO 1/7 EIO 0/3", nullptr},
    {"a run stops before a gap", "800 GAP 7", false, "r m r m st", "800 0/0 7 0/0 0/2", nullptr},
};

// Objects a reader skips, and damage that stops it without moving.
const tape_case skipping_cases[] = {
    {"gaps and private objects", "GAP 800 HALF PRIV PREC:10 GAP FM HALF PREC:3 500 PRIV", false,
     "r r st fsf1 st r r st", "800 0 0/1 ok 1/0 500 0 1/1", nullptr},
    {"reserved marker and records of other classes",
     "RAW:000000F0 RAW:FFFFFDFF 9 RAW:02000090616202000090 FM RAW:010000E07800010000E0 6", false,
     "r r st fsf1 r", "9 0 0/1 ok 6", nullptr},
    {"gaps skipped by MTFSF", "800 GAP PREC:9 FM HALF 500", false, "fsf1 st r", "ok 1/0 500", nullptr},
    {"truncated record", "800 TRUNC:100", false, "r r r st fsf1 st", "800 EIO EIO 0/1 EIO 0/1", nullptr},
    {"trailer mismatch", "800 MISMATCH:100 FM 500", false, "r r r st fsf1 st r", "800 EIO EIO 0/1 EIO 0/1 EIO",
     nullptr},
    {"bad record with a wrong trailer", "800 RAW:030000806262620004000080 FM", false, "r r st",
     "800 EIO 0/1", nullptr},
    {"partial word at the end", "800 FM RAW:0000", false, "r fsf1 r r st", "800 ok EIO EIO 1/0", nullptr},
    {"half gap into a partial word", "800 RAW:FFFFFEFF", false, "r r st", "800 EIO 0/1", nullptr},
    {"illegal markers", "800 RAW:0000FFFF", false, "r r st", "800 EIO 0/1", nullptr},
    {"reverse gap marker", "RAW:FDFFFFFF 800", false, "r st", "EIO 0/0", nullptr},
    {"half-gap range marker", "RAW:0000FEFF 800", false, "r st", "EIO 0/0", nullptr},
    {"record length beyond the standard", "RAW:00000001 800", false, "r fsf1 st", "EIO EIO 0/0", nullptr},
    {"damage met by MTFSF leaves the tape", "800 FM 500 MISMATCH:10 FM 7", false, "r fsf2 st r r st",
     "800 EIO 0/1 0 0 0/1", nullptr},
};

// Operations and their counts.
const tape_case operation_cases[] = {
    {"MTNOP moves nothing", "800 FM 500", false, "r r nop st r nop fsf1 r", "800 0 ok 0/1 0 ok ok 500", nullptr},
    {"MTFSF n from inside a file", "800x2 FM 500 FM 300 FM FM", false, "r fsf2 st r fsf1 st r",
     "800 ok 2/0 300 ok 3/0 0", nullptr},
    {"MTFSF 0 moves nothing", "800 FM 500", false, "fsf0 st r", "ok 0/0 800", nullptr},
    {"MTFSF stops at the end of the data", "800 FM 500", false, "fsf5 st r fsf1 st", "ok 1/1 0 ok 1/1", nullptr},
    {"MTFSF stops at an end-of-medium word", "800 FM EOM FM 500", false, "fsf3 st r", "ok 1/0 0", nullptr},
    {"MTFSF with a negative count", "800 FM 500", false, "fsf-1 st r", "EINVAL 0/0 800", nullptr},
    {"MTNBSF 0 inside a file", "800 FM 500x3 FM FM", false, "fsf1 r r nbsf0 st r", "ok 500 500 ok 1/0 500",
     nullptr},
    {"MTNBSF 1 inside a file", "800 FM 500x3 FM FM", false, "fsf1 r r nbsf1 st r", "ok 500 500 ok 0/0 800",
     nullptr},
    {"MTNBSF 1 at a mark just read", "800 FM 500 FM 300 FM FM", false, "fsf2 r r nbsf1 st r",
     "ok 300 0 ok 1/0 500", nullptr},
    {"MTNBSF 1 after the two closing marks", "800 FM 500 FM FM", false, "fsf2 r fsf1 st nbsf1 st r fsf1 r",
     "ok 0 ok 3/0 ok 2/0 0 ok 0", nullptr},
    {"MTNBSF back to file 0 is the load point", "800 FM 500", false, "r nbsf0 st r fsf1 nbsf1 st r",
     "800 ok 0/0 800 ok ok 0/0 800", nullptr},
    {"MTNBSF n scans from the load point", "800 FM 500 FM 300 FM FM", false,
     "fsf3 nbsf2 st r nbsf1 st r", "ok ok 1/0 500 ok 0/0 800", nullptr},
    {"MTNBSF 1 twice in a row", "800 FM 500 FM 300 FM FM", false, "fsf3 nbsf1 st nbsf1 st r",
     "ok ok 2/0 ok 1/0 500", nullptr},
    {"MTNBSF over gaps", "800 FM GAP PREC:4 500 FM HALF", false, "fsf2 nbsf1 st r", "ok ok 1/0 500", nullptr},
    {"MTNBSF with no such file", "800 FM 500", false, "fsf1 r nbsf2 st r nbsf-1 st", "ok 500 EIO 1/1 0 EINVAL 1/1",
     nullptr},
    {"MTEOM, data ending in two marks", "800 FM 500 FM FM", false, "eom st r", "ok 2/0 0", nullptr},
    {"MTEOM, data ending in one mark", "800 FM 500 FM", false, "eom st r", "ok 2/0 0", nullptr},
    {"MTEOM, data after a double mark", "800 FM FM 500 FM FM", false, "eom st nbsf1 st r", "ok 3/0 ok 2/0 500",
     nullptr},
    {"MTEOM over gaps and an end-of-medium word", "800 FM GAP FM PRIV EOM 9 FM", false, "eom st", "ok 1/0", nullptr},
    {"MTEOM, read-only, data ending in a block", "800 FM 500", false, "eom st r", "ok 1/1 0", nullptr},
    {"MTEOM on a blank tape", "", false, "eom st", "ok 0/0", nullptr},
    {"MTEOM from past the end", "800 FM FM", false, "fsf2 st eom st", "ok 2/0 ok 1/0", nullptr},
    {"MTEOM meeting damage leaves the tape", "800 FM 500 TRUNC:10", false, "fsf1 eom st r", "ok EIO 1/0 500",
     nullptr},
    // MTREW, MTBSF and MTBSR stand for the operations the layer does not offer.
    {"other operations fail and move nothing", "800 FM 500", false, "r op6 op2 op4 st r",
     "800 EINVAL EINVAL EINVAL 0/1 0", nullptr},
};

// Writing: records, marks, cutting the image, positioning for appending.
const tape_case writing_cases[] = {
    {"records on a blank tape", "", true, "w100 w3 w1 st", "100 3 1 0/3", "100 3 1"},
    {"zero-length write writes nothing", "", true, "w0 st w0", "0 0/0 0", ""},
    {"zero-length write does not cut", "800 FM 500", true, "r w0 fsf1 r", "800 0 ok 500", "800 FM 500"},
    {"MTWEOF n", "", true, "w10 weof2 st w7 weof1 st", "10 ok 2/0 7 ok 3/0", "10 FM FM 7 FM"},
    {"MTWEOF 0 writes nothing", "800 FM 500", true, "r weof0 st", "800 ok 0/1", "800 FM 500"},
    {"a write cuts the image", "800 FM 500 FM FM", true, "r w7 st r", "800 7 0/2 0", "800 7"},
    {"MTWEOF cuts the image", "800 FM 500 FM FM", true, "r r weof1 st r", "800 0 ok 1/0 0", "800 FM"},
    {"a write at a pending mark replaces it", "800 FM 500", true, "r r w9", "800 0 9", "800 9"},
    {"MTEOM then write, two closing marks", "800 FM 500 FM FM", true, "eom w100 weof1 weof1",
     "ok 100 ok ok", "800 FM 500 FM 100 FM FM"},
    {"MTEOM then write, one closing mark", "800 FM 500 FM", true, "eom w100 weof1", "ok 100 ok",
     "800 FM 500 FM 100 FM"},
    {"MTEOM writes the missing mark", "800 FM 500", true, "eom st w100", "ok 2/0 100", "800 FM 500 FM 100"},
    {"MTEOM keeps data after a double mark", "800 FM FM 500 FM FM", true, "eom w9",
     "ok 9", "800 FM FM 500 FM 9"},
    {"MTEOM over an end-of-medium word", "800 FM FM EOM 700", true, "eom st w9 weof1", "ok 1/0 9 ok",
     "800 FM 9 FM"},
    {"MTNBSF 1 after the closing marks, then append", "800 FM 500", true,
     "fsf1 r weof1 weof1 nbsf1 st w100 weof1 weof1 nbsf1 st", "ok 500 ok ok ok 2/0 100 ok ok ok 3/0",
     "800 FM 500 FM 100 FM FM"},
    {"MTNBSF 1 after one MTWEOF 2", "800 FM 500", true, "fsf1 r weof2 nbsf1 st w9", "ok 500 ok ok 2/0 9",
     "800 FM 500 FM 9"},
    {"writes on a tape open for reading", "800 FM", false, "w10 weof1 r st", "EBADF EBADF 800 0/1", nullptr},
    {"written blocks read back", "", true, "w5 w6 weof1 nbsf1 r r r st", "5 6 ok ok 5 6 0 0/2", "5 6 FM"},
    {"a block longer than an image can frame", "", true, "w16777216 w16777215 st", "EINVAL 16777215 0/1",
     "16777215"},
    {"blocks in one batch", "", true, "b100,3,1,5000,4097,4095,1 st", "7 0/7", "100 3 1 5000 4097 4095 1"},
    {"a batch cuts the image", "800 FM 500 FM FM", true, "r b7,9 st r", "800 2 0/3 0", "800 7 9"},
    {"a batch up to a block an image cannot frame", "", true, "b5,16777216,3 st", "1:EINVAL 0/1", "5"},
    {"a batch on a tape open for reading", "800 FM", false, "b10 r st", "0:EBADF 800 0/1", nullptr},
    {"an empty batch does not cut", "800 FM 500", true, "r b st r", "800 0 0/1 0", "800 FM 500"},
};

// A case again with every read made by tape_pass, which must give the same
// results and moves.
void run_passing(const tape_case &c) {
  std::istringstream in(c.script);
  std::string script;
  for (std::string tok; in >> tok;) script += (tok[0] == 'r' ? "p" + tok.substr(1) : tok) + " ";
  tape_case p = c;
  p.script = script.c_str();
  SCOPED_TRACE("tape_pass");
  run_case(p);
}

TEST(ImageTape, Reading) {
  for (const auto &c : reading_cases) {
    run_case(c);
    run_passing(c);
  }
}
TEST(ImageTape, SkippingAndDamage) {
  for (const auto &c : skipping_cases) {
    run_case(c);
    run_passing(c);
  }
}
TEST(ImageTape, Operations) {
  for (const auto &c : operation_cases) run_case(c);
}
TEST(ImageTape, Writing) {
  for (const auto &c : writing_cases) run_case(c);
}

TEST(ImageTape, UnpaddedOddRecordsAreRecognised) {
  // "abc" with no pad byte, then "de" as usual.
  std::string path = image_path(tb::build("RAW:03000000616263 RAW:03000000 \"de\" FM"));
  int fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  ASSERT_EQ(tape_read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(tape_read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(tape_close(fd), 0);
}

TEST(ImageTape, EachOpenStartsAtTheLoadPoint) {
  std::string path = image_path(tb::build("800 FM 500 FM FM"));
  std::set<std::string> blocks;
  for (const auto &o : tb::parse(e2e::read_file(path))) blocks.insert(o.data);
  for (int mode : {O_RDONLY, O_WRONLY}) {
    int fd = tape_open(path.c_str(), mode);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(play(fd, "st fsf1 r", blocks), "0/0 ok 500");
    ASSERT_EQ(tape_close(fd), 0);
    fd = tape_open(path.c_str(), mode);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(play(fd, "st r", blocks), "0/0 800");
    ASSERT_EQ(tape_close(fd), 0);
  }
  EXPECT_EQ(tb::describe(e2e::read_file(path)), "800 FM 500 FM FM");
}

TEST(ImageTape, OpeningCreatesNothing) {
  std::string path = e2e::scratch_dir() + "/none.tap";
  EXPECT_EQ(tape_open(path.c_str(), O_WRONLY), -1);
  struct stat sb {};
  EXPECT_NE(stat(path.c_str(), &sb), 0);
}

TEST(ImageTape, ConflictingOpensAreBusy) {
  std::string path = image_path(tb::build("800 FM FM"));
  struct open_pair {
    int first, second;
    bool busy;
  };
  const open_pair pairs[] = {
      {O_WRONLY, O_WRONLY, true},
      {O_WRONLY, O_RDONLY, true},
      {O_RDONLY, O_WRONLY, true},
      {O_RDONLY, O_RDONLY, false},
  };
  for (const auto &p : pairs) {
    SCOPED_TRACE(std::to_string(p.first) + " then " + std::to_string(p.second));
    int a = tape_open(path.c_str(), p.first);
    ASSERT_GE(a, 0);
    errno = 0;
    int b = tape_open(path.c_str(), p.second);
    if (p.busy) {
      EXPECT_EQ(b, -1);
      EXPECT_EQ(errno, EBUSY);
    } else {
      ASSERT_GE(b, 0);
      EXPECT_EQ(tape_close(b), 0);
    }
    EXPECT_EQ(tape_close(a), 0);
    // Closing releases the lock.
    int c = tape_open(path.c_str(), O_WRONLY);
    ASSERT_GE(c, 0);
    EXPECT_EQ(tape_close(c), 0);
  }
  EXPECT_EQ(tb::describe(e2e::read_file(path)), "800 FM FM");
}

TEST(ImageTape, UnknownRequestIsNotATapeCall) {
  std::string path = image_path(tb::build("800"));
  int fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int arg = 0;
  EXPECT_EQ(tape_ioctl(fd, 0x5401 /* TCGETS */, &arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(tape_close(fd), 0);
}

// Plays script on the image at path in a child process whose file size
// limit is limit (SIGXFSZ ignored, so that a write past it fails with EFBIG)
// and returns the results, or "child failed".
std::string play_limited(const std::string &path, const std::string &script, off_t limit) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  std::set<std::string> blocks;
  for (const auto &o : tb::parse(e2e::read_file(path))) blocks.insert(o.data);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    (void)close(pipefd[0]);  // the child only writes its report
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    int fd = tape_open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(3);
    std::string out = play(fd, script, blocks);
    if (tape_close(fd) != 0) _exit(4);
    if (::write(pipefd[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(5);
    _exit(0);
  }
  (void)close(pipefd[1]);  // the parent only reads the report
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  (void)close(pipefd[0]);  // read to its end
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return "child failed";
  return out;
}

// A write that the size limit stops leaves the image as it was before that
// write: whole records only, and nothing of a cut-off MTWEOF either.
TEST(ImageTape, FailedWritesLeaveNoPartialRecord) {
  struct limit_case {
    const char *name;
    const char *image;
    const char *script;
    off_t limit;
    const char *results;
    const char *after;
  };
  const limit_case cases[] = {
      {"record across the limit", "", "w1000 w1000 w1000 st", 2500, "1000 1000 EFBIG 0/2", "1000 1000"},
      {"record after the limit", "", "w1000 w1000 w1 w1", 2016, "1000 1000 EFBIG EFBIG", "1000 1000"},
      {"marks across the limit", "", "w1000 weof300 st weof2 st", 2000, "1000 EFBIG 0/1 ok 2/0", "1000 FM FM"},
      {"cut, then a record too large", "800 FM 500 FM FM", "r w3000 st r", 2000, "800 EFBIG 0/1 0", "800"},
      {"record larger than the limit", "", "w9000 w9000 w5", 4096, "EFBIG EFBIG 5", "5"},
      {"missing mark of MTEOM", "800", "eom st r", 808, "EFBIG 0/0 800", "800"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = image_path(tb::build(c.image));
    EXPECT_EQ(play_limited(path, c.script, c.limit), c.results);
    std::string img = e2e::read_file(path);
    EXPECT_EQ(tb::describe(img), c.after);
    EXPECT_LE(static_cast<off_t>(img.size()), c.limit);
  }
}

// Whatever the limit, the image holds exactly the records and marks whose
// writes succeeded, in order, and nothing else.
TEST(ImageTape, AnySizeLimitLeavesWholeObjects) {
  const std::vector<std::string> script = {"w1", "w2", "weof2", "w101", "w4", "w600", "weof1", "w7", "w1000", "w3"};
  std::string joined;
  for (const auto &s : script) joined += s + " ";
  for (off_t limit = 0; limit <= 1900; limit += 23) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string path = image_path("");
    std::istringstream results(play_limited(path, joined, limit));
    std::string expect, res;
    for (const auto &s : script) {
      ASSERT_TRUE(results >> res);
      if (res == "EFBIG") continue;
      std::string what = s.rfind("weof", 0) == 0 ? std::string(std::stoul(s.substr(4)) == 2 ? "FM FM" : "FM")
                                                 : s.substr(1);
      expect += (expect.empty() ? "" : " ") + what;
    }
    std::string img = e2e::read_file(path);
    EXPECT_EQ(tb::describe(img), expect);
    EXPECT_LE(static_cast<off_t>(img.size()), limit);
  }
}

// The bytes of the records of a batch, as play() writes them.
std::string batch_data(const std::vector<uint32_t> &lens, int first) {
  std::string data;
  for (size_t k = 0; k < lens.size(); ++k) data += tb::pattern(first + static_cast<int>(k), lens[k]);
  return data;
}

// The bytes a record takes in an image.
off_t framed(uint32_t len) { return 8 + len + (len & 1); }

// A batch writes what the same blocks written one by one write, byte for
// byte: short and long records, odd and even, in more than one system call
// (more records than one writev takes, more bytes than its stage holds).
TEST(ImageTape, BatchIsTheBlocksWrittenOneByOne) {
  for (const char *list : {"1", "3,4096,4095,4097,1", "80x5000,7", "4096x700,5", "2x600,1048576,3x2,65536x5,1"}) {
    SCOPED_TRACE(list);
    const std::vector<uint32_t> lens = batch_lengths(list);
    const std::string data = batch_data(lens, 0);
    std::string images[2], after[2];
    for (int batched = 0; batched < 2; ++batched) {
      // Behind a file already there, so that the batch does not begin at 0.
      images[batched] = image_path(tb::build("800 FM 500 FM"));
      int fd = tape_open(images[batched].c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(tape_op(fd, MTFSF, 1), 0);
      if (batched) {
        EXPECT_EQ(tape_write_blocks(fd, data.data(), lens.data(), lens.size()), lens.size());
      } else {
        const char *p = data.data();
        for (uint32_t n : lens) {
          ASSERT_EQ(tape_write(fd, p, n), static_cast<ssize_t>(n));
          p += n;
        }
      }
      after[batched] = status(fd);
      ASSERT_EQ(tape_close(fd), 0);
    }
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(after[1], "1/" + std::to_string(lens.size()));
    EXPECT_TRUE(e2e::read_file(images[1]) == e2e::read_file(images[0])) << "the images differ";
  }
}

// Under any size limit a batch leaves exactly the first records that fit
// whole and tells how many; nothing after them is written.  The second batch
// takes several system calls: the limit falls in each of them.
TEST(ImageTape, BatchUnderAnySizeLimit) {
  const struct {
    std::string list;
    off_t step;
  } batches[] = {{"1,2,101,4,600,7,700,3,4096,4095,80x30", 37}, {"80x4000,4096x3,7", 49999}};
  for (const auto &[list, step] : batches) {
    const std::vector<uint32_t> lens = batch_lengths(list);
    off_t total = 0;
    for (uint32_t n : lens) total += framed(n);
    for (off_t limit = 0; limit <= total + 8; limit += step) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      std::string path = image_path("");
      size_t fit = 0;
      off_t end = 0;
      std::string expect;
      for (; fit < lens.size() && end + framed(lens[fit]) <= limit; ++fit) {
        end += framed(lens[fit]);
        if (!expect.empty()) expect += ' ';
        expect += std::to_string(lens[fit]);
      }
      EXPECT_EQ(play_limited(path, "b" + list, limit), std::to_string(fit) + (fit < lens.size() ? ":EFBIG" : ""));
      std::string img = e2e::read_file(path);
      EXPECT_EQ(tb::describe(img), expect);
      EXPECT_EQ(static_cast<off_t>(img.size()), end);
    }
  }
}

// On a descriptor that is no tape a batch is one stream of bytes, and it
// fails where the first block that failed would have failed on its own: the
// file keeps what fitted, part of that block too, and the count names the
// block that the limit fell in or began at.
TEST(ImageTape, BatchOnADiscFile) {
  const std::vector<uint32_t> lens = {1000, 1000, 500, 1000};
  const std::string data = batch_data(lens, 0);
  const struct {
    off_t limit;
    size_t whole;
  } cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1500, 1}, {2499, 2}, {2500, 3}, {3499, 3}, {3500, 4}, {9000, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const std::string path = e2e::scratch_dir() + "/disc";
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
      _exit(static_cast<int>(tape_write_blocks(fd, data.data(), lens.data(), lens.size())));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(static_cast<size_t>(WEXITSTATUS(st)), c.whole);
    EXPECT_EQ(e2e::read_file(path), data.substr(0, static_cast<size_t>(c.limit)));
  }
}

// Records that straddle the read-ahead windows, read one by one and passed
// over by the positioning operations.
TEST(ImageTape, RecordsAcrossReadAheadWindows) {
  constexpr int count = 2200;  // 999-byte records: a little over 2 MiB
  std::string img = tb::build("999x2200 FM 7 FM 5 FM FM");
  std::string path = image_path(img);
  int fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(32768);
  for (int k = 0; k < count; ++k) {
    ASSERT_EQ(tape_read(fd, buf.data(), buf.size()), 999) << "record " << k;
    ASSERT_EQ(std::string(buf.data(), 999), tb::pattern(k, 999)) << "record " << k;
  }
  std::set<std::string> blocks;
  for (const auto &o : tb::parse(img)) blocks.insert(o.data);
  EXPECT_EQ(play(fd, "r st fsf3 nbsf2 st r nbsf1 st r eom st nbsf3 st r fsf1 r", blocks),
            "0 0/2200 ok ok 1/0 7 ok 0/0 999 ok 3/0 ok 0/0 999 ok 7");
  // Passed over in runs: each stops where the window does, and one pass
  // reads the next window.
  ASSERT_EQ(tape_op(fd, MTNBSF, 1), 0);  // from file 1 back to the start of file 0
  size_t passed = 0;
  uint64_t bytes = 0;
  for (int calls = 0; passed < count && calls < 100; ++calls) {
    size_t k = tape_pass_blocks(fd, buf.size(), SIZE_MAX, &bytes);
    if (k == 0) {
      ASSERT_EQ(tape_pass(fd, buf.data(), buf.size()), 999);
      bytes += 999;
      k = 1;
    }
    passed += k;
  }
  EXPECT_EQ(passed, static_cast<size_t>(count));
  EXPECT_EQ(bytes, 999u * count);
  EXPECT_EQ(status(fd), "0/2200");
  EXPECT_EQ(tape_close(fd), 0);
}

// A sparse image past 4 GiB: 320 records of 16 MiB - 1 whose bytes are a
// hole, then two small files.  Every position beyond the first record needs
// more than 32 bits.
TEST(ImageTape, ImagesBeyondFourGiB) {
  constexpr uint32_t big = 0x00FFFFFF;
  constexpr int count = 320;
  constexpr off_t rec = 8 + big + 1;
  std::string path = e2e::scratch_dir() + "/big.tap";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const unsigned char word[4] = {0xff, 0xff, 0xff, 0x00};
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(pwrite(fd, word, 4, i * rec), 4);
    ASSERT_EQ(pwrite(fd, word, 4, i * rec + 4 + big + 1), 4);
  }
  std::string tail = tb::build("FM \"hello\" FM FM");
  const off_t tail_at = count * rec;
  ASSERT_GT(tail_at, off_t{5} << 30);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), tail_at), static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(::close(fd), 0);

  std::set<std::string> blocks = {"hello", std::string(big, '\0')};
  fd = tape_open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(play(fd, "r16777215 r st fsf1 st r r st", blocks), "16777215 ENOMEM 0/1 ok 1/0 5 0 1/1");
  EXPECT_EQ(play(fd, "nbsf0 st r nbsf1 st r16777215 fsf1 r fsf1 st", blocks),
            "ok 1/0 5 ok 0/0 16777215 ok 5 ok 2/0");
  EXPECT_EQ(play(fd, "eom st w9 weof2 nbsf1 st", blocks), "ok 2/0 9 ok ok 3/0");
  ASSERT_EQ(tape_close(fd), 0);
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, tail_at + 4 + 14 + 4 + 18 + 8);

  blocks.insert(tb::pattern(1000, 9));
  fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(play(fd, "fsf2 r r st fsf1 st r nbsf2 st r", blocks), "ok 9 0 2/1 ok 3/0 0 ok 1/0 5");
  ASSERT_EQ(tape_close(fd), 0);
  (void)unlink(path.c_str());  // sparse, but no need to keep it
}

}  // namespace

// What each read met, as tape_last() tells it: a mark from the end of the
// data (both read 0), a bad block, a block too large and damage (all -1),
// with the lengths and offsets an image knows.
TEST(ImageTape, WhatEachReadMet) {
  auto kind_name = [](int k) {
    static const char *const names[] = {"none", "block", "mark", "end", "eom",
                                        "bad", "too_long", "damage", "failed"};
    return std::string(names[k]);
  };
  struct met_case {
    const char *desc;
    size_t read_size;
    const char *met;  // kind:length@offset for each read until the first end
  } cases[] = {
      {"800 FM", 32768, "block:800@0 mark:-1@808"},
      {"800", 32768, "block:800@0 end:-1@808"},
      {"800 EOM 500", 32768, "block:800@0 eom:-1@808"},
      {"BAD BAD:5 GAP 10", 32768, "bad:-1@0 bad:5@8 block:10@26 end:-1@44"},
      // The bad-record word alone, as some writers put it, is one bad record.
      {"BADWORD 10 BADWORD", 32768, "bad:-1@0 block:10@4 bad:-1@22 end:-1@26"},
      {"900", 100, "too_long:900@0"},
      {"TRUNC:50", 32768, "damage:-1@0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.desc);
    std::string bytes = tb::build(c.desc);
    std::string path = image_path(bytes);
    int fd = tape_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    tape_met m;
    ASSERT_EQ(tape_last(fd, &m), 0);
    EXPECT_EQ(m.kind, tape_met::none);
    std::vector<char> buf(c.read_size);
    std::string got;
    for (int i = 0; i < 8; ++i) {
      ssize_t r = tape_read(fd, buf.data(), buf.size());
      ASSERT_EQ(tape_last(fd, &m), 0);
      EXPECT_EQ(m.size, static_cast<int64_t>(bytes.size()));
      got += (got.empty() ? "" : " ") + kind_name(m.kind) + ":" + std::to_string(m.length) + "@" +
             std::to_string(m.offset);
      if (r == 0 || m.kind == tape_met::too_long || m.kind == tape_met::damage) break;
    }
    EXPECT_EQ(got, c.met);
    EXPECT_EQ(tape_close(fd), 0);
  }
  tape_met m;
  EXPECT_EQ(tape_last(1, &m), -1);  // standard output is no tape of the layer
  EXPECT_EQ(errno, EBADF);
}
