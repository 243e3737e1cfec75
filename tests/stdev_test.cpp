// The Linux st adaptation, through the tape layer's calls, on the fake
// driver: the tape must behave as the engine expects although the driver
// under it behaves as Linux does.
//
// A case is a script of calls, each written with the result it must give
// (tests/support/tape_script.h).  Blocks of different lengths on a tape tell
// which block a read met.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tcore.h"
#include "support/engine.h"
#include "support/fake_st.h"
#include "support/report.h"
#include "support/run.h"
#include "support/st_rules.h"
#include "support/tape_script.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace {

std::vector<unsigned char> buffer(65536);

// The calls of a script, one word each.
std::vector<std::string> calls_of(const std::string &script) {
  std::istringstream in(script);
  std::vector<std::string> calls;
  for (std::string s; in >> s;) calls.push_back(s);
  return calls;
}

struct script_case {
  const char *name;
  const char *tape;    // loaded, standing at the load point
  const char *script;  // calls and the results they must give
  const char *after;   // the tape after close, nullptr: not checked
  const char *absent;  // no request to the driver begins with this
};

void run_case(const script_case &c) {
  SCOPED_TRACE(c.name);
  fst::drive d(c.tape);
  int fd = d.attach();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tape_script::play(fd, c.script), c.script);
  EXPECT_EQ(tape_close(fd), 0);
  if (c.after) {
    EXPECT_EQ(d.tape(), c.after);
  }
  if (c.absent) {
    EXPECT_FALSE(d.issued(c.absent)) << d.calls_text();
  }
}

// Reading, as the engine reads: a zero read, then MTNOP and MTIOCGET, then
// MTFSF 1 and the next read.
// clang-format off
const script_case reading[] = {
    {"a zero read is a mark the tape still stands at", "800 700 FM 600 FM FM",
     "read=800 read=700 read=0 nop=ok status=0/2 status=0/2 fsf1=ok status=1/0 read=600 status=1/1",
     nullptr, "MTFSF"},
    {"two marks in a row, then the end of the data", "800 FM FM",
     "read=800 read=0 status=0/1 fsf1=ok read=0 nop=ok status=1/0 fsf1=ok read=0 read=0 status=2/0",
     nullptr, "MTFSF"},
    {"an empty first file", "FM 500 FM FM", "read=0 status=0/0 fsf1=ok read=500 read=0 status=1/1", nullptr,
     nullptr},
    {"the end of the data after one mark reads 0 as often as asked", "800 FM",
     "read=800 read=0 fsf1=ok read=0 status=1/0 read=0 fsf1=ok read=0 status=1/0", nullptr, nullptr},
    {"a last file without a closing mark ends cleanly", "800 FM 700 600",
     "read=800 read=0 fsf1=ok read=700 read=600 read=0 status=1/2 fsf1=ok status=1/2 read=0 read=0",
     nullptr, nullptr},
    {"a tape without any mark ends cleanly", "800 700", "read=800 read=700 read=0 status=0/2 fsf1=ok read=0",
     nullptr, nullptr},
    {"a blank tape reads 0", "", "status=0/0 read=0 status=0/0 fsf1=ok read=0", nullptr, nullptr},
    {"a block larger than the buffer is not lost", "800 500 FM",
     "read100=ENOMEM status=0/0 read100=ENOMEM read=800 status=0/1 read=500 read=0 status=0/2", nullptr, nullptr},
    {"a bad block fails and is passed", "800 BAD 700 FM", "read=800 read=EIO status=0/2 read=700 read=0 status=0/3",
     nullptr, nullptr},
    {"a bad block in file 1", "500 FM 800 BAD 700 600 FM FM",
     "fsf1=ok read=800 read=EIO read=700 read=600 read=0 status=1/4", nullptr, nullptr},
    {"a bad block last in its file", "800 BAD FM 700 FM", "read=800 read=EIO read=0 status=0/2 fsf1=ok read=700",
     nullptr, nullptr},
    {"MTNOP moves nothing at a mark", "800 FM 700 FM", "read=800 read=0 nop=ok nop=ok fsf1=ok read=700", nullptr,
     nullptr},
    {"a read after a zero read passes the mark", "800 FM 700 FM",
     "read=800 read=0 read=700 status=1/1 read=0 status=1/1", nullptr, nullptr},
    {"another operation passes the mark", "800 FM 700 FM", "read=800 read=0 weof1=ok status=2/0", "800 FM FM",
     nullptr},
    {"a rewind at a mark", "800 FM 700 FM", "read=800 read=0 rew=ok status=0/0 read=800", nullptr, nullptr},
};
// clang-format on

