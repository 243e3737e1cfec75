// The image tape through the tape layer: every behaviour the copy engine
// relies on, on SIMH images built from descriptions, and the cases of
// records and marks on AWS and HET images as well.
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
#include "support/tape_script.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace {

std::string image_path(const std::string &bytes) {
  std::string path = e2e::scratch_dir() + "/t.tap";
  e2e::write_file(path, bytes);
  return path;
}

// The formats the layer writes.  The cases of records and marks run on each
// of them: the tape over a codec (AWS, HET) must behave as the SIMH image
// tape does.
const char *const written_formats[] = {"simh", "aws", "het"};

// A fresh image of the format holding the records and marks of desc.
std::string image_as(const std::string &format, const std::string &desc) {
  std::string path = e2e::scratch_dir() + "/t." + (format == "simh" ? "tap" : format);
  tb::write_as(path, desc);
  return path;
}

// The layout of an image of the format: a SIMH image parsed as bytes, the
// others read through the layer.
std::string layout_as(const std::string &format, const std::string &path) {
  return format == "simh" ? tb::describe(e2e::read_file(path)) : tb::describe_tape(path);
}

// The bytes of every block of an image, good and bad.
std::set<std::string> blocks_of(const std::string &image) {
  std::set<std::string> blocks;
  for (const auto &o : tb::parse(image)) blocks.insert(o.data);
  return blocks;
}

// Plays script on fd (tests/support/tape_script.h): every call must give the
// result the script writes, every block read be one of blocks.
void expect_play(int fd, const std::string &script, std::set<std::string> &blocks) {
  EXPECT_EQ(tape_script::play(fd, script, &blocks), script);
}

struct tape_case {
  const char *name;
  const char *image;   // tb::build description
  bool writing;        // opened O_WRONLY, else O_RDONLY
  const char *script;  // calls and the results they must give
  const char *after;   // tb::describe of the image after close, or nullptr
  // The operation and writing cases run on AWS and HET images as well,
  // except those of what only a SIMH image has (gaps, an end-of-medium
  // word, damage, its longest record).
  bool simh_only = false;
};
constexpr bool simh_only = true;

void run_case(const tape_case &c, const std::string &format = "simh") {
  SCOPED_TRACE(std::string(c.name) + ", " + format);
  const std::string path = image_as(format, c.image);
  const std::string img = e2e::read_file(path);
  std::set<std::string> blocks = blocks_of(tb::build(c.image));
  int fd = tape_open(path.c_str(), c.writing ? O_WRONLY : O_RDONLY);
  ASSERT_GE(fd, 0) << tape_script::errname(errno);
  expect_play(fd, c.script, blocks);
  EXPECT_EQ(tape_close(fd), 0);
  if (c.after) {
    EXPECT_EQ(layout_as(format, path), c.after);
  }
  if (!c.writing) {
    EXPECT_TRUE(e2e::read_file(path) == img) << "a tape open for reading changed";
  }
}

// The cases on every format written, but those of SIMH alone.
void run_in_every_format(const tape_case &c) {
  for (const char *format : written_formats)
    if (!c.simh_only || std::string(format) == "simh") run_case(c, format);
}

