// The test image builder reads back what it builds, and sees damage where
// the image tape does.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/tapebuild.h"

namespace {

TEST(TapeBuild, DescribesWhatTheImageTapeReads) {
  struct row {
    const char *desc;
    const char *seen;
  };
  // clang-format off
  const row rows[] = {
      {"800 FM BAD BAD:3 GAP HALF PRIV PREC:4 5 EOM 7", "800 FM BAD BAD:3 5"},
      {"3 TRUNC:10", "3 DAMAGE"},
      {"3 MISMATCH:10 5", "3 DAMAGE"},
      {"3 RAW:0000", "3 DAMAGE"},
      // Class F words outside the markers, gaps and end of medium.
      {"3 RAW:0000FFFF 5", "3 DAMAGE"},
      {"3 RAW:FDFFFFFF 5", "3 DAMAGE"},
      {"3 RAW:0000FEFF 5", "3 DAMAGE"},
      {"3 RAW:000000F0 RAW:FFFFFDFF 5", "3 5"},
      // A length beyond what a standard image frames.
      {"3 RAW:00000001 5", "3 DAMAGE"},
      // An odd record without its pad byte (E11).
      {"RAW:03000000616263 RAW:03000000 FM", "3 FM"},
  };
  // clang-format on
  for (const auto &r : rows) EXPECT_EQ(tb::describe(tb::build(r.desc)), r.seen) << r.desc;
}

TEST(TapeBuild, BadRecordWithNoBytesIsRefused) {
  // Framed with no bytes it would read back as two bad records.
  EXPECT_THROW(tb::build("BAD:0"), std::invalid_argument);
}

}  // namespace