// Positioning: MTFSF n, MTNBSF n (from inside a file, at its start, at a
// pending mark, back to file 0), and their failures.
// clang-format off
const script_case positioning[] = {
    {"MTFSF n", "800 FM 700 FM 600 FM", "fsf2=ok status=2/0 read=600", nullptr, nullptr},
    {"MTFSF n at a pending mark counts it as the first", "800 FM 700 FM 600 FM",
     "read=800 read=0 fsf2=ok status=2/0 read=600", nullptr, nullptr},
    {"MTFSF into the end of the data stops there and succeeds", "800 FM 700 FM",
     "fsf5=ok status=2/0 read=0 fsf1=ok read=0", nullptr, nullptr},
    {"MTNBSF 0 from inside a file", "800 FM 700 600 FM", "read=800 read=0 fsf1=ok read=700 nbsf0=ok status=1/0 read=700",
     nullptr, nullptr},
    {"MTNBSF 1 from inside file 1 to the load point", "800 700 FM 600 FM",
     "read=800 read=700 read=0 fsf1=ok read=600 nbsf1=ok status=0/0 read=800", nullptr, "MTREW"},
    {"MTNBSF 1 at the start of file 2", "800 FM 700 FM 600 FM", "fsf2=ok nbsf1=ok status=1/0 read=700", nullptr,
     nullptr},
    {"MTNBSF 0 at a pending mark", "800 FM 700 FM 600 FM",
     "read=800 read=0 fsf1=ok read=700 read=0 nbsf0=ok status=1/0 read=700", nullptr, nullptr},
    {"MTNBSF 1 at a pending mark", "800 FM 700 FM 600 FM 500 FM",
     "fsf2=ok read=600 read=0 nbsf1=ok status=1/0 read=700", nullptr, nullptr},
    {"MTNBSF 1 at a pending mark of file 1 to the load point", "800 FM 700 FM",
     "read=800 read=0 fsf1=ok read=700 read=0 nbsf1=ok status=0/0 read=800", nullptr, "MTREW"},
    {"MTNBSF with no such file fails and moves nothing", "800 FM 700 FM",
     "read=800 nbsf1=EIO status=0/1 read=0 nbsf1=EIO status=0/1 fsf1=ok read=700", nullptr, "MTBSF"},
    {"MTNBSF 1 right after two marks read", "800 FM FM",
     "read=800 read=0 fsf1=ok read=0 fsf1=ok nbsf1=ok status=1/0 read=0 status=1/0", nullptr, nullptr},
};
// clang-format on

