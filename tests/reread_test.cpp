// Bad blocks read again on a drive (tape_rereads()), on the fake driver: a
// marginal block that reads on a later try is given once and in its place,
// every try costs at most two tape operations, nothing is rewound, and every
// run ends.  The walk through each tape is held against the tape read as an
// image (tests/support/st_rules.h) and against what it must give here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/tcore.h"
#include "support/engine.h"
#include "support/fake_st.h"
#include "support/run.h"
#include "support/st_rules.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

// The program steps of the copy engine run below: a scan.
const char prog_tag[] = "reelcopy:";
char msg1[1024] = "file ";
void t_help(int kind) { std::exit(kind); }
int t_endfile() { return 0; }
void t_position(int fileno) { std::printf("%s %s%d\n", prog_tag, msg1, fileno); }
void t_endrun() {}
void t_finish() {}

namespace {

struct reread_case {
  const char *name;
  const char *tape;
  const char *got[4];  // the walk with 0, 1, 2 and 3 tries
};

// What each read met: bN the block that is object N, "(rT)" the tries a
// read made, "@file/block" the status at a mark, and how the walk ended.
// clang-format off
const reread_case tapes[] = {
    {"a marginal block that reads on the first try", "800 MARGINAL:1:700 600 FM FM",
     {"b0 bad b2 mark@0/3 mark | EOM", "b0 b1(r1) b2 mark@0/3 mark | EOM", "b0 b1(r1) b2 mark@0/3 mark | EOM",
      "b0 b1(r1) b2 mark@0/3 mark | EOM"}},
    {"a marginal block that reads on the second try", "800 MARGINAL:2:700 600 FM FM",
     {"b0 bad b2 mark@0/3 mark | EOM", "b0 bad(r1) b2 mark@0/3 mark | EOM", "b0 b1(r2) b2 mark@0/3 mark | EOM",
      "b0 b1(r2) b2 mark@0/3 mark | EOM"}},
    {"a marginal block that reads on the third try", "800 MARGINAL:3:700 600 FM FM",
     {"b0 bad b2 mark@0/3 mark | EOM", "b0 bad(r1) b2 mark@0/3 mark | EOM", "b0 bad(r2) b2 mark@0/3 mark | EOM",
      "b0 b1(r3) b2 mark@0/3 mark | EOM"}},
    {"a bad block that never reads", "800 BAD 600 FM FM",
     {"b0 bad b2 mark@0/3 mark | EOM", "b0 bad(r1) b2 mark@0/3 mark | EOM", "b0 bad(r2) b2 mark@0/3 mark | EOM",
      "b0 bad(r3) b2 mark@0/3 mark | EOM"}},
    {"a marginal block last before a mark", "800 MARGINAL:2:700 FM 600 FM FM",
     {"b0 bad mark@0/2 b3 mark@1/1 mark | EOM", "b0 bad(r1) mark@0/2 b3 mark@1/1 mark | EOM",
      "b0 b1(r2) mark@0/2 b3 mark@1/1 mark | EOM", "b0 b1(r2) mark@0/2 b3 mark@1/1 mark | EOM"}},
    {"a marginal block last of the data", "800 MARGINAL:2:700",
     {"b0 bad end@0/2 end | EOM", "b0 bad(r1) end@0/2 end | EOM", "b0 b1(r2) end@0/2 end | EOM",
      "b0 b1(r2) end@0/2 end | EOM"}},
    // Read once by the probe that tells it from the end: without tries a
    // bad block, not the end; with them, that was the first try.
    {"a marginal block last of the data, after a mark", "FM MARGINAL:1:700",
     {"mark@0/0 bad end | EOM", "mark@0/0 b1(r1) end@1/1 end | EOM", "mark@0/0 b1(r1) end@1/1 end | EOM",
      "mark@0/0 b1(r1) end@1/1 end | EOM"}},
    {"a marginal block first on the tape", "MARGINAL:1:700 FM FM",
     {"bad mark@0/1 mark | EOM", "b0(r1) mark@0/1 mark | EOM", "b0(r1) mark@0/1 mark | EOM",
      "b0(r1) mark@0/1 mark | EOM"}},
    // Spacing fails at a stretch: no try, as a stretch itself gets none.
    {"a bad block with an unreadable stretch behind it", "800 BAD UNREAD 600 FM FM",
     {"b0 bad bad bad bad bad bad bad bad bad bad bad | read error",
      "b0 bad bad bad bad bad bad bad bad bad bad bad | read error",
      "b0 bad bad bad bad bad bad bad bad bad bad bad | read error",
      "b0 bad bad bad bad bad bad bad bad bad bad bad | read error"}},
};
// clang-format on

TEST(Reread, TapesByTries) {
  for (const auto &c : tapes) {
    for (int n = 0; n <= 3; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", -r " + std::to_string(n));
      fst::reading r = fst::read_through(c.tape, 0, true, true, fst::how{32768, n, false});
      EXPECT_EQ(r.got, c.got[n]);
      for (const auto &why : r.broken) ADD_FAILURE() << why;
    }
  }
}

// From anywhere on each tape, with the driver's counters known or not.
TEST(Reread, FromEveryPlace) {
  for (const auto &c : tapes) {
    const size_t objects = fst::drive(c.tape).objects().size();
    for (size_t at = 0; at <= objects; ++at)
      for (int known = 0; known < 4; ++known)
        for (int n : {1, 3}) {
          SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(at) + ", counters " + std::to_string(known) +
                       ", -r " + std::to_string(n));
          fst::reading r = fst::read_through(c.tape, at, known & 1, known & 2, fst::how{32768, n, false});
          for (const auto &why : r.broken) ADD_FAILURE() << why;
        }
  }
}

