// The process runner of the end-to-end tests: what it gives back, and the
// deadline that keeps a hanging program from hanging its test.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/run.h"

namespace {

TEST(Run, InputOutputAndStatus) {
  e2e::run_opts o;
  o.input = std::string(200000, 'x');  // more than a pipe holds
  e2e::run_result r = e2e::run("/bin/sh", {"-c", "cat; echo oops >&2; : > left; exit 3"}, o);
  EXPECT_EQ(r.out, o.input);
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.files.count("left"), 1u);
}

// A program that hangs is killed at the deadline, and that is marked, also
// while its input is still being written.
TEST(Run, KilledAtTheDeadline) {
  for (size_t input : {0, 200000}) {
    SCOPED_TRACE(input);
    e2e::run_opts o;
    o.deadline = std::chrono::milliseconds(300);
    o.input = std::string(input, 'x');
    const auto start = std::chrono::steady_clock::now();
    e2e::run_result r = e2e::run("/bin/sh", {"-c", "exec sleep 30"}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.err, "\n[killed at the deadline of 300 ms]\n");
  }
}

}  // namespace