// Writing, MTWEOF, MTEOM, and MTNBSF after the closing marks, as reelcopy
// ends an output tape for appending.  MTEOM only spaces: an output device
// is opened write-only.
// clang-format off
const script_case writing[] = {
    {"writes and marks", "", "write800=800 write700=700 status=0/2 weof2=ok status=2/0", "800 700 FM FM", nullptr},
    {"a write of 0 bytes writes nothing", "", "write0=0 status=0/0 write800=800 weof1=ok", "800 FM", "write 0"},
    {"writing cuts the tape at the position", "800 FM 700 FM 600 FM", "fsf1=ok write500=500 weof1=ok",
     "800 FM 500 FM", nullptr},
    {"MTNBSF 1 after two closing marks stands between them", "",
     "write800=800 weof1=ok weof1=ok nbsf1=ok status=1/0 write700=700 weof1=ok weof1=ok nbsf1=ok status=2/0",
     "800 FM 700 FM FM", nullptr},
    {"MTEOM on a tape ending in one mark", "800 FM 700 FM", "eom=ok status=2/0 write600=600 weof1=ok",
     "800 FM 700 FM 600 FM", "read"},
    {"MTEOM on a tape ending in two marks", "800 FM 700 FM FM", "eom=ok status=2/0 write600=600 weof1=ok",
     "800 FM 700 FM 600 FM", "read"},
    {"MTEOM on one file ending in two marks", "800 FM FM", "eom=ok status=1/0 write600=600 weof1=ok", "800 FM 600 FM",
     "read"},
    {"MTEOM on one file ending in one mark", "800 FM", "eom=ok status=1/0 write600=600 weof1=ok", "800 FM 600 FM",
     "read"},
    // Surplus marks after the last file holding data end empty files: the
    // new ones are written over them, never behind a double mark.
    {"MTEOM on a tape ending in three marks", "800 FM FM FM", "eom=ok status=1/0 write600=600 weof1=ok",
     "800 FM 600 FM", "read"},
    {"MTEOM on a tape of two marks", "FM FM", "eom=ok status=0/0 write600=600 weof1=ok", "600 FM", "read"},
    {"MTEOM on a tape of one mark", "FM", "eom=ok status=0/0 write600=600 weof1=ok", "600 FM", "read"},
    {"MTEOM on a tape ending in a bad block and three marks", "800 FM BAD FM FM FM",
     "eom=ok status=2/0 write600=600 weof1=ok", "800 FM BAD FM 600 FM", "read"},
    {"MTEOM closes a last file without a mark", "800 FM 700", "eom=ok status=2/0 write600=600 weof1=ok",
     "800 FM 700 FM 600 FM", "read"},
    {"MTEOM closes a tape's only file", "800 700", "eom=ok status=1/0 write600=600 weof1=ok", "800 700 FM 600 FM",
     "read"},
    {"MTEOM on a blank tape", "", "eom=ok status=0/0 write600=600 weof1=ok", "600 FM", "read"},
    {"MTEOM at a pending mark", "800 FM 700 FM FM", "read=800 read=0 eom=ok status=2/0 write600=600",
     "800 FM 700 FM 600 FM", nullptr},
    {"MTEOM with an oversized last block", "800 FM 40000 FM FM", "eom=ok status=2/0 write600=600 weof1=ok",
     "800 FM 40000 FM 600 FM", "read"},
};
// clang-format on

TEST(StDevice, Reading) {
  for (const auto &c : reading) run_case(c);
}

TEST(StDevice, Positioning) {
  for (const auto &c : positioning) run_case(c);
}

TEST(StDevice, Writing) {
  for (const auto &c : writing) run_case(c);
}

