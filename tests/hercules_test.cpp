// Cross-checks against an independent implementation of AWS and HET: the
// hetmap, hetget, hetupd and hetinit programs of Hercules (Debian package
// hercules).  Images written here list the same files and blocks under
// hetmap and give the same file bytes under hetget; images Hercules writes
// read here with the same blocks, bytes and marks.  Hercules reads blocks of
// at most 65,535 bytes, and its bzip2 writer fails on data that does not
// compress: the cases keep within that.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/formats.h"
#include "tape/tape.h"

namespace {

using json = nlohmann::json;

bool have_hercules() {
  for (const char *p : {"hetmap", "hetget", "hetupd", "hetinit"}) {
    e2e::run_result r = e2e::run("/bin/sh", {"-c", std::string("command -v ") + p});
    if (r.status != 0) return false;
  }
  return true;
}

#define NEED_HERCULES()                                                           \
  if (!have_hercules())                                                           \
  GTEST_SKIP() << "hercules (hetmap, hetget, hetupd, hetinit) is not installed: " \
                  "apt-get install hercules, or run tests/run-all.sh, which installs it"

e2e::run_result sh(const std::string &dir, const std::string &cmd) {
  e2e::run_opts o;
  o.dir = dir;
  const std::string b = e2e::bin("reelmap");
  return e2e::run("/bin/sh", {"-c", "PATH='" + b.substr(0, b.rfind('/')) + "':$PATH; " + cmd}, o);
}

// The files of a description: one ended by each mark, and what follows the
// last mark (hetmap lists only those a mark ends).
struct tape_file {
  std::vector<std::string> blocks;
};
std::vector<tape_file> files_of(const std::string &desc) {
  std::vector<tape_file> files(1);
  for (const auto &o : tb::parse(tb::build(desc))) {
    if (o.kind == tb::object::mark) files.emplace_back();
    else files.back().blocks.push_back(o.data);
  }
  return files;
}

std::string hetmap_lines(const std::vector<tape_file> &files) {
  std::string s;
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    size_t lo = 0, hi = 0;
    for (const auto &b : files[i].blocks) {
      lo = lo == 0 ? b.size() : std::min(lo, b.size());
      hi = std::max(hi, b.size());
    }
    s += "File " + std::to_string(i + 1) + ": Blocks=" + std::to_string(files[i].blocks.size()) +
         ", block size min=" + std::to_string(lo) + ", max=" + std::to_string(hi) + "\n";
  }
  return s + "End of tape.\n";
}

std::string random_desc(std::mt19937 &g, size_t max_block) {
  std::string d;
  const int objects = 1 + static_cast<int>(g() % 40);
  for (int i = 0; i < objects; ++i) d += g() % 4 == 0 ? "FM " : std::to_string(1 + g() % max_block) + " ";
  return d + "FM FM";
}

// Ours -> Hercules: hetmap lists the same files and blocks, hetget gives
// each file's bytes.
TEST(Hercules, ImagesWrittenHereReadThere) {
  NEED_HERCULES();
  std::mt19937 g(2121);
  std::vector<std::string> descs = {
      "800x3 FM 80 2048x4 FM 80 1024x3 FM FM",
      "FM FM FM FM",                          // only marks: empty files
      "10 FM FM 20 FM FM FM 30",              // empty files between, no closing mark
      "65535 5000 65535 FM 4097 4095 FM FM",  // records longer than a chunk
      "100x200 FM 1x50 FM FM",                // many small records
  };
  std::string marks;  // many marks, and empty files between them
  for (int i = 0; i < 60; ++i) marks += i % 7 == 0 ? "500 FM " : "FM ";
  descs.push_back(marks);
  for (int i = 0; i < 4; ++i) descs.push_back(random_desc(g, 65535));
  const char *const formats[] = {
      "aws",     "aws:4096", "het", "het:zlib:9:4096", "het:zlib:1:10000", "het:bzip2:9:65535", "het:bzip2:5:4096",
      "het:none"};
  for (const auto &d : descs) {
    const auto files = files_of(d);
    for (const char *f : formats) {
      SCOPED_TRACE(d + " as " + f);
      std::string dir = e2e::scratch_dir();
      e2e::write_image(dir + "/t.img", d, f);
      e2e::run_result r = sh(dir, "hetmap -t t.img 2>/dev/null | grep -E '^(File|End)'");
      EXPECT_EQ(r.out, hetmap_lines(files));
      for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].blocks.empty()) continue;  // hetget makes nothing of an empty file
        std::string want;
        for (const auto &b : files[i].blocks) want += b;
        r = sh(dir, "hetget -n t.img out " + std::to_string(i + 1) + " U 0 65535 >/dev/null 2>&1; cat out; rm -f out");
        EXPECT_EQ(r.out, want) << "file " << i + 1;
      }
      e2e::remove_dir(dir);
    }
  }
}

