// The tape copy core on its own: the number reader of the command line and
// the run totals of t_copy, which count modulo 2^32.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/tcore.h"
#include "support/engine.h"
#include "support/fake_st.h"
#include "support/run.h"
#include "support/tapebuild.h"

// What a test wants done when a run ends, before the descriptors close.
void (*at_finish)();

// The program steps of this test program: a plain copy whose output needs
// no finishing.
const char prog_tag[] = "reeldump:";
char msg1[1024] = "Start at File: ";
void t_help(int kind) { std::exit(kind); }
int t_endfile() { return 0; }
void t_position(int) {}
void t_endrun() {}
void t_finish() {
  if (at_finish) at_finish();
}

namespace {

TEST(Number, DecimalWithoutErrorReport) {
  const struct {
    const char *text;
    int32_t value;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"512", 512}, {"  42", 42},
      {"\t\n7", 7}, {"-12", -12},
      {"+5", 5},    {"12abc", 12},
      {"abc", 0},   {"", 0},
      {"-", 0},     {" - 3", 0},
      {"0x10", 0},  {"/dev/rmt/0", 0},
      {"007", 7},   {"2147483647", 2147483647},
  };
  for (const auto &c : cases) EXPECT_EQ(t_number(c.text), c.value) << '"' << c.text << '"';
}

// What a run of t_copy left: its exit status, what it printed after the
// start line, and the bytes of its output.
struct engine_run {
  int status = -1;
  std::string report;
  std::string output;
};

// The drive of a run on a fake device, and where its requests are written
// when the run ends.
fst::drive *run_drive;
std::string drive_log;

void log_drive() { e2e::write_file(drive_log, run_drive->calls_text()); }

// Runs t_copy with opts on the image of desc, its output a disc file, in a
// child process whose run state preset has changed first.  On a fake drive
// instead of an image, calls holds the requests that reached the drive.
// Under a file size limit (-1: none) the disc file stops growing there.
engine_run run_engine(const std::string &desc, copy_opts opts, void (*preset)(), bool on_drive = false,
                      off_t limit = -1, std::string *calls = nullptr) {
  const std::string dir = e2e::scratch_dir();
  const std::string image = dir + "/tape.tap", output = dir + "/output";
  e2e::write_file(image, tb::build(desc));
  drive_log = dir + "/calls";
  engine::run_result run = engine::run(dir, opts, [&] {
    if (on_drive) {
      run_drive = new fst::drive(desc);  // lives as long as the process
      i_file = run_drive->attach();
      at_finish = log_drive;
    } else {
      i_file = tape_open(image.c_str(), O_RDONLY);
    }
    o_file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (i_file < 0 || o_file < 0) return 98;
    // A write past the limit fails with EFBIG, as the programs have it.
    (void)signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
    };
    if (limit >= 0 && setrlimit(RLIMIT_FSIZE, &rl) != 0) return 96;
    OUTPUT = 1;
    preset();
    return 0;
  });
  engine_run r{run.status, run.report, e2e::read_file(output)};
  if (calls) *calls = on_drive ? e2e::read_file(drive_log) : "";
  e2e::remove_dir(dir);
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

// Blocks read from an image may be written later, many at once; a drive is
// never read ahead of the output, since where it stands when a run ends
// counts.  A write that fails ends the run alike either way: the same
// report, the same bytes on the disc, and a drive read up to the block
// whose write failed, no further.
TEST(CopyOutput, FailedWriteEndsTheRunAtItsBlock) {
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  const std::string desc = "1000x10 FM FM";
  const std::string report =
      "reeldump: header block write error\n"
      "reeldump: number of files  =          0\n"
      "reeldump: number of blocks =          3\n"
      "reeldump: number of bytes  =       3000\n";
  for (bool on_drive : {false, true}) {
    SCOPED_TRACE(on_drive ? "drive" : "image");
    std::string calls;
    engine_run r = run_engine(
        desc, opts, [] {}, on_drive, 3500, &calls);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.report, report);
    EXPECT_EQ(r.output, tb::files(tb::build(desc))[0].substr(0, 3500));
    if (!on_drive) continue;
    size_t reads = 0;
    for (size_t at = 0; (at = calls.find("read ", at)) != std::string::npos; ++at) ++reads;
    EXPECT_EQ(reads, 4u) << calls;
  }
}

}  // namespace