// What reached the driver for the last call of a script: MTFSF 1 at a
// pending mark issues nothing, ENOMEM steps back over the block, MTNBSF is
// MTBSFM or a rewind, MTNOP passes through.
TEST(StDevice, DriverRequests) {
  struct driver_case {
    const char *tape;
    const char *script;
    const char *requests;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"800 FM 700 FM", "read read fsf1", ""},
      {"800 FM 700 FM", "read fsf1", "MTFSF 1"},
      {"800 FM 700 FM", "read read read100", "read 100, MTBSR 1"},
      {"800 FM 700 FM 600 FM", "fsf2 nbsf1", "MTBSF 1, MTBSF 1, MTFSF 1"},
      {"800 FM 700 FM 600 FM", "fsf2 read read nbsf1", "MTBSF 2, MTBSF 1, MTFSF 1"},
      // Back to file 0: MTBSF stops at the load point, which is its start.
      {"800 FM 700 FM", "fsf1 nbsf1", "MTBSF 1, MTBSF 1, MTIOCGET"},
      {"800 FM", "read read nop", "MTNOP 1"},
      {"800", "read read read", ""},
      {"800 FM 700", "read read read read", "read 32768, MTIOCGET, MTFSR 1, MTIOCGET, MTBSR 1, read 32768"},
      {"800 FM 700", "read read read read fsf1", ""},
      {"800 FM", "read read fsf1 read", "read 32768, MTIOCGET"},
      // A failed read: one object probed and the probe undone.
      {"800 BAD 700 FM", "read read", "read 32768, MTIOCGET, MTFSR 1, MTBSR 1"},
      {"800 BAD FM 700", "read read", "read 32768, MTIOCGET, MTFSR 1, MTIOCGET, MTBSF 1"},
      {"800 BAD", "read read", "read 32768, MTIOCGET, MTFSR 1, MTIOCGET, MTBSR 1, read 32768"},
      {"800 BAD", "read read read", ""},
      {"800 UNREAD 700 FM", "read read", "read 32768, MTIOCGET, MTFSR 1, MTIOCGET"},
      {"", "read", "read 32768, MTIOCGET, MTFSR 1, MTIOCGET, MTBSR 1, MTIOCGET"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    fst::drive d(c.tape);
    int fd = d.attach();
    const std::vector<std::string> calls = calls_of(c.script);
    for (size_t i = 0; i + 1 < calls.size(); ++i) (void)tape_script::play(fd, calls[i]);
    d.clear_calls();
    (void)tape_script::play(fd, calls.back());
    EXPECT_EQ(d.calls_text(), c.requests);
    EXPECT_EQ(tape_close(fd), 0);
  }
}

// The block read again after ENOMEM is the same block, whole.
TEST(StDevice, OversizedBlockReadAgainWhole) {
  fst::drive d("300 5000 200");
  int fd = d.attach();
  std::vector<char> small(1000), big(8000);
  ASSERT_EQ(tape_read(fd, small.data(), small.size()), 300);
  EXPECT_EQ(std::string(small.data(), 300), tb::pattern(0, 300));
  errno = 0;
  EXPECT_EQ(tape_read(fd, small.data(), small.size()), -1);
  EXPECT_EQ(errno, ENOMEM);
  ASSERT_EQ(tape_read(fd, big.data(), big.size()), 5000);
  EXPECT_EQ(std::string(big.data(), 5000), tb::pattern(1, 5000));
  EXPECT_EQ(tape_read(fd, big.data(), big.size()), 200);
  EXPECT_EQ(tape_close(fd), 0);
}

// The driver's counters survive between opens: a tape opened inside a file
// counts on from the driver's block number, and from 0 when it is unknown.
TEST(StDevice, CountsFromTheDriverAtOpen) {
  struct open_case {
    size_t at;
    bool known;
    const char *script;
    // clang-format off
  } cases[] = {
      // clang-format on
      {4, true, "status=1/2 read=600 status=1/3 read=0 status=1/3 fsf1=ok status=2/0 read=500"},
      {4, false, "status=0/0 read=600 status=0/1 read=0 status=0/1 fsf1=ok status=1/0 read=500"},
  };
  for (const auto &c : cases) {
    fst::drive d("800 FM 700 650 600 FM 500 FM");
    d.place(c.at, c.known, c.known);
    int fd = d.attach();
    EXPECT_EQ(tape_script::play(fd, c.script), c.script);
    EXPECT_EQ(tape_close(fd), 0);
  }
}

// Closing reaches the driver, which ends a file just written with a mark.
TEST(StDevice, CloseAfterWrite) {
  fst::drive d("");
  int fd = d.attach();
  std::string b = tb::pattern(0, 800);
  ASSERT_EQ(tape_write(fd, b.data(), b.size()), 800);
  EXPECT_EQ(tape_close(fd), 0);
  EXPECT_EQ(d.calls().back(), "close");
  EXPECT_EQ(d.tape(), "800 FM");
}

