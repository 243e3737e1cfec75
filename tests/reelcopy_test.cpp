// reelcopy end to end on tape images: the printed lines, the exit status and
// the output tape read back record by record and mark by mark.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

e2e::run_result reelcopy(const std::string &dir, const args_t &args, off_t fsize_limit = -1) {
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = fsize_limit;
  return e2e::run(e2e::bin("reelcopy"), args, o);
}

args_t operator+(args_t a, const args_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The layout of an image, normalised through a description ("800x2" and
// "800 800" compare equal).
std::string layout(const std::string &desc) { return tb::describe(tb::build(desc)); }

// The bytes of all good records of an image, in order.
std::string data_of(const std::string &image) {
  std::string d;
  for (const auto &o : tb::parse(image))
    if (o.kind == tb::object::record) d += o.data;
  return d;
}

// The output after its start line, which carries the date and time.
std::string after_start(const std::string &out) { return e2e::after_start("reelcopy", out); }

const std::string position0 = "reelcopy: Start at  File: 0\n";
const std::string eom = "reelcopy: EOM encountered\nreelcopy: complete\n";
const std::string complete = "reelcopy: complete\n";

struct file_rep {
  uint32_t bytes;
  int records;
};

// What follows the start line of a run from tape file 0 that reaches t_exit:
// a report and a position line for each completed file, the status lines,
// the totals, and whatever the finishing step prints.
std::string copy_report(const std::vector<file_rep> &files, const std::string &status, unsigned blocks, unsigned bytes,
                        const std::string &tail = "") {
  std::string s = position0;
  for (size_t i = 0; i < files.size(); ++i) {
    s += e2e::completed("reelcopy", static_cast<int>(i), files[i].bytes, files[i].records);
    s += fmt("reelcopy: Start at  File: %d\n", static_cast<int>(i) + 1);
  }
  s += status + e2e::totals("reelcopy", static_cast<int>(files.size()), blocks, bytes);
  return s + tail;
}

// Three files: 3 blocks (0 records), 1 block (0 records), 8 blocks (2
// records: the report shows the driver's block number over four).
const std::string three = "800x3 FM 500 FM 300x8 FM FM";

// The output tape after a copy onto a blank tape, for every way a run ends.
TEST(ReelcopyCopy, OutputTapeForEveryEnd) {
  struct row {
    const char *name;
    std::string in;
    args_t opts;
    off_t limit;         // RLIMIT_FSIZE of the run, -1: none
    std::string out;     // the output tape afterwards
    std::string expect;  // the lines after the start line
    int status;
    std::string err = "";  // the reason on standard error
  };
  const std::string weof_failed = "reelcopy: out.tap: MTWEOF: File too large\n";
  const std::string hdr_failed = "reelcopy: out.tap: the write of a block written as read failed: File too large\n";
  const std::string data_failed = "reelcopy: out.tap: the write of an output block failed: File too large\n";
  const std::vector<file_rep> all = {{2400, 0}, {500, 0}, {2400, 2}};
  // clang-format off
  const std::vector<row> rows = {
      {"end of data", three, {}, -1, "800x3 FM 500 FM 300x8 FM FM", copy_report(all, eom, 12, 5300), 0},
      {"-f 2", three, {"-f", "2"}, -1, "800x3 FM 500 FM FM", copy_report({all[0], all[1]}, complete, 4, 2900), 0},
      {"-f 1 stops before the end is read", "800x3 FM FM", {"-f", "1"}, -1, "800x3 FM FM",
       copy_report({all[0]}, complete, 3, 2400), 0},
      {"-n 6 cuts the third file", three, {"-n", "6"}, -1, "800x3 FM 500 FM 300x2 FM FM",
       copy_report({all[0], all[1]}, complete, 6, 3500), 0},
      {"-n 3 ends at the first mark, unread", three, {"-n", "3"}, -1, "800x3 FM FM",
       copy_report({}, complete, 3, 2400), 0},
      {"-f 2 with a larger -n: three marks", three, {"-f", "2", "-n", "100"}, -1, "800x3 FM 500 FM FM FM",
       copy_report({all[0], all[1]}, complete, 4, 2900), 0},
      {"-f 0", three, {"-f", "0"}, -1, "FM", copy_report({}, complete, 0, 0), 0},
      {"-f -1", three, {"-f", "-1"}, -1, "FM", copy_report({}, complete, 0, 0), 0},
      {"-n 0", three, {"-n", "0"}, -1, "FM FM", copy_report({}, complete, 0, 0), 0},
      {"-n -5", three, {"-n", "-5"}, -1, "FM FM", copy_report({}, complete, 0, 0), 0},
      {"-f 0 -n 0", three, {"-f", "0", "-n", "0"}, -1, "FM FM", copy_report({}, complete, 0, 0), 0},
      {"-a leaves the layout alone", three, {"-a"}, -1, "800x3 FM 500 FM 300x8 FM FM", copy_report(all, eom, 12, 5300),
       0},
      {"-a with three marks", three, {"-a", "-f", "2", "-n", "100"}, -1, "800x3 FM 500 FM FM FM",
       copy_report({all[0], all[1]}, complete, 4, 2900), 0},
      {"input begins with two marks", "FM FM", {}, -1, "FM FM", copy_report({{0, 0}}, eom, 0, 0), 0},
      {"input begins with one mark", "FM 700 FM FM", {}, -1, "FM 700 FM FM", copy_report({{0, 0}, {700, 0}}, eom, 1, 700),
       0},
      {"last file without its mark", "800 FM 900", {}, -1, "800 FM 900 FM FM", copy_report({{800, 0}, {900, 0}}, eom, 2, 1700),
       0},
      // Each bad block passed is kept in the copy as a bad record.
      {"ten bad blocks are read over; they count as records", "800 " + e2e::repeat("BAD", 10) + " 900 FM FM", {}, -1,
       "800 " + e2e::repeat("BAD", 10) + " 900 FM FM", copy_report({{1700, 3}}, eom, 2, 1700), 0,
       e2e::bad_passed("reelcopy", 0, 1, 10) + e2e::bad_total("reelcopy", 10)},
      {"eleven bad blocks: read error", "800 FM 500 " + e2e::repeat("BAD", 11) + " FM FM", {}, -1,
       "800 FM 500 " + e2e::repeat("BAD", 11) + " FM", copy_report({{800, 0}}, "reelcopy: read error\n", 2, 1300), 6,
       e2e::bad_passed("reelcopy", 1, 1, 11) +
           "reelcopy: in.tap: 11 reads in a row failed, the last at a bad block: the run ends in file 1\n" +
           e2e::bad_total("reelcopy", 11)},
      {"damage: read error", "800 FM 500 TRUNC:100", {}, -1, "800 FM 500 FM",
       copy_report({{800, 0}}, "reelcopy: read error\n", 2, 1300), 6,
       "reelcopy: in.tap: damage at byte 1320 of 1374: the whole objects end there\n"
       "reelcopy: in.tap: to keep them and drop the 54 bytes after, cut the image there:\n"
       "  truncate -s 1320 in.tap\n"},
      {"a block larger than -b: read error", "800 FM 500 FM FM", {"-b", "600"}, -1, "FM",
       copy_report({}, "reelcopy: read error\n", 0, 0), 6,
       "reelcopy: a block of 800 bytes is larger than the read size 600: -b 800 reads it\n"},
      // The limits below let the closing mark (4 bytes) fit where a record
      // (8 bytes of framing and its data) does not.
      {"a block written as read fails", "800 FM 800 FM FM", {}, 912, "800 FM FM",
       copy_report({{800, 0}}, "reelcopy: header block write error\n", 1, 800), 2, hdr_failed},
      {"a cut block fails", "800 800 FM FM", {"-b", "800", "-B", "200"}, 1116, "800 200 FM",
       copy_report({}, "reelcopy: data block write error\n", 1, 800), 3, data_failed},
      {"the held bytes at a mark fail", "800 800 FM FM", {"-b", "800", "-B", "300"}, 1500, "800 300 300 FM",
       copy_report({}, "reelcopy: flush write error\n", 2, 1600), 4,
       "reelcopy: out.tap: the write of the bytes held at the file mark failed: File too large\n"},
      {"the closing mark fails", "800 FM FM", {}, 812, "800 FM",
       copy_report({{800, 0}}, eom, 1, 800, "reelcopy: EOM write error\n"), 1, weof_failed},
      {"the closing mark fails, -a", "800 FM FM", {"-a"}, 812, "800 FM",
       copy_report({{800, 0}}, eom, 1, 800, "reelcopy: EOM write error\n"), 1, weof_failed},
      {"the mark of the block limit fails", "800 800 FM FM", {"-n", "1"}, 808, "800",
       position0 + "reelcopy: EOM write error\n", 1, weof_failed},
      {"the mark of a file fails", "800 FM FM", {}, 808, "800", position0, 255, weof_failed},
      // Far into a tape, where many records are written at once: the run
      // ends at the record that does not fit whole, with the counts of the
      // blocks before it.  With -B 8 some records are written in the middle
      // of cutting one input block.
      {"card images", "80x40000 FM FM", {}, 2000000, "80x22727 FM",
       copy_report({}, "reelcopy: header block write error\n", 22727, 1818160), 2, hdr_failed},
      {"card images, -B 8", "800x2000 FM FM", {"-b", "800", "-B", "8", "-h", "0"}, 1000010, "8x62500 FM",
       copy_report({}, "reelcopy: data block write error\n", 625, 500000), 3, data_failed},
      {"card images, second file", "80x10000 FM 80x40000 FM FM", {}, 2000000, "80x10000 FM 80x12727 FM",
       copy_report({{800000, 2500}}, "reelcopy: header block write error\n", 22727, 1818160), 2, hdr_failed},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = e2e::tapes_dir({{"in.tap", r.in}, {"out.tap", ""}});
    auto res = reelcopy(dir, r.opts + args_t{"in.tap", "out.tap"}, r.limit);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(after_start(res.out), r.expect);
    EXPECT_EQ(res.err, r.err);
    const std::string &out = res.files["out.tap"];
    EXPECT_EQ(tb::describe(out), layout(r.out));
    // The output holds the input's bytes in order and nothing else.
    std::string in = data_of(tb::build(r.in)), got = data_of(out);
    EXPECT_EQ(got, in.substr(0, got.size()));
    EXPECT_EQ(res.files["in.tap"], tb::build(r.in)) << "the input was changed";
  }
}

// A write that fails outright while many records are written at once (an
// I/O error injected into the second write of the output image): the run
// ends with the write error of a block, and the output holds exactly the
// records before it, which are all the totals count, and the closing mark.
TEST(ReelcopyCopy, FailedWriteAmongManyRecords) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the failure cannot be injected";
  const std::string in = "80x40000 FM FM";
  std::string dir = e2e::tapes_dir({{"in.tap", in}, {"out.tap", ""}});
  e2e::run_opts o;
  o.dir = dir;
  auto res = e2e::run(
      strace,
      e2e::traced("/dev/null", {"-P", dir + "/out.tap", "-e", "trace=pwritev", "-e", "inject=pwritev:error=EIO:when=2"},
                  e2e::bin("reelcopy"), {"in.tap", "out.tap"}),
      o);
  const auto objs = tb::parse(res.files["out.tap"]);
  ASSERT_GE(objs.size(), 2u);
  const unsigned kept = static_cast<unsigned>(objs.size() - 1);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 40000u);
  EXPECT_EQ(tb::describe(res.files["out.tap"]), layout("80x" + std::to_string(kept) + " FM"));
  EXPECT_EQ(after_start(res.out), copy_report({}, "reelcopy: header block write error\n", kept, kept * 80));
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "reelcopy: out.tap: the write of a block written as read failed: Input/output error\n");
}

