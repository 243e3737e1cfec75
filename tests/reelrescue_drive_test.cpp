// reelrescue against a drive, on the fake driver: only the bad blocks of the
// capture are read (everything else is spaced over), each gets its tries,
// the reel is never rewound, and a file whose layout differs is refused.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reelrescue/rescue.h"
#include "support/fake_st.h"
#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace {

bool exists(const std::string &p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

// A rescue puts each outcome on the disc before it goes on, and many run
// here.
const bool in_memory = (e2e::scratch_in_memory(), true);

// An image of the reel's objects, as a copy from a drive with `tries` tries
// records it: each marginal block that fails no more reads a good record,
// every other bad block a bad record with nothing recovered.  A file may be
// given one block more (the last good block once again), for a capture whose
// layout differs.
std::string capture_of(const std::vector<tb::object> &objs, int tries, int longer_file = -1) {
  const std::string dir = e2e::scratch_dir();
  const std::string path = dir + "/c.tap";
  e2e::write_file(path, "");
  int fd = tape_open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  int file = 0;
  std::string last;
  for (const auto &o : objs) {
    if (o.kind == tb::object::mark) {
      if (file == longer_file) {
        EXPECT_EQ(tape_write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
      }
      EXPECT_EQ(tape_op(fd, MTWEOF, 1), 0);
      ++file;
      continue;
    }
    const int k = o.kind == tb::object::bad ? tb::marginal_fails(o.data) : -1;
    if (o.kind == tb::object::record || (k >= 0 && k <= tries)) {
      EXPECT_EQ(tape_write(fd, o.data.data(), o.data.size()), static_cast<ssize_t>(o.data.size()));
      last = o.data;
    } else {
      EXPECT_EQ(tape_write_bad(fd, nullptr, 0), 0);
    }
  }
  EXPECT_EQ(tape_close(fd), 0);
  std::string bytes = e2e::read_file(path);
  e2e::remove_dir(dir);
  return bytes;
}

struct drive_case {
  const char *name;
  const char *reel;
  int tries;
  const char *table;  // the table reelrescue prints
  int status;
  int longer_file = -1;  // the capture holds one block more in this file
  const char *err = "";  // the reasons on standard error
};

// clang-format off
const drive_case cases[] = {
    {"marginal and bad blocks, first and last in their files", 
     "MARGINAL:1:700 800 600 FM 500 MARGINAL:3:400 BAD 450 FM 250 MARGINAL:2:300 FM 200 MARGINAL:5:100 FM FM", 3,
     "  file    block  tries  outcome\n"
     "     0        0      1  recovered, 700 bytes\n"
     "     1        1      3  recovered, 400 bytes\n"
     "     1        2      3  bad\n"
     "     2        1      2  recovered, 300 bytes\n"
     "     3        1      3  bad\n"
     "bad blocks: 5 in IMAGE, 3 recovered, 2 remain\n", 2},
    {"two in a row", "800 MARGINAL:1:700 MARGINAL:2:600 500 FM FM", 2,
     "  file    block  tries  outcome\n"
     "     0        1      1  recovered, 700 bytes\n"
     "     0        2      2  recovered, 600 bytes\n"
     "bad blocks: 2 in IMAGE, 2 recovered, 0 remain\n", 0},
    {"no tries: each bad block still read once", "800 MARGINAL:1:700 500 FM FM", 0,
     "  file    block  tries  outcome\n"
     "     0        1      0  bad\n"
     "bad blocks: 1 in IMAGE, 0 recovered, 1 remain\n", 2},
    {"a file of the capture one block longer", "800 MARGINAL:1:700 500 FM 400 MARGINAL:1:300 FM FM", 2,
     "  file    block  tries  outcome\n"
     "     0        1      1  layout differs\n"
     "     1        1      1  recovered, 300 bytes\n"
     "bad blocks: 2 in IMAGE, 1 recovered, 1 remain\n", 2, 0,
     "reelrescue: TAPE: file 0 taken from IMAGE alone: it holds fewer blocks than IMAGE's 4\n"},
};
// clang-format on

TEST(ReelrescueDrive, OnlyTheBadBlocksAreRead) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fst::drive d(c.reel);
    const std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/image.tap", capture_of(d.objects(), 0, c.longer_file));
    const std::string out = dir + "/out.tap";
    rescue_opts o;
    o.rereads = c.tries;
    o.out = out.c_str();
    const int fd = d.attach();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = rescue_run((dir + "/image.tap").c_str(), "TAPE", fd, o);
    const std::string table = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(table, c.table);
    // Each try is named; the rest are the reasons.
    std::string reasons;
    int named = 0;
    for (size_t at = 0; at < err.size();) {
      const size_t nl = err.find('\n', at) + 1;
      const std::string line = err.substr(at, nl - at);
      if (line.find(": try ") != std::string::npos) ++named;
      else reasons += line;
      at = nl;
    }
    EXPECT_EQ(reasons, c.err);
    int tries = 0;
    for (size_t at = 0; (at = table.find('\n', at)) != std::string::npos; ++at) {
      int f = 0, b = 0, t = 0;
      if (std::sscanf(table.c_str() + at + 1, "%d %d %d", &f, &b, &t) == 3) tries += t;
    }
    EXPECT_EQ(named, tries);
    EXPECT_EQ(e2e::read_file(dir + "/image.tap"), capture_of(d.objects(), 0, c.longer_file));
    // The capture with the tries, its longer file taken as it was.
    std::string expect = capture_of(d.objects(), c.tries, c.longer_file);
    if (c.longer_file >= 0) {
      // That file keeps its bad blocks: the capture without tries there.
      const auto a = tb::parse(capture_of(d.objects(), 0, c.longer_file));
      auto b = tb::parse(expect);
      for (size_t i = 0, f = 0; i < a.size(); ++i) {
        if (static_cast<int>(f) == c.longer_file) b[i] = a[i];
        if (a[i].kind == tb::object::mark) ++f;
      }
      const auto got = tb::parse(e2e::read_file(out));
      ASSERT_EQ(got.size(), b.size());
      for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(got[i].kind, b[i].kind) << i;
        EXPECT_EQ(got[i].data, b[i].data) << i;
      }
    } else {
      EXPECT_EQ(e2e::read_file(out), expect);
    }
    // No read of a good block, no rewind, no motion back but the tries'.
    for (const auto &s : d.steps()) {
      if (s.request.rfind("read", 0) == 0) {
        ASSERT_LT(s.from, d.objects().size()) << s.request;
        EXPECT_EQ(d.objects()[s.from].kind, tb::object::bad) << "a read of object " << s.from;
      }
      EXPECT_NE(s.request.rfind("MTREW", 0), 0u);
    }
    e2e::remove_dir(dir);
  }
}