// A device that answers no status query still opens; its first tape
// operation fails.
TEST(StDevice, NotATape) {
  std::string dir = e2e::scratch_dir();
  for (const std::string &path : {std::string("/dev/null"), dir}) {
    SCOPED_TRACE(path);
    int fd = tape_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tape_op(fd, MTNOP, 1), -1);
    EXPECT_EQ(tape_script::status(fd), "ENOTTY");
    EXPECT_EQ(tape_close(fd), 0);
  }
  e2e::remove_dir(dir);
}

// A device opened for writing is opened write-only: MTEOM only spaces on it.
TEST(StDevice, WrittenDeviceIsWriteOnly) {
  int fd = tape_open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(tape_write(fd, buffer.data(), 100), 100);
  EXPECT_EQ(tape_close(fd), 0);
}

// The copy engine itself on the fake driver: the reports it prints are those
// of the same tape as an image, whatever the last file ends with.
TEST(StDevice, CopyEngine) {
  // Two files, with or without the marks that close the last one.
  const char *const two_files =
      "reeldump: file 0\n"
      "reeldump: File   0 completed,       3200 bytes (1 records)\n"
      "reeldump: file 1\n"
      "reeldump: File   1 completed,       3200 bytes (2 records)\n"
      "reeldump: file 2\n"
      "reeldump: EOM encountered\n"
      "reeldump: complete\n"
      "reeldump: number of files  =          2\n"
      "reeldump: number of blocks =         12\n"
      "reeldump: number of bytes  =       6400\n";
  struct engine_case {
    const char *tape;
    int32_t in_blksize;
    int status;
    const char *out;  // after the start line
    size_t at = 0;    // where the tape stands at open
    bool file_known = true, block_known = true;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"800x4 FM 400x8 FM FM", 0, 0, two_files},
      {"800x4 FM 400x8", 0, 0, two_files},
      // Every retry meets the oversized block again, never the mark behind it.
      {"300 800 FM FM", 500, 6,
       "reeldump: file 0\n"
       "reeldump: read error\n"
       "reeldump: number of files  =          0\n"
       "reeldump: number of blocks =          1\n"
       "reeldump: number of bytes  =        300\n"},
      // A bad block costs no rewind, and unknown counters change nothing of
      // what is read: every good block once, the run ends.
      {"100 FM 200 201 BAD 300 FM FM", 0, 0,
       "reeldump: file 0\n"
       "reeldump: File   0 completed,        100 bytes (0 records)\n"
       "reeldump: file 1\n"
       "reeldump: File   1 completed,        701 bytes (1 records)\n"
       "reeldump: file 2\n"
       "reeldump: EOM encountered\n"
       "reeldump: complete\n"
       "reeldump: number of files  =          2\n"
       "reeldump: number of blocks =          4\n"
       "reeldump: number of bytes  =        801\n",
       0, false, false},
      // A second run where a first one stopped, in file 1, its block unknown.
      {"100 FM 200 BAD 201 202 BAD 300 FM FM", 0, 0,
       "reeldump: file 1\n"
       "reeldump: File   0 completed,        703 bytes (1 records)\n"
       "reeldump: file 2\n"
       "reeldump: EOM encountered\n"
       "reeldump: complete\n"
       "reeldump: number of files  =          1\n"
       "reeldump: number of blocks =          3\n"
       "reeldump: number of bytes  =        703\n",
       4, true, false},
  };
  const std::string dir = e2e::scratch_dir();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tape) + " from " + std::to_string(c.at));
    copy_opts opts{};
    opts.in_blksize = c.in_blksize;
    engine::run_result r = engine::run(dir, opts, [&] {
      fst::drive *d = new fst::drive(c.tape);  // lives as long as the process
      d->place(c.at, c.file_known, c.block_known);
      i_file = d->attach();
      return i_file < 0 ? 98 : 0;
    });
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.report, c.out);
  }
  e2e::remove_dir(dir);
}

}  // namespace

