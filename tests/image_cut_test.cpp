// The cut that the tape layer tells for a damaged image (tape_met::cut):
// the image cut to that length reads to its end with no damage, and holds
// every object read before the damage.  Checked on many random images cut
// off or spoiled at random points, and on the half gap, which no image can
// end in.
#include <fcntl.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace {

std::vector<unsigned char> buffer(1 << 20);

// A read of an image to its end, to damage or to a read that fails.
struct reading {
  std::string objects;  // "800 BAD FM ...", what was read in order
  tape_met last;        // what ended it
};

reading read_image(const std::string &path) {
  reading r;
  int fd = tape_open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    r.last.kind = tape_met::failed;
    return r;
  }
  for (;;) {
    ssize_t n = tape_read(fd, buffer.data(), buffer.size());
    tape_met met;
    EXPECT_EQ(tape_last(fd, &met), 0);
    if (n > 0) {
      r.objects += std::to_string(n) + " ";
    } else if (n < 0 && met.kind == tape_met::bad) {
      r.objects += "BAD ";
    } else if (n == 0 && met.kind == tape_met::mark) {
      r.objects += "FM ";
      if (tape_op(fd, MTFSF, 1) < 0) break;
    } else {
      r.last = met;
      break;
    }
  }
  EXPECT_EQ(tape_close(fd), 0);
  return r;
}

// A random sound image: records (odd and even), bad records, marks, gaps,
// half gaps and private objects.
std::string random_image(std::mt19937 &rng) {
  // clang-format off
  static const std::vector<std::string> tokens = {
      "1", "7", "80", "800", "3000", "FM", "BAD", "BAD:5", "BAD:64", "BADWORD", "GAP", "HALF",
      "RAW:fffffeff", "PRIV", "PREC:9",
  };
  // clang-format on
  std::string desc;
  const int n = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int i = 0; i < n; ++i) desc += tokens[std::uniform_int_distribution<size_t>(0, tokens.size() - 1)(rng)] + " ";
  return tb::build(desc);
}

// The image as damage leaves it: cut off at a random byte, or with a random
// word put somewhere, or with random bytes after it.
std::string spoiled(std::mt19937 &rng, std::string image) {
  auto any = [&](size_t hi) { return std::uniform_int_distribution<size_t>(0, hi)(rng); };
  switch (any(2)) {
    case 0:
      if (!image.empty()) image.resize(any(image.size() - 1));
      break;
    case 1:
      if (image.size() >= 4) {
        size_t at = any(image.size() - 4);
        for (int k = 0; k < 4; ++k) image[at + k] = static_cast<char>(any(255));
      }
      break;
    default:
      for (size_t k = any(9); k > 0; --k) image += static_cast<char>(any(255));
      break;
  }
  return image;
}

TEST(ImageCut, TheCutImageReadsToItsEnd) {
  std::mt19937 rng(20261218);
  const std::string dir = e2e::scratch_dir();
  const std::string path = dir + "/tape.tap", cut_path = dir + "/cut.tap";
  int damaged = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string image = spoiled(rng, random_image(rng));
    e2e::write_file(path, image);
    reading first = read_image(path);
    if (first.last.kind != tape_met::damage) continue;
    ++damaged;
    SCOPED_TRACE("image " + std::to_string(i) + ": " + tb::describe(image) + ", damage at " +
                 std::to_string(first.last.offset) + ", cut at " + std::to_string(first.last.cut));
    ASSERT_GE(first.last.cut, 0);
    ASSERT_LE(first.last.cut, first.last.offset);
    e2e::write_file(cut_path, image.substr(0, static_cast<size_t>(first.last.cut)));
    reading again = read_image(cut_path);
    EXPECT_EQ(again.last.kind, tape_met::end);
    EXPECT_EQ(again.objects, first.objects);
  }
  EXPECT_GT(damaged, 500);  // the images reach the damage paths often enough
}

// An 80-byte record, then a half gap's word: the half gap ends two bytes on,
// where half a word is left.  The cut is where the record ends, not there.
TEST(ImageCut, NotAfterAHalfGap) {
  const std::string path = e2e::scratch_dir() + "/tape.tap";
  e2e::write_file(path, tb::build("80 RAW:fffffeff"));
  reading r = read_image(path);
  EXPECT_EQ(r.objects, "80 ");
  EXPECT_EQ(r.last.kind, tape_met::damage);
  EXPECT_EQ(r.last.offset, 90);
  EXPECT_EQ(r.last.cut, 88);
}

}  // namespace
