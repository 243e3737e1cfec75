// reeldump end to end: the built program on tape images, its report lines,
// the disc files it leaves and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_info.h"
#include "core/tcore.h"
#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

namespace fs = std::filesystem;

// A directory that goes away with the test that made it.
struct scratch {
  std::string path = e2e::scratch_dir();
  scratch() = default;
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  ~scratch() { e2e::remove_dir(path); }
};

// reeldump on the image of desc; "@" in args stands for the image's path.
// Runs in o.dir when given (the caller's to remove), else in a fresh
// directory that is removed once its files have been read.
e2e::run_result dump(const std::string &desc, std::vector<std::string> args, e2e::run_opts o = {}) {
  scratch tape;
  std::string image = tape.path + "/tape.tap";
  e2e::write_file(image, tb::build(desc));
  for (auto &a : args)
    if (a == "@") a = image;
  bool own_dir = o.dir.empty();
  e2e::run_result r = e2e::run(e2e::bin("reeldump"), args, o);
  if (own_dir) e2e::remove_dir(r.dir);  // its files are already in r.files
  return r;
}

// The position line before tape file fileno, which goes to the disc file name.
std::string position(int fileno, const std::string &name) {
  return "reeldump: Start at File: " + std::to_string(fileno) + " -> " + name + "\n";
}

// The report line of a completed tape file.
std::string completed(int file, unsigned bytes, int records) {
  return e2e::completed("reeldump", file, bytes, records);
}

// The status lines and the totals that end a run with code.
std::string ending(int code, int files, unsigned blocks, unsigned bytes) {
  return e2e::ending("reeldump", code, files, blocks, bytes);
}

const std::string usage =
    "\nusage: reeldump [-EHs] [-b x] [-B x] [-f x] [-h x] [-n x] [-r x] [--skip-bad-stretch] [--format x] "
    "[--fixed-block] [--stop-on-alert] intape \n"
    "type   reeldump -H for help\n\n";

std::string full_help() {
  return "\nusage: reeldump [-EHs] [-b x] [-B x] [-f x] [-h x] [-n x] [-r x] [--skip-bad-stretch] [--format x] "
         "[--fixed-block] [--stop-on-alert] intape \n" +
         e2e::help_options() +
         " *************************************************\n"
         " For use with Vesk tapes, write simply:\n"
         " reeldump /dev/rmt/0 (or whatever number suits)\n"
         " Files on disc will be called file_0, file_1, ...\n"
         " Built for " REELTOOLS_BUILD_HOST " by " REELTOOLS_BUILDER "\n\n";
}

// The start line carries the date; everything after it is compared exactly.
void expect_started(const e2e::run_result &r, const std::string &rest) {
  EXPECT_EQ(e2e::after_start("reeldump", r.out), rest);
}

// Bytes compared without printing megabytes when they differ.
::testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected, first difference at "
                                       << i;
}

// The disc files left: file_k holds the first lengths[k] bytes of tape file k
// (none past the last one).
void expect_prefixes(const e2e::run_result &r, const std::string &desc, const std::vector<size_t> &lengths) {
  std::vector<std::string> tape = tb::files(tb::build(desc));
  ASSERT_EQ(r.files.size(), lengths.size());
  for (size_t k = 0; k < lengths.size(); ++k) {
    std::string name = "file_" + std::to_string(k);
    ASSERT_TRUE(r.files.count(name)) << name;
    std::string bytes = k < tape.size() ? tape[k] : "";
    ASSERT_LE(lengths[k], bytes.size()) << name;
    EXPECT_TRUE(same_bytes(r.files.at(name), bytes.substr(0, lengths[k]))) << name;
  }
}

// ---------------------------------------------------------------------------
// The command line.

struct usage_case {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  int status;
  bool file_0;           // the first disc file is created (and left empty)
  std::string err = "";  // the reason on standard error
};

TEST(ReeldumpOptions, UsageHelpAndRefusals) {
  const std::string illegal_x = "\nreeldump: illegal option x\n";
  // clang-format off
  const std::vector<usage_case> cases = {
      {"no argument", {}, usage, 1, true},
      {"-H", {"-H"}, full_help(), 0, false},
      {"-H ends the parse whatever follows", {"-H", "-x", "a", "b"}, full_help(), 0, false},
      {"illegal letter", {"-x", "@"}, illegal_x + usage, 1, true},
      {"illegal letter then -H in the group", {"-xH"}, illegal_x + full_help(), 0, false},
      {"value taken from the next argument, not the group", {"-b512", "/dev/rmt/0"}, usage, 1, true,
       "reeldump: warning: -b \"/dev/rmt/0\" is read as 0 (it holds no number)\n"},
      {"value letter without a value", {"-b"}, usage, 1, true},
      {"options after the operand are operands", {"@", "-s"}, usage, 1, true},
      {"an operand that begins with - is an option group", {"-@"}, "\nreeldump: illegal option @\n" + usage, 1, true},
      {"-b too large", {"-b", "1048577", "@"}, "reeldump: block size 1048577 out of range\n", 1, false},
      {"-B negative", {"-B", "-1", "@"}, "reeldump: block size -1 out of range\n", 1, false},
      {"-B too large, -b fine", {"-b", "512", "-B", "2000000", "@"},
       "reeldump: block size 2000000 out of range\n", 1, false},
      {"input cannot be opened", {"no/such/tape"}, "reeldump: cannot open no/such/tape\n", 1, true,
       "reeldump: no/such/tape: No such file or directory\nreeldump: file_0 is left empty\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = dump("100 FM FM", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.file_0) {
      ASSERT_EQ(r.files.size(), 1u);
      EXPECT_EQ(r.files.count("file_0"), 1u);
      EXPECT_EQ(r.files.begin()->second, "");
    } else {
      EXPECT_TRUE(r.files.empty());
    }
  }
}