// Each mark written to an output image is on the disc when its MTWEOF
// returns, and with it everything written before it: an fsync that fails
// (injected by strace into the calls on the output alone) fails that mark,
// whatever the format, and a run whose closing mark did not reach the disc
// does not end as a success.
TEST(ReelcopyCopy, MarksReachTheDisc) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the failures cannot be injected";
  struct row {
    const char *name;
    args_t opts;
    int fails;           // the fsync of the output that fails, from 1
    std::string expect;  // the lines after the start line
    int status;
    const char *out;  // the output tape afterwards
  };
  const std::string in = "800 FM 500 FM FM";
  const std::string second = position0 + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n";
  const std::vector<file_rep> both = {{800, 0}, {500, 0}};
  // clang-format off
  const std::vector<row> rows = {
      {"the mark of the first file", {}, 1, position0, 255, "800 FM"},
      {"the mark of the second file", {}, 2, second, 255, "800 FM 500 FM"},
      {"the closing mark", {}, 3, copy_report(both, eom, 2, 1300, "reelcopy: EOM write error\n"), 1,
       "800 FM 500 FM FM"},
      {"the mark of the block limit", {"-n", "1"}, 1, position0 + "reelcopy: EOM write error\n", 1, "800 FM"},
  };
  // clang-format on
  for (const char *out : {"out.tap", "out.aws", "out.het"}) {
    for (const auto &r : rows) {
      SCOPED_TRACE(std::string(out) + ": " + r.name);
      std::string dir = e2e::tapes_dir({{"in.tap", in}, {out, ""}});
      e2e::run_opts o;
      o.dir = dir;
      auto res = e2e::run(strace,
                          e2e::traced("/dev/null",
                                      {"-P", dir + "/" + out, "-e", "trace=fsync", "-e",
                                       "inject=fsync:error=EIO:when=" + std::to_string(r.fails)},
                                      e2e::bin("reelcopy"), r.opts + args_t{"in.tap", out}),
                          o);
      EXPECT_EQ(after_start(res.out), r.expect);
      EXPECT_EQ(res.err, std::string("reelcopy: ") + out + ": MTWEOF: Input/output error\n");
      EXPECT_EQ(res.status, r.status);
      EXPECT_EQ(tb::describe_tape(dir + "/" + out), layout(r.out));
    }
  }
}