namespace {

// What each read met on a drive, as tape_last() tells it: a mark from the
// end of the data, a bad block from a block too large.  A drive tells no
// offsets and no size of a block too large.
TEST(StDevice, WhatEachReadMet) {
  struct met_case {
    const char *tape;
    const char *script;  // reads (tests/support/tape_script.h)
    const char *met;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"800 FM FM", "read read read read read", "block:800 mark:-1 mark:-1 end:-1 end:-1"},
      {"800 BAD 700 FM", "read read read read", "block:800 bad:-1 block:700 mark:-1"},
      {"900 FM", "read100 read", "too_long:-1 block:900"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tape);
    fst::drive d(c.tape);
    int fd = d.attach();
    ASSERT_GE(fd, 0);
    std::string got;
    for (const std::string &s : calls_of(c.script)) {
      (void)tape_script::play(fd, s);
      tape_met m;
      ASSERT_EQ(tape_last(fd, &m), 0);
      EXPECT_EQ(m.offset, -1);
      EXPECT_EQ(m.size, -1);
      if (!got.empty()) got += ' ';
      got += tape_script::met_name(m.kind) + ":" + std::to_string(m.length);
    }
    EXPECT_EQ(got, c.met);
    EXPECT_EQ(tape_close(fd), 0);
  }
}

}  // namespace

namespace {

// Damaged tapes read as the engine reads them, from every object on and
// with the driver's counters known or not (tests/support/st_rules.h): what
// every read gives is what the same read gives on an image with bad records,
// no block is given twice or skipped, the tape is never rewound nor moved
// back over a block given but for a probe undone at once, a read costs at
// most 3 tape operations beyond its own, and every run ends.
TEST(StDevice, DamagedTapesKeepTheRules) {
  const std::string tapes[] = {
      "100 FM 200 201 BAD 300 FM FM",
      "100 FM 200 BAD 201 202 BAD 300 FM FM",
      "800 FM BAD 700 600 FM FM",  // first in its file
      "800 BAD FM 700 FM FM",      // last before a mark
      "800 FM 700 BAD",            // last of the data, no closing mark
      "800 FM 700 600",            // no closing mark, nothing bad
      "BAD FM BAD BAD FM FM",
      "FM BAD",
      "BAD",
      "",
      "800 " + e2e::repeat("BAD", 10) + " 700 FM FM",  // survived
      "800 " + e2e::repeat("BAD", 11) + " 700 FM FM",  // read error
      "800 FM " + e2e::repeat("BAD", 11) + " FM 700",
      "800 UNREAD 700 FM FM",  // an unreadable stretch: nothing behind it is reached
      "800 FM 700 UNREAD",
      "UNREAD FM BAD",
      "800 BAD 40000 300 FM 40000 BAD FM FM",  // blocks longer than the read
  };
  int most_extra = 0;
  for (const std::string &tape : tapes) {
    const size_t objects = fst::drive(tape).objects().size();
    for (size_t at = 0; at <= objects; ++at) {
      for (int known = 0; known < 4; ++known) {
        const bool file_known = known & 1, block_known = known & 2;
        SCOPED_TRACE("\"" + tape + "\" from object " + std::to_string(at) + ", file " + (file_known ? "known" : "-1") +
                     ", block " + (block_known ? "known" : "-1"));
        fst::reading r = fst::read_through(tape, at, file_known, block_known);
        for (const auto &why : r.broken) ADD_FAILURE() << why;
        if (!r.broken.empty()) ADD_FAILURE() << "got:      " << r.got << "\nexpected: " << r.expected;
        most_extra = std::max(most_extra, r.most_extra);
      }
    }
  }
  EXPECT_EQ(most_extra, 3);  // the end of the data after a bad last block
}

// A read smaller than the blocks: the long block stays for a retry, and the
// rules hold as well.
TEST(StDevice, DamagedTapesReadSmall) {
  for (const char *tape : {"300 800 BAD 200 FM FM", "300 BAD 800 FM 200", "300 BAD"}) {
    for (size_t at = 0; at < 3; ++at) {
      SCOPED_TRACE(std::string(tape) + " from object " + std::to_string(at));
      fst::reading r = fst::read_through(tape, at, at == 0, at == 0, 500);
      for (const auto &why : r.broken) ADD_FAILURE() << why;
      if (!r.broken.empty()) ADD_FAILURE() << "got:      " << r.got << "\nexpected: " << r.expected;
    }
  }
}

}  // namespace

