// reelcopy -A onto images whose data ends in surplus marks, holds marks
// only, or goes on after an inner double mark; and the exit status of a run
// whose closing mark fails after an earlier failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

e2e::run_result reelcopy(const std::string &dir, const std::vector<std::string> &args, off_t fsize_limit = -1) {
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = fsize_limit;
  return e2e::run(e2e::bin("reelcopy"), args, o);
}

std::string layout(const std::string &desc) { return tb::describe(tb::build(desc)); }

const std::string hidden_warning =
    "reelcopy: out.tap: the output holds data after two file marks in a row; reeldump and reelcopy reach the files "
    "appended after it only with -E\n";

// -A appends right after the mark that ends the last file holding data; the
// next scan of the output reads every file, the new one included.
TEST(ReelcopyAppend, NeverBehindADoubleMark) {
  struct row {
    const char *existing;
    const char *after;
    const char *err;    // standard error
    int scanned_files;  // files a scan of the result completes
  };
  // clang-format off
  const std::vector<row> rows = {
      // what reelcopy -f 1 -n 100 leaves: the surplus marks are written over
      {"80 FM FM FM", "80 FM 7 FM FM", "", 2},
      {"80 FM FM FM FM FM", "80 FM 7 FM FM", "", 2},
      // a bad block holds data too, but a reader takes a file of bad blocks
      // alone for the second of two marks
      {"80 FM BAD FM FM", "80 FM BAD FM 7 FM FM", hidden_warning.c_str(), 1},
      {"80 FM 90 BAD FM FM FM", "80 FM 90 BAD FM 7 FM FM", "", 3},
      // marks only: appended at the load point
      {"FM FM FM", "7 FM FM", "", 1},
      {"FM", "7 FM FM", "", 1},
      // data after an inner double mark stays; the copy goes at its end,
      // where a reader stopping at two marks does not reach it
      {"FM FM 14 FM FM 528 FM FM", "FM FM 14 FM FM 528 FM 7 FM FM", hidden_warning.c_str(), 1},
      {"100 FM BAD FM 200 300 FM FM", "100 FM BAD FM 200 300 FM 7 FM FM", hidden_warning.c_str(), 1},
      {"100 FM FM 200", "100 FM FM 200 FM 7 FM FM", hidden_warning.c_str(), 1},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string("existing: ") + r.existing);
    std::string dir = e2e::tapes_dir({{"in.tap", "7 FM FM"}, {"out.tap", r.existing}});
    auto res = reelcopy(dir, {"-A", "in.tap", "out.tap"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(tb::describe(res.files["out.tap"]), layout(r.after));
    auto scan = reelcopy(dir, {"out.tap"});
    EXPECT_EQ(scan.status, 0);
    EXPECT_NE(
        scan.out.find("reelcopy: number of files  = " + std::string(10 - std::to_string(r.scanned_files).size(), ' ') +
                      std::to_string(r.scanned_files) + "\n"),
        std::string::npos)
        << scan.out;
  }
}

// The same on AWS and HET outputs, which hold no bad blocks: one tape layer
// positions every image format alike.
TEST(ReelcopyAppend, NeverBehindADoubleMarkOnAwsAndHet) {
  const std::vector<std::pair<const char *, const char *>> rows = {
      {"80 FM FM FM", "80 FM 7 FM FM"},
      {"FM FM FM", "7 FM FM"},
      {"FM FM 14 FM FM 528 FM FM", "FM FM 14 FM FM 528 FM 7 FM FM"},
      {"100 FM FM 200", "100 FM FM 200 FM 7 FM FM"},
  };
  for (const char *format : {"aws", "het"}) {
    for (const auto &[existing, after] : rows) {
      SCOPED_TRACE(std::string(format) + ", existing: " + existing);
      const std::string out = std::string("out.") + format;
      std::string dir = e2e::tapes_dir({{"in.tap", "7 FM FM"}, {out, existing}});
      auto res = reelcopy(dir, {"-A", "in.tap", out});
      EXPECT_EQ(res.status, 0);
      const bool hidden = std::string(after).find("FM FM ") != std::string::npos;
      EXPECT_EQ(res.err, hidden ? "reelcopy: " + out + hidden_warning.substr(hidden_warning.find(':', 10)) : "");
      EXPECT_EQ(tb::describe_tape(dir + "/" + out), layout(after));
    }
  }
}

// The run's first failure decides the exit status: a data write that fails,
// then a closing mark that fails too, exits with the write's status.
TEST(ReelcopyStatus, FirstFailureDecides) {
  std::string dir = e2e::tapes_dir({{"in.tap", "4088 100 FM FM"}, {"out.tap", ""}});
  auto res = reelcopy(dir, {"in.tap", "out.tap"}, 4096);
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(e2e::after_start("reelcopy", res.out),
            "reelcopy: Start at  File: 0\n"
            "reelcopy: header block write error\n" +
                e2e::totals("reelcopy", 0, 1, 4088) + "reelcopy: EOM write error\n");
  // The image holds the whole records written before the failure.
  EXPECT_EQ(tb::describe(res.files["out.tap"]), "4088");

  // With -a the same; and a run that only failed its closing mark exits 1.
  auto appended = reelcopy(dir, {"-a", "in.tap", "out.tap"}, 4096);
  EXPECT_EQ(appended.status, 2);
  EXPECT_NE(appended.out.find("reelcopy: EOM write error\n"), std::string::npos);
  std::string full = e2e::tapes_dir({{"in.tap", "4088 FM FM"}, {"out.tap", ""}});
  auto mark_only = reelcopy(full, {"-f", "1", "in.tap", "out.tap"}, 4100);
  EXPECT_EQ(mark_only.status, 1);
  EXPECT_EQ(e2e::after_start("reelcopy", mark_only.out),
            "reelcopy: Start at  File: 0\n" + e2e::completed("reelcopy", 0, 4088, 0) +
                "reelcopy: Start at  File: 1\n"
                "reelcopy: complete\n" +
                e2e::totals("reelcopy", 1, 1, 4088) + "reelcopy: EOM write error\n");
}

}  // namespace
