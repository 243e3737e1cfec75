// The reasons, hints and warnings on standard error, and the conventions of
// a Unix tool (--help, --version, a report that cannot be written), end to
// end.  Standard output must stay as it was, byte for byte: scripts read it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

e2e::run_result run_in(const std::string &dir, const std::string &prog, const args_t &args) {
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run(e2e::bin(prog), args, o);
}

using e2e::totals;

struct reason_case {
  const char *name;
  const char *prog;
  args_t args;      // run beside in.tap (two blocks of 1000 bytes) and out.tap (blank)
  bool started;     // stdout begins with the start line, compared without it
  std::string out;  // stdout (after the start line when started)
  std::string err;  // stderr, exactly
  int status;
};

// reeldump's first position line, to file_0.
const std::string dump_position0 = "reeldump: Start at File: 0 -> file_0\n";
const std::string copy_position0 = "reelcopy: Start at  File: 0\n";

TEST(Reasons, OnStandardErrorWithTheReportUnchanged) {
  // clang-format off
  const std::vector<reason_case> cases = {
      // A missing output image: the reason, and how to make a blank one.
      {"reelcopy, output image missing", "reelcopy", {"in.tap", "copy.tap"}, false,
       "reelcopy: cannot open copy.tap\n",
       "reelcopy: copy.tap: No such file or directory\n"
       "reelcopy: an output image must exist; an empty file is a blank tape: : > copy.tap\n",
       1},
      {"reelcopy, output image missing, a name the shell must have quoted", "reelcopy", {"in.tap", "my copy's.tap"},
       false, "reelcopy: cannot open my copy's.tap\n",
       "reelcopy: my copy's.tap: No such file or directory\n"
       "reelcopy: an output image must exist; an empty file is a blank tape: : > 'my copy'\\''s.tap'\n",
       1},
      {"reelcopy, output device missing: no image to make", "reelcopy", {"in.tap", "/dev/nonesuch-nst9"}, false,
       "reelcopy: cannot open /dev/nonesuch-nst9\n", "reelcopy: /dev/nonesuch-nst9: No such file or directory\n", 1},
      {"reelcopy, input missing", "reelcopy", {"gone.tap", "out.tap"}, false, "reelcopy: cannot open gone.tap\n",
       "reelcopy: gone.tap: No such file or directory\n", 1},
      {"reelcopy onto itself: the image is locked", "reelcopy", {"out.tap", "out.tap"}, false,
       "reelcopy: cannot open out.tap\n", "reelcopy: out.tap: Device or resource busy\n", 1},
      {"reeldump, input missing", "reeldump", {"gone.tap"}, false, "reeldump: cannot open gone.tap\n",
       "reeldump: gone.tap: No such file or directory\nreeldump: file_0 is left empty\n", 1},
      // An input that opens but is no tape: which request failed, and why.
      {"reeldump on a directory", "reeldump", {"."}, true, "",
       "reeldump: .: it is a directory, neither a tape image file nor a tape drive\nreeldump: file_0 is left empty\n",
       255},
      {"reelcopy on a directory", "reelcopy", {"."}, true, "",
       "reelcopy: .: it is a directory, neither a tape image file nor a tape drive\n", 255},
      // A block larger than the read size: told once, with the -b that reads it.
      {"reeldump -b 512 on blocks of 1000", "reeldump", {"-b", "512", "in.tap"}, true,
       dump_position0 + "reeldump: read error\n" + totals("reeldump", 0, 0, 0),
       "reeldump: a block of 1000 bytes is larger than the read size 512: -b 1000 reads it\n", 6},
      {"reelcopy -b 999, a scan", "reelcopy", {"-b", "999", "in.tap"}, true,
       copy_position0 + "reelcopy: read error\n" + totals("reelcopy", 0, 0, 0),
       "reelcopy: a block of 1000 bytes is larger than the read size 999: -b 1000 reads it\n", 6},
      {"a block larger than any -b", "reeldump", {"huge.tap"}, true,
       dump_position0 + "reeldump: read error\n" + totals("reeldump", 0, 0, 0),
       "reeldump: a block of 1048577 bytes is larger than the read size 32768 and than the largest -b, 1048576\n", 6},
      // Values the number reader does not read whole: taken as before, with a warning.
      {"-b 8kB reads as 8", "reeldump", {"-b", "8kB", "in.tap"}, true,
       dump_position0 + "reeldump: read error\n" + totals("reeldump", 0, 0, 0),
       "reeldump: warning: -b \"8kB\" is read as 8 (\"kB\" is ignored)\n"
       "reeldump: a block of 1000 bytes is larger than the read size 8: -b 1000 reads it\n",
       6},
      {"-f two reads as 0", "reeldump", {"-f", "two", "in.tap"}, true,
       dump_position0 + "reeldump: complete\n" + totals("reeldump", 0, 0, 0),
       "reeldump: warning: -f \"two\" is read as 0 (it holds no number)\n", 0},
      {"-b 0x1000 reads as 0, the default", "reelcopy", {"-b", "0x1000", "-n", "1 ", "in.tap"}, true,
       copy_position0 + "reelcopy: complete\n" + totals("reelcopy", 0, 1, 1000),
       "reelcopy: warning: -b \"0x1000\" is read as 0 (\"x1000\" is ignored)\n", 0},
      {"an empty value", "reelcopy", {"-n", "", "in.tap"}, true, copy_position0 + "reelcopy: complete\n" + totals("reelcopy", 0, 0, 0),
       "reelcopy: warning: -n \"\" is read as 0 (it holds no number)\n", 0},
      {"-b512 takes the operand as its value", "reeldump", {"-b512", "in.tap"}, false,
       "\nusage: reeldump [-EHs] [-b x] [-B x] [-f x] [-h x] [-n x] [-r x] [--skip-bad-stretch] [--format x] [--fixed-block] [--stop-on-alert] intape \ntype   reeldump -H for help\n\n",
       "reeldump: warning: -b \"in.tap\" is read as 0 (it holds no number)\n", 1},
      // A size out of range is named as it was written, not as it was read.
      {"-b beyond the 32-bit range", "reeldump", {"-b", "99999999999", "in.tap"}, false,
       "reeldump: block size 99999999999 out of range\n", "", 1},
      {"-B below it", "reelcopy", {"-B", "-99999999999", "in.tap"}, false,
       "reelcopy: block size -99999999999 out of range\n", "", 1},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::tapes_dir({{"in.tap", "1000x2 FM FM"}, {"out.tap", ""}, {"huge.tap", "1048577 FM FM"}});
    e2e::run_result r = run_in(dir, c.prog, c.args);
    EXPECT_EQ(c.started ? e2e::after_start(c.prog, r.out) : r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The marks and moves of the output tape after the copy, and the positioning
// before it: the report as before, the failed request and its reason.
TEST(Reasons, FailedRequestsOnTheOutputTape) {
  struct row {
    const char *name;
    std::string out_desc;
    args_t args;
    off_t limit;
    std::string err;
    int status;
  };
  const std::string efbig = "File too large";
  // clang-format off
  const std::vector<row> rows = {
      {"the mark after a file", "", {"in.tap", "out.tap"}, 1008, "reelcopy: out.tap: MTWEOF: " + efbig + "\n", 255},
      {"the closing mark", "", {"-f", "1", "in.tap", "out.tap"}, 1012, "reelcopy: out.tap: MTWEOF: " + efbig + "\n",
       1},
      {"the mark of the block limit", "", {"-n", "1", "in.tap", "out.tap"}, 1008,
       "reelcopy: out.tap: MTWEOF: " + efbig + "\n", 1},
      {"-A on damage: both requests", "100 TRUNC:50", {"-A", "in.tap", "out.tap"}, -1,
       "reelcopy: out.tap: MTEOM: Input/output error\nreelcopy: out.tap: MTNBSF: Input/output error\n", 8},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = e2e::tapes_dir({{"in.tap", "1000 FM FM"}, {"out.tap", r.out_desc}});
    e2e::run_opts o;
    o.dir = dir;
    o.fsize_limit = r.limit;
    e2e::run_result res = e2e::run(e2e::bin("reelcopy"), r.args, o);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.status, r.status);
  }
}

// A disc file that cannot be created: the name's reason, every time.
TEST(Reasons, DiscFileInTheWay) {
  std::string dir = e2e::tapes_dir({{"in.tap", "100 FM FM"}});
  ASSERT_EQ(mkdir((dir + "/file_0").c_str(), 0777), 0);
  e2e::run_result r = run_in(dir, "reeldump", {"in.tap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "reeldump: file_0: Is a directory\n");
}

// "reeldump -H", "--help": the same text on stdout, status 0; "--version":
// one line.  Both end the parse whatever follows, like -H.
TEST(Conventions, HelpAndVersion) {
  for (const char *prog : {"reeldump", "reelcopy"}) {
    SCOPED_TRACE(prog);
    std::string dir = e2e::tapes_dir({{"in.tap", "100 FM FM"}});
    e2e::run_result help = run_in(dir, prog, {"-H"});
    ASSERT_EQ(help.status, 0);
    for (const args_t &args : {args_t{"--help"}, args_t{"-s", "--help", "-x", "in.tap"}}) {
      e2e::run_result r = run_in(dir, prog, args);
      EXPECT_EQ(r.out, help.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    for (const args_t &args : {args_t{"--version"}, args_t{"-b", "512", "--version", "in.tap"}}) {
      e2e::run_result r = run_in(dir, prog, args);
      EXPECT_EQ(r.out, e2e::version_line(prog));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    // No disc file is created, no tape touched.
    EXPECT_EQ(run_in(dir, prog, {"--version"}).files,
              (std::map<std::string, std::string>{{"in.tap", tb::build("100 FM FM")}}));
    // After the operand they are operands, and a longer word is a group of letters.
    EXPECT_EQ(run_in(dir, prog, {"in.tap", "--version"}).status, 1);
    e2e::run_result other = run_in(dir, prog, {"--helpme", "in.tap"});
    EXPECT_EQ(other.out.rfind("\n" + std::string(prog) + ": illegal option -\n", 0), 0u) << other.out;
  }
}

TEST(Conventions, BandclimbAnswersBeforeAnyPrompt) {
  e2e::run_opts o;
  o.input = "12\n";  // would be the answer to the first prompt
  e2e::run_result v = e2e::run(e2e::bin("bandclimb"), {"--version"}, o);
  EXPECT_EQ(v.out, e2e::version_line("bandclimb"));
  EXPECT_EQ(v.status, 0);
  e2e::run_result h = e2e::run(e2e::bin("bandclimb"), {"x", "--help", "--version"}, o);
  EXPECT_EQ(h.out.substr(0, 38), "usage: bandclimb [--help] [--version]\n");
  EXPECT_EQ(h.out.find("To what spin"), std::string::npos);
  EXPECT_EQ(h.status, 0);
  // Any other argument is still ignored.
  e2e::run_result d = e2e::run(e2e::bin("bandclimb"), {"-h"}, o);
  EXPECT_EQ(d.out.substr(0, 12), "To what spin");
}

// A report that cannot be written fails the run: a message on stderr, and
// status 1 where the run would have ended with 0; another status stays.
TEST(Conventions, ReportThatCannotBeWritten) {
  struct row {
    const char *prog;
    args_t args;
    int status;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"reelcopy", {"in.tap"}, 1},
      {"reeldump", {"in.tap"}, 1},
      {"reelcopy", {"in.tap", "out.tap"}, 1},
      {"reeldump", {"-H"}, 1},
      {"reelcopy", {"--version"}, 1},
      {"reeldump", {}, 1},
      {"reelcopy", {"-b", "512", "in.tap"}, 6},
      {"reeldump", {"."}, 255},
      {"bandclimb", {"--version"}, 1},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.prog) + " " + (r.args.empty() ? "" : r.args[0]));
    std::string dir = e2e::tapes_dir({{"in.tap", "1000x2 FM FM"}, {"out.tap", ""}});
    args_t sh = {"-c", "exec \"$0\" \"$@\" > /dev/full", e2e::bin(r.prog)};
    sh.insert(sh.end(), r.args.begin(), r.args.end());
    e2e::run_opts o;
    o.dir = dir;
    e2e::run_result res = e2e::run("/bin/sh", sh, o);
    EXPECT_EQ(res.status, r.status);
    if (std::string(r.prog) != "bandclimb") {
      EXPECT_NE(res.err.find(std::string(r.prog) + ": standard output: No space left on device\n"), std::string::npos)
          << res.err;
    }
  }
}

}  // namespace