// Reading: blocks, marks, the end of the data, bad blocks, large blocks.
// clang-format off
const tape_case reading_cases[] = {
    {"blocks of at most the asked size", "800 500 1", false, "read=800 read=500 read=1 read500=0 status=0/3", nullptr},
    {"larger block is not lost", "800 FM", false, "read100=ENOMEM read799=ENOMEM status=0/0 read=800 status=0/1", nullptr},
    {"oversized read at a pending mark", "800 FM 5", false, "read=800 read1=0 read1=0 status=0/1", nullptr},
    {"bad blocks are passed and counted", "BAD BAD:10 800 BAD FM 7", false, "read=EIO status=0/1 read=EIO status=0/2 read=800 read=EIO read=0 status=0/4 fsf1=ok read=7", nullptr},
    {"read at a mark stays there", "800 FM 500", false, "read=800 read=0 read=0 status=0/1 fsf1=ok status=1/0 read=500 status=1/1", nullptr},
    {"status at a mark describes the file it ends", "800x3 FM 500 FM FM", false,
     "read=800 read=800 read=800 read=0 status=0/3 fsf1=ok status=1/0 read=500 read=0 status=1/1 fsf1=ok status=2/0 read=0 status=2/0", nullptr},
    {"two marks in a row", "800 FM FM 500", false, "read=800 read=0 fsf1=ok status=1/0 read=0 status=1/0 fsf1=ok read=500", nullptr},
    {"end of data without a mark", "800", false, "read=800 read=0 read=0 read=0 status=0/1", nullptr},
    {"end-of-medium word ends the data", "800 EOM 500 FM", false, "read=800 read=0 read=0 fsf1=ok status=0/1 read=0", nullptr},
    {"blank tape", "", false, "read=0 read=0 status=0/0 fsf1=ok status=0/0", nullptr},
    {"odd lengths and text", "3 \"ab\" 1 FM", false, "read=3 read=2 read=1 read=0 status=0/3", nullptr},
    {"blocks larger than the read-ahead", "2000000 FM 3000001 FM FM", false,
     "read=ENOMEM read2000000=2000000 status=0/1 fsf1=ok read2999999=ENOMEM read3000001=3000001 read=0 status=1/1", nullptr},
    // tape_pass_blocks passes plain blocks only, those the read-ahead window
    // holds (none before a read has filled it), and stops before anything else.
    {"a run of blocks passed at once", "800 500 1 FM 7", false, "passblocks=0/0 read=800 passblocks=2/501 status=0/3 read=0 fsf1=ok passblocks=1/7 status=1/1", nullptr},
    {"a run stops before a larger block", "800 500 900 1", false, "read=800 passblocks600=1/500 status=0/2 passblocks=2/901 passblocks=0/0",
     nullptr},
    {"a run stops before a bad block and damage", "800 BAD 7 TRUNC:10", false, "read=800 passblocks=0/0 read=EIO passblocks=1/7 read=EIO status=0/3", nullptr},
    {"a run stops before a gap", "800 GAP 7", false, "read=800 passblocks=0/0 read=7 passblocks=0/0 status=0/2", nullptr},
    // tape_pass_runs passes the same blocks, told in runs of one size; a
    // block of a size after the last run it may tell stays in front.
    {"runs told by size", "800x3 7x2 800 1x4 FM 5", false,
     "passruns=0 read=800 passruns=800x2,7x2 status=0/5 passruns=800x1,1x4 passruns=0 read=0 status=0/10 fsf1=ok passruns=5x1", nullptr},
    {"runs stop before a larger block", "800 500 900 1", false, "read=800 passruns600=500x1 status=0/2 passruns=900x1,1x1 passruns=0",
     nullptr},
    {"runs stop before a bad block and damage", "800 BAD 7x2 TRUNC:10", false, "read=800 passruns=0 read=EIO passruns=7x2 read=EIO status=0/4", nullptr},
};
// clang-format on

// Objects a reader skips, and damage that stops it without moving.
// clang-format off
const tape_case skipping_cases[] = {
    {"gaps and private objects", "GAP 800 HALF PRIV PREC:10 GAP FM HALF PREC:3 500 PRIV", false,
     "read=800 read=0 status=0/1 fsf1=ok status=1/0 read=500 read=0 status=1/1", nullptr},
    {"reserved marker and records of other classes",
     "RAW:000000F0 RAW:FFFFFDFF 9 RAW:02000090616202000090 FM RAW:010000E07800010000E0 6", false,
     "read=9 read=0 status=0/1 fsf1=ok read=6", nullptr},
    {"gaps skipped by MTFSF", "800 GAP PREC:9 FM HALF 500", false, "fsf1=ok status=1/0 read=500", nullptr},
    {"truncated record", "800 TRUNC:100", false, "read=800 read=EIO read=EIO status=0/1 fsf1=EIO status=0/1", nullptr},
    {"trailer mismatch", "800 MISMATCH:100 FM 500", false, "read=800 read=EIO read=EIO status=0/1 fsf1=EIO status=0/1 read=EIO",
     nullptr},
    {"bad record with a wrong trailer", "800 RAW:030000806262620004000080 FM", false, "read=800 read=EIO status=0/1", nullptr},
    {"partial word at the end", "800 FM RAW:0000", false, "read=800 fsf1=ok read=EIO read=EIO status=1/0", nullptr},
    {"half gap into a partial word", "800 RAW:FFFFFEFF", false, "read=800 read=EIO status=0/1", nullptr},
    {"illegal markers", "800 RAW:0000FFFF", false, "read=800 read=EIO status=0/1", nullptr},
    {"reverse gap marker", "RAW:FDFFFFFF 800", false, "read=EIO status=0/0", nullptr},
    {"half-gap range marker", "RAW:0000FEFF 800", false, "read=EIO status=0/0", nullptr},
    {"record length beyond the standard", "RAW:00000001 800", false, "read=EIO fsf1=EIO status=0/0", nullptr},
    {"damage met by MTFSF leaves the tape", "800 FM 500 MISMATCH:10 FM 7", false, "read=800 fsf2=EIO status=0/1 read=0 read=0 status=0/1", nullptr},
};
// clang-format on

