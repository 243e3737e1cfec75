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

// The totals go on from where the run state stands, so a run that starts
// just below 2^31 and 2^32 shows what happens to a tape of many GiB: the
// counts stay positive and the byte total wraps to 0 and goes on.
TEST(CopyTotals, CountsAreUnsignedAndWrap) {
  const std::string dir = e2e::scratch_dir();
  const std::string image = dir + "/tape.tap", out = dir + "/out";
  e2e::write_file(image, tb::build("100 100 FM FM"));

  std::fflush(stdout);  // what the parent has buffered is not the child's to print
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(97);
    i_file = tape_open(image.c_str(), O_RDONLY);
    o_file = open("/dev/null", O_WRONLY);
    if (i_file < 0 || o_file < 0) _exit(98);
    OUTPUT = 1;
    fil_num_byt = 0x80000000u - 100;
    tot_num_byt = 0xFFFFFFFFu - 99;
    tot_num_blks = INT32_MAX;
    copy_opts opts{};
    opts.num_hdr_blks = 1;
    (void)t_copy(opts);  // comes back only after a failed tape request
    _exit(99);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::string text = e2e::read_file(out);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a leftover scratch directory harms nothing
  size_t start = text.find('\n');
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(text.substr(start + 1),
            "reeldump: File   0 completed, 2147483748 bytes (0 records)\n"
            "reeldump: EOM encountered\n"
            "reeldump: complete\n"
            "reeldump: number of files  =          1\n"
            "reeldump: number of blocks = 2147483649\n"
            "reeldump: number of bytes  =        100\n");
}

}  // namespace