// A drive that does not stand at its load point is refused: nothing is
// read, and OUT is not made.
TEST(ReelrescueDrive, OnlyFromTheLoadPoint) {
  fst::drive d("800 BAD 700 FM FM");
  const std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/image.tap", tb::build("800 BAD 700 FM FM"));
  d.place(1);
  const std::string out = dir + "/out.tap";
  rescue_opts o;
  o.out = out.c_str();
  const int fd = d.attach();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rescue_run((dir + "/image.tap").c_str(), "TAPE", fd, o), status_usage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "reelrescue: TAPE does not stand at its load point: rewind it first (mt -f TAPE rewind)\n");
  EXPECT_FALSE(d.issued("read"));
  struct stat st {};
  EXPECT_NE(stat(out.c_str(), &st), 0);
  EXPECT_EQ(e2e::files_in(dir).size(), 1u);
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// A rescue cut off and resumed.

// Where the run ends: thrown by the fake driver before the request it was
// told, as a crash of the program ends the run there.
struct cut_off {};

// A rescue on the fake driver: the reel, a scratch directory holding IMAGE
// (the reel's capture without tries) and the name of OUT, and the options.
struct rescue_of {
  explicit rescue_of(const char *reel, int longer_file = -1)
      : d(reel), dir(e2e::scratch_dir()), image(dir + "/image.tap"), out(dir + "/out.tap"),
        journal(out + ".journal") {
    e2e::write_file(image, capture_of(d.objects(), 0, longer_file));
    o.out = out.c_str();
  }
  ~rescue_of() { e2e::remove_dir(dir); }
  rescue_of(const rescue_of &) = delete;
  rescue_of &operator=(const rescue_of &) = delete;