namespace {

// What follows two marks, told by one probe that the drive undoes at once:
// the kind of the next object, nothing read, the drive where it stood, the
// pending mark still pending (MTFSF 1 then moves nothing, and the next read
// gives what follows the marks).
TEST(StDevice, LookAheadPastTwoMarks) {
  struct ahead_case {
    const char *tape;
    bool file_known;
    tape_ahead::kind_t next;
    const char *then;  // what the next read after MTFSF 1 meets
  };
  // clang-format off
  const ahead_case cases[] = {
      {"100 FM FM 200 FM FM", true, tape_ahead::block, "block:200"},
      {"100 FM FM BAD 200 FM FM", true, tape_ahead::block, "bad:-1"},  // spacing passes a bad block
      {"100 FM FM 40000 FM FM", true, tape_ahead::block, "too_long:-1"},
      {"100 FM FM FM 200", true, tape_ahead::mark, "mark:-1"},
      {"100 FM FM", true, tape_ahead::end, "end:-1"},
      {"100 FM FM UNREAD 200", true, tape_ahead::unknown, "bad:-1"},
      // Without the driver's file number a mark crossed looks like a stretch
      // in front of the tape: not known, and the tape stays past it.
      {"100 FM FM FM 200", false, tape_ahead::unknown, "block:200"},
      {"100 FM FM 200", false, tape_ahead::block, "block:200"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tape) + (c.file_known ? "" : ", file unknown"));
    fst::drive d(c.tape);
    d.place(0, c.file_known, true);
    int fd = d.attach();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tape_read(fd, buffer.data(), 32768), 100);
    ASSERT_EQ(tape_read(fd, buffer.data(), 32768), 0);
    ASSERT_EQ(tape_op(fd, MTFSF, 1), 0);
    ASSERT_EQ(tape_read(fd, buffer.data(), 32768), 0);
    struct mtget before {};
    ASSERT_EQ(tape_ioctl(fd, MTIOCGET, &before), 0);
    d.clear_calls();
    tape_ahead a;
    ASSERT_EQ(tape_look_ahead(fd, &a, true), 0);
    EXPECT_EQ(a.next, c.next);
    EXPECT_EQ(a.blocks, -1);  // a drive counts nothing
    for (const auto &s : d.steps()) EXPECT_NE(s.request.rfind("read", 0), 0u) << "the probe read";
    if (!d.steps().empty() && c.file_known) {
      EXPECT_EQ(d.steps().back().to, d.steps().front().from) << d.calls_text();
    }
    struct mtget after {};
    ASSERT_EQ(tape_ioctl(fd, MTIOCGET, &after), 0);
    EXPECT_EQ(after.mt_fileno, before.mt_fileno);
    EXPECT_EQ(after.mt_blkno, before.mt_blkno);
    d.clear_calls();
    ASSERT_EQ(tape_op(fd, MTFSF, 1), 0);
    EXPECT_FALSE(d.issued("MTFSF")) << "the pending mark was lost: " << d.calls_text();
    (void)tape_read(fd, buffer.data(), 32768);
    tape_met m;
    ASSERT_EQ(tape_last(fd, &m), 0);
    EXPECT_EQ(tape_script::met_name(m.kind) + ":" + std::to_string(m.length), c.then);
    EXPECT_EQ(tape_close(fd), 0);
  }
  // At the end of the data the layer knows it without asking the drive.
  fst::drive d("100 FM");
  int fd = d.attach();
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) (void)tape_read(fd, buffer.data(), 32768);
  d.clear_calls();
  tape_ahead a;
  ASSERT_EQ(tape_look_ahead(fd, &a, false), 0);
  EXPECT_EQ(a.next, tape_ahead::end);
  EXPECT_EQ(d.calls_text(), "");
  EXPECT_EQ(tape_close(fd), 0);
}

