// bandclimb end to end: the dialogue, the numbers, line reading and the end
// of input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Every run is bounded: a program that went on without input would
// otherwise hang the test instead of failing it.
e2e::run_result climb(const std::string &input) {
  e2e::run_opts o;
  o.input = input;
  o.deadline = std::chrono::seconds(5);
  return e2e::run(e2e::bin("bandclimb"), {}, o);
}

// The texts, with the formatted field of each prompt given as it is written.
std::string limit(const std::string &f) { return "To what spin will the band be extended        (" + f + "): "; }
std::string arot(const std::string &f) { return "Arot (keV) for the rotational band            (" + f + "): "; }
std::string k_proj(const std::string &f) { return "K-projection (hbar) for the rotational band   (" + f + "): "; }
std::string ex_last(const std::string &f) { return "Ex (keV) for the upper last known level     (" + f + "): "; }
std::string spin_last(const std::string &f) { return "Spin for the upper last known level           (" + f + "): "; }
std::string values(const std::string &a, const std::string &k, const std::string &ex, const std::string &spin) {
  return arot(a) + k_proj(k) + ex_last(ex) + spin_last(spin);
}
std::string head(const std::string &e) { return "\n\nBandhead found at " + e + " keV "; }
std::string level(const std::string &spin, const std::string &ex) {
  return "\nSpin = " + spin + "\tEx =  " + ex + "    ";
}
const std::string kRepeat = "New calculation (y/n) (y): ";

const std::string kStart = limit("12.0") + values("12.3", " 0.0", " 921.0", " 8.0");
// The calculation with the initial values, from the bandhead to the repeat question.
const std::string kInitial = head("  35.4") + level(" 8.0", " 921.0") + level(" 9.0", "1142.4") +
                             level("10.0", "1388.4") + level("11.0", "1659.0") + level("12.0", "1954.2") + kRepeat;

struct dialogue {
  const char *name;
  std::string input;
  std::string out;
  int status;
};

