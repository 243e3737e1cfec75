// Whole tapes, end to end on images: what reeldump and reelcopy say where a
// run ends at two file marks with data behind them, -E that reads on to the
// end of the recorded data, bad blocks named and kept in image copies, and
// byte counts that pass 2^32.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/labelbuild.h"
#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

// A tape file as its report shows it: its bytes, and its blocks (good and
// bad), of which the report prints a quarter.
struct file_rep {
  unsigned bytes;
  int blocks = 0;
};

// What follows the start line of a run from file 0 that completes the given
// files and ends with code.  reeldump names the disc file of each position.
std::string report(const std::string &prog, const std::vector<file_rep> &files, int code, unsigned blocks,
                   unsigned bytes) {
  auto position = [&](int k) {
    return prog == "reeldump" ? "reeldump: Start at File: " + std::to_string(k) + " -> file_" + std::to_string(k) + "\n"
                              : "reelcopy: Start at  File: " + std::to_string(k) + "\n";
  };
  std::string s = position(0);
  for (size_t i = 0; i < files.size(); ++i)
    s += e2e::completed(prog, static_cast<int>(i), files[i].bytes, files[i].blocks / 4) +
         position(static_cast<int>(i) + 1);
  return s + e2e::ending(prog, code, static_cast<int>(files.size()), blocks, bytes);
}