// The rules of a damaged tape with the probe at two marks, and with -E the
// run reading on past them as the image reads (the driver's file number
// known; without it the probe is held to the rules of motion only).
TEST(StDevice, LookAheadKeepsTheRules) {
  const std::string tapes[] = {
      "100 FM FM 200 FM FM",
      "100 FM FM FM 200 FM FM FM",
      "FM FM 14 FM FM 528 FM FM 14",
      "80 80 80 FM FM 80 80 FM FM 512 512",
      "100 FM BAD FM 200 FM FM",
      "100 FM FM BAD 200 FM FM BAD",
      "100 FM FM UNREAD 200 FM FM",
      "100 FM FM 40000 FM FM 300",
      "FM FM FM",
      "BAD FM FM BAD FM FM BAD",
  };
  for (const std::string &tape : tapes) {
    const size_t objects = fst::drive(tape).objects().size();
    for (size_t at = 0; at <= objects; ++at) {
      for (int known = 0; known < 4; ++known) {
        for (bool whole : {false, true}) {
          const bool file_known = known & 1, block_known = known & 2;
          if (whole && !file_known) continue;
          SCOPED_TRACE("\"" + tape + "\" from object " + std::to_string(at) + ", file " +
                       (file_known ? "known" : "-1") + ", block " + (block_known ? "known" : "-1") +
                       (whole ? ", -E" : ""));
          fst::reading r = fst::read_through(tape, at, file_known, block_known, 32768, whole);
          for (const auto &why : r.broken) ADD_FAILURE() << why;
          if (!r.broken.empty()) ADD_FAILURE() << "got:      " << r.got << "\nexpected: " << r.expected;
        }
      }
    }
  }
}

// The engine with -E on a drive: the second save is read as well, an empty
// file at each inner double mark, and the run ends at the end of the data.
TEST(StDevice, CopyEngineReadsTheWholeTape) {
  const std::string dir = e2e::scratch_dir();
  copy_opts opts{};
  engine::run_result r = engine::run(dir, opts, [&] {
    fst::drive *d = new fst::drive("80x3 FM FM 80x2 FM FM 512x4");  // lives as long as the process
    i_file = d->attach();
    WHOLE_TAPE = 1;
    return i_file < 0 ? 98 : 0;
  });
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.report,
            "reeldump: file 0\n"
            "reeldump: File   0 completed,        240 bytes (0 records)\n"
            "reeldump: file 1\n"
            "reeldump: File   1 completed,          0 bytes (0 records)\n"
            "reeldump: file 2\n"
            "reeldump: File   2 completed,        160 bytes (0 records)\n"
            "reeldump: file 3\n"
            "reeldump: File   3 completed,          0 bytes (0 records)\n"
            "reeldump: file 4\n"
            "reeldump: File   4 completed,       2048 bytes (1 records)\n"
            "reeldump: file 5\n"
            "reeldump: EOM encountered\n"
            "reeldump: complete\n"
            "reeldump: number of files  =          5\n"
            "reeldump: number of blocks =          9\n"
            "reeldump: number of bytes  =       2448\n");
  e2e::remove_dir(dir);
}

}  // namespace
