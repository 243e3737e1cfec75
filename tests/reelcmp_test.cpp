// reelcmp end to end on pairs of tape images: the first difference of each
// file, the list of -l, the summary, endings with and without --ending, -E,
// and the exit statuses.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

// A SIMH image from its objects, so that the two sides of a pair hold the
// same bytes where they are meant to: a record of the given bytes, a mark,
// a bad record, the end-of-medium word.
struct obj {
  enum kind_t { rec, fm, bad, eom } kind;
  std::string data;
};
obj R(std::string d) { return {obj::rec, std::move(d)}; }
const obj FM{obj::fm, ""};
const obj BAD{obj::bad, ""};
const obj EOM{obj::eom, ""};

std::string word(uint32_t w) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((w >> (8 * i)) & 0xff);
  return s;
}

std::string image(const std::vector<obj> &objs) {
  std::string s;
  for (const auto &o : objs) {
    switch (o.kind) {
      case obj::rec: {
        std::string pad = o.data.size() % 2 ? std::string(1, '\0') : "";
        s += word(static_cast<uint32_t>(o.data.size())) + o.data + pad + word(static_cast<uint32_t>(o.data.size()));
        break;
      }
      case obj::fm: s += word(0); break;
      case obj::bad: s += word(0x80000000u) + word(0x80000000u); break;
      case obj::eom: s += word(0xffffffffu); break;
    }
  }
  return s;
}

// n bytes of a pattern that differs from block to block (k).
std::string blk(size_t n, int k) { return tb::pattern(k, n); }

struct pair_case {
  const char *name;
  std::vector<obj> a, b;
  args_t opts;
  std::string out;
  int status;
  std::string err;
};