// Operations and their counts.
// clang-format off
const tape_case operation_cases[] = {
    {"MTNOP moves nothing", "800 FM 500", false, "read=800 read=0 nop=ok status=0/1 read=0 nop=ok fsf1=ok read=500", nullptr},
    {"MTFSF n from inside a file", "800x2 FM 500 FM 300 FM FM", false, "read=800 fsf2=ok status=2/0 read=300 fsf1=ok status=3/0 read=0", nullptr},
    {"MTFSF 0 moves nothing", "800 FM 500", false, "fsf0=ok status=0/0 read=800", nullptr},
    {"MTFSF stops at the end of the data", "800 FM 500", false, "fsf5=ok status=1/1 read=0 fsf1=ok status=1/1", nullptr},
    {"MTFSF stops at an end-of-medium word", "800 FM EOM FM 500", false, "fsf3=ok status=1/0 read=0", nullptr, simh_only},
    {"MTFSF with a negative count", "800 FM 500", false, "fsf-1=EINVAL status=0/0 read=800", nullptr},
    {"MTNBSF 0 inside a file", "800 FM 500x3 FM FM", false, "fsf1=ok read=500 read=500 nbsf0=ok status=1/0 read=500",
     nullptr},
    {"MTNBSF 1 inside a file", "800 FM 500x3 FM FM", false, "fsf1=ok read=500 read=500 nbsf1=ok status=0/0 read=800",
     nullptr},
    {"MTNBSF 1 at a mark just read", "800 FM 500 FM 300 FM FM", false, "fsf2=ok read=300 read=0 nbsf1=ok status=1/0 read=500", nullptr},
    {"MTNBSF 1 after the two closing marks", "800 FM 500 FM FM", false, "fsf2=ok read=0 fsf1=ok status=3/0 nbsf1=ok status=2/0 read=0 fsf1=ok read=0", nullptr},
    {"MTNBSF back to file 0 is the load point", "800 FM 500", false, "read=800 nbsf0=ok status=0/0 read=800 fsf1=ok nbsf1=ok status=0/0 read=800", nullptr},
    {"MTNBSF n scans from the load point", "800 FM 500 FM 300 FM FM", false,
     "fsf3=ok nbsf2=ok status=1/0 read=500 nbsf1=ok status=0/0 read=800", nullptr},
    {"MTNBSF 1 twice in a row", "800 FM 500 FM 300 FM FM", false, "fsf3=ok nbsf1=ok status=2/0 nbsf1=ok status=1/0 read=500", nullptr},
    {"MTNBSF over gaps", "800 FM GAP PREC:4 500 FM HALF", false, "fsf2=ok nbsf1=ok status=1/0 read=500", nullptr,
     simh_only},
    {"MTNBSF with no such file", "800 FM 500", false, "fsf1=ok read=500 nbsf2=EIO status=1/1 read=0 nbsf-1=EINVAL status=1/1",
     nullptr},
    {"MTEOM, data ending in two marks", "800 FM 500 FM FM", false, "eom=ok status=2/0 read=0", nullptr},
    {"MTEOM, data ending in one mark", "800 FM 500 FM", false, "eom=ok status=2/0 read=0", nullptr},
    {"MTEOM, data after a double mark", "800 FM FM 500 FM FM", false, "eom=ok status=3/0 nbsf1=ok status=2/0 read=500",
     nullptr},
    {"MTEOM over gaps and an end-of-medium word", "800 FM GAP FM PRIV EOM 9 FM", false, "eom=ok status=1/0", nullptr,
     simh_only},
    {"MTEOM, read-only, data ending in a block", "800 FM 500", false, "eom=ok status=1/1 read=0", nullptr},
    {"MTEOM on a blank tape", "", false, "eom=ok status=0/0", nullptr},
    {"MTEOM from past the end", "800 FM FM", false, "fsf2=ok status=2/0 eom=ok status=1/0", nullptr},
    {"MTEOM meeting damage leaves the tape", "800 FM 500 TRUNC:10", false, "fsf1=ok eom=EIO status=1/0 read=500",
     nullptr, simh_only},
    // MTREW, MTBSF and MTBSR stand for the operations the layer does not offer.
    {"other operations fail and move nothing", "800 FM 500", false, "read=800 op6=EINVAL op2=EINVAL op4=EINVAL status=0/1 read=0", nullptr},
};
// clang-format on

