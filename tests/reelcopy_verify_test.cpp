// reelcopy -V end to end: the output image read back after the copy and
// checked file by file against what was copied, with and without a fault
// put into what the reading back sees, reblocked and swapped, appended.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;

// reelcopy ARGS in dir through sh, with the read-back fault at offset of
// out.tap when offset >= 0.
e2e::run_result reelcopy_in(const std::string &dir, const std::string &args, long offset = -1) {
  std::string cmd;
  if (offset >= 0)
    cmd = "LD_PRELOAD=" + std::string(READBACK_FAULT_LIB) +
          " READBACK_FAULT_FILE=/out.tap READBACK_FAULT_OFFSET=" + std::to_string(offset) + " ";
  cmd += e2e::bin("reelcopy") + " " + args;
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run("/bin/sh", {"-c", cmd}, o);
}

struct verify_case {
  const char *name;
  std::string in_desc;   // what in.tap holds: the reel of the table when empty
  std::string out_desc;  // what out.tap holds before the copy
  std::string args;
  long fault;  // byte of out.tap read back wrong, -1: none
  int status;
  std::string err_last;  // the last line of standard error
};

TEST(ReelcopyVerify, TheOutputReadBackIsCheckedFileByFile) {
  const std::string in = "800x3 FM 1024 801 FM BAD 500 FM FM";
  // clang-format off
  const std::vector<verify_case> cases = {
      {"as copied", "", "", "-V in.tap out.tap", -1, 0, "reelcopy: -V: 3 files read back from out.tap, each as copied"},
      {"reblocked and swapped", "", "", "-V -B 500 -s in.tap out.tap", -1, 0,
       "reelcopy: -V: 3 files read back from out.tap, each as copied"},
      {"a byte of file 0 read back wrong", "", "", "-V in.tap out.tap", 100, 9,
       "reelcopy: -V: file 0 of out.tap differs: its bytes are not those copied"},
      {"a byte of file 1 read back wrong", "", "", "-V in.tap out.tap", 2460, 9,
       "reelcopy: -V: file 1 of out.tap differs: its bytes are not those copied"},
      // Swapped, the copy's bytes are not the input's: checked by digests.
      {"swapped, a byte of file 1 read back wrong", "", "", "-V -s in.tap out.tap", 2460, 9,
       "reelcopy: -V: file 1 of out.tap differs: its bytes are not those copied"},
      {"a record's length read back wrong", "", "", "-V in.tap out.tap", 808, 9,
       "reelcopy: -V: reading back file 0 of out.tap: Input/output error"},
      {"left for appending", "", "", "-V -a in.tap out.tap", -1, 0,
       "reelcopy: -V: 3 files read back from out.tap, each as copied"},
      {"appended: only the files of this run are read back", "", "700 FM 900 FM FM", "-V -A in.tap out.tap", -1, 0,
       "reelcopy: -V: 3 files read back from out.tap, each as copied"},
      {"appended, a fault in the files of this run", "", "700 FM 900 FM FM", "-V -A in.tap out.tap", 1740, 9,
       "reelcopy: -V: file 2 of out.tap differs: its bytes are not those copied"},
      {"appended, a fault before them is no concern of this run", "", "700 FM 900 FM FM", "-V -A in.tap out.tap", 100, 0,
       "reelcopy: -V: 3 files read back from out.tap, each as copied"},
      // What the closing line counts: files as the report counts them, the
      // part of a file a limit cut, what the copy left out after two marks.
      {"cut by a block limit", "", "", "-V -n 5 in.tap out.tap", -1, 0,
       "reelcopy: -V: 1 file and the part of file 1 before the limit read back from out.tap, each as copied"},
      {"cut by a block limit in the first file", "", "", "-V -n 2 in.tap out.tap", -1, 0,
       "reelcopy: -V: the part of file 0 before the limit read back from out.tap, as copied"},
      {"blocks after two marks are not copied, and said not checked", "800 FM FM 700x3 FM BAD FM FM", "",
       "-V in.tap out.tap", -1, 0,
       "reelcopy: -V: 1 file read back from out.tap, each as copied; 4 blocks after the two marks were not copied"},
      {"one block after two marks", "800 FM FM 700", "", "-V in.tap out.tap", -1, 0,
       "reelcopy: -V: 1 file read back from out.tap, each as copied; 1 block after the two marks was not copied"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string &input = c.in_desc.empty() ? in : c.in_desc;
    std::string dir = e2e::tapes_dir({{"in.tap", input}, {"out.tap", c.out_desc}});
    std::string plain = e2e::tapes_dir({{"in.tap", input}, {"out.tap", c.out_desc}});
    auto r = reelcopy_in(dir, c.args, c.fault);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string err = r.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.err_last) << r.err;
    // The copy and its report are those of a copy without -V.
    std::string no_v = c.args.substr(3);
    auto p = reelcopy_in(plain, no_v);
    auto drop_start = [](std::string s) { return s.substr(s.find('\n') + 1); };
    EXPECT_EQ(drop_start(r.out), drop_start(p.out));
    EXPECT_EQ(e2e::read_file(dir + "/out.tap"), e2e::read_file(plain + "/out.tap"));
  }
}

TEST(ReelcopyVerify, AScanHasNothingToReadBack) {
  std::string dir = e2e::tapes_dir({{"in.tap", "800 FM FM"}});
  auto r = reelcopy_in(dir, "-V in.tap");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