// Hercules -> ours: hetupd's AWS and HET (each compression, several chunk
// sizes) read here with the same blocks and bytes as the SIMH image they
// came from, and reelcopy turns each back into that image byte for byte.
TEST(Hercules, ImagesWrittenThereReadHere) {
  NEED_HERCULES();
  std::mt19937 g(1721);
  std::vector<std::string> descs = {"800x3 FM 80 2048x4 FM 80 1024x3 FM FM", "65535 3000x3 FM 40000 FM FM"};
  for (int i = 0; i < 3; ++i) {
    std::string d;
    const int files = 1 + static_cast<int>(g() % 4);
    for (int f = 0; f < files; ++f) {
      for (int b = 1 + static_cast<int>(g() % 8); b > 0; --b) d += std::to_string(1 + g() % 65535) + " ";
      d += "FM ";
    }
    descs.push_back(d + "FM");
  }
  const char *const updates[] = {"-d", "-z", "-z -1 -c 4096", "-z -9 -c 20000", "-b", "-b -c 4096", "-s"};
  for (const auto &d : descs) {
    std::string dir = e2e::tapes_dir({{"in.tap", d}});
    ASSERT_EQ(sh(dir, ": > in.aws && reelcopy -b 65535 in.tap in.aws >/dev/null").status, 0);
    const std::string want = sh(dir, "reelmap -c -b 65535 in.tap").out;
    for (const char *u : updates) {
      SCOPED_TRACE(d + " through hetupd " + u);
      e2e::run_result r = sh(dir, std::string("rm -f h.img; hetupd ") + u + " in.aws h.img >/dev/null 2>&1");
      ASSERT_EQ(r.status, 0) << r.err;
      r = sh(dir, "reelmap -c -b 65535 h.img");
      EXPECT_EQ(r.out.substr(0, want.size()), want) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      r = sh(dir, ": > back.tap; reelcopy -b 65535 h.img back.tap >/dev/null && cmp in.tap back.tap");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // And from that HET or AWS to the other once more.
      r = sh(dir, std::string("rm -f h2.img; hetupd ") + (std::string(u) == "-d" ? "-z" : "-d") +
                      " h.img h2.img >/dev/null 2>&1 && reelmap -c -b 65535 h2.img");
      EXPECT_EQ(r.out.substr(0, want.size()), want) << r.err;
    }
    e2e::remove_dir(dir);
  }
}