// The input opens but answers no tape request: the start line, then
// nothing, exit status 255.
TEST(ReeldumpOptions, InputThatIsNoTape) {
  e2e::run_result r = dump("", {"."});
  expect_started(r, "");
  EXPECT_EQ(r.status, 255);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files.at("file_0"), "");
}

// -s swaps every block on its own, so an odd last byte stays in place;
// letters after a value letter in the same group are not looked at.
TEST(ReeldumpSwap, PairsOfEachBlock) {
  struct swap_case {
    const char *name;
    std::string desc;
    std::vector<std::string> args;
    std::string file_0;
    std::string rest;
    int status;
  };
  // clang-format off
  const std::vector<swap_case> cases = {
      {"odd block", "\"abcde\" FM FM", {"-s", "@"}, "badce",
       position(0, "file_0") + completed(0, 5, 0) + position(1, "file_1") + ending(T_EOM, 1, 1, 5), 0},
      {"odd blocks, each swapped where it lands", "\"abc\" \"def\" FM FM", {"-s", "-h", "0", "-B", "2", "@"}, "bacedf",
       position(0, "file_0") + completed(0, 6, 0) + position(1, "file_1") + ending(T_EOM, 1, 2, 6), 0},
      // The 600-byte block does not fit -b 512: a read error after the retries.
      {"-sb 512", "\"abcd\" 600 FM FM", {"-sb", "512", "@"}, "badc", position(0, "file_0") + ending(T_READ, 0, 1, 4), 6},
      {"-bs 512 leaves swapping off", "\"abcd\" 600 FM FM", {"-bs", "512", "@"}, "abcd",
       position(0, "file_0") + ending(T_READ, 0, 1, 4), 6},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = dump(c.desc, c.args);
    expect_started(r, c.rest);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.files.count("file_0"));
    EXPECT_EQ(r.files.at("file_0"), c.file_0);
  }

  // A large odd block: every pair swapped, the last byte kept.
  e2e::run_result r = dump("1001 FM FM", {"-s", "@"});
  std::string want = tb::pattern(0, 1001);
  for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(same_bytes(r.files["file_0"], want));
}

// ---------------------------------------------------------------------------
// Runs on a tape: the report lines after the start line, the exit status and
// the disc files, each a prefix of its tape file.

struct run_case {
  const char *name;
  std::string desc;
  std::vector<std::string> args;
  std::string rest;  // output after the start line
  int status;
  std::vector<size_t> lengths;  // file_k: the first lengths[k] bytes of tape file k
  std::string err = "";         // the hint on standard error
};

void expect_runs(const std::vector<run_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = dump(c.desc, c.args);
    expect_started(r, c.rest);
    // The tape's path in the reasons is the scratch directory's: "@" here.
    EXPECT_EQ(std::regex_replace(r.err, std::regex("/[^ :]*/tape[.]tap"), "@"), c.err);
    EXPECT_EQ(r.status, c.status);
    expect_prefixes(r, c.desc, c.lengths);
  }
}