  // The rescue, the reel loaded again (at its load point), from TAPE (the
  // drive unless another is given): its status, the table in table and
  // standard error in err.  With cut, the driver ends it before the first
  // request for which cut(requests made so far) is true: then status is -1.
  int run(const std::function<bool(size_t)> &cut = nullptr, const char *tape = nullptr) {
    d.place(0);
    d.clear_calls();
    if (cut) {
      d.before = [&cut](size_t made) {
        if (cut(made)) throw cut_off{};
      };
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = -1;
    try {
      status = tape ? rescue_run(image.c_str(), tape, -1, o) : rescue_run(image.c_str(), "TAPE", d.attach(), o);
    } catch (const cut_off &) {
      status = -1;
    }
    d.before = nullptr;
    table = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  // The request made last, "" before the first.
  std::string last(size_t made) const { return made > 0 ? d.steps()[made - 1].request : ""; }

  fst::drive d;
  std::string dir, image, out, journal;
  rescue_opts o;
  std::string table, err;
};

bool begins(const std::string &s, const char *with) { return s.rfind(with, 0) == 0; }

// The reads the driver made of each object, in the first `upto` requests.
std::map<size_t, int> reads_of(const fst::drive &d, size_t upto) {
  std::map<size_t, int> n;
  for (size_t i = 0; i < upto && i < d.steps().size(); ++i)
    if (begins(d.steps()[i].request, "read")) ++n[d.steps()[i].from];
  return n;
}

// The reads of each bad block a journal says were made, by the object the
// block is on the reel.
std::map<size_t, int> journaled(const fst::drive &d, const std::string &journal) {
  std::map<std::pair<long long, long long>, size_t> at;
  long long file = 0, block = 0;
  for (size_t i = 0; i < d.objects().size(); ++i) {
    if (d.objects()[i].kind == tb::object::mark) {
      ++file;
      block = 0;
    } else {
      at[{file, block++}] = i;
    }
  }
  std::map<size_t, int> n;
  size_t pos = 0;
  while (pos < journal.size()) {
    const size_t nl = journal.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::string line = journal.substr(pos, nl - pos);
    pos = nl + 1;
    long long f = 0, b = 0, k = 0;
    char what[16] = {};
    if (std::sscanf(line.c_str(), "try %lld %lld %lld", &f, &b, &k) == 3) n[at[{f, b}]] = static_cast<int>(k) + 1;
    else if (std::sscanf(line.c_str(), "done %lld %lld %15s %lld", &f, &b, what, &k) == 4) n[at[{f, b}]] = static_cast<int>(k);
  }
  return n;
}

// Cut off before every request it makes of the drive, the reel loaded
// again (at its load point) and the rescue resumed: wherever the journal
// holds every read the drive made (between two tries, two bad blocks, two
// files: everywhere but inside one read's own handling), the resumed run
// gives the OUT and the table of one run that was never cut off, its tries
// counted over both runs.  Elsewhere it still gives an image, and leaves
// nothing beside it.
TEST(ReelrescueDrive, CutOffAnywhereAndResumed) {
  size_t points = 0, between = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rescue_of once(c.reel, c.longer_file);
    once.o.rereads = c.tries;
    ASSERT_EQ(once.run(), c.status);
    const std::string want = e2e::read_file(once.out);
    const size_t requests = once.d.steps().size();
    for (size_t k = 1; k < requests; ++k) {
      SCOPED_TRACE("cut off before request " + std::to_string(k) + " of " + std::to_string(requests));
      rescue_of r(c.reel, c.longer_file);
      r.o.rereads = c.tries;
      if (r.run([k](size_t made) { return made == k; }) != -1) continue;  // the close, which the driver does not stop
      ++points;
      const bool all_kept = reads_of(r.d, k) == journaled(r.d, exists(r.journal) ? e2e::read_file(r.journal) : "");
      r.o.resume = exists(r.journal);
      const int status = r.run();
      ASSERT_TRUE(exists(r.out)) << r.err;
      EXPECT_FALSE(exists(r.journal));
      EXPECT_EQ(e2e::files_in(r.dir).size(), 2u) << "a temporary OUT is left";
      if (!all_kept) continue;
      ++between;
      EXPECT_EQ(status, c.status) << r.err;
      EXPECT_EQ(r.table, once.table) << r.err;
      EXPECT_TRUE(e2e::read_file(r.out) == want)
          << tb::describe(e2e::read_file(r.out)) << "\n, not\n" << tb::describe(want);
    }
  }
  std::printf("[ cut off  ] %zu points, %zu of them between reads: each of those the one run's OUT and table\n", points,
              between);
}

// Passes: each block still bad gets an equal share of the reads it has
// left in each pass to come (--max-passes), the reel rewound between them,
// and a block that read is never read again.  The passes count over every
// run: a run that goes on takes the pass where it stopped, and makes no more
// than --max-passes in all.
TEST(ReelrescueDrive, PassesShareTheTries) {
  // Block (0, 1) fails 3 reads, (0, 2) 1, (1, 1) 9: with -r 5 each has 6
  // reads in all.
  const char *reel = "800 MARGINAL:3:700 MARGINAL:1:600 500 FM 400 MARGINAL:9:300 FM FM";
  const std::string table =
      "  file    block  tries  outcome\n"
      "     0        1      3  recovered, 700 bytes\n"
      "     0        2      1  recovered, 600 bytes\n"
      "     1        1      5  bad\n"
      "bad blocks: 3 in IMAGE, 2 recovered, 1 remain\n";
  struct pass_case {
    int passes;
    std::vector<std::vector<size_t>> reads;  // the objects each pass read, in order
  };
  // clang-format off
  const std::vector<pass_case> cases = {
      {1, {{1, 1, 1, 1, 2, 2, 6, 6, 6, 6, 6, 6}}},
      {3, {{1, 1, 2, 2, 6, 6}, {1, 1, 6, 6}, {6, 6}}},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.passes) + " passes");
    rescue_of r(reel);
    r.o.rereads = 5;
    r.o.max_passes = c.passes;
    EXPECT_EQ(r.run(), status_bad);
    EXPECT_EQ(r.table, table);
    EXPECT_EQ(e2e::read_file(r.out), capture_of(r.d.objects(), 5));
    std::vector<std::vector<size_t>> reads(1);
    for (const auto &s : r.d.steps()) {
      if (begins(s.request, "MTREW")) reads.emplace_back();
      if (begins(s.request, "read")) reads.back().push_back(s.from);
    }
    EXPECT_EQ(reads, c.reads) << r.d.calls_text();
    if (c.passes > 1) {
      EXPECT_NE(r.err.find("reelrescue: TAPE: pass 3 of 3\n"), std::string::npos) << r.err;
    }
  }
  // Cut off in pass 2 of 2 (right after a read that recovered a block,
  // before its outcome was written down) and resumed: with --max-passes 2,
  // pass 2 goes on and no third is made; with 3, the pass after it is made
  // too.  The tries count over both runs: the table of one run.
  for (const int resumed_with : {2, 3}) {
    SCOPED_TRACE("resumed with --max-passes " + std::to_string(resumed_with));
    rescue_of r(reel);
    r.o.rereads = 5;
    r.o.max_passes = 2;
    bool rewound = false;
    EXPECT_EQ(r.run([&](size_t made) {
      if (rewound && begins(r.last(made), "read")) return true;
      rewound = rewound || begins(r.last(made), "MTREW");
      return false;
    }),
              -1);
    r.o.resume = true;
    r.o.max_passes = resumed_with;
    EXPECT_EQ(r.run(), status_bad);
    EXPECT_EQ(r.table, table);
    EXPECT_EQ(r.d.issued("MTREW"), resumed_with == 3) << r.d.calls_text();
    EXPECT_EQ(e2e::read_file(r.out), capture_of(r.d.objects(), 5));
  }
}

