// Positioning the output tape for appending (reelcopy -A and -a) on the
// fake driver, whatever the driver's counters are at the open: known, the
// file number unknown, the block number unknown, both unknown, or lost by
// the driver's fast end-of-medium option.  reelcopy's own steps (t_seekend,
// t_endfile, t_endrun, t_finish) run over the engine in a child process, its
// input an image, its output the fake driver; what the child left on the
// output comes back in files: the tape, where it stands, and every request.
//
// The motion is relative only, so the requests are the same for every kind
// of counters, no case rewinds, and the new files stand right after the last
// file that holds data, where the next reader finds them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine.h"
#include "support/fake_st.h"
#include "support/run.h"
#include "support/tapebuild.h"

// reelcopy itself, its main under another name (the tests have their own).
#define main reelcopy_main
#include "reelcopy/reelcopy.cpp"
#undef main

namespace {

// The counters of the output driver at the open.
struct counters {
  const char *name;
  bool file_known, block_known, fast_mteom;
  int wrong = 0;  // files and blocks the driver counts too many
};
// clang-format off
constexpr counters all_counters[] = {
    {"known",               true,  true,  false},
    {"file unknown",        false, true,  false},
    {"block unknown",       true,  false, false},
    {"both unknown",        false, false, false},
    {"fast MTEOM",          true,  true,  true},
    {"wrong",               true,  true,  false, 2},
};
// clang-format on

struct append_case {
  const char *name;
  const char *input;   // the input image
  const char *output;  // the output tape
  size_t at;           // where it stands at the open, before object `at`
  bool seek_end;       // -A
  bool append;         // -a
  int32_t max_files;   // -f, -1: none
  int status;          // of the run
  const char *after;   // the output tape after the run
  size_t stands;       // where it stands then, before object `stands`
  const char *motion;  // the requests of the output, other than MTIOCGET, in order
};

// clang-format off
const append_case cases[] = {
    // -A: after the mark that ends the last file holding data.
    {"-A after two closing marks", "7 FM FM", "100 FM 200 FM FM", 0, true, false, -1, 0,
     "100 FM 200 FM 7 FM FM", 7,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A after one closing mark: spaced over, not written again", "7 FM FM", "100 FM 200 FM", 0, true, false, -1, 0,
     "100 FM 200 FM 7 FM FM", 7,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A writes over surplus marks", "7 FM FM", "80 FM FM FM", 0, true, false, -1, 0,
     "80 FM 7 FM FM", 5,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A, a bad block holds data", "7 FM FM", "100 FM BAD FM FM FM", 0, true, false, -1, 0,
     "100 FM BAD FM 7 FM FM", 7,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A onto marks only: at the load point", "7 FM FM", "FM FM FM", 2, true, false, -1, 0,
     "7 FM FM", 3,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTBSR 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A onto a last file without its mark", "7 FM FM", "100 FM 200", 1, true, false, -1, 0,
     "100 FM 200 FM 7 FM FM", 7,
     "MTEOM 1, MTBSR 1, MTFSR 1, MTWEOF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A onto a blank tape", "7 FM FM", "", 0, true, false, -1, 0,
     "7 FM FM", 3,
     "MTEOM 1, MTBSR 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    {"-A after data behind an inner double mark: at its end", "7 FM FM", "FM FM 14 FM FM 528 FM FM", 0, true, false,
     -1, 0, "FM FM 14 FM FM 528 FM 7 FM FM", 10,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, close"},
    // -a: back to the start of the empty file between the two closing marks.
    {"-a", "7 FM FM", "100 FM 200 FM FM", 4, false, true, -1, 0,
     "100 FM 200 FM 7 FM FM", 6,
     "write 7, MTWEOF 1, MTWEOF 1, MTBSF 1, MTBSF 1, MTFSF 1, close"},
    {"-a -f 0", "7 FM FM", "100 FM 200 FM FM", 4, false, true, 0, 0,
     "100 FM 200 FM FM", 4,
     "MTWEOF 1, MTBSF 1, MTBSF 1, MTFSF 1, close"},
    {"-a, a failing first file", "BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD FM FM", "100 FM 200 FM FM", 4, false, true, -1, 6,
     "100 FM 200 FM FM", 4,
     "MTWEOF 1, MTBSF 1, MTBSF 1, MTFSF 1, close"},
    {"-a -f 0 at the load point: back to it", "7 FM FM", "", 0, false, true, 0, 0,
     "FM", 0,
     "MTWEOF 1, MTBSF 1, MTBSF 1, close"},
    {"-a from the load point", "7 FM FM", "", 0, false, true, -1, 0,
     "7 FM FM", 2,
     "write 7, MTWEOF 1, MTWEOF 1, MTBSF 1, MTBSF 1, MTFSF 1, close"},
    {"-A -a onto surplus marks", "7 FM FM", "80 FM FM FM", 3, true, true, -1, 0,
     "80 FM 7 FM FM", 4,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTBSR 1, MTFSF 1, write 7, MTWEOF 1, MTWEOF 1, MTBSF 1, MTBSF 1, MTFSF 1, close"},
    {"-A -a -f 0 onto marks only", "7 FM FM", "FM FM", 2, true, true, 0, 0,
     "FM", 0,
     "MTEOM 1, MTBSR 1, MTBSR 1, MTBSR 1, MTWEOF 1, MTBSF 1, MTBSF 1, close"},
};
// clang-format on

// The requests of a log that move the tape or write, MTIOCGET left out.
std::string motion(const std::string &calls) {
  std::string m;
  size_t from = 0;
  while (from <= calls.size()) {
    size_t end = calls.find(", ", from);
    if (end == std::string::npos) end = calls.size();
    std::string c = calls.substr(from, end - from);
    if (c != "MTIOCGET" && !c.empty()) m += (m.empty() ? "" : ", ") + c;
    from = end + 2;
  }
  return m;
}

// The output drive of the child, told to the parent when the child exits.
fst::drive *out_drive;
std::string out_dir;

void tell_parent() {
  e2e::write_file(out_dir + "/tape", out_drive->tape());
  e2e::write_file(out_dir + "/calls", out_drive->calls_text());
  e2e::write_file(out_dir + "/stands", std::to_string(out_drive->steps().back().to));
}

// What a run left on the output drive.
struct outcome {
  int status;
  std::string tape, stands, calls;
};

outcome run_case(const append_case &c, const counters &k) {
  const std::string dir = e2e::tapes_dir({{"in.tap", c.input}});
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  if (c.max_files >= 0) {
    opts.max_files_set = 1;
    opts.max_files = c.max_files;
  }
  engine::run_result r = engine::run(dir, opts, [&] {
    out_dir = dir;
    out_drive = new fst::drive(c.output);  // lives as long as the child
    out_drive->place(c.at, k.file_known, k.block_known);
    out_drive->fast_mteom = k.fast_mteom;
    out_drive->skew(k.wrong, k.wrong);
    if (std::atexit(tell_parent) != 0) return 97;
    OUTPUT = 1;
    APPEND = c.append ? 1 : 0;
    o_path = "OUT";
    o_file = out_drive->attach();
    i_path = "in.tap";
    i_file = tape_open((dir + "/in.tap").c_str(), O_RDONLY);
    if (o_file < 0 || i_file < 0) return 98;
    if (c.seek_end) t_seekend();
    return 0;
  });
  outcome o{r.status, e2e::read_file(dir + "/tape"), e2e::read_file(dir + "/stands"), e2e::read_file(dir + "/calls")};
  e2e::remove_dir(dir);
  return o;
}

TEST(AppendPosition, RelativeMotionWhateverTheCounters) {
  for (const auto &c : cases) {
    for (const auto &k : all_counters) {
      SCOPED_TRACE(std::string(c.name) + ", counters " + k.name);
      outcome o = run_case(c, k);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.tape, c.after);
      EXPECT_EQ(o.stands, std::to_string(c.stands));
      EXPECT_EQ(o.calls.find("MTREW"), std::string::npos) << o.calls;
      EXPECT_EQ(motion(o.calls), c.motion) << o.calls;
    }
  }
}

// The driver's MTEOM fails (an unreadable stretch in file 0), and the
// fall-back MTNBSF 1 finds no file before the one the tape is in: code 8,
// and nothing is written, whether the layer knows it is in file 0 or finds
// it out at the load point.
TEST(AppendPosition, FallBackFindsNoFileBefore) {
  const append_case c{"", "7 FM FM", "100 UNREAD 200 FM FM", 0, true, true, -1, 8, "", 0, ""};
  for (const auto &k : all_counters) {
    SCOPED_TRACE(std::string("counters ") + k.name);
    outcome o = run_case(c, k);
    EXPECT_EQ(o.status, 8);
    EXPECT_EQ(o.tape, "100 UNREAD 200 FM FM");
    EXPECT_EQ(o.calls.find("write"), std::string::npos) << o.calls;
    EXPECT_EQ(o.calls.find("MTWEOF"), std::string::npos) << o.calls;
    EXPECT_EQ(o.calls.find("MTREW"), std::string::npos) << o.calls;
  }
}

}  // namespace