TEST(ReeldumpRun, FileMarks) {
  // clang-format off
  expect_runs({
      {"two files, then the end of the data", "800x3 FM 500 FM FM", {"@"},
       position(0, "file_0") + completed(0, 2400, 0) + position(1, "file_1") + completed(1, 500, 0) + position(2, "file_2") +
           ending(T_EOM, 2, 4, 2900),
       0, {2400, 500, 0}},
      {"the lone - is passed over", "100 FM FM", {"-", "@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + ending(T_EOM, 1, 1, 100), 0, {100, 0}},
      {"tape beginning with a mark", "FM 100 FM FM", {"@"},
       position(0, "file_0") + completed(0, 0, 0) + position(1, "file_1") + completed(1, 100, 0) + position(2, "file_2") +
           ending(T_EOM, 2, 1, 100),
       0, {0, 100, 0}},
      {"last file without a closing mark", "100 FM 200", {"@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + completed(1, 200, 0) + position(2, "file_2") +
           ending(T_EOM, 2, 2, 300),
       0, {100, 200, 0}},
      {"the end-of-medium word ends the data", "100 FM 200 EOM 300 FM FM", {"@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + completed(1, 200, 0) + position(2, "file_2") +
           ending(T_EOM, 2, 2, 300),
       0, {100, 200, 0}},
      // irecords is the block position at the mark over four.
      {"records are blocks over four", "100x10 FM 100x3 FM 100x4 FM FM", {"@"},
       position(0, "file_0") + completed(0, 1000, 2) + position(1, "file_1") + completed(1, 300, 0) + position(2, "file_2") +
           completed(2, 400, 1) + position(3, "file_3") + ending(T_EOM, 3, 17, 1700),
       0, {1000, 300, 400, 0}},
  });
  // clang-format on
}

TEST(ReeldumpRun, ReadErrors) {
  const auto bad = [](int file, int first, int count, const std::string &disc, unsigned long long byte) {
    return e2e::bad_passed("reeldump", file, first, count, disc, byte);
  };
  const auto total = [](int count) { return e2e::bad_total("reeldump", count); };
  // clang-format off
  expect_runs({
      {"ten failed reads, then a block", "100 " + e2e::repeat("BAD", 10) + " 100 FM FM", {"@"},
       position(0, "file_0") + completed(0, 200, 3) + position(1, "file_1") + ending(T_EOM, 1, 2, 200), 0, {200, 0},
       bad(0, 1, 10, "file_0", 100) + total(10)},
      {"the 11th failed read in a row", "100 " + e2e::repeat("BAD", 11) + " 100 FM FM", {"@"},
       position(0, "file_0") + ending(T_READ, 0, 1, 100), 6, {100},
       bad(0, 1, 11, "file_0", 100) +
           "reeldump: @: 11 reads in a row failed, the last at a bad block: the run ends in file 0\n" + total(11)},
      {"a block starts the count anew", e2e::repeat("BAD", 10) + " 100 " + e2e::repeat("BAD", 10) + " FM FM", {"@"},
       position(0, "file_0") + completed(0, 100, 5) + position(1, "file_1") + ending(T_EOM, 1, 1, 100), 0, {100, 0},
       bad(0, 0, 10, "file_0", 0) + bad(0, 11, 10, "file_0", 100) + total(20)},
      {"a file mark does not", "100 " + e2e::repeat("BAD", 5) + " FM " + e2e::repeat("BAD", 6) + " 100 FM FM", {"@"},
       position(0, "file_0") + completed(0, 100, 1) + position(1, "file_1") + ending(T_READ, 1, 1, 100), 6, {100, 0},
       bad(0, 1, 5, "file_0", 100) + bad(1, 0, 6, "file_1", 0) +
           "reeldump: @: 11 reads in a row failed, the last at a bad block: the run ends in file 1\n" + total(11)},
      {"failed reads between two marks", "100 FM BAD BAD FM 200 FM FM", {"@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + ending(T_EOM, 1, 1, 100), 0, {100, 0},
       bad(1, 0, 2, "file_1", 0) +
           "reeldump: 1 block (200 bytes) follows the two file marks after file 0 (only failed reads between them); -E reads it\n" +
           total(2)},
      {"bad record with recovered bytes", "100 BAD:50 100 FM FM", {"@"},
       position(0, "file_0") + completed(0, 200, 0) + position(1, "file_1") + ending(T_EOM, 1, 2, 200), 0, {200, 0},
       bad(0, 1, 1, "file_0", 100) + total(1)},
      {"block longer than -b", "512 1000 FM FM", {"-b", "512", "@"},
       position(0, "file_0") + ending(T_READ, 0, 1, 512), 6, {512},
       "reeldump: a block of 1000 bytes is larger than the read size 512: -b 1000 reads it\n"},
      {"block longer than the default size", "40000 FM FM", {"@"}, position(0, "file_0") + ending(T_READ, 0, 0, 0), 6, {0},
       "reeldump: a block of 40000 bytes is larger than the read size 32768: -b 40000 reads it\n"},
  });
  // clang-format on
}

TEST(ReeldumpRun, Limits) {
  const std::string none = position(0, "file_0") + ending(T_COMPLETE, 0, 0, 0);
  // clang-format off
  expect_runs({
      {"-f 0", "100 FM FM", {"-f", "0", "@"}, none, 0, {0}},
      {"-n 0", "100 FM FM", {"-n", "0", "@"}, none, 0, {0}},
      {"-n negative", "100 FM FM", {"-n", "-1", "@"}, none, 0, {0}},
      {"-f negative", "100 FM FM", {"-f", "-5", "@"}, none, 0, {0}},
      {"-f 2", "100 FM 200 FM 300 FM FM", {"-f", "2", "@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + completed(1, 200, 0) + position(2, "file_2") +
           ending(T_COMPLETE, 2, 2, 300),
       0, {100, 200, 0}},
      {"-f 2 with -n", "100 FM 200 FM 300 FM FM", {"-f", "2", "-n", "100", "@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + completed(1, 200, 0) + position(2, "file_2") +
           ending(T_COMPLETE, 2, 2, 300),
       0, {100, 200, 0}},
      {"-n counts blocks across files", "100 FM 200 300 FM FM", {"-n", "2", "@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + ending(T_COMPLETE, 1, 2, 300), 0, {100, 200}},
      {"the last value counts", "100 FM 200 300 FM FM", {"-n", "1", "-n", "2", "@"},
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + ending(T_COMPLETE, 1, 2, 300), 0, {100, 200}},
      // 800, then 4 x 200, then 2 x 200 with 100 held: the held bytes are lost.
      {"-n 3 with reblocking", "800 800 500 FM FM", {"-b", "800", "-B", "200", "-n", "3", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 3, 2100), 0, {2000}},
  });
  // clang-format on
}

// On disc only the bytes show; the cutting shows where a block limit drops
// the held bytes, and the whole file must come out at a file mark.
TEST(ReeldumpRun, Reblocking) {
  // clang-format off
  expect_runs({
      {"-b 800 -B 200", "800 800 500 FM FM", {"-b", "800", "-B", "200", "@"},
       position(0, "file_0") + completed(0, 2100, 0) + position(1, "file_1") + ending(T_EOM, 1, 3, 2100), 0, {2100, 0}},
      {"-b 800 -B 200 -h 0", "800 800 500 FM FM", {"-b", "800", "-B", "200", "-h", "0", "@"},
       position(0, "file_0") + completed(0, 2100, 0) + position(1, "file_1") + ending(T_EOM, 1, 3, 2100), 0, {2100, 0}},
      // 800 as read, then 2 x 300 with 200 held.
      {"header block passes whole", "800x3 FM FM", {"-b", "800", "-B", "300", "-n", "2", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 2, 1600), 0, {1400}},
      // 2 x 300 with 200 held, then 3 x 300 with 100 held.
      {"-h 0 cuts the first block", "800x3 FM FM", {"-b", "800", "-B", "300", "-h", "0", "-n", "2", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 2, 1600), 0, {1500}},
      {"-h 2", "800x3 FM FM", {"-b", "800", "-B", "300", "-h", "2", "-n", "3", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 3, 2400), 0, {2200}},
      // The second file starts with a header block of its own again.
      {"header blocks in every file", "800x2 FM 800x2 FM FM", {"-b", "800", "-B", "300", "-n", "3", "@"},
       position(0, "file_0") + completed(0, 1600, 0) + position(1, "file_1") + ending(T_COMPLETE, 1, 3, 2400), 0, {1600, 800}},
      {"-b 200 -B 800", "200x6 FM FM", {"-b", "200", "-B", "800", "@"},
       position(0, "file_0") + completed(0, 1200, 1) + position(1, "file_1") + ending(T_EOM, 1, 6, 1200), 0, {1200, 0}},
      {"-b 200 -B 800, three blocks held", "200x6 FM FM", {"-b", "200", "-B", "800", "-n", "4", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 4, 800), 0, {200}},
      {"-b 200 -B 800, four blocks make one", "200x6 FM FM", {"-b", "200", "-B", "800", "-n", "5", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 5, 1000), 0, {1000}},
      {"-b equal to -B: no reblocking", "300x3 FM FM", {"-b", "512", "-B", "512", "-n", "2", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 2, 600), 0, {600}},
      {"-b alone: no reblocking", "300x3 FM FM", {"-b", "512", "-n", "2", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 2, 600), 0, {600}},
      {"-B alone reblocks", "300x3 FM FM", {"-B", "512", "-n", "2", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 2, 600), 0, {300}},
  });
  // clang-format on
}

// The buffer holds a full input block on top of the held bytes, up to the
// largest sizes accepted.
TEST(ReeldumpRun, BufferEdges) {
  // clang-format off
  expect_runs({
      {"-B 4096 after a short block", "100 100 32768 32768 FM FM", {"-B", "4096", "@"},
       position(0, "file_0") + completed(0, 65736, 1) + position(1, "file_1") + ending(T_EOM, 1, 4, 65736), 0, {65736, 0}},
      // 100, then 100 held, then 8 x 4096 with 100 held again.
      {"-B 4096 after a short block, cut", "100 100 32768 32768 FM FM", {"-B", "4096", "-n", "3", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 3, 32968), 0, {32868}},
      {"-b 32768 -B 30000", "32768x4 FM FM", {"-b", "32768", "-B", "30000", "@"},
       position(0, "file_0") + completed(0, 131072, 1) + position(1, "file_1") + ending(T_EOM, 1, 4, 131072), 0, {131072, 0}},
      {"-b 32768 -B 30000, cut", "32768x4 FM FM", {"-b", "32768", "-B", "30000", "-n", "3", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 3, 98304), 0, {92768}},
      {"-b 1048576 -B 1048576", "1048576x2 FM FM", {"-b", "1048576", "-B", "1048576", "@"},
       position(0, "file_0") + completed(0, 2097152, 0) + position(1, "file_1") + ending(T_EOM, 1, 2, 2097152), 0, {2097152, 0}},
      {"-b 1048576 -B 1000000", "1048576x3 FM FM", {"-b", "1048576", "-B", "1000000", "@"},
       position(0, "file_0") + completed(0, 3145728, 0) + position(1, "file_1") + ending(T_EOM, 1, 3, 3145728), 0, {3145728, 0}},
      {"-b 1048576 -B 1000000, cut", "1048576x3 FM FM", {"-b", "1048576", "-B", "1000000", "-n", "3", "@"},
       position(0, "file_0") + ending(T_COMPLETE, 0, 3, 3145728), 0, {3048576}},
  });
  // clang-format on
}

// A write that comes back short or fails, from the file size limit of the
// process: which write it was decides the code.  SIGXFSZ is left at its
// default action, which would kill a program that wrote past the limit.
// Far into a tape, where many blocks are written at once, the run still
// ends at the block that the limit falls in (or begins at), with the counts
// of the blocks before it; with -B 8 more output blocks wait than are
// written at once, so some are written in the middle of cutting one input
// block.
TEST(ReeldumpRun, WriteFailures) {
  struct write_case {
    const char *name;
    std::string desc;
    std::vector<std::string> args;
    off_t limit;
    std::string rest;
    int status;
  };
  // clang-format off
  const std::vector<write_case> cases = {
      {"block written as read", "1000 1000 FM FM", {"@"}, 1500, position(0, "file_0") + ending(T_HDRWRITE, 0, 1, 1000), 2},
      {"a write that starts at the limit", "1000 1000 FM FM", {"@"}, 1000, position(0, "file_0") + ending(T_HDRWRITE, 0, 1, 1000),
       2},
      {"header block while reblocking", "800 800 FM FM", {"-b", "800", "-B", "200", "@"}, 500,
       position(0, "file_0") + ending(T_HDRWRITE, 0, 0, 0), 2},
      {"-B 32768 alone cuts", "100 32768 FM FM", {"-B", "32768", "@"}, 20000,
       position(0, "file_0") + ending(T_DATAWRITE, 0, 1, 100), 3},
      {"cut block", "800 800 500 FM FM", {"-b", "800", "-B", "200", "@"}, 1700,
       position(0, "file_0") + ending(T_DATAWRITE, 0, 2, 1600), 3},
      {"held bytes at the mark", "800 800 500 FM FM", {"-b", "800", "-B", "200", "@"}, 2000,
       position(0, "file_0") + ending(T_FLUSH, 0, 3, 2100), 4},
      {"second file", "100 FM 1000 FM FM", {"@"}, 500,
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_1") + ending(T_HDRWRITE, 1, 1, 100), 2},
      {"card images, the limit at a block's start", "80x40000 FM FM", {"@"}, 2500000,
       position(0, "file_0") + ending(T_HDRWRITE, 0, 31250, 2500000), 2},
      {"card images, the limit inside a block", "80x40000 FM FM", {"@"}, 2500040,
       position(0, "file_0") + ending(T_HDRWRITE, 0, 31250, 2500000), 2},
      {"card images, second file", "80x20000 FM 80x40000 FM FM", {"@"}, 2000000,
       position(0, "file_0") + completed(0, 1600000, 5000) + position(1, "file_1") + ending(T_HDRWRITE, 1, 45000, 3600000), 2},
      {"-B 8, the limit inside an output block", "800x4000 FM FM", {"-b", "800", "-B", "8", "-h", "0", "@"},
       1000004, position(0, "file_0") + ending(T_DATAWRITE, 0, 1250, 1000000), 3},
      {"-B 300, the held bytes at the mark", "800x2000 FM FM", {"-b", "800", "-B", "300", "-h", "0", "@"}, 1599950,
       position(0, "file_0") + ending(T_FLUSH, 0, 2000, 1600000), 4},
      {"-B 300, many blocks and no limit", "80x40000 FM 800x2000 FM FM", {"-B", "300", "@"}, -1,
       position(0, "file_0") + completed(0, 3200000, 10000) + position(1, "file_1") + completed(1, 1600000, 500) + position(2, "file_2") +
           ending(T_EOM, 2, 42000, 4800000),
       0},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_opts o;
    o.fsize_limit = c.limit;
    e2e::run_result r = dump(c.desc, c.args, o);
    expect_started(r, c.rest);
    EXPECT_EQ(r.status, c.status);
    // Whatever fitted under the limit was written, in order: the files
    // before the last whole.
    std::vector<std::string> tape = tb::files(tb::build(c.desc));
    std::vector<size_t> lengths;
    for (size_t k = 0; k < r.files.size(); ++k) {
      size_t all = k < tape.size() ? tape[k].size() : 0;
      lengths.push_back(k + 1 < r.files.size() || c.limit < 0 ? all : std::min(all, static_cast<size_t>(c.limit)));
    }
    expect_prefixes(r, c.desc, lengths);
  }
}

// ---------------------------------------------------------------------------
// The numbered disc files.

TEST(ReeldumpNames, GapsAreFilledInOrder) {
  scratch dir;
  e2e::write_file(dir.path + "/file_0", "old0");
  e2e::write_file(dir.path + "/file_2", "old2");
  e2e::run_opts o;
  o.dir = dir.path;
  const std::string desc = "100 FM 200 FM FM";
  e2e::run_result r = dump(desc, {"@"}, o);
  expect_started(r, position(0, "file_1") + completed(0, 100, 0) + position(1, "file_3") + completed(1, 200, 0) +
                        position(2, "file_4") + ending(T_EOM, 2, 2, 300));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> tape = tb::files(tb::build(desc));
  // clang-format off
  std::map<std::string, std::string> want = {
      {"file_0", "old0"}, {"file_1", tape[0]}, {"file_2", "old2"}, {"file_3", tape[1]}, {"file_4", ""}};
  // clang-format on
  EXPECT_EQ(r.files, want);
}

TEST(ReeldumpNames, NumbersWithoutLeadingZeros) {
  for (int taken : {10, 100}) {
    SCOPED_TRACE(taken);
    scratch dir;
    for (int n = 0; n < taken; ++n) e2e::write_file(dir.path + "/file_" + std::to_string(n), "");
    e2e::run_opts o;
    o.dir = dir.path;
    e2e::run_result r = dump("100 FM FM", {"@"}, o);
    std::string first = "file_" + std::to_string(taken), next = "file_" + std::to_string(taken + 1);
    expect_started(r, position(0, first) + completed(0, 100, 0) + position(1, next) + ending(T_EOM, 1, 1, 100));
    EXPECT_EQ(r.files.size(), static_cast<size_t>(taken) + 2);
    EXPECT_EQ(r.files[first], tb::files(tb::build("100 FM FM"))[0]);
  }
}

TEST(ReeldumpNames, DirectoryInTheWay) {
  scratch dir;
  ASSERT_EQ(mkdir((dir.path + "/file_1").c_str(), 0777), 0);
  e2e::run_opts o;
  o.dir = dir.path;
  const std::string desc = "100 FM 200 FM FM";
  e2e::run_result r = dump(desc, {"@"}, o);
  const std::string refused = "Could not create file file_1\n";
  expect_started(r, position(0, "file_0") + refused + completed(0, 100, 0) + position(1, "file_2") + refused +
                        completed(1, 200, 0) + position(2, "file_3") + ending(T_EOM, 2, 2, 300));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> tape = tb::files(tb::build(desc));
  std::map<std::string, std::string> want = {{"file_0", tape[0]}, {"file_2", tape[1]}, {"file_3", ""}};
  EXPECT_EQ(r.files, want);
}

TEST(ReeldumpNames, NoFreeName) {
  // All 1000 names in use before the run: nothing else happens.
  {
    scratch dir;
    for (int n = 0; n < 1000; ++n) e2e::write_file(dir.path + "/file_" + std::to_string(n), "");
    e2e::run_opts o;
    o.dir = dir.path;
    e2e::run_result r = dump("100 FM FM", {"@"}, o);
    EXPECT_EQ(r.out, "could not create new outfile file_999 \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.files.size(), 1000u);
  }
  // Only file_0 free: the first tape file is complete, the file mark finds
  // no name for the next one.
  {
    scratch dir;
    for (int n = 1; n < 1000; ++n) e2e::write_file(dir.path + "/file_" + std::to_string(n), "");
    e2e::run_opts o;
    o.dir = dir.path;
    const std::string desc = "100 FM 200 FM FM";
    e2e::run_result r = dump(desc, {"@"}, o);
    expect_started(r, position(0, "file_0") + "could not create new outfile file_999 \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.files["file_0"], tb::files(tb::build(desc))[0]);
  }
}

TEST(ReeldumpNames, PermissionsUnderTheMask) {
  scratch dir;
  e2e::run_opts o;
  o.dir = dir.path;
  mode_t old = umask(027);
  e2e::run_result r = dump("100 FM FM", {"@"}, o);
  (void)umask(old);  // the previous mask comes back; its value is not needed
  EXPECT_EQ(r.status, 0);
  for (const char *name : {"file_0", "file_1"}) {
    struct stat sb {};
    ASSERT_EQ(stat((dir.path + "/" + name).c_str(), &sb), 0) << name;
    EXPECT_EQ(sb.st_mode & 0777, 0640u) << name;
  }
}

// ---------------------------------------------------------------------------
// Runs under conditions the tape cannot show: closed standard descriptors,
// failures after the last write of a file.

// Started with standard descriptors closed: the disc files hold their tape
// files and nothing else.  60 files give more report than one buffer of
// standard output, so part of it is written during the run, while a disc
// file is open.
TEST(ReeldumpHardening, ClosedStandardDescriptors) {
  const std::string desc = "100 " + e2e::repeat("FM 100", 59) + " FM FM";
  const std::vector<std::string> tape = tb::files(tb::build(desc));
  for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size() == 1 ? "standard output closed" : "descriptors 0 to 2 closed");
    e2e::run_opts o;
    o.closed = closed;
    e2e::run_result r = dump(desc, {"@"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.files.size(), 61u);
    for (size_t k = 0; k < r.files.size(); ++k) {
      std::string name = "file_" + std::to_string(k);
      EXPECT_TRUE(same_bytes(r.files[name], k < 60 ? tape[k] : "")) << name;
    }
  }
}

// The arguments of strace that run reeldump with args (e2e::traced).
std::vector<std::string> reeldump_traced(const std::string &log, const std::vector<std::string> &filters,
                                         const std::vector<std::string> &args) {
  return e2e::traced(log, filters, e2e::bin("reeldump"), args);
}

// The first child of process pid, or -1.
pid_t child_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c = -1;
  return in >> c ? c : -1;
}

// Every search looks at the directory as it is then, also when another
// program changes it during the run: reeldump is stopped (strace sends it
// SIGSTOP) as it puts file_2 on the disc at the second mark, the directory
// is changed, and the search that follows sees it.
TEST(ReeldumpNames, ChangesDuringTheRunAreSeen) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the run cannot be stopped";
  struct change_case {
    const char *name;
    void (*change)(const std::string &dir);
    std::string rest;
    std::map<std::string, std::string> files;  // tape file numbers, "old1", "" or "dir"
  };
  const std::string desc = "100 FM 200 FM 300 FM FM";
  const std::string refused = "Could not create file file_1\n";
  // clang-format off
  const std::vector<change_case> cases = {
      {"file_1 removed: the gap is filled",
       [](const std::string &dir) { ASSERT_EQ(unlink((dir + "/file_1").c_str()), 0); },
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_2") + completed(1, 200, 0) + position(2, "file_1") +
           completed(2, 300, 0) + position(3, "file_3") + ending(T_EOM, 3, 3, 600),
       {{"file_0", "0"}, {"file_1", "2"}, {"file_2", "1"}, {"file_3", ""}}},
      {"file_1 made a directory: told at every search after",
       [](const std::string &dir) {
         ASSERT_EQ(unlink((dir + "/file_1").c_str()), 0);
         ASSERT_EQ(mkdir((dir + "/file_1").c_str(), 0777), 0);
       },
       position(0, "file_0") + completed(0, 100, 0) + position(1, "file_2") + refused + completed(1, 200, 0) + position(2, "file_3") +
           refused + completed(2, 300, 0) + position(3, "file_4") + ending(T_EOM, 3, 3, 600),
       {{"file_0", "0"}, {"file_1", "dir"}, {"file_2", "1"}, {"file_3", "2"}, {"file_4", ""}}},
  };
  // clang-format on
  const std::vector<std::string> tape = tb::files(tb::build(desc));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir, outside;
    const std::string image = outside.path + "/tape.tap", out = outside.path + "/out", err = outside.path + "/err",
                      log = outside.path + "/log";
    e2e::write_file(image, tb::build(desc));
    e2e::write_file(dir.path + "/file_1", "old1");
    std::vector<std::string> args = reeldump_traced(
        log, {"-P", dir.path + "/file_2", "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"}, {image});
    args.insert(args.begin(), strace);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
          !std::freopen(err.c_str(), "w", stderr))
        _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // strace logs the stop once reeldump is in it.
    bool is_stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_stopped && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::ifstream in(log);  // there once strace has begun
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      is_stopped = text.find("--- stopped by SIGSTOP ---") != std::string::npos;
    }
    const pid_t traced = child_of(pid);
    if (is_stopped && traced > 0) c.change(dir.path);
    if (traced > 0) (void)kill(traced, SIGCONT);  // let it go on, whatever happened
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(is_stopped && traced > 0) << "reeldump was not stopped at the fsync of file_2";
    e2e::run_result r;
    r.out = e2e::read_file(out);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    expect_started(r, c.rest);
    EXPECT_EQ(r.status, 0);
    for (const auto &[name, what] : c.files) {
      const std::string path = dir.path + "/" + name;
      struct stat sb {};
      ASSERT_EQ(stat(path.c_str(), &sb), 0) << name;
      if (what == "dir") {
        EXPECT_TRUE(S_ISDIR(sb.st_mode)) << name;
        continue;
      }
      EXPECT_EQ(e2e::read_file(path), what.empty() ? "" : tape[std::stoul(what)]) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.files.size()));
  }
}

// Each disc file is put on the disc when it is finished; a failed fsync or
// close of it (injected by strace into the calls on that file alone) is a
// failed flush.  The file that is still open when the run has ended has its
// status line already: its failure is only told.
TEST(ReeldumpHardening, FinishedFilesReachTheDisc) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the failures cannot be injected";
  struct sync_case {
    const char *name;
    std::vector<std::string> args;
    const char *file;  // the disc file whose call fails
    const char *call;  // fsync or close
    std::string rest;  // output after the start line
    std::string err;
    int status;
    std::vector<size_t> lengths;
  };
  const std::string desc = "800x3 FM 500 FM FM";
  const std::string eio = ": Input/output error\n";
  // clang-format off
  const std::vector<sync_case> cases = {
      {"fsync of the first file", {}, "file_0", "fsync", position(0, "file_0") + ending(T_FLUSH, 0, 3, 2400),
       "reeldump: file_0: fsync" + eio, 4, {2400}},
      {"close of the second file", {}, "file_1", "close",
       position(0, "file_0") + completed(0, 2400, 0) + position(1, "file_1") + ending(T_FLUSH, 1, 4, 2900),
       "reeldump: file_1: close" + eio, 4, {2400, 500}},
      {"fsync at the block limit", {"-n", "2"}, "file_0", "fsync", position(0, "file_0") + ending(T_FLUSH, 0, 2, 1600),
       "reeldump: file_0: fsync" + eio, 4, {1600}},
      {"fsync of the empty last file", {}, "file_2", "fsync",
       position(0, "file_0") + completed(0, 2400, 0) + position(1, "file_1") + completed(1, 500, 0) + position(2, "file_2") +
           ending(T_EOM, 2, 4, 2900),
       "reeldump: file_2: fsync" + eio, 0, {2400, 500, 0}},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir, tape;
    const std::string image = tape.path + "/tape.tap";
    e2e::write_file(image, tb::build(desc));
    const std::string call = c.call;
    std::vector<std::string> args = c.args;
    args.push_back(image);
    e2e::run_opts o;
    o.dir = dir.path;
    e2e::run_result r = e2e::run(strace,
                                 reeldump_traced("/dev/null",
                                                 {"-P", dir.path + "/" + c.file, "-e", "trace=" + call, "-e",
                                                  "inject=" + call + ":error=EIO:when=1"},
                                                 args),
                                 o);
    expect_started(r, c.rest);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    expect_prefixes(r, desc, c.lengths);
  }
}

// A write that fails outright while many blocks are written at once (an
// I/O error injected into the second write of the disc file): the run ends
// with the write error of a block, and the disc file holds exactly the
// blocks before it, which are all the totals count.
TEST(ReeldumpHardening, FailedWriteAmongManyBlocks) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the failure cannot be injected";
  const std::string desc = "80x40000 FM FM";
  scratch dir, tape;
  const std::string image = tape.path + "/tape.tap";
  e2e::write_file(image, tb::build(desc));
  e2e::run_opts o;
  o.dir = dir.path;
  e2e::run_result r =
      e2e::run(strace,
               reeldump_traced("/dev/null",
                               {"-P", dir.path + "/file_0", "-e", "trace=write", "-e", "inject=write:error=EIO:when=2"},
                               {image}),
               o);
  ASSERT_TRUE(r.files.count("file_0"));
  const size_t kept = r.files.at("file_0").size();
  EXPECT_EQ(kept % 80, 0u);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 3200000u);
  expect_started(r, position(0, "file_0") +
                        ending(T_HDRWRITE, 0, static_cast<unsigned>(kept / 80), static_cast<unsigned>(kept)));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "reeldump: file_0: the write of a block written as read failed: Input/output error\n");
  expect_prefixes(r, desc, {kept});
}

// Every descriptor is closed once: a second close could close a descriptor
// opened in the meantime.
TEST(ReeldumpHardening, EachDescriptorClosedOnce) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the closes cannot be traced";
  for (const std::vector<std::string> &opts : {std::vector<std::string>{"-n", "1"}, {"-f", "1"}, {}}) {
    SCOPED_TRACE(opts.empty() ? "to the end of the data" : opts[0]);
    scratch dir, tape;
    const std::string image = tape.path + "/tape.tap", log = tape.path + "/log";
    e2e::write_file(image, tb::build("100 FM 200 FM FM"));
    std::vector<std::string> args = opts;
    args.push_back(image);
    e2e::run_opts o;
    o.dir = dir.path;
    e2e::run_result r = e2e::run(strace, reeldump_traced(log, {"-e", "trace=close"}, args), o);
    EXPECT_EQ(r.status, 0);
    const std::string closes = e2e::read_file(log);
    EXPECT_EQ(closes.find("EBADF"), std::string::npos) << closes;
  }
}

}  // namespace