TEST(Bandclimb, Dialogues) {
  // clang-format off
  const std::vector<dialogue> cases = {
      {"initial values, written out in full", "\n\n\n\n\nn\n",
       "To what spin will the band be extended        (12.0): "
       "Arot (keV) for the rotational band            (12.3): "
       "K-projection (hbar) for the rotational band   ( 0.0): "
       "Ex (keV) for the upper last known level     ( 921.0): "
       "Spin for the upper last known level           ( 8.0): "
       "\n\nBandhead found at   35.4 keV "
       "\nSpin =  8.0\tEx =   921.0    "
       "\nSpin =  9.0\tEx =  1142.4    "
       "\nSpin = 10.0\tEx =  1388.4    "
       "\nSpin = 11.0\tEx =  1659.0    "
       "\nSpin = 12.0\tEx =  1954.2    "
       "New calculation (y/n) (y): \n",
       0},
      {"spin above the limit lists nothing", "\n\n\n\n13\nn\n", kStart + head("-1317.6") + kRepeat + "\n", 0},
      {"spin at the limit lists one level", "\n\n\n\n12\nn\n",
       kStart + head("-997.8") + level("12.0", " 921.0") + kRepeat + "\n", 0},
      {"half-integer spin stops below the limit", "\n\n\n\n8.5\nn\n",
       kStart + head(" -72.2") + level(" 8.5", " 921.0") + level(" 9.5", "1154.7") + level("10.5", "1413.0") +
           level("11.5", "1695.9") + kRepeat + "\n",
       0},
      {"bandhead in single precision", "12.5\n5.3\n0.5\n921\n10.5\nn\n",
       limit("12.0") + values("12.3", " 0.0", " 921.0", " 8.0") + head(" 282.3") + level("10.5", " 921.0") +
           level("11.5", "1042.9") + level("12.5", "1175.4") + kRepeat + "\n",
       0},
      {"listing in mixed precision", "6.5\n36.6\n2.5\n0\n4.5\nn\n",
       kStart + head("-677.1") + level(" 4.5", "  -0.0") + level(" 5.5", " 402.6") + level(" 6.5", " 878.4") +
           kRepeat + "\n",
       0},
      // Rounded step by step E0 is exactly 60.25; fused into a multiply-add
      // it would be 60.2500725 and show 60.3.
      {"bandhead not fused", "9.5\n36.1\n4.5\n2930.2\n9.5\nn\n",
       kStart + head("  60.2") + level(" 9.5", "2930.2") + kRepeat + "\n", 0},
      {"number answers", "abc\n7.5xyz\n   7.5\n1e1\n\n\n\n\n\n\nn\n",
       kStart + head("-108.1") + level(" 8.0", "  10.0") + level(" 9.0", " 145.0") + level("10.0", " 295.0") +
           level("11.0", " 460.0") + level("12.0", " 640.0") + kRepeat + "\n" + values(" 7.5", " 7.5", "  10.0", " 8.0") +
           head("-108.1") + level(" 8.0", "  10.0") + level(" 9.0", " 145.0") + level("10.0", " 295.0") +
           level("11.0", " 460.0") + level("12.0", " 640.0") + kRepeat + "\n",
       0},
      // The second calculation asks no limit, shows the K entered and the
      // spin entered, not the last one listed.
      {"values carry over", "\n\n2\n\n10\ny\n\n\n\n\nn\n",
       kStart + head("-382.8") + level("10.0", " 921.0") + level("11.0", "1191.6") + level("12.0", "1486.8") + kRepeat +
           "\n" + values("12.3", " 2.0", " 921.0", "10.0") + head("-382.8") + level("10.0", " 921.0") +
           level("11.0", "1191.6") + level("12.0", "1486.8") + kRepeat + "\n",
       0},
      // 126 blanks and "1" are kept, so the spin is 1 (13 with one more
      // character); the rest of the line is dropped, so the y is the answer
      // to the repeat question.
      {"200-character line", "3\n\n\n\n" + std::string(126, ' ') + "13" + std::string(72, 'n') + "\ny\n",
       kStart + head(" 896.4") + level(" 1.0", " 921.0") + level(" 2.0", " 970.2") + level(" 3.0", "1044.0") +
           kRepeat + "\n" + arot("12.3") + "\n",
       0},
      // From 2^24 up adding 1 no longer changes the spin: that level is
      // listed once and the listing ends, whatever the limit.
      {"spin limit beyond 2^24", "1e30\n0\n\n\n16777215\nn\n",
       kStart + head(" 921.0") + level("16777215.0", " 921.0") + level("16777216.0", " 921.0") + kRepeat + "\n", 0},
      {"infinity from a number beyond the range", "\n\n\n1e39\n12\ny\n\n\n",
       kStart + head("   inf") + level("12.0", "   inf") + kRepeat + "\n" + arot("12.3") + k_proj(" 0.0") +
           ex_last("   inf") + "\n",
       0},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = climb(c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// Any first character is the answer, a blank too; only the letters A to Z
// are folded to lower case; an empty line counts as the y shown.
TEST(Bandclimb, RepeatAnswers) {
  const struct {
    const char *answer;
    bool again;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"", true}, {"y", true}, {"Y", true}, {"yes", true}, {"n", false}, {"N", false}, {"x", false}, {" y", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
    auto r = climb(std::string("\n\n\n\n\n") + c.answer + "\n\n\n\n\nn\n");
    std::string out = kStart + kInitial + "\n";
    if (c.again) out += values("12.3", " 0.0", " 921.0", " 8.0") + kInitial + "\n";
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 0);
  }
}

// The answer to the Arot prompt, as the next calculation's Arot prompt shows
// it. Plain decimal notation only; anything else keeps the value.
TEST(Bandclimb, NumberScan) {
  const struct {
    const char *answer;
    const char *shown;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"", "12.3"},     {"abc", "12.3"},       {"7.5xyz", " 7.5"}, {"   7.5", " 7.5"}, {"\t7.5", " 7.5"},
      {"1e1", "10.0"},  {"1e", " 1.0"},        {"1e+", " 1.0"},    {"2E-1", " 0.2"},   {"+.5", " 0.5"},
      {"5.", " 5.0"},   {"-3", "-3.0"},        {".", "12.3"},      {"-", "12.3"},      {"e5", "12.3"},
      {"inf", "12.3"},  {"-infinity", "12.3"}, {"nan", "12.3"},    {"0x1A", "12.3"},   {"-0X.8p1", "12.3"},
      {"0xyz", " 0.0"}, {"1e39", " inf"},      {"-1e39", "-inf"},  {"1e-50", " 0.0"},  {"-1e-50", "-0.0"},
  };
  const std::string tail = "\nArot (keV) for the rotational band            (";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
    auto r = climb(std::string("\n") + c.answer + "\n\n\n\n\n");
    ASSERT_EQ(r.status, 0);
    std::string end = tail + c.shown + "): \n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  }
}

// End of input at a prompt ends the run at once with a line break and status
// 0; a last line without its line break is still an answer.
TEST(Bandclimb, EndOfInput) {
  const std::string first = limit("12.0") + arot("12.3");
  const struct {
    const char *name;
    std::string input;
    std::string out;
    // clang-format off
  } cases[] = {
      // clang-format on
      {"at the limit", "", limit("12.0") + "\n"},
      {"at Arot", "\n", first + "\n"},
      {"at K", "\n\n", first + k_proj(" 0.0") + "\n"},
      {"at Ex", "\n\n\n", first + k_proj(" 0.0") + ex_last(" 921.0") + "\n"},
      {"at the spin", "\n\n\n\n", kStart + "\n"},
      {"at the repeat question", "\n\n\n\n\n", kStart + kInitial + "\n"},
      {"at the next calculation", "\n\n\n\n\n\n", kStart + kInitial + "\n" + arot("12.3") + "\n"},
      {"last line n without line break", "\n\n\n\n\nn", kStart + kInitial + "\n"},
      {"last line y without line break", "\n\n\n\n\ny", kStart + kInitial + "\n" + arot("12.3") + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = climb(c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

// Each prompt is out while the program waits for its answer: the program is
// killed, with nothing flushed at exit, once the prompt has appeared.
TEST(Bandclimb, PromptVisibleWhileWaiting) {
  const char *script =
      "mkfifo in || exit 2\n"
      // There before the program opens it, which it does only once the fifo
      // has a writer: wait_for must not find it missing.
      ": > out || exit 2\n"
      "\"$0\" < in > out &\n"
      "exec 3> in\n"  // held open, so the program waits for its answer
      "wait_for() { i=0; while [ $(wc -c < out) -lt $1 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; }\n"
      "wait_for 54\n"
      "echo >&3\n"
      "wait_for 108\n"
      "kill -KILL $!\n"
      "wait\n"
      "exit 0\n";
  auto r = e2e::run("/bin/sh", {"-c", script, e2e::bin("bandclimb")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files["out"], limit("12.0") + arot("12.3"));
}

// A read error ends the run like the end of input, but with status 1.
TEST(Bandclimb, ReadError) {
  e2e::run_opts o;
  o.deadline = std::chrono::seconds(5);  // as climb() bounds its runs
  auto r = e2e::run("/bin/sh", {"-c", "exec \"$0\" < .", e2e::bin("bandclimb")}, o);
  EXPECT_EQ(r.out, limit("12.0") + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