// Writing: records, marks, cutting the image, positioning for appending.
// clang-format off
const tape_case writing_cases[] = {
    {"records on a blank tape", "", true, "write100=100 write3=3 write1=1 status=0/3", "100 3 1"},
    {"zero-length write writes nothing", "", true, "write0=0 status=0/0 write0=0", ""},
    {"zero-length write does not cut", "800 FM 500", true, "read=800 write0=0 fsf1=ok read=500", "800 FM 500"},
    {"MTWEOF n", "", true, "write10=10 weof2=ok status=2/0 write7=7 weof1=ok status=3/0", "10 FM FM 7 FM"},
    {"MTWEOF 0 writes nothing", "800 FM 500", true, "read=800 weof0=ok status=0/1", "800 FM 500"},
    {"a write cuts the image", "800 FM 500 FM FM", true, "read=800 write7=7 status=0/2 read=0", "800 7"},
    {"MTWEOF cuts the image", "800 FM 500 FM FM", true, "read=800 read=0 weof1=ok status=1/0 read=0", "800 FM"},
    {"a write at a pending mark replaces it", "800 FM 500", true, "read=800 read=0 write9=9", "800 9"},
    {"MTEOM then write, two closing marks", "800 FM 500 FM FM", true, "eom=ok write100=100 weof1=ok weof1=ok", "800 FM 500 FM 100 FM FM"},
    {"MTEOM then write, one closing mark", "800 FM 500 FM", true, "eom=ok write100=100 weof1=ok",
     "800 FM 500 FM 100 FM"},
    {"MTEOM writes the missing mark", "800 FM 500", true, "eom=ok status=2/0 write100=100", "800 FM 500 FM 100"},
    {"MTEOM keeps data after a double mark", "800 FM FM 500 FM FM", true, "eom=ok write9=9", "800 FM FM 500 FM 9"},
    // Marks after the one that ends the last file end empty files: files
    // written behind them would lie behind a double mark, on every format.
    {"MTEOM then write, three closing marks", "800 FM FM FM", true, "eom=ok status=1/0 write9=9 weof1=ok weof1=ok",
     "800 FM 9 FM FM"},
    {"MTEOM on a tape of marks only", "FM FM", true, "eom=ok status=0/0 write9=9", "9"},
    {"MTEOM over an end-of-medium word", "800 FM FM EOM 700", true, "eom=ok status=1/0 write9=9 weof1=ok",
     "800 FM 9 FM", simh_only},
    {"MTNBSF 1 after the closing marks, then append", "800 FM 500", true,
     "fsf1=ok read=500 weof1=ok weof1=ok nbsf1=ok status=2/0 write100=100 weof1=ok weof1=ok nbsf1=ok status=3/0",
     "800 FM 500 FM 100 FM FM"},
    {"MTNBSF 1 after one MTWEOF 2", "800 FM 500", true, "fsf1=ok read=500 weof2=ok nbsf1=ok status=2/0 write9=9",
     "800 FM 500 FM 9"},
    {"writes on a tape open for reading", "800 FM", false, "write10=EBADF weof1=EBADF read=800 status=0/1", nullptr},
    {"written blocks read back", "", true, "write5=5 write6=6 weof1=ok nbsf1=ok read=5 read=6 read=0 status=0/2", "5 6 FM"},
    {"a block longer than an image can frame", "", true, "write16777216=EINVAL write16777215=16777215 status=0/1",
     "16777215", simh_only},
    {"blocks in one batch", "", true, "batch100,3,1,5000,4097,4095,1=7 status=0/7", "100 3 1 5000 4097 4095 1"},
    {"a batch cuts the image", "800 FM 500 FM FM", true, "read=800 batch7,9=2 status=0/3 read=0", "800 7 9"},
    {"a batch up to a block an image cannot frame", "", true, "batch5,16777216,3=1:EINVAL status=0/1", "5", simh_only},
    {"a batch on a tape open for reading", "800 FM", false, "batch10=0:EBADF read=800 status=0/1", nullptr},
    {"an empty batch does not cut", "800 FM 500", true, "read=800 batch=0 status=0/1 read=0", "800 FM 500"},
};
// clang-format on