// hetinit's labelled and unlabelled tapes, compressed or not: the same
// files and blocks as hetmap lists, the same bytes as hetget gives.
TEST(Hercules, HetinitTapes) {
  NEED_HERCULES();
  for (const char *opts : {"", "-d", "-n", "-n -d"}) {
    for (const char *name : {"t.aws", "t.het"}) {
      SCOPED_TRACE(std::string("hetinit ") + opts + " " + name);
      std::string dir = e2e::scratch_dir();
      const bool labelled = std::string(opts).find("-n") == std::string::npos;  // an NL tape takes no volser
      ASSERT_EQ(
          sh(dir, std::string("hetinit ") + opts + " " + name + (labelled ? " VOL001 OWNER" : "") + " >/dev/null 2>&1")
              .status,
          0);
      e2e::run_result r = sh(dir, std::string("reelmap --json ") + name);
      ASSERT_EQ(r.status, 0) << r.err;
      json m = json::parse(r.out);
      e2e::run_result h = sh(dir, std::string("hetmap -t ") + name + " 2>/dev/null | grep '^File'");
      std::istringstream lines(h.out);
      std::string line;
      for (const auto &f : m["files"]) {
        ASSERT_TRUE(std::getline(lines, line));
        int blocks = f["blocks"];
        EXPECT_EQ(
            line.rfind("File " + std::to_string(int(f["file"]) + 1) + ": Blocks=" + std::to_string(blocks) + ",", 0),
            0u)
            << line;
        if (blocks == 0) continue;
        r = sh(dir, "rm -f file_*; reeldump " + std::string(name) + " >/dev/null 2>&1; cat file_" +
                        std::to_string(int(f["file"])));
        e2e::run_result got = sh(dir, std::string("hetget -n ") + name + " out " + std::to_string(int(f["file"]) + 1) +
                                          " U 0 65535 >/dev/null 2>&1; cat out");
        EXPECT_EQ(r.out, got.out);
      }
      e2e::remove_dir(dir);
    }
  }
}

// Hercules' tools read blocks of at most 65,535 bytes: a longer block is
// written in chunks with a warning that says so, and Hercules fails on the
// image; with :strict such a block is refused, and the image holds what was
// written before it, which Hercules reads.
TEST(Hercules, BlocksOverWhatHerculesReads) {
  NEED_HERCULES();
  std::string dir = e2e::tapes_dir({{"in.tap", "65535 100 FM 70000 FM FM"}});
  for (const char *f : {"aws", "het"}) {
    SCOPED_TRACE(f);
    const std::string out = std::string("o.") + f;
    e2e::run_result r = sh(dir, ": > " + out + "; reelcopy -b 70000 in.tap " + out + " >/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "reelcopy: " + out + ": a block of 70000 bytes is written in several chunks, as " + f +
                         " allows; Hercules' tools read at most 65,535-byte blocks (--format " + f +
                         ":strict refuses longer ones)\n");
    r = sh(dir, "hetmap -t " + out + " 2>/dev/null | grep -E '^(File|End)'");
    EXPECT_EQ(r.out.find("File 2"), std::string::npos) << r.out;  // Hercules stops at the long block
    const std::string strict = std::string("s.") + f;
    r = sh(dir, ": > " + strict + "; reelcopy -b 70000 --format " + f + ":strict in.tap " + strict + " >/dev/null");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("reelcopy: " + strict + ": the write of a block written as read failed: Invalid argument\n"
                         "reelcopy: " + strict + ": a block of 70000 bytes: Hercules' tools read at most "
                         "65,535-byte blocks, and --format " + f + ":strict writes none longer\n"),
              std::string::npos)
        << r.err;
    r = sh(dir, "hetmap -t " + strict + " 2>/dev/null | grep -E '^(File|End)'");
    EXPECT_EQ(r.out.rfind("File 1: Blocks=2, block size min=100, max=65535\n", 0), 0u) << r.out;
  }
  // :strict comes last, after the other parts; the formats that do not
  // write chunks take no options.
  for (const char *ok : {"aws:strict", "aws:4096:strict", "het:strict", "het:bzip2:strict", "het:zlib:9:4096:strict"})
    EXPECT_EQ(tape_set_format(ok), 0) << ok;
  EXPECT_EQ(tape_set_format("simh:strict"), -1);
  EXPECT_EQ(tape_set_format("aws:strict:4096"), -1);
  EXPECT_EQ(tape_set_format(nullptr), 0);
  e2e::remove_dir(dir);
}

}  // namespace
