// reeldump and reelcopy past a long bad stretch (--skip-bad-stretch) and
// with re-reads (-r) on tape images: the files after the stretch are read,
// the file cut short is named on standard error, and the run ends with the
// read error, so that no one takes it for a whole copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

std::string bad_stretch(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "BAD ";
  return s;
}

// Three files, an 11-block bad stretch in the first.
const std::string three = "800 " + bad_stretch(11) + "801 FM 700x2 FM 600 FM FM";

// Standard error without the lines that name each bad block passed.
std::string without_bad_blocks(const std::string &err) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    nl = nl == std::string::npos ? err.size() : nl + 1;
    const std::string line = err.substr(at, nl - at);
    if (line.find(" bad block passed") == std::string::npos && line.find(" bad blocks passed") == std::string::npos)
      out += line;
    at = nl;
  }
  return out;
}

e2e::run_result run_on(const std::string &prog, const std::string &desc, std::vector<std::string> args,
                       const std::string &out_desc = "") {
  const std::string dir = e2e::tapes_dir({{"in.tap", desc}});
  if (!out_desc.empty() || prog == "reelcopy") e2e::write_file(dir + "/out.tap", tb::build(out_desc));
  for (auto &a : args) {
    if (a == "IN") a = dir + "/in.tap";
    if (a == "OUT") a = dir + "/out.tap";
  }
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run(e2e::bin(prog), args, o);
}

TEST(SkipBadStretch, DumpReadsTheFilesAfterIt) {
  e2e::run_result r = run_on("reeldump", three, {"--skip-bad-stretch", "IN"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(e2e::after_start("reeldump", r.out),
            "reeldump: Start at File: 0 -> file_0\n" + e2e::completed("reeldump", 0, 800, 3) +
                "reeldump: Start at File: 1 -> file_1\n" + e2e::completed("reeldump", 1, 1400, 0) +
                "reeldump: Start at File: 2 -> file_2\n" + e2e::completed("reeldump", 2, 600, 0) +
                "reeldump: Start at File: 3 -> file_3\n" + e2e::ending("reeldump", 6, 3, 4, 2800));
  EXPECT_EQ(without_bad_blocks(r.err),
            "reeldump: file 0 cut short after 1 blocks read: 11 failed reads in a row; the rest of the file, up to "
            "its mark, is not read\n"
            "reeldump: 1 file cut short at a long bad stretch: not all the data was read\n");
  const auto files = tb::files(tb::build(three));
  EXPECT_EQ(r.files.at("file_0"), tb::pattern(0, 800));
  EXPECT_EQ(r.files.at("file_1"), files[1]);
  EXPECT_EQ(r.files.at("file_2"), files[2]);
  EXPECT_EQ(r.files.at("file_3"), "");
  e2e::remove_dir(r.dir);
}

// Without the option, the 11th failed read ends the run as it always has.
TEST(SkipBadStretch, WithoutItTheReadErrorEndsTheRun) {
  e2e::run_result r = run_on("reeldump", three, {"IN"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(e2e::after_start("reeldump", r.out),
            "reeldump: Start at File: 0 -> file_0\n" + e2e::ending("reeldump", 6, 0, 1, 800));
  // The reason names the row of bad blocks; no file is said to be cut short.
  EXPECT_EQ(without_bad_blocks(r.err).find("cut short"), std::string::npos);
  EXPECT_NE(r.err.find("11 reads in a row failed, the last at a bad block: the run ends in file 0\n"),
            std::string::npos)
      << r.err;
  e2e::remove_dir(r.dir);
}

// A copy onto an image: the file cut short keeps what was read of it (its
// bad blocks as bad records) and its mark, and the files after it follow.
TEST(SkipBadStretch, CopyKeepsTheFilesInPlace) {
  e2e::run_result r = run_on("reelcopy", three, {"--skip-bad-stretch", "IN", "OUT"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(tb::describe(r.files.at("out.tap")), "800 " + bad_stretch(11) + "FM 700 700 FM 600 FM FM");
  EXPECT_NE(r.err.find("reelcopy: file 0 cut short after 1 blocks read"), std::string::npos) << r.err;
  e2e::remove_dir(r.dir);
}

// A stretch in the last file: the end of the data follows at once.
TEST(SkipBadStretch, InTheLastFile) {
  e2e::run_result r = run_on("reelcopy", "800 FM 700 " + bad_stretch(12) + "FM FM", {"--skip-bad-stretch", "IN"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(e2e::after_start("reelcopy", r.out),
            "reelcopy: Start at  File: 0\n" + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n" +
                e2e::completed("reelcopy", 1, 700, 3) + "reelcopy: Start at  File: 2\n" +
                e2e::ending("reelcopy", 6, 2, 2, 1500));
  e2e::remove_dir(r.dir);
}

// -r on an image: a bad record is what it is; the run is the same as
// without, and says nothing of tries.
TEST(Rereads, ImageUnchanged) {
  const std::string desc = "800 BAD MARGINAL:1:700 600 FM FM";
  e2e::run_result plain = run_on("reeldump", desc, {"IN"});
  e2e::run_result tried = run_on("reeldump", desc, {"-r", "3", "IN"});
  EXPECT_EQ(tried.status, plain.status);
  EXPECT_EQ(e2e::after_start("reeldump", tried.out), e2e::after_start("reeldump", plain.out));
  EXPECT_EQ(tried.err, plain.err);
  EXPECT_EQ(tried.files.at("file_0"), plain.files.at("file_0"));
  e2e::remove_dir(plain.dir);
  e2e::remove_dir(tried.dir);
}

// -r from 0 to 1000, both ends taken: the run is that of no -r on an image.
TEST(Rereads, CountOutOfRange) {
  for (const char *v : {"-1", "1001"}) {
    e2e::run_result r = run_on("reelcopy", "800 FM FM", {"-r", v, "IN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("reelcopy: -r ") + v + " out of range (0 to 1000)\n");
    e2e::remove_dir(r.dir);
  }
  for (const char *prog : {"reelcopy", "reeldump"}) {
    e2e::run_result plain = run_on(prog, "800 FM FM", {"IN"});
    for (const char *v : {"0", "1000"}) {
      SCOPED_TRACE(std::string(prog) + " -r " + v);
      e2e::run_result r = run_on(prog, "800 FM FM", {"-r", v, "IN"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(e2e::after_start(prog, r.out), e2e::after_start(prog, plain.out));
      EXPECT_EQ(r.err, "");
      e2e::remove_dir(r.dir);
    }
    e2e::remove_dir(plain.dir);
  }
}

}  // namespace