// A case again with every read made by tape_pass, or by tape_read_pieces,
// which must give the same results and moves.
void run_as(const tape_case &c, const char *verb) {
  std::istringstream in(c.script);
  std::string script;
  for (std::string word; in >> word;) {
    if (!script.empty()) script += ' ';
    script += word.rfind("read", 0) == 0 ? word.replace(0, 4, verb) : word;
  }
  tape_case p = c;
  p.script = script.c_str();
  SCOPED_TRACE(verb);
  run_case(p);
}
void run_passing(const tape_case &c) { run_as(c, "pass"); }
void run_in_pieces(const tape_case &c) { run_as(c, "pieces"); }

TEST(ImageTape, Reading) {
  for (const auto &c : reading_cases) {
    run_case(c);
    run_passing(c);
    run_in_pieces(c);
  }
}
TEST(ImageTape, SkippingAndDamage) {
  for (const auto &c : skipping_cases) {
    run_case(c);
    run_passing(c);
    run_in_pieces(c);
  }
}
// In pieces through a window smaller than most blocks: the first piece of a
// longer block comes from the window, the rest from the image.
TEST(ImageTape, PiecesThroughASmallWindow) {
  ASSERT_EQ(tape_image_window(64), 0);
  // Passes over runs of blocks stop where the window does: not these.
  auto unless_runs = [](const tape_case &c) {
    if (!std::strstr(c.script, "passblocks") && !std::strstr(c.script, "passruns")) run_in_pieces(c);
  };
  for (const auto &c : reading_cases) unless_runs(c);
  for (const auto &c : skipping_cases) unless_runs(c);
  ASSERT_EQ(tape_image_window(0), 0);
}
TEST(ImageTape, Operations) {
  for (const auto &c : operation_cases) run_in_every_format(c);
}
TEST(ImageTape, Writing) {
  for (const auto &c : writing_cases) run_in_every_format(c);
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
  std::set<std::string> blocks = blocks_of(e2e::read_file(path));
  for (int mode : {O_RDONLY, O_WRONLY}) {
    int fd = tape_open(path.c_str(), mode);
    ASSERT_GE(fd, 0);
    expect_play(fd, "status=0/0 fsf1=ok read=500", blocks);
    ASSERT_EQ(tape_close(fd), 0);
    fd = tape_open(path.c_str(), mode);
    ASSERT_GE(fd, 0);
    expect_play(fd, "status=0/0 read=800", blocks);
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
  // clang-format off
  const open_pair pairs[] = {
      {O_WRONLY, O_WRONLY, true},
      {O_WRONLY, O_RDONLY, true},
      {O_RDONLY, O_WRONLY, true},
      {O_RDONLY, O_RDONLY, false},
  };
  // clang-format on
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

// Plays script on the image at path, built from desc, in a child process
// whose file size limit is limit (SIGXFSZ ignored, so that a write past it
// fails with EFBIG) and returns it played (tape_script::play), or "child
// failed".
std::string play_limited(const std::string &path, const std::string &script, off_t limit,
                         const std::string &desc = "") {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  std::set<std::string> blocks = blocks_of(tb::build(desc));
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    (void)close(pipefd[0]);  // the child only writes its report
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
    };
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    int fd = tape_open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(3);
    std::string out = tape_script::play(fd, script, &blocks);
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
    const char *script;  // calls and the results they must give
    off_t limit;
    const char *after;
  };
  // clang-format off
  const limit_case cases[] = {
      {"record across the limit", "", "write1000=1000 write1000=1000 write1000=EFBIG status=0/2", 2500, "1000 1000"},
      {"record after the limit", "", "write1000=1000 write1000=1000 write1=EFBIG write1=EFBIG", 2016, "1000 1000"},
      {"marks across the limit", "", "write1000=1000 weof300=EFBIG status=0/1 weof2=ok status=2/0", 2000, "1000 FM FM"},
      {"cut, then a record too large", "800 FM 500 FM FM", "read=800 write3000=EFBIG status=0/1 read=0", 2000, "800"},
      {"record larger than the limit", "", "write9000=EFBIG write9000=EFBIG write5=5", 4096, "5"},
      {"missing mark of MTEOM", "800", "eom=EFBIG status=0/0 read=800", 808, "800"},
  };
  // clang-format on
  // The limits fall where they do in SIMH's framing and in AWS's (a chunk
  // header of 6 bytes, a mark of 6); HET's compressed records are smaller.
  for (const char *format : {"simh", "aws"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      std::string path = image_as(format, c.image);
      EXPECT_EQ(play_limited(path, c.script, c.limit, c.image), c.script);
      EXPECT_EQ(layout_as(format, path), c.after);
      EXPECT_LE(static_cast<off_t>(e2e::read_file(path).size()), c.limit);
    }
  }
}