// What a rescue that was cut off refuses, before anything is read or
// written: a new rescue of the same OUT, a resumption of an IMAGE that
// changed, with another -b, from a capture, of a journal that is none; and
// a resumption with nothing to go on with.
TEST(ReelrescueDrive, ACutOffRescueIsLeftAlone) {
  rescue_of r("800 MARGINAL:3:700 500 FM 400 MARGINAL:1:300 FM FM");
  r.o.rereads = 3;
  ASSERT_EQ(r.run([&r](size_t made) { return begins(r.last(made), "read"); }), -1);
  const auto before = e2e::files_in(r.dir);
  ASSERT_EQ(before.count("out.tap.journal"), 1u);
  ASSERT_EQ(before.size(), 3u);  // IMAGE, the journal, the temporary OUT
  const std::string &j = r.journal, &out = r.out, &image = r.image;
  const std::string text = e2e::read_file(j);
  struct refusal {
    const char *name;
    std::function<void(rescue_opts &)> change;
    std::string fault;  // a shell command that makes it, undone after
    bool from_capture;  // TAPE is IMAGE itself
    std::string err;
  };
  const auto resume = [](rescue_opts &o) { o.resume = true; };
  // clang-format off
  const std::vector<refusal> cases = {
      {"a new rescue", [](rescue_opts &) {}, "", false,
       "reelrescue: " + j + " is there: a rescue of " + out + " was cut off; go on with it (the same command with "
       "--resume), or remove it and the " + out + ".part... beside it\n"},
      {"another -b", [](rescue_opts &o) { o.resume = true; o.read_size = 4096; }, "", false,
       "reelrescue: -b 4096: the rescue of " + out + " began with -b 1048576, which it goes on with\n"},
      {"from a capture", resume, "", true,
       "reelrescue: " + image + " is no drive, and the rescue of " + out + " that was cut off was from one\n"},
      {"a journal of no lines", resume, "printf 'reelrescue journal 1 7' > '" + j + "'", false,
       "reelrescue: " + j + ": it is empty: the rescue cannot go on\n"},
      {"a line of no journal", resume, "printf 'reelrescue journal 1 7 7 7\\nbuzz 1\\n' > '" + j + "'", false,
       "reelrescue: " + j + ": line 2 is not a line of a journal: buzz 1: the rescue cannot go on\n"},
      // last: IMAGE is not made the same again
      {"IMAGE changed", resume, "touch -d 2001-01-01 '" + image + "'", false,
       "reelrescue: " + image + " changed since the rescue of " + out +
       " began (its size or its time): the rescue cannot go on with it\n"},
  };
  // clang-format on
  const rescue_opts o = r.o;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    r.o = o;
    c.change(r.o);
    if (!c.fault.empty()) {
      ASSERT_EQ(e2e::run("/bin/sh", {"-c", c.fault}).status, 0);
    }
    EXPECT_EQ(r.run(nullptr, c.from_capture ? image.c_str() : nullptr), status_usage);
    EXPECT_EQ(r.table, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.d.issued("read"));
    if (c.fault.empty()) {
      EXPECT_EQ(e2e::files_in(r.dir), before);
    }
    e2e::write_file(j, text);
  }
  // Nothing to go on with.
  rescue_of none("800 BAD 500 FM FM");
  none.o.resume = true;
  EXPECT_EQ(none.run(), status_usage);
  EXPECT_EQ(none.err, "reelrescue: " + none.journal + " is not there: no rescue of " + none.out +
                          " from a drive was cut off (a rescue from a capture makes no tries: run it again)\n");
  EXPECT_EQ(e2e::files_in(none.dir).size(), 1u);
}

}  // namespace