// Each try is MTBSR 1 over the block and one read, nothing more; the probe
// that found the bad block comes first, as without tries.
TEST(Reread, TwoOperationsATry) {
  fst::drive d("800 MARGINAL:3:700 600 FM FM");
  int fd = d.attach();
  ASSERT_EQ(tape_rereads(fd, 3), 0);
  static char buf[32768];
  ASSERT_EQ(tape_read(fd, buf, sizeof buf), 800);
  d.clear_calls();
  ASSERT_EQ(tape_read(fd, buf, sizeof buf), 700);
  EXPECT_EQ(d.calls_text(),
            "read 32768, MTIOCGET, MTFSR 1, MTBSR 1, MTBSR 1, read 32768, MTBSR 1, read 32768, MTBSR 1, read 32768");
  EXPECT_EQ(std::string(buf, 700), d.objects()[1].data);
  tape_met m;
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_EQ(m.kind, tape_met::block);
  EXPECT_EQ(m.tries, 3);
  EXPECT_TRUE(m.reread);
  EXPECT_EQ(d.failed_reads(1), 3);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 600);
  EXPECT_EQ(tape_close(fd), 0);
}

// A marginal block larger than the read: the try that reads it finds it too
// long, and the tape is back in front of it for a larger read.
TEST(Reread, RecoveredButTooLong) {
  fst::drive d("800 MARGINAL:1:700 600 FM FM");
  int fd = d.attach();
  ASSERT_EQ(tape_rereads(fd, 2), 0);
  static char buf[32768];
  ASSERT_EQ(tape_read(fd, buf, sizeof buf), 800);
  EXPECT_EQ(tape_read(fd, buf, 500), -1);
  EXPECT_EQ(errno, ENOMEM);
  tape_met m;
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_EQ(m.kind, tape_met::too_long);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 700);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 600);
  EXPECT_EQ(tape_close(fd), 0);
}

// An image's bad record is what it is: tries change nothing there.
TEST(Reread, ImageUnchanged) {
  char path[] = "reread-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string img = tb::build("800 MARGINAL:1:700 600 FM FM");
  ASSERT_EQ(write(tmp, img.data(), img.size()), static_cast<ssize_t>(img.size()));
  close(tmp);
  int fd = tape_open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tape_rereads(fd, 3), 0);
  static char buf[32768];
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 800);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), -1);
  tape_met m;
  ASSERT_EQ(tape_last(fd, &m), 0);
  EXPECT_EQ(m.kind, tape_met::bad);
  EXPECT_EQ(m.tries, 0);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 600);
  EXPECT_EQ(tape_close(fd), 0);
  unlink(path);
}

// The walk that goes on past a long bad stretch: MTFSF 1 after the 11th
// failed read in a row, on to the next file; a stretch that MTFSF cannot
// pass either ends it.
TEST(Reread, SkipBadStretch) {
  std::string bad11;
  for (int i = 0; i < 11; ++i) bad11 += "BAD ";
  const std::string tape = "800 " + bad11 + "FM 600 FM FM";
  for (int n : {0, 2}) {
    SCOPED_TRACE("-r " + std::to_string(n));
    fst::reading r = fst::read_through(tape, 0, true, true, fst::how{32768, n, true});
    const std::string bad = n ? "bad(r2)" : "bad";
    std::string expect = "b0";
    for (int i = 0; i < 11; ++i) expect += " " + bad;
    EXPECT_EQ(r.got, expect + " skip b13 mark@1/1 mark | EOM");
    for (const auto &why : r.broken) ADD_FAILURE() << why;
  }
  fst::reading r = fst::read_through("800 UNREAD FM 500 FM FM", 0, true, true, fst::how{32768, 1, true});
  EXPECT_NE(r.got.find("| read error"), std::string::npos) << r.got;
  for (const auto &why : r.broken) ADD_FAILURE() << why;
}

}  // namespace

namespace {

// The copy engine with -r on a drive: each try named on standard error, the
// block recovered counted once, the bad one as a failed read.
TEST(Reread, EngineNamesEveryTry) {
  const std::string dir = e2e::scratch_dir();
  copy_opts opts{};
  opts.retry.rereads = 2;
  engine::run_result r = engine::run(dir, opts, [&] {
    if (!std::freopen((dir + "/err").c_str(), "w", stderr)) return 97;
    auto *d = new fst::drive("800 MARGINAL:2:700 BAD 600 FM FM");  // lives as long as the process
    i_file = d->attach();
    return i_file < 0 ? 98 : 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report,
            "reelcopy: file 0\n"
            "reelcopy: File   0 completed,       2100 bytes (1 records)\n"
            "reelcopy: file 1\n"
            "reelcopy: EOM encountered\n"
            "reelcopy: complete\n"
            "reelcopy: number of files  =          1\n"
            "reelcopy: number of blocks =          3\n"
            "reelcopy: number of bytes  =       2100\n");
  EXPECT_EQ(e2e::read_file(dir + "/err"),
            "reelcopy: tape file 0 block 1: try 1 of 2 failed\n"
            "reelcopy: tape file 0 block 1: try 2 of 2 read 700 bytes\n"
            "reelcopy: tape file 0 block 2: try 1 of 2 failed\n"
            "reelcopy: tape file 0 block 2: try 2 of 2 failed\n"
            "reelcopy: bad block passed: file 0, block 2\n"
            "reelcopy: 1 bad block passed in this run: not in the number of blocks, which counts blocks read\n");
  e2e::remove_dir(dir);
}

}  // namespace