// Whatever the limit, the image holds exactly the records and marks whose
// writes succeeded, in order, and nothing else.
TEST(ImageTape, AnySizeLimitLeavesWholeObjects) {
  const std::vector<std::string> script = {"write1",   "write2", "weof2",  "write101",  "write4",
                                           "write600", "weof1",  "write7", "write1000", "write3"};
  std::string joined;
  for (const auto &s : script) joined += s + " ";
  for (const char *format : written_formats) {
    for (off_t limit = 0; limit <= 1900; limit += 23) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + format);
      std::string path = image_as(format, "");
      const std::vector<std::string> results = tape_script::results(play_limited(path, joined, limit));
      ASSERT_EQ(results.size(), script.size());
      std::string expect;
      for (size_t k = 0; k < script.size(); ++k) {
        const std::string &s = script[k];
        if (results[k] == "EFBIG") continue;
        std::string what =
            s.rfind("weof", 0) == 0 ? std::string(std::stoul(s.substr(4)) == 2 ? "FM FM" : "FM") : s.substr(5);
        expect += (expect.empty() ? "" : " ") + what;
      }
      EXPECT_EQ(layout_as(format, path), expect);
      EXPECT_LE(static_cast<off_t>(e2e::read_file(path).size()), limit);
    }
  }
}

// The bytes a record takes in an image.
off_t framed(uint32_t len) { return 8 + len + (len & 1); }

// A batch writes what the same blocks written one by one write, byte for
// byte: short and long records, odd and even, in more than one system call
// (more records than one writev takes, more bytes than its stage holds).
TEST(ImageTape, BatchIsTheBlocksWrittenOneByOne) {
  for (const char *list : {"1", "3,4096,4095,4097,1", "80x5000,7", "4096x700,5", "2x600,1048576,3x2,65536x5,1"}) {
    SCOPED_TRACE(list);
    const std::vector<uint32_t> lens = tape_script::batch_lengths(list);
    const std::string data = tape_script::batch_data(lens, 0);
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
      after[batched] = tape_script::status(fd);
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
    const std::vector<uint32_t> lens = tape_script::batch_lengths(list);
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
      EXPECT_EQ(play_limited(path, "batch" + list, limit),
                "batch" + list + "=" + std::to_string(fit) + (fit < lens.size() ? ":EFBIG" : ""));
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
  const std::string data = tape_script::batch_data(lens, 0);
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
      struct rlimit rl {
        static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)
      };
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
  std::set<std::string> blocks = blocks_of(img);
  expect_play(fd,
              "read=0 status=0/2200 fsf3=ok nbsf2=ok status=1/0 read=7 nbsf1=ok status=0/0 read=999 eom=ok status=3/0 "
              "nbsf3=ok status=0/0 read=999 fsf1=ok read=7",
              blocks);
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
  EXPECT_EQ(tape_script::status(fd), "0/2200");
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
  expect_play(fd, "read16777215=16777215 read=ENOMEM status=0/1 fsf1=ok status=1/0 read=5 read=0 status=1/1", blocks);
  expect_play(fd,
              "nbsf0=ok status=1/0 read=5 nbsf1=ok status=0/0 read16777215=16777215 fsf1=ok read=5 fsf1=ok status=2/0",
              blocks);
  expect_play(fd, "eom=ok status=2/0 write9=9 weof2=ok nbsf1=ok status=3/0", blocks);
  ASSERT_EQ(tape_close(fd), 0);
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, tail_at + 4 + 14 + 4 + 18 + 8);

  blocks.insert(tb::pattern(1000, 9));
  fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  expect_play(fd, "fsf2=ok read=9 read=0 status=2/1 fsf1=ok status=3/0 read=0 nbsf2=ok status=1/0 read=5", blocks);
  ASSERT_EQ(tape_close(fd), 0);
  (void)unlink(path.c_str());  // sparse, but no need to keep it
}

}  // namespace

