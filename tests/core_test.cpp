// The tape copy core on its own: the number reader of the command line and
// the run totals of t_copy, which count modulo 2^32.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/tcore.h"
#include "support/run.h"
#include "support/tapebuild.h"

// The program steps of this test program: a plain copy whose output needs
// no finishing.
const char prog_tag[] = "reeldump:";
char msg1[1024] = "Start at File: ";
void t_help(int kind) { std::exit(kind); }
int t_endfile() { return 0; }
void t_position(int) {}
void t_endrun() {}
void t_finish() {}

namespace {

TEST(Number, DecimalWithoutErrorReport) {
  const struct {
    const char *text;
    int32_t value;
  } cases[] = {
      {"512", 512},  {"  42", 42},   {"\t\n7", 7},  {"-12", -12},        {"+5", 5},
      {"12abc", 12}, {"abc", 0},     {"", 0},       {"-", 0},            {" - 3", 0},
      {"0x10", 0},   {"/dev/rmt/0", 0}, {"007", 7}, {"2147483647", 2147483647},
  };
  for (const auto &c : cases) EXPECT_EQ(t_number(c.text), c.value) << '"' << c.text << '"';
}

// What a run of t_copy in a child process left: its exit status, what it
// printed after the start line, and the bytes of its output.
struct engine_run {
  int status = -1;
  std::string report;
  std::string output;
};

// Runs t_copy with opts on the image of desc, its output a disc file, in a
// child process whose run state preset has changed first.
engine_run run_engine(const std::string &desc, copy_opts opts, void (*preset)()) {
  engine_run r;
  const std::string dir = e2e::scratch_dir();
  const std::string image = dir + "/tape.tap", report = dir + "/report", output = dir + "/output";
  e2e::write_file(image, tb::build(desc));

  std::fflush(stdout);  // what the parent has buffered is not the child's to print
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (!std::freopen(report.c_str(), "w", stdout)) _exit(97);
    i_file = tape_open(image.c_str(), O_RDONLY);
    o_file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (i_file < 0 || o_file < 0) _exit(98);
    OUTPUT = 1;
    preset();
    (void)t_copy(opts);  // comes back only after a failed tape request
    _exit(99);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  std::string text = e2e::read_file(report);
  r.report = text.substr(text.find('\n') + 1);
  r.output = e2e::read_file(output);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a leftover scratch directory harms nothing
  return r;
}

// The totals go on from where the run state stands, so a run that starts
// just below 2^31 and 2^32 shows what happens to a tape of many GiB: the
// counts stay positive and the byte total wraps to 0 and goes on.
TEST(CopyTotals, CountsAreUnsignedAndWrap) {
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  engine_run r = run_engine("100 100 FM FM", opts, [] {
    fil_num_byt = 0x80000000u - 100;
    tot_num_byt = 0xFFFFFFFFu - 99;
    tot_num_blks = INT32_MAX;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report,
            "reeldump: File   0 completed, 2147483748 bytes (0 records)\n"
            "reeldump: EOM encountered\n"
            "reeldump: complete\n"
            "reeldump: number of files  =          1\n"
            "reeldump: number of blocks = 2147483649\n"
            "reeldump: number of bytes  =        100\n");
}

// A tape file of more than 2^31 blocks is cut like any other: its blocks past
// 2^31 are no header blocks, so the bytes held for the next output block stay
// where they are.  The run starts as if 2^31 - 3 blocks of the file had been
// read; the third block reaches 2^31 with 50 bytes held.
TEST(CopyTotals, HeaderBlocksPastTwoToThe31) {
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  opts.out_blksize = 250;
  const std::string desc = "100x6 FM FM";
  engine_run r = run_engine(desc, opts, [] { fil_num_blks = INT32_MAX - 2; });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, tb::files(tb::build(desc))[0]);
  EXPECT_EQ(r.report.substr(0, r.report.find('\n') + 1),
            "reeldump: File   0 completed,        600 bytes (1 records)\n");
}

}  // namespace