// Reblocking and swapping as they reach a tape: the sizes of the output
// records are the sizes of the write calls.
TEST(ReelcopyCopy, ReblockingAndSwapping) {
  struct row {
    const char *name;
    const char *in;
    args_t opts;
    const char *out;
    const char *bytes;  // the output's record bytes, when given as text
  };
  // clang-format off
  const std::vector<row> rows = {
      {"-b 800 -B 200", "800 800 500 FM FM", {"-b", "800", "-B", "200"}, "800 200x6 100 FM FM", nullptr},
      {"-b 800 -B 200 -h 0", "800 800 500 FM FM", {"-b", "800", "-B", "200", "-h", "0"}, "200x10 100 FM FM", nullptr},
      {"-h 2", "800 800 500 FM FM", {"-b", "800", "-B", "200", "-h", "2"}, "800 800 200x2 100 FM FM", nullptr},
      {"-b 200 -B 800", "200x6 FM 200x2 FM FM", {"-b", "200", "-B", "800"}, "200 800 200 FM 200 200 FM FM", nullptr},
      {"-b and -B equal: no reblocking", "800 800 500 FM FM", {"-b", "800", "-B", "800"}, "800 800 500 FM FM",
       nullptr},
      {"-B 32768 alone", "32768 32768 FM FM", {"-B", "32768"}, "32768 32768 FM FM", nullptr},
      {"-n 3 leaves the held bytes unwritten", "800x3 FM FM", {"-b", "800", "-B", "300", "-n", "3"},
       "800 300x5 FM FM", nullptr},
      {"-s", "\"abcde\" \"0123\" FM \"xy\" FM FM", {"-s"}, "5 4 FM 2 FM FM", "badce1032yx"},
      {"-s before cutting", "\"abcde\" FM FM", {"-s", "-b", "5", "-B", "2", "-h", "0"}, "2 2 1 FM FM", "badce"},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = e2e::tapes_dir({{"in.tap", r.in}, {"out.tap", ""}});
    auto res = reelcopy(dir, r.opts + args_t{"in.tap", "out.tap"});
    EXPECT_EQ(res.status, 0) << res.out;
    const std::string &out = res.files["out.tap"];
    EXPECT_EQ(tb::describe(out), layout(r.out));
    std::string in = data_of(tb::build(r.in)), got = data_of(out);
    EXPECT_EQ(got, r.bytes ? std::string(r.bytes) : in.substr(0, got.size()));
  }
  // The file marks split the output where they split the input.
  std::string dir = e2e::tapes_dir({{"in.tap", "800 800 500 FM 700 FM FM"}, {"out.tap", ""}});
  auto res = reelcopy(dir, {"-b", "800", "-B", "300", "in.tap", "out.tap"});
  EXPECT_EQ(tb::files(res.files["out.tap"]), tb::files(tb::build("800 800 500 FM 700 FM FM")));
}