// What each read met, as tape_last() tells it: a mark from the end of the
// data (both read 0), a bad block, a block too large and damage (all -1),
// with the lengths and offsets an image knows.
TEST(ImageTape, WhatEachReadMet) {
  struct met_case {
    const char *desc;
    size_t read_size;
    const char *met;  // kind:length@offset for each read until the first end
                      // clang-format off
  } cases[] = {
                      // clang-format on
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
      if (!got.empty()) got += ' ';
      got += tape_script::met_name(m.kind) + ":" + std::to_string(m.length) + "@" + std::to_string(m.offset);
      if (r == 0 || m.kind == tape_met::too_long || m.kind == tape_met::damage) break;
    }
    EXPECT_EQ(got, c.met);
    EXPECT_EQ(tape_close(fd), 0);
  }
  tape_met m;
  EXPECT_EQ(tape_last(1, &m), -1);  // standard output is no tape of the layer
  EXPECT_EQ(errno, EBADF);
}

namespace {

// What follows the position, told without moving: the next object's kind
// (gaps and private objects skipped), and with count all that follows to the
// end of the recorded data or to damage.  A mark the last read met is still
// in front of the tape: what follows it is told, and it stays pending.
TEST(ImageTape, LookAhead) {
  struct ahead_case {
    const char *desc;
    int reads;          // reads before the look (a read of 0 stops them)
    const char *ahead;  // next blocks/bytes/bad/marks
                        // clang-format off
  } cases[] = {
      // clang-format on
      {"80x3 FM FM 80x2 FM FM 512x54 EOM 100", 9, "block 56/27808/0/2"},
      {"100 FM FM", 9, "end 0/0/0/0"},
      {"100 FM FM GAP PRIV PREC:8 HALF EOM", 9, "end 0/0/0/0"},
      {"100 FM FM GAP BAD 100 BAD:3 FM", 9, "bad 1/100/2/1"},
      {"100 FM FM FM", 9, "mark 0/0/0/1"},
      {"100 FM FM 100 TRUNC:50", 9, "block 1/100/0/0"},
      {"100 FM FM MISMATCH:10 100", 9, "damage 0/0/0/0"},
      {"100 200 FM", 1, "block 1/200/0/1"},  // between blocks: what is ahead
      {"", 0, "end 0/0/0/0"},
  };
  const char *names[] = {"end", "block", "bad", "mark", "damage", "unknown"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.desc);
    std::string path = image_path(tb::build(c.desc));
    int fd = tape_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(32768);
    // As the engine reads: MTFSF after the first zero read, stop at the second.
    for (int i = 0, zeros = 0; i < c.reads; ++i) {
      if (tape_read(fd, buf.data(), buf.size()) != 0) continue;
      if (++zeros == 2) break;
      ASSERT_EQ(tape_op(fd, MTFSF, 1), 0);
    }
    struct mtget before {};
    ASSERT_EQ(tape_ioctl(fd, MTIOCGET, &before), 0);
    tape_ahead a;
    ASSERT_EQ(tape_look_ahead(fd, &a, true), 0);
    EXPECT_EQ(std::string(names[a.next]) + " " + std::to_string(a.blocks) + "/" + std::to_string(a.bytes) + "/" +
                  std::to_string(a.bad_blocks) + "/" + std::to_string(a.marks),
              c.ahead);
    tape_ahead quick;
    ASSERT_EQ(tape_look_ahead(fd, &quick, false), 0);
    EXPECT_EQ(quick.next, a.next);
    EXPECT_EQ(quick.blocks, -1);
    struct mtget after {};
    ASSERT_EQ(tape_ioctl(fd, MTIOCGET, &after), 0);
    EXPECT_EQ(after.mt_fileno, before.mt_fileno);
    EXPECT_EQ(after.mt_blkno, before.mt_blkno);
    // Nothing moved: at the pending mark a read meets it again, and after
    // MTFSF the read meets what the look told.
    if (c.reads == 9) {
      EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), 0);
      ASSERT_EQ(tape_op(fd, MTFSF, 1), 0);
      (void)tape_read(fd, buf.data(), buf.size());
      tape_met m;
      ASSERT_EQ(tape_last(fd, &m), 0);
      const char *met = m.kind == tape_met::eom      ? "end"
                        : m.kind == tape_met::end    ? "end"
                        : m.kind == tape_met::damage ? "damage"
                        : m.kind == tape_met::mark   ? "mark"
                        : m.kind == tape_met::bad    ? "bad"
                                                     : "block";
      EXPECT_EQ(std::string(names[a.next]), met);
    }
    EXPECT_EQ(tape_close(fd), 0);
  }
  tape_ahead a;
  EXPECT_EQ(tape_look_ahead(1, &a, false), -1);
  EXPECT_EQ(errno, EBADF);
}