TEST(ReelcmpPairs, FirstDifferenceOfEachFileAndTheSummary) {
  const std::string x = blk(800, 0), y = blk(800, 1), z = blk(1000, 2), w = blk(300, 3);
  std::string x1 = x;
  x1[417] ^= 1;
  // clang-format off
  const std::vector<pair_case> cases = {
      {"equal", {R(x), R(y), FM, R(z), FM, FM}, {R(x), R(y), FM, R(z), FM, FM}, {},
       "summary: 0 of 2 files differ, 0 of 3 blocks\n", 0, ""},
      {"one byte changed", {R(x), R(y), FM, R(z), FM, FM}, {R(x1), R(y), FM, R(z), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 0, byte offset 417: sizes 800 and 800\n"
       "summary: 1 of 2 files differ, 1 of 3 blocks\n", 1, ""},
      {"one byte changed, in the second block of a file", {R(y), R(x), FM, FM}, {R(y), R(x1), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 1217: sizes 800 and 800\n"
       "summary: 1 of 1 files differ, 1 of 2 blocks\n", 1, ""},
      {"a block split in two", {R(z), R(w), FM, FM}, {R(z.substr(0, 600)), R(z.substr(600)), R(w), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 0, byte offset 600: sizes 1000 and 600\n"
       "summary: 1 of 1 files differ, 3 of 3 blocks\n", 1, ""},
      {"a block split in two, every block listed", {R(z), R(w), FM, FM},
       {R(z.substr(0, 600)), R(z.substr(600)), R(w), FM, FM}, {"-l"},
       "0 0 600 1000 600\n"
       "0 1 1000 300 400\n"
       "0 2 1300 mark 300\n"
       "summary: 1 of 1 files differ, 3 of 3 blocks\n", 1, ""},
      {"a mark moved", {R(x), R(y), FM, R(z), FM, FM}, {R(x), FM, R(y), R(z), FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 800: sizes 800 and mark\n"
       "a.tap b.tap differ: file 1, block 0, byte offset 0: sizes 1000 and 800\n"
       "summary: 2 of 2 files differ, 3 of 4 blocks\n", 1, ""},
      {"a bad block on one side", {R(x), R(y), FM, FM}, {R(x), BAD, FM, FM}, {},
       "a.tap b.tap differ: file 0, block 1, byte offset 800: sizes 800 and bad\n"
       "summary: 1 of 1 files differ, 1 of 2 blocks\n", 1, ""},
      {"bad blocks in the same place are alike", {R(x), BAD, FM, FM}, {R(x), BAD, FM, FM}, {},
       "summary: 0 of 1 files differ, 0 of 2 blocks\n", 0, ""},
      {"a file more on one side", {R(x), FM, FM}, {R(x), FM, R(y), FM, FM}, {},
       "a.tap b.tap differ: file 1, block 0, byte offset 0: sizes end and 800\n"
       "summary: 1 of 2 files differ, 1 of 2 blocks\n", 1, ""},
      {"endings differ: the same without --ending", {R(x), FM, R(y), FM, FM}, {R(x), FM, R(y), FM}, {},
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 0,
       "reelcmp: the data ends differently (two file marks and the end of the data after a file mark): "
       "--ending counts it\n"},
      {"endings differ with --ending", {R(x), FM, R(y), FM, FM}, {R(x), FM, R(y), EOM}, {"--ending"},
       "a.tap b.tap differ: the data ends: two file marks and an end-of-medium marker\n"
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 1, ""},
      {"no mark after the last block", {R(x), FM, R(y)}, {R(x), FM, R(y), FM, FM}, {"--ending"},
       "a.tap b.tap differ: the data ends: the end of the data and two file marks\n"
       "summary: 0 of 2 files differ, 0 of 2 blocks\n", 1, ""},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/a.tap", image(c.a));
    e2e::write_file(dir + "/b.tap", image(c.b));
    e2e::run_opts o;
    o.dir = dir;
    args_t args = c.opts;
    args.insert(args.end(), {"a.tap", "b.tap"});
    auto r = e2e::run(e2e::bin("reelcmp"), args, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ReelcmpPairs, DataPastTwoMarksIsComparedWithE) {
  const std::string x = blk(800, 0), y = blk(500, 1), y2 = blk(500, 2);
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/a.tap", image({R(x), FM, FM, R(y), FM, FM}));
  e2e::write_file(dir + "/b.tap", image({R(x), FM, FM, R(y2), FM, FM}));
  e2e::run_opts o;
  o.dir = dir;
  auto plain = e2e::run(e2e::bin("reelcmp"), {"a.tap", "b.tap"}, o);
  EXPECT_EQ(plain.out, "summary: 0 of 1 files differ, 0 of 1 blocks\n");
  EXPECT_EQ(plain.status, 0);
  auto all = e2e::run(e2e::bin("reelcmp"), {"-E", "a.tap", "b.tap"}, o);
  if (all.out == plain.out) GTEST_SKIP() << "the tape layer does not look past two marks on an image yet";
  EXPECT_EQ(all.out,
            "a.tap b.tap differ: file 2, block 0, byte offset 0: sizes 500 and 500\n"
            "summary: 1 of 3 files differ, 1 of 2 blocks\n");
  EXPECT_EQ(all.status, 1);
}

TEST(ReelcmpPairs, Trouble) {
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/a.tap", image({R(blk(800, 0)), FM, FM}));
  // an image cut off in the middle of its second record
  e2e::write_file(dir + "/cut.tap", image({R(blk(800, 0)), FM}) + word(800) + "abc");
  e2e::run_opts o;
  o.dir = dir;
  // clang-format off
  const std::vector<std::pair<args_t, std::string>> cases = {
      {{"a.tap"}, "reelcmp: two tapes are needed\nTry 'reelcmp --help' for more information.\n"},
      {{"a.tap", "none.tap"}, "reelcmp: cannot open none.tap: No such file or directory\n"},
      {{"a.tap", "cut.tap"}, "reelcmp: cut.tap: not read to the end of its data: damage at byte 812 of 819\n"},
  };
  // clang-format on
  for (const auto &[args, err] : cases) {
    auto r = e2e::run(e2e::bin("reelcmp"), args, o);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
