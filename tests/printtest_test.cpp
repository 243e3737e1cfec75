// The program test end to end (the build's target printtest, installed as
// libexec/reeltools/test): the one record, to a pipe and to a file, whatever
// the arguments.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

const std::string kRecord = "  1  2  3\n";

// Built where it is installed, never beside the programs of bin/.
const std::string kTest = REELTOOLS_LIBEXEC_DIR "/test";

TEST(PrintTest, RecordToPipe) {
  const std::vector<std::vector<std::string>> arg_sets = {{}, {"-x"}, {"1", "2", "--help", ""}};
  for (const auto &args : arg_sets) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = e2e::run(kTest, args);
    EXPECT_EQ(r.out, kRecord);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Beside reeldump in bin/ it would shadow the shell's test for anyone who puts
// bin/ on PATH.
TEST(PrintTest, NotAmongThePrograms) {
  EXPECT_EQ(access(REELTOOLS_BIN_DIR "/test", F_OK), -1);
  EXPECT_EQ(access(kTest.c_str(), X_OK), 0);
}

// A file is fully buffered: the record must still be written out before the
// program stops.
TEST(PrintTest, RecordToFile) {
  auto r = e2e::run("/bin/sh", {"-c", "exec \"$0\" a b > out", kTest});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.files["out"], kRecord);
}

}  // namespace