// A bad record written: class 8 with the bytes given, padded when odd; with
// none, the marker twice.  Reading it back gives the recovered bytes where
// they fit the read.  A write that fails leaves no part of it.
TEST(ImageTape, BadRecordsWrittenAndRead) {
  std::string path = image_path("");
  int fd = tape_open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string rec = "recovered";  // 9 bytes: a pad byte follows
  EXPECT_EQ(tape_write(fd, "abcd", 4), 4);
  EXPECT_EQ(tape_write_bad(fd, rec.data(), rec.size()), 9);
  EXPECT_EQ(tape_write_bad(fd, nullptr, 0), 0);
  EXPECT_EQ(tape_op(fd, MTWEOF, 1), 0);
  EXPECT_EQ(tape_close(fd), 0);
  const std::string img = e2e::read_file(path);
  EXPECT_EQ(img.substr(12), std::string("\x09\x00\x00\x80", 4) + rec + std::string("\0\x09\x00\x00\x80", 5) +
                                std::string("\x00\x00\x00\x80\x00\x00\x00\x80\x00\x00\x00\x00", 12));
  EXPECT_EQ(tb::describe(img), "4 BAD:9 BAD FM");

  fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(32768, 'x');
  tape_met m;
  EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), 4);
  EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), -1);
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_EQ(m.kind, tape_met::bad);
  EXPECT_EQ(m.length, 9);
  EXPECT_TRUE(m.recovered);
  EXPECT_EQ(std::string(buf.data(), 9), rec);
  EXPECT_EQ(tape_read(fd, buf.data(), buf.size()), -1);
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_FALSE(m.recovered);
  EXPECT_EQ(tape_close(fd), 0);

  // Recovered bytes larger than the read, or a pass, put nothing in the buffer.
  fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tape_read(fd, buf.data(), 8), 4);
  buf.assign(buf.size(), 'x');
  EXPECT_EQ(tape_read(fd, buf.data(), 8), -1);
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_EQ(m.length, 9);
  EXPECT_FALSE(m.recovered);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(tape_close(fd), 0);
  fd = tape_open(path.c_str(), O_RDONLY);
  EXPECT_EQ(tape_pass(fd, buf.data(), buf.size()), 4);
  EXPECT_EQ(tape_pass(fd, buf.data(), buf.size()), -1);
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_FALSE(m.recovered);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(tape_close(fd), 0);

  // Under a size limit: the record fails whole and the image is as before.
  std::string limited = image_path(tb::build("100"));
  const std::string before = e2e::read_file(limited);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      130, 130
    };
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    int wfd = tape_open(limited.c_str(), O_WRONLY);
    if (wfd < 0 || tape_op(wfd, MTEOM, 1) != 0) _exit(3);
    const std::string many(40, 'r');
    if (tape_write_bad(wfd, many.data(), many.size()) != -1 || errno != EFBIG) _exit(4);
    if (tape_write_bad(wfd, nullptr, 0) != 0) _exit(5);  // the 8 bytes still fit
    _exit(tape_close(wfd) == 0 ? 0 : 6);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(tb::describe(e2e::read_file(limited)), "100 FM BAD");
  EXPECT_EQ(e2e::read_file(limited).size(), before.size() + 12);  // the mark MTEOM adds, the bad record
}

}  // namespace