args_t operator+(args_t a, const args_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr int eom = 1;
constexpr int complete = 0;

e2e::run_result run_in(const std::string &dir, const std::string &prog, const args_t &args) {
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run(e2e::bin(prog), args, o);
}

// The good records' bytes of an image, in order.
std::string data_of(const std::string &image) {
  std::string d;
  for (const auto &o : tb::parse(image))
    if (o.kind == tb::object::record) d += o.data;
  return d;
}

// The disc files file_0 .. of a run, in order, joined.
std::string disc_files(const e2e::run_result &r) {
  std::string all;
  for (int k = 0; r.files.count("file_" + std::to_string(k)); ++k) all += r.files.at("file_" + std::to_string(k));
  return all;
}

size_t disc_file_count(const e2e::run_result &r) {
  size_t n = 0;
  while (r.files.count("file_" + std::to_string(n))) ++n;
  return n;
}

// A tape like 132_pt1: two marks before and between all of its blocks.
const std::string pt1 = "FM FM 14 FM FM 528 FM FM 14 EOM";
// Two saves, the second behind two marks.
const std::string two_saves = "80x3 FM FM 80x2 FM FM 512x54 EOM";

// Where a run ends at two marks, the same report as ever on standard output,
// and on standard error what follows and how to read it; where nothing
// follows, or the run stops at a limit, nothing.
TEST(WholeTapeWarning, WhatFollowsTheTwoMarks) {
  struct row {
    const char *name;
    std::string desc;
    args_t opts;
    std::vector<file_rep> files;
    int code;
    unsigned blocks, bytes;
    std::string err;  // after the program tag
  };
  // clang-format off
  const std::vector<row> rows = {
      {"a tape that keeps two marks between its blocks", pt1, {}, {{0}}, eom, 0, 0,
       " 3 blocks (556 bytes) follow the two file marks after file 0; -E reads them\n"},
      {"two saves", two_saves, {}, {{240, 3}}, eom, 3, 240,
       " 56 blocks (27808 bytes) follow the two file marks after file 0; -E reads them\n"},
      {"one block follows", "100 FM FM 200", {}, {{100, 1}}, eom, 1, 100,
       " 1 block (200 bytes) follows the two file marks after file 0; -E reads it\n"},
      {"only failed reads between the marks", "100 FM BAD FM 200 300 FM FM", {}, {{100, 1}}, eom, 1, 100,
       " bad block passed: file 1, block 0\n"
       "# 2 blocks (500 bytes) follow the two file marks after file 0 (only failed reads between them); -E reads them\n"
       "# 1 bad block passed in this run: not in the number of blocks, which counts blocks read\n"},
      {"a bad block follows", "100 FM FM BAD 100 BAD", {}, {{100, 1}}, eom, 1, 100,
       " 1 block (100 bytes) and 2 bad blocks follow the two file marks after file 0; -E reads them\n"},
      {"only a mark follows", "80 FM FM FM", {}, {{80, 1}}, eom, 1, 80,
       " 1 more file mark and no data follows the two file marks after file 0; -E reads it\n"},
      {"damage follows", "80 FM FM TRUNC:100", {}, {{80, 1}}, eom, 1, 80,
       " damage follows the two file marks after file 0; -E reads on\n"},
      {"nothing follows", "80 FM 90 FM FM", {}, {{80, 1}, {90, 1}}, eom, 2, 170, ""},
      {"nothing but gaps and the end-of-medium word", "80 FM FM GAP GAP EOM 100", {}, {{80, 1}}, eom, 1, 80, ""},
      {"a limit probes nothing", two_saves, {"-f", "1"}, {{240, 3}}, complete, 3, 240, ""},
  };
  // clang-format on
  for (const char *prog : {"reeldump", "reelcopy"}) {
    for (const auto &r : rows) {
      SCOPED_TRACE(std::string(prog) + ": " + r.name);
      std::string dir = e2e::tapes_dir({{"in.tap", r.desc}});
      auto res = run_in(dir, prog, r.opts + std::vector<std::string>{"in.tap"});
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(e2e::after_start(prog, res.out), report(prog, r.files, r.code, r.blocks, r.bytes));
      std::string err = r.err;
      // "#" stands for the tag of a further line.
      for (size_t at; (at = err.find('#')) != std::string::npos;) err.replace(at, 1, prog + std::string(":"));
      if (!err.empty()) err = prog + std::string(":") + err;
      // reeldump also names the disc file of a bad block.
      if (std::string(prog) == "reeldump")
        for (size_t at; (at = err.find("block 0\n")) != std::string::npos;)
          err.replace(at, 8, "block 0; file_1 lacks it at byte 0\n");
      EXPECT_EQ(res.err, err);
    }
  }
}

// Where the two marks close an empty data set of a labelled volume (the
// file before them its header labels), the warning says so: the labels as
// read, before a swap, whether the run writes an output or only reads.
// Elsewhere in a labelled volume, as on any tape.
TEST(WholeTapeWarning, MarksThatCloseAnEmptyDataSet) {
  using lb::ascii;
  using lb::t;
  struct row {
    const char *name;
    std::string desc;
    std::vector<file_rep> files;
    unsigned blocks, bytes;
    std::string err;  // after the program tag
  };
  // clang-format off
  const std::vector<row> rows = {
      {"ANSI as VMS writes it: an empty data set, then a second save",
       lb::ansi_set("JUNK", 1, "", 0, true) + lb::ansi_set("SECOND.BCK", 2, "2048x5", 5) + "FM", {{320, 4}}, 4, 320,
       " 14 blocks (10960 bytes) follow: the two file marks after file 0 close the empty data set JUNK; -E reads on\n"},
      {"IBM in EBCDIC: the empty data set after one with data",
       lb::ibm_set("A", 1, "800x3", 3, true) + lb::ibm_set("JUNK", 2, "", 0) + lb::ibm_set("B", 3, "800", 1) + "FM",
       {{240, 3}, {2400, 3}, {160, 2}, {160, 2}}, 10, 2960,
       " 7 blocks (1280 bytes) follow: the two file marks after file 3 close the empty data set JUNK; -E reads on\n"},
      {"a data set with no name",
       t(lb::vol1(ascii, "SAVE01", "HUGH")) + t(lb::hdr1(ascii, "HDR1", "", "SAVE01", 1, 0)) + "FM FM " +
           t(lb::hdr1(ascii, "EOF1", "", "SAVE01", 1, 0)) + "FM FM", {{160, 2}}, 2, 160,
       " 1 block (80 bytes) follows: the two file marks after file 0 close an empty data set; -E reads on\n"},
      {"the volume's end, then a second volume",
       lb::ibm_set("A", 1, "800", 1, true) + "FM " + lb::ibm_set("B", 1, "800", 1, true) + "FM",
       {{240, 3}, {800, 1}, {160, 2}}, 6, 1200,
       " 6 blocks (1200 bytes) follow the two file marks after file 2; -E reads them\n"},
      {"labels and data in one file are no header labels",
       t(lb::vol1(ascii, "SAVE01", "HUGH")) + t(lb::hdr1(ascii, "HDR1", "A", "SAVE01", 1, 0)) + "800 FM FM " +
           t(lb::hdr1(ascii, "EOF1", "A", "SAVE01", 1, 0)) + "FM FM", {{960, 3}}, 3, 960,
       " 1 block (80 bytes) follows the two file marks after file 0; -E reads it\n"},
  };
  // clang-format on
  const std::vector<std::pair<const char *, args_t>> runs = {
      {"reeldump", {"in.tap"}},
      {"reeldump", {"-s", "-B", "160", "in.tap"}},
      {"reelcopy", {"in.tap"}},
      {"reelcopy", {"-s", "in.tap", "out.tap"}},
  };
  for (const auto &[prog, args] : runs) {
    for (const auto &r : rows) {
      SCOPED_TRACE(std::string(prog) + " " + args.front() + ": " + r.name);
      std::string dir = e2e::tapes_dir({{"in.tap", r.desc}, {"out.tap", ""}});
      auto res = run_in(dir, prog, args);
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(e2e::after_start(prog, res.out), report(prog, r.files, eom, r.blocks, r.bytes));
      EXPECT_EQ(res.err, prog + std::string(":") + r.err);
    }
  }
  // -E reads on without a word.
  std::string dir = e2e::tapes_dir({{"in.tap", rows[0].desc}});
  auto whole = run_in(dir, "reeldump", {"-E", "in.tap"});
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(disc_file_count(whole), 7u);  // six files and the one the end leaves empty
}

// -E: every mark ends a tape file, and only the end of the recorded data
// ends the run.  reeldump's disc files then hold every data byte of the
// image in order; reelcopy's copy has the input's layout.
TEST(WholeTapeE, ReadsToTheEndOfTheRecordedData) {
  struct row {
    const char *name;
    std::string desc;
    std::vector<file_rep> files;
    unsigned blocks, bytes;
    std::string copy;  // reelcopy -E's output tape
  };
  // clang-format off
  const std::vector<row> rows = {
      {"like 132_pt1", pt1, {{0}, {0}, {14, 1}, {0}, {528, 1}, {0}, {14, 1}}, 3, 556,
       "FM FM 14 FM FM 528 FM FM 14 FM FM"},
      {"two saves", two_saves, {{240, 3}, {0}, {160, 2}, {0}, {27648, 54}}, 59, 28048,
       "80x3 FM FM 80x2 FM FM 512x54 FM FM"},
      {"two saves ending in two marks", "80x3 FM FM 80x2 FM FM 512x54 FM FM", {{240, 3}, {0}, {160, 2}, {0}, {27648, 54}},
       59, 28048, "80x3 FM FM 80x2 FM FM 512x54 FM FM"},
      {"three marks in a row", "80 FM FM FM 90 FM FM", {{80, 1}, {0}, {0}, {90, 1}}, 2, 170, "80 FM FM FM 90 FM FM"},
      {"a tape of three marks", "80 FM FM FM", {{80, 1}, {0}}, 1, 80, "80 FM FM FM"},
      {"nothing follows: as without -E", "80 FM 90 FM FM", {{80, 1}, {90, 1}}, 2, 170, "80 FM 90 FM FM"},
      {"a blank tape", "", {{0}}, 0, 0, "FM FM"},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string image = tb::build(r.desc);
    std::string dir = e2e::tapes_dir({{"in.tap", r.desc}, {"out.tap", ""}});
    auto dump = run_in(dir + "", "reeldump", {"-E", "in.tap"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(e2e::after_start("reeldump", dump.out), report("reeldump", r.files, eom, r.blocks, r.bytes));
    EXPECT_EQ(dump.err, "");
    EXPECT_EQ(disc_files(dump), data_of(image)) << "the disc files do not hold every byte in order";
    EXPECT_EQ(disc_file_count(dump), r.files.size() + 1);
    for (size_t k = 0; k < r.files.size(); ++k)
      EXPECT_EQ(dump.files["file_" + std::to_string(k)].size(), r.files[k].bytes);

    auto copy = run_in(dir, "reelcopy", {"-E", "in.tap", "out.tap"});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(e2e::after_start("reelcopy", copy.out), report("reelcopy", r.files, eom, r.blocks, r.bytes));
    EXPECT_EQ(copy.err, "");
    EXPECT_EQ(tb::describe(copy.files["out.tap"]), tb::describe(tb::build(r.copy)));
    EXPECT_EQ(data_of(copy.files["out.tap"]), data_of(image));

    // The copy read again with -E reads as its input did.
    auto again = run_in(dir, "reelcopy", {"-E", "out.tap"});
    EXPECT_EQ(e2e::after_start("reelcopy", again.out), report("reelcopy", r.files, eom, r.blocks, r.bytes));
  }
}

// Limits count the empty files of -E like any other, and the closing mark
// follows as for any run.
TEST(WholeTapeE, LimitsAndTheClosingMark) {
  std::string dir = e2e::tapes_dir({{"in.tap", pt1}, {"out.tap", ""}});
  auto f3 = run_in(dir, "reelcopy", {"-E", "-f", "3", "in.tap", "out.tap"});
  EXPECT_EQ(f3.status, 0);
  EXPECT_EQ(e2e::after_start("reelcopy", f3.out), report("reelcopy", {{0}, {0}, {14, 1}}, complete, 1, 14));
  EXPECT_EQ(f3.err, "");
  EXPECT_EQ(tb::describe(f3.files["out.tap"]), tb::describe(tb::build("FM FM 14 FM FM")));

  auto n2 = run_in(dir, "reeldump", {"-E", "-n", "2", "in.tap"});
  EXPECT_EQ(n2.status, 0);
  EXPECT_EQ(n2.err, "");
  EXPECT_EQ(disc_files(n2), tb::pattern(0, 14) + tb::pattern(1, 528));
  EXPECT_EQ(disc_file_count(n2), 5u);

  // -E groups with the other letters.
  auto grouped = run_in(dir, "reelcopy", {"-sE", "in.tap"});
  EXPECT_EQ(e2e::after_start("reelcopy", grouped.out),
            report("reelcopy", {{0}, {0}, {14, 1}, {0}, {528, 1}, {0}, {14, 1}}, eom, 3, 556));
}

// A bad block passed in a copy onto an image becomes a bad record there, in
// its place: with the bytes the input recovered, as they are (never
// swapped), or none.  The report and the exit status are as without it.
TEST(WholeTapeBad, KeptInAnImageCopy) {
  struct row {
    const char *name;
    std::string desc;
    args_t opts;
    std::string copy;  // the output tape
    std::vector<file_rep> files;
    unsigned blocks, bytes;
    std::string err;
  };
  const std::string one_bad = e2e::bad_passed("reelcopy", 0, 1) + e2e::bad_total("reelcopy", 1);
  // clang-format off
  const std::vector<row> rows = {
      {"nothing recovered", "100 BAD 100 FM FM", {}, "100 BAD 100 FM FM", {{200, 3}}, 2, 200, one_bad},
      {"bytes recovered", "100 BAD:51 100 FM FM", {}, "100 BAD:51 100 FM FM", {{200, 3}}, 2, 200, one_bad},
      {"bytes recovered, -s swaps only the good blocks", "100 BAD:51 100 FM FM", {"-s"}, "100 BAD:51 100 FM FM",
       {{200, 3}}, 2, 200, one_bad},
      {"the marker alone", "100 BADWORD 100 FM FM", {}, "100 BAD 100 FM FM", {{200, 3}}, 2, 200, one_bad},
      {"recovered bytes larger than the read: none kept", "100 BAD:600 100 FM FM", {"-b", "500"}, "100 BAD 100 FM FM",
       {{200, 3}}, 2, 200, one_bad},
      // The held bytes stay held: the bad record stands after the output
      // blocks cut so far.
      {"reblocking", "100 100 BAD 100 FM FM", {"-b", "100", "-B", "150", "-h", "0"}, "150 BAD 150 FM FM",
       {{300, 4}}, 3, 300, e2e::bad_passed("reelcopy", 0, 2) + e2e::bad_total("reelcopy", 1)},
      {"in the second file, after many blocks", "80x500 FM 80x300 BAD 80 FM FM", {}, "80x500 FM 80x300 BAD 80 FM FM",
       {{40000, 500}, {24080, 302}}, 801, 64080, e2e::bad_passed("reelcopy", 1, 300) + e2e::bad_total("reelcopy", 1)},
      {"two saves with -E", "80 BAD FM FM BAD 80 FM FM", {"-E"}, "80 BAD FM FM BAD 80 FM FM",
       {{80, 2}, {0}, {80, 2}}, 2, 160,
       e2e::bad_passed("reelcopy", 0, 1) + e2e::bad_passed("reelcopy", 2, 0) + e2e::bad_total("reelcopy", 2)},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = e2e::tapes_dir({{"in.tap", r.desc}, {"out.tap", ""}});
    auto res = run_in(dir, "reelcopy", r.opts + args_t{"in.tap", "out.tap"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(e2e::after_start("reelcopy", res.out), report("reelcopy", r.files, eom, r.blocks, r.bytes));
    EXPECT_EQ(res.err, r.err);
    const std::string &out = res.files["out.tap"];
    EXPECT_EQ(tb::describe(out), tb::describe(tb::build(r.copy)));
    // Every bad record holds what the input's held, byte for byte, or nothing.
    std::vector<std::string> in_bad, out_bad;
    for (const auto &o : tb::parse(tb::build(r.desc)))
      if (o.kind == tb::object::bad) in_bad.push_back(o.data);
    for (const auto &o : tb::parse(out))
      if (o.kind == tb::object::bad) out_bad.push_back(o.data);
    ASSERT_EQ(in_bad.size(), out_bad.size());
    for (size_t k = 0; k < in_bad.size(); ++k) {
      if (!out_bad[k].empty()) {
        EXPECT_EQ(out_bad[k], in_bad[k]);
      }
    }
    if (r.desc.find("BAD:51") != std::string::npos) {
      EXPECT_EQ(out_bad[0], tb::build("BAD:51").substr(4, 51));
    }
  }
}

// A bad record that does not fit the output ends the run as a block written
// as read does, with the counts before it; the copy holds no part of it.
TEST(WholeTapeBad, FailedWriteOfABadRecord) {
  std::string dir = e2e::tapes_dir({{"in.tap", "800 BAD:40 FM FM"}, {"out.tap", ""}});
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = 812;  // the 800-byte record and a mark, not the bad record
  auto res = e2e::run(e2e::bin("reelcopy"), {"in.tap", "out.tap"}, o);
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(e2e::after_start("reelcopy", res.out), report("reelcopy", {}, 2, 1, 800));
  EXPECT_EQ(res.err, e2e::bad_passed("reelcopy", 0, 1) + "reelcopy: out.tap: write of a bad block: File too large\n" +
                         e2e::bad_total("reelcopy", 1));
  EXPECT_EQ(tb::describe(res.files["out.tap"]), tb::describe(tb::build("800 FM")));
}

// reeldump and a scan name each bad block; reeldump with the byte of the
// disc file where it is missing.
TEST(WholeTapeBad, NamedByEveryRun) {
  const std::string desc = "100 BAD 200 FM 50 BAD:7 FM FM";
  std::string dir = e2e::tapes_dir({{"in.tap", desc}});
  auto dump = run_in(dir, "reeldump", {"in.tap"});
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.err, e2e::bad_passed("reeldump", 0, 1, 1, "file_0", 100) +
                          e2e::bad_passed("reeldump", 1, 1, 1, "file_1", 50) + e2e::bad_total("reeldump", 2));
  EXPECT_EQ(dump.files["file_0"], tb::pattern(0, 100) + tb::pattern(1, 200));
  auto scan = run_in(dir, "reelcopy", {"in.tap"});
  EXPECT_EQ(scan.err,
            e2e::bad_passed("reelcopy", 0, 1) + e2e::bad_passed("reelcopy", 1, 1) + e2e::bad_total("reelcopy", 2));
  EXPECT_EQ(e2e::after_start("reelcopy", scan.out), report("reelcopy", {{300, 3}, {50, 2}}, eom, 3, 350));
}

// A sparse image of 4097 records of 1 MiB (their bytes are holes, read as
// zeros), then two marks: the file and the run pass 2^32 bytes.
std::string big_image(const std::string &dir) {
  const std::string path = dir + "/big.tap";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "";
  constexpr uint32_t len = 1 << 20;
  const unsigned char w[4] = {0, 0, 0x10, 0};  // 0x00100000, little-endian
  off_t at = 0;
  bool ok = true;
  for (int k = 0; k < 4097 && ok; ++k) {
    ok = ::pwrite(fd, w, 4, at) == 4 && ::pwrite(fd, w, 4, at + 4 + len) == 4;
    at += 8 + len;
  }
  const unsigned char marks[8] = {};
  ok = ok && ::pwrite(fd, marks, 8, at) == 8;
  ok = ::close(fd) == 0 && ok;
  return ok ? path : "";
}

TEST(WholeTapeCounts, ExactFigureOfACountThatWraps) {
  std::string dir = e2e::scratch_dir();
  ASSERT_FALSE(big_image(dir).empty());
  e2e::run_opts o;
  o.dir = dir;
  o.deadline = std::chrono::seconds(240);
  auto res = e2e::run(e2e::bin("reelcopy"), {"-b", "1048576", "big.tap"}, o);
  EXPECT_EQ(res.status, 0);
  const uint64_t full = uint64_t{4097} << 20;
  EXPECT_EQ(e2e::after_start("reelcopy", res.out),
            report("reelcopy", {{static_cast<unsigned>(full), 4097}}, eom, 4097, static_cast<unsigned>(full)));
  EXPECT_EQ(res.err, "reelcopy: file 0 holds " + std::to_string(full) +
                         " bytes; its report line counts them modulo 2^32\n"
                         "reelcopy: the run read " +
                         std::to_string(full) + " bytes; the number of bytes counts them modulo 2^32\n");
  e2e::remove_dir(dir);
}

TEST(WholeTapeReal, Pt1AndTss) {
  const std::string real = e2e::real_tapes();
  if (real.empty()) GTEST_SKIP() << "the images of real tapes are not at hand";
  {
    SCOPED_TRACE("132_pt1");
    const std::string image = e2e::read_file(real + "/132_pt1.tap");
    std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/in.tap", image);
    e2e::write_file(dir + "/out.tap", "");
    auto plain = run_in(dir, "reeldump", {"in.tap"});
    EXPECT_EQ(plain.err, "reeldump: 24 blocks (7030 bytes) follow the two file marks after file 0; -E reads them\n");
    auto whole = run_in(dir, "reeldump", {"-E", "in.tap"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(disc_files(whole), data_of(image));
    EXPECT_EQ(disc_files(whole).size(), 7030u);
    auto copy = run_in(dir, "reelcopy", {"-E", "in.tap", "out.tap"});
    EXPECT_EQ(copy.status, 0);
    // The input ends with a mark and an end-of-medium word; the copy ends
    // with that mark and the closing one.
    EXPECT_EQ(tb::describe(copy.files["out.tap"]), tb::describe(image) + " FM");
  }
  {
    SCOPED_TRACE("tss_4secs");
    const std::string image = e2e::read_file(real + "/tss_4secs.tap");
    std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/in.tap", image);
    e2e::write_file(dir + "/out.tap", "");
    auto copy = run_in(dir, "reelcopy", {"in.tap", "out.tap"});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.err, e2e::bad_passed("reelcopy", 0, 17) + e2e::bad_total("reelcopy", 1));
    EXPECT_EQ(tb::describe(copy.files["out.tap"]), tb::describe(image) + " FM FM");
    std::string in_bad, out_bad;
    for (const auto &o : tb::parse(image))
      if (o.kind == tb::object::bad) in_bad = o.data;
    for (const auto &o : tb::parse(copy.files["out.tap"]))
      if (o.kind == tb::object::bad) out_bad = o.data;
    EXPECT_EQ(in_bad.size(), 4337u);
    EXPECT_EQ(out_bad, in_bad);
  }
}

}  // namespace