// -A: the copy follows the files already on the output, a SIMH, AWS or HET
// image, whatever way its data ends; a scan afterwards sees every file and
// no empty one between.
TEST(ReelcopyAppend, AfterTheLastRecordedFile) {
  struct row {
    const char *existing;
    const char *after;
    std::vector<file_rep> scan;  // the reports of a scan of the result
    unsigned blocks, bytes;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"", "200 FM FM", {{200, 0}}, 1, 200},
      {"100 FM", "100 FM 200 FM FM", {{100, 0}, {200, 0}}, 2, 300},
      {"100 FM FM", "100 FM 200 FM FM", {{100, 0}, {200, 0}}, 2, 300},
      {"100", "100 FM 200 FM FM", {{100, 0}, {200, 0}}, 2, 300},
      {"100 FM 150x4 FM FM", "100 FM 150x4 FM 200 FM FM", {{100, 0}, {600, 1}, {200, 0}}, 6, 900},
  };
  // clang-format on
  for (const std::string out_name : {"out.tap", "out.aws", "out.het"}) {
    for (const auto &r : rows) {
      SCOPED_TRACE(out_name + ", existing: " + r.existing);
      std::string dir = e2e::tapes_dir({{"in.tap", "200 FM FM"}, {out_name, r.existing}});
      auto res = reelcopy(dir, {"-A", "in.tap", out_name});
      EXPECT_EQ(res.status, 0);
      // The position lines name the input's files, not the output's.
      EXPECT_EQ(after_start(res.out), copy_report({{200, 0}}, eom, 1, 200));
      EXPECT_EQ(tb::describe_tape(dir + "/" + out_name), layout(r.after));
      if (out_name == "out.tap") {
        // What was there stays, byte for byte; the copy follows it.
        const std::string &out = res.files[out_name];
        EXPECT_EQ(tb::describe(out), layout(r.after));
        auto old_files = tb::files(tb::build(r.existing));
        auto got = tb::files(out);
        ASSERT_GE(got.size(), 2u);
        for (size_t i = 0; i + 3 < got.size(); ++i) EXPECT_EQ(got[i], old_files[i]) << "file " << i;
        EXPECT_EQ(got[got.size() - 3], tb::files(tb::build("200 FM FM"))[0]);
      }

      auto scan = reelcopy(dir, {out_name});
      EXPECT_EQ(scan.status, 0);
      EXPECT_EQ(after_start(scan.out), copy_report(r.scan, eom, r.blocks, r.bytes));
    }
  }
}

// Both positioning requests fail on damage: code 8 before the start line,
// and the output is neither written nor moved.
TEST(ReelcopyAppend, PositioningErrorTouchesNothing) {
  for (const args_t &opts : {args_t{"-A"}, args_t{"-A", "-a"}, args_t{"-aA", "-n", "0"}}) {
    SCOPED_TRACE(opts.back());
    std::string dir = e2e::tapes_dir({{"in.tap", "200 FM FM"}, {"out.tap", "100 TRUNC:50"}});
    auto res = reelcopy(dir, opts + args_t{"in.tap", "out.tap"});
    EXPECT_EQ(res.status, 8);
    EXPECT_EQ(res.out,
              "reelcopy: tape positioning error\n"
              "reelcopy: number of files  =          0\n"
              "reelcopy: number of blocks =          0\n"
              "reelcopy: number of bytes  =          0\n");
    EXPECT_EQ(res.files["out.tap"], tb::build("100 TRUNC:50"));
  }
}

// An image, like a freshly loaded tape, starts at its load point at every
// open: what -a leaves does not outlast the run, and the next run without
// -A writes from the start again.
TEST(ReelcopyAppend, ImageStartsAtLoadPointEveryRun) {
  std::string dir = e2e::tapes_dir({{"one.tap", "200 FM FM"}, {"two.tap", "300 FM FM"}, {"out.tap", ""}});
  auto first = reelcopy(dir, {"-a", "one.tap", "out.tap"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(after_start(first.out), copy_report({{200, 0}}, eom, 1, 200));
  EXPECT_EQ(tb::describe(first.files["out.tap"]), "200 FM FM");

  auto again = reelcopy(dir, {"-a", "two.tap", "out.tap"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(tb::describe(again.files["out.tap"]), "300 FM FM");

  auto appended = reelcopy(dir, {"-A", "-a", "one.tap", "out.tap"});
  EXPECT_EQ(appended.status, 0);
  EXPECT_EQ(tb::describe(appended.files["out.tap"]), "300 FM 200 FM FM");
}

// One operand: the lines of a copy of the same tape, and nothing written
// anywhere; -a, -A, -s, -B and -h change nothing that is printed.
TEST(ReelcopyScan, PrintsWhatACopyPrints) {
  struct row {
    std::string in;
    args_t opts;
    int status;
  };
  // clang-format off
  const std::vector<row> rows = {
      {three, {}, 0},
      {three, {"-f", "2", "-n", "100"}, 0},
      {three, {"-n", "5"}, 0},
      {three, {"-b", "800", "-B", "200", "-s", "-h", "0"}, 0},
      {three, {"-b", "600"}, 6},
      {"FM FM", {}, 0},
      {"800 FM 500 " + e2e::repeat("BAD", 11) + " FM FM", {}, 6},
      // Card images: a scan passes many at a time, over read-ahead windows,
      // up to a block limit, and stops before what is not a plain block.
      {"80x30000 FM 80x30000 FM FM", {}, 0},
      {"80x30000 FM 80x30000 FM FM", {"-n", "45001"}, 0},
      {"80x30000 FM 80x30000 FM FM", {"-f", "1", "-b", "80"}, 0},
      {"80x20000 900 80x5 FM FM", {"-b", "800"}, 6},
      {"80x20000 BAD 80x100 FM 80 FM FM", {}, 0},
      {"80x20000 TRUNC:50", {}, 6},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.in + " with " + std::to_string(r.opts.size()) + " option words");
    std::string cdir = e2e::tapes_dir({{"in.tap", r.in}, {"out.tap", ""}});
    auto copy = reelcopy(cdir, r.opts + args_t{"in.tap", "out.tap"});
    std::string sdir = e2e::tapes_dir({{"in.tap", r.in}, {"other.tap", "100 FM"}});
    auto before = e2e::files_in(sdir);
    auto scan = reelcopy(sdir, args_t{"-a", "-A"} + r.opts + args_t{"in.tap"});
    EXPECT_EQ(copy.status, r.status);
    EXPECT_EQ(scan.status, r.status);
    EXPECT_EQ(after_start(scan.out), after_start(copy.out));
    EXPECT_EQ(scan.files, before) << "a scan changed a file";
  }
  // Reads of -b bytes: the same tape read with a smaller size fails.
  std::string dir = e2e::tapes_dir({{"in.tap", "800 FM FM"}});
  EXPECT_EQ(reelcopy(dir, {"-b", "400", "in.tap"}).status, 6);
  EXPECT_EQ(reelcopy(dir, {"-b", "800", "in.tap"}).status, 0);
}

const std::string usage =
    "\nusage: reelcopy [-aAEHsV] [-b x] [-B x] [-f x] [-h x] [-n x] [-r x] [--skip-bad-stretch] [--format x] "
    "[--fixed-block] [--stop-on-alert] intape [outtape]\n";
const std::string hint = "type   reelcopy -H for help\n\n";
// clang-format off
const std::string help =
    usage +
    "\n -a   at the end of the current operation, -a leaves the output tape at a\n"
    "\t position suitable for appending further files default=FALSE\n"
    " -A   position output tape for appending prior to any writes default=FALSE\n"
    " -V   reads the copy back and checks it against what was written default=FALSE\n" +
    e2e::help_options() +
    " if no outtape is specified reelcopy reads input, and reports file number and sizes\n\n"
    " " + std::string(49, '*') + "\n"
    " For use with Vesk tapes, write simply:\n"
    " reelcopy /dev/rmt/0 /dev/rmt/1 (or whatever numbers suit)\n";
// clang-format on

// Every way the run ends before the copy: the exact text and status, and not
// a byte changed or created in the directory.  out.tap ends in a block with
// no mark, so even a positioning (-A) would show.
TEST(ReelcopyCommandLine, EndsBeforeTheCopyTouchNothing) {
  struct row {
    args_t args;
    std::string out;  // for the full help: everything before its last line
    int status;
    bool full_help = false;
    std::string err = "";  // the reason on standard error
  };
  const std::string illegal_x = "\nreelcopy: illegal option x\n";
  const auto missing = [](const std::string &name, bool output) {
    std::string s = "reelcopy: " + name + ": No such file or directory\n";
    if (output) s += "reelcopy: an output image must exist; an empty file is a blank tape: : > " + name + "\n";
    return s;
  };
  const std::string busy = "reelcopy: out.tap: Device or resource busy\n";
  // clang-format off
  const std::vector<row> rows = {
      {{}, usage + hint, 1},
      {{"in.tap", "out.tap", "x.tap"}, usage + hint, 1},
      {{"-A", "in.tap", "out.tap", "out.tap"}, usage + hint, 1},
      {{"-x", "in.tap", "out.tap"}, illegal_x + usage + hint, 1},
      {{"-axA", "in.tap", "out.tap"}, illegal_x + usage + hint, 1},
      {{"-xy", "in.tap"}, illegal_x + "\nreelcopy: illegal option y\n" + usage + hint, 1},
      {{"-b512", "in.tap"}, usage + hint, 1, false, "reelcopy: warning: -b \"in.tap\" is read as 0 (it holds no number)\n"},
      {{"-A", "-f"}, usage + hint, 1},
      {{"-H"}, help, 0, true},
      {{"-sH", "in.tap", "out.tap"}, help, 0, true},
      {{"-xH", "in.tap", "out.tap"}, illegal_x + help, 0, true},
      {{"-b", "1048577", "in.tap", "out.tap"}, "reelcopy: block size 1048577 out of range\n", 1},
      {{"-A", "-B", "-1", "in.tap", "out.tap"}, "reelcopy: block size -1 out of range\n", 1},
      {{"-b", "-800", "in.tap"}, "reelcopy: block size -800 out of range\n", 1},
      {{"in.tap", "nosuch.tap"}, "reelcopy: cannot open nosuch.tap\n", 1, false, missing("nosuch.tap", true)},
      {{"-A", "gone.tap", "nosuch.tap"}, "reelcopy: cannot open nosuch.tap\n", 1, false, missing("nosuch.tap", true)},
      {{"-A", "gone.tap", "out.tap"}, "reelcopy: cannot open gone.tap\n", 1, false, missing("gone.tap", false)},
      {{"gone.tap"}, "reelcopy: cannot open gone.tap\n", 1, false, missing("gone.tap", false)},
      {{"in.tap", "."}, "reelcopy: cannot open .\n", 1, false, "reelcopy: .: Is a directory\n"},
      {{"in.tap", "-s"}, "reelcopy: cannot open -s\n", 1, false,
       "reelcopy: -s: No such file or directory\nreelcopy: -s is taken for a tape: options come before the tapes\n"},
      // Onto itself: the second open meets the lock of the first.
      {{"out.tap", "out.tap"}, "reelcopy: cannot open out.tap\n", 1, false, busy},
      {{"-aA", "out.tap", "./out.tap"}, "reelcopy: cannot open out.tap\n", 1, false, busy},
  };
  // clang-format on
  for (const auto &r : rows) {
    std::string shown;
    for (const auto &a : r.args) shown += a + " ";
    SCOPED_TRACE("reelcopy " + shown);
    std::string dir = e2e::tapes_dir({{"in.tap", "800 FM FM"}, {"out.tap", "100 FM 300"}});
    auto before = e2e::files_in(dir);
    auto res = reelcopy(dir, r.args);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.err, r.err);
    if (r.full_help) {
      ASSERT_GE(res.out.size(), r.out.size());
      EXPECT_EQ(res.out.substr(0, r.out.size()), r.out);
      // The last line names the host and the builder, then an empty line.
      std::string last = res.out.substr(r.out.size());
      EXPECT_TRUE(last.size() > 3 && last[0] == ' ' && last.find('\n') == last.size() - 2 && last.back() == '\n')
          << last;
    } else {
      EXPECT_EQ(res.out, r.out);
    }
    EXPECT_EQ(res.files, before);
  }
}

// A copy killed with SIGKILL leaves an output that reads back whole up to the
// last complete record.
TEST(ReelcopyCopy, KilledCopyLeavesWholeRecords) {
  const std::string dir = e2e::scratch_dir();
  const std::string in = dir + "/big.tap", out = dir + "/out.tap";
  // 256 MiB in one tape file, so that the copy is surely still running when
  // a quarter of it has been written.
  constexpr int rounds = 128, per_round = 64;
  constexpr off_t total = static_cast<off_t>(rounds) * per_round * (32768 + 8);
  {
    const std::string chunk = tb::build("32768x64");
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < rounds; ++i) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::string end = tb::build("FM FM");
    f.write(end.data(), static_cast<std::streamsize>(end.size()));
    ASSERT_TRUE(f.good());
  }
  e2e::write_file(out, "");
  const std::string prog = e2e::bin("reelcopy");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(prog.c_str(), prog.c_str(), in.c_str(), out.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    struct stat sb {};
    if (stat(out.c_str(), &sb) == 0 && sb.st_size > total / 4) {
      killed = kill(pid, SIGKILL) == 0;
      break;
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      ADD_FAILURE() << "the copy ended before it could be killed";
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (pid > 0) {
    int st = 0;
    if (!killed) (void)kill(pid, SIGKILL);  // the loop ran out: end it anyway
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  }
  ASSERT_TRUE(killed);

  const std::string image = e2e::read_file(out);
  const auto objs = tb::parse(image);
  size_t whole = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    if (objs[i].kind == tb::object::damage) {
      EXPECT_EQ(i + 1, objs.size()) << "damage before the end";
      break;
    }
    ASSERT_EQ(objs[i].kind, tb::object::record) << "object " << i;
    ASSERT_EQ(objs[i].data, tb::pattern(static_cast<int>(whole % per_round), 32768)) << "record " << whole;
    ++whole;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, static_cast<size_t>(rounds) * per_round);

  // Read back as a tape: every whole record, then either the end of the
  // recorded data or the damage of the cut one.
  auto scan = reelcopy(dir, {"out.tap"});
  EXPECT_TRUE(scan.status == 0 || scan.status == 6) << scan.out;
  EXPECT_NE(scan.out.find(fmt("reelcopy: number of blocks = %10zu\n", whole)), std::string::npos) << scan.out;
  (void)unlink(in.c_str());  // 512 MiB of scratch; the directory itself stays
  (void)unlink(out.c_str());
}

// Started with standard output closed, or all of descriptors 0 to 2, the
// output image holds the copy and nothing else.  60 files give more report
// than one buffer of standard output, so part of it is written during the
// copy, while the output image is open.
TEST(ReelcopyCopy, ClosedStandardDescriptors) {
  const std::string in = "100 " + e2e::repeat("FM 100", 59) + " FM FM";
  for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size() == 1 ? "standard output closed" : "descriptors 0 to 2 closed");
    e2e::run_opts o;
    o.dir = e2e::tapes_dir({{"in.tap", in}, {"out.tap", ""}});
    o.closed = closed;
    auto res = e2e::run(e2e::bin("reelcopy"), {"in.tap", "out.tap"}, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "");
    // The copy of a tape that ends in two marks is the same image.
    EXPECT_EQ(res.files["out.tap"], tb::build(in));
  }
}

// SIGHUP, SIGINT, SIGQUIT and SIGTERM end a copy by their default action,
// but only once the record being written is whole: the output reads back as
// whole records, the one the signal came during included.  The signal is
// sent as soon as the output is seen to end inside a 1 MiB record.  A signal
// the copy was started with ignored (nohup) stays ignored.
// Card images go out many records to a write, and the signal may come while
// records wait to be written: the output still ends in whole records.
TEST(ReelcopyCopy, TerminationSignalsWaitForTheRecord) {
  const std::string dir = e2e::scratch_dir();
  const std::string in = dir + "/in.tap", out = dir + "/out.tap";
  const std::string prog = e2e::bin("reelcopy");
  const struct {
    int sig;
    bool ignored;
    size_t rec;  // the tape: n_recs records of rec bytes, about 48 MiB
    int n_recs;
  } rows[] = {{SIGHUP, false, 1048576, 48},  {SIGINT, false, 1048576, 48}, {SIGQUIT, false, 1048576, 48},
              {SIGTERM, false, 1048576, 48}, {SIGHUP, true, 1048576, 48},  {SIGTERM, false, 80, 570000}};
  std::string whole;  // the input, made again when the records change
  size_t made_for = 0;
  for (const auto [sig, ignored, rec, n_recs] : rows) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored" : "") + ", records of " + std::to_string(rec));
    const off_t framed = static_cast<off_t>(rec) + 8;
    if (made_for != rec) {
      whole = tb::build(fmt("%zux%d FM FM", rec, n_recs));
      e2e::write_file(in, whole);
      made_for = rec;
    }
    e2e::write_file(out, "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      // As a terminal or nohup leaves it, whatever the test runner does.
      (void)signal(sig, ignored ? SIG_IGN : SIG_DFL);
      struct rlimit no_core {
        0, 0
      };
      (void)setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT dumps no core into the directory
      execl(prog.c_str(), prog.c_str(), "-b", "1048576", in.c_str(), out.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    off_t seen = -1;
    int st = 0;
    bool ended = false;
    while (seen < 0 && !ended) {
      struct stat sb {};
      if (stat(out.c_str(), &sb) == 0 && sb.st_size > 2 * framed && sb.st_size % framed != 0) {
        seen = sb.st_size;
        (void)kill(pid, sig);  // waitpid below tells whether it arrived
      } else {
        ended = waitpid(pid, &st, WNOHANG) == pid;
      }
    }
    if (!ended) {
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
    }
    ASSERT_GE(seen, 0) << "the copy ended before it was seen inside a record";
    const std::string image = e2e::read_file(out);
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
      EXPECT_TRUE(image == whole) << "the copy is not complete";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "status " << st;

    EXPECT_GE(static_cast<off_t>(image.size()), seen) << "the record being written was not finished";
    EXPECT_EQ(static_cast<off_t>(image.size()) % framed, 0) << "part of a record at the end";
    const auto objs = tb::parse(image);
    for (size_t i = 0; i < objs.size(); ++i) {
      ASSERT_EQ(objs[i].kind, tb::object::record) << "object " << i;
      ASSERT_TRUE(objs[i].data == tb::pattern(static_cast<int>(i), rec)) << "record " << i;
    }
  }
  (void)unlink(in.c_str());  // 48 MiB of scratch; the directory itself stays
  (void)unlink(out.c_str());
}

}  // namespace
