// reelrescue on tape images: two captures of one reel merged, conflicts
// named, layouts that differ refused, IMAGE never changed, OUT only once
// whole.  And reelmap past a long bad stretch, on the same walker.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelrescue/rescue.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

struct rescue_run {
  e2e::run_result r;
  std::string out;  // OUT's bytes, "" when not written
  bool image_unchanged = false;
};

// reelrescue -o out.tap image.tap tape.tap, with more arguments in front.
rescue_run rescue(const std::string &image, const std::string &tape, std::vector<std::string> args = {}) {
  const std::string dir = e2e::tapes_dir({{"image.tap", image}, {"tape.tap", tape}});
  const std::string before = e2e::read_file(dir + "/image.tap");
  args.insert(args.end(), {"-o", dir + "/out.tap", dir + "/image.tap", dir + "/tape.tap"});
  e2e::run_opts o;
  o.dir = dir;
  rescue_run rr;
  rr.r = e2e::run(e2e::bin("reelrescue"), args, o);
  struct stat st {};
  if (stat((dir + "/out.tap").c_str(), &st) == 0) rr.out = e2e::read_file(dir + "/out.tap");
  rr.image_unchanged = e2e::read_file(dir + "/image.tap") == before;
  for (const auto &f : rr.r.files) EXPECT_EQ(f.first.find(".part"), std::string::npos) << "left behind: " << f.first;
  e2e::remove_dir(dir);
  return rr;
}

// Captures of the reel "800 700 600 FM 500 400 FM FM" with bad blocks at
// the objects given: every good block holds the bytes of its own place on
// the reel (RAW records, framed here), whatever is bad before it.
std::vector<std::string> reel_tokens(const std::vector<int> &bad) {
  const std::vector<std::string> objs = {"800", "700", "600", "FM", "500", "400", "FM", "FM"};
  std::vector<std::string> out;
  int k = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    if (objs[i] == "FM") {
      out.push_back("FM");
      continue;
    }
    bool is_bad = false;
    for (int b : bad) is_bad |= b == static_cast<int>(i);
    const std::string bytes = tb::pattern(k++, std::stoul(objs[i]));
    out.push_back(is_bad ? "BAD" : tb::record_token(bytes));
  }
  return out;
}

std::string joined(const std::vector<std::string> &tokens) {
  std::string d;
  for (const auto &t : tokens) d += (d.empty() ? "" : " ") + t;
  return d;
}

std::string reel_with_bad(const std::vector<int> &bad) { return joined(reel_tokens(bad)); }

const std::string whole = tb::build(reel_with_bad({}));

TEST(Reelrescue, ComplementaryCapturesGiveTheWholeTape) {
  rescue_run a = rescue((reel_with_bad({1, 5})), (reel_with_bad({0, 2})));
  EXPECT_EQ(a.r.status, 0) << a.r.err;
  EXPECT_TRUE(a.image_unchanged);
  EXPECT_EQ(a.out, whole);
  EXPECT_EQ(a.r.out,
            "  file    block  tries  outcome\n"
            "     0        1      0  recovered, 700 bytes\n"
            "     1        1      0  recovered, 400 bytes\n"
            "bad blocks: 2 in IMAGE, 2 recovered, 0 remain\n");
  EXPECT_EQ(a.r.err, "");
}

TEST(Reelrescue, ABlockBadInBothStaysBad) {
  rescue_run a = rescue((reel_with_bad({1, 5})), (reel_with_bad({1})));
  EXPECT_EQ(a.r.status, 2);
  EXPECT_TRUE(a.image_unchanged);
  EXPECT_EQ(tb::describe(a.out), "800 BAD 600 FM 500 400 FM FM");
  EXPECT_NE(a.r.out.find("     0        1      0  bad\n"), std::string::npos) << a.r.out;
  EXPECT_NE(a.r.out.find("bad blocks: 2 in IMAGE, 1 recovered, 1 remain\n"), std::string::npos) << a.r.out;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// --html: the page of OUT marks the block the rescue recovered as such, the
// one still bad as bad, and says what the rescue changed; the table and the
// status are as without it, and a page that cannot be written makes the
// status at least 1 (OUT is written all the same).
TEST(Reelrescue, ThePageOfOutMarksWhatTheRescueRecovered) {
  const std::string image = reel_with_bad({1, 5});
  const rescue_run plain = rescue(image, reel_with_bad({1}));
  const rescue_run paged = rescue(image, reel_with_bad({1}), {"--html", "page.html"});
  EXPECT_EQ(paged.r.status, 2);
  EXPECT_EQ(paged.r.out, plain.r.out);
  EXPECT_EQ(paged.r.err, plain.r.err);
  EXPECT_EQ(paged.out, plain.out);
  ASSERT_EQ(paged.r.files.count("page.html"), 1u);
  const std::string &page = paged.r.files.at("page.html");
  EXPECT_EQ(count_of(page, "<g class=\"reread\""), 1u);
  EXPECT_EQ(count_of(page, "<g class=\"bad\""), 1u);
  for (const char *part :
       {"/out.tap</title>",
        "<g class=\"reread\" data-file=\"1\" data-block=\"1\" data-count=\"1\"><title>file 1, block 1: recovered by "
        "the rescue</title>",
        "<g class=\"bad\" data-file=\"0\" data-block=\"1\" data-count=\"1\">",
        "/image.tap</dd>\n<dt>Read again from</dt><dd>",
        "/tape.tap</dd>\n<dt>Bad blocks of the capture</dt><dd>2</dd>\n<dt>Recovered by the rescue</dt><dd>1</dd>\n"
        "<dt>Still bad</dt><dd>1</dd>\n",
        "<p>Made by reelrescue " REELTOOLS_VERSION ".</p>"})
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  const rescue_run lost = rescue(image, reel_with_bad({0, 2}), {"--html", "no/such/page.html"});
  EXPECT_EQ(lost.r.status, 1);
  EXPECT_EQ(lost.out, whole);
  EXPECT_EQ(lost.r.err, "reelrescue: cannot write the page no/such/page.html: No such file or directory\n");
}

// Good in both with other bytes: IMAGE's kept, the block named.
TEST(Reelrescue, ConflictIsNamed) {
  const std::string image = reel_with_bad({1});
  // The 500 of file 1 with the bytes of another pattern.
  std::vector<std::string> tokens = reel_tokens({});
  tokens[4] = "500";
  const std::string other = joined(tokens);
  rescue_run a = rescue(image, other);
  EXPECT_EQ(a.r.status, 0);
  EXPECT_TRUE(a.image_unchanged);
  EXPECT_EQ(a.out, whole);
  EXPECT_EQ(a.r.err, "reelrescue: file 1 block 0: the two captures read it with other bytes; IMAGE's kept\n");
  EXPECT_NE(a.r.out.find("conflicts named on standard error"), std::string::npos) << a.r.out;
}

// A file whose layout differs is taken from IMAGE alone, with the reason;
// the other files are merged.
TEST(Reelrescue, LayoutsThatDifferAreRefused) {
  struct layout_case {
    const char *name;
    std::string image, tape, err, out;
  } cases[] = {
      {"a block more", "800 BAD 600 FM 500 BAD FM FM", "800 700 600 650 FM 500 400 FM FM",
       "reelrescue: TAPE: file 0 taken from IMAGE alone: file 0 holds 3 blocks on IMAGE, 4 on TAPE\n",
       "800 BAD 600 FM 500 400 FM FM"},
      {"another size beside it", "800 BAD 600 FM 500 BAD FM FM", "800 700 601 FM 500 400 FM FM",
       "reelrescue: TAPE: file 0 taken from IMAGE alone: file 0 block 2 is 600 bytes on IMAGE, 601 on TAPE\n",
       "800 BAD 600 FM 500 400 FM FM"},
      {"a file missing", "800 BAD 600 FM 500 BAD FM FM", "800 700 600 FM FM",
       "reelrescue: TAPE: file 1 taken from IMAGE alone: file 1 holds 2 blocks on IMAGE, 0 on TAPE\n",
       "800 700 600 FM 500 BAD FM FM"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rescue_run a = rescue(c.image, c.tape);
    EXPECT_EQ(a.r.status, 2);
    EXPECT_TRUE(a.image_unchanged);
    std::string err = a.r.err;
    for (size_t p; (p = err.find(a.r.dir + "/tape.tap")) != std::string::npos;)
      err.replace(p, a.r.dir.size() + 9, "TAPE");
    // The blocks of these tapes hold other bytes where a bad block came
    // first (the builder's patterns count good blocks): conflicts follow.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(tb::describe(a.out), c.out);
    EXPECT_NE(a.r.out.find("layout differs"), std::string::npos) << a.r.out;
  }
}

// A long bad stretch of the capture is walked whole: its bad records are
// what the capture holds, and the blocks the other capture read replace them.
TEST(Reelrescue, LongBadStretchOfTheCapture) {
  std::string bad, good;
  for (int i = 0; i < 14; ++i) {
    bad += "BAD ";
    good += "100 ";
  }
  rescue_run a = rescue("800 " + bad + "FM 500 FM FM", "800 " + good + "FM 500 FM FM");
  EXPECT_EQ(a.r.status, 0) << a.r.err;
  EXPECT_EQ(tb::describe(a.out), "800 " + good + "FM 500 FM FM");
}

// Each refusal with its reason, and nothing written: a pipe among them,
// since both captures are read more than once.
TEST(Reelrescue, RefusalsWriteNothing) {
  const std::string usage = "Try 'reelrescue --help' for more information.\n";
  struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no OUT", {"image.tap", "tape.tap"}, 1, "reelrescue: IMAGE, TAPE and -o OUT are needed\n" + usage},
      {"OUT exists", {"-o", "image.tap", "image.tap", "tape.tap"}, 1,
       "reelrescue: image.tap exists: OUT must be a new name\n"},
      {"-r out of range", {"-r", "1001", "-o", "out.tap", "image.tap", "tape.tap"}, 1,
       "reelrescue: -r 1001 out of range (0 to 1000)\n" + usage},
      {"IMAGE damaged", {"-o", "out.tap", "damaged.tap", "tape.tap"}, 3,
       "reelrescue: damaged.tap cannot be read whole: damage at byte 816 (file 0)\n"},
      {"IMAGE from a pipe", {"-o", "out.tap", "pipe", "tape.tap"}, 1,
       "reelrescue: pipe is a pipe: IMAGE is read more than once (for its layout, then into OUT); save it to a file "
       "and give that\n"},
      {"TAPE from a pipe", {"-o", "out.tap", "image.tap", "/dev/stdin"}, 1,
       "reelrescue: /dev/stdin is a pipe: TAPE, a capture, is read twice (for its layout beside IMAGE, then for its "
       "blocks); save it to a file and give that\n"},
      {"TAPE a directory", {"-o", "out.tap", "image.tap", "."}, 1,
       "reelrescue: .: not a tape: it is a directory, neither a tape image file nor a tape drive\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = e2e::tapes_dir(
        {{"image.tap", "800 BAD FM FM"}, {"tape.tap", "800 700 FM FM"}, {"damaged.tap", "800 BAD TRUNC:500"}});
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0666), 0);
    const std::string before = e2e::read_file(dir + "/image.tap");
    e2e::run_opts o;
    o.dir = dir;
    o.input = tb::build("800 700 FM FM");
    o.deadline = std::chrono::seconds(10);
    e2e::run_result r = e2e::run(e2e::bin("reelrescue"), c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.files.count("out.tap"), 0u);
    EXPECT_EQ(r.files.size(), 3u);
    EXPECT_EQ(e2e::read_file(dir + "/image.tap"), before);
    e2e::remove_dir(dir);
  }
}

// OUT gets the mode a plain create gives (0666 less the umask), and its
// rename never replaces a file that took the name while OUT was written:
// here one made while strace holds the rename back (and again where the
// file system cannot rename without replacing, and a link takes its place).
TEST(Reelrescue, OutIsCreatedPlainlyAndNeverWrittenOver) {
  {
    const std::string dir = e2e::tapes_dir({{"image.tap", "800 BAD FM FM"}, {"tape.tap", "800 700 FM FM"}});
    e2e::run_opts o;
    o.dir = dir;
    e2e::run_result r = e2e::run("/bin/sh", {"-c", "umask 027 && exec " + e2e::bin("reelrescue") +
                                                   " -o out.tap image.tap tape.tap"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/out.tap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    e2e::remove_dir(dir);
  }
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "strace cannot trace here";
  struct race_case {
    const char *name;
    std::vector<std::string> filters;
  } races[] = {
      {"the rename held back", {"-e", "inject=rename,renameat,renameat2:delay_enter=1000000"}},
      {"no rename that cannot replace: a link, held back",
       {"-e", "inject=renameat2:error=EINVAL", "-e", "inject=rename,renameat,link,linkat:delay_enter=1000000"}},
  };
  for (const auto &c : races) {
    SCOPED_TRACE(c.name);
    const std::string dir = e2e::tapes_dir({{"image.tap", "800 BAD FM FM"}, {"tape.tap", "800 700 FM FM"}});
    std::vector<std::string> filters = {"-f", "-e", "trace=rename,renameat,renameat2,link,linkat"};
    filters.insert(filters.end(), c.filters.begin(), c.filters.end());
    const std::vector<std::string> args =
        e2e::traced(dir + "/strace.log", filters, e2e::bin("reelrescue"), {"-o", "out.tap", "image.tap", "tape.tap"});
    // The file that takes OUT's name as soon as the temporary image is there.
    std::thread meanwhile([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        for (const auto &f : e2e::files_in(dir))
          if (f.first.rfind("out.tap.part", 0) == 0) {
            e2e::write_file(dir + "/out.tap", "not to be written over");
            return;
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    e2e::run_opts o;
    o.dir = dir;
    e2e::run_result r = e2e::run(strace, args, o);
    meanwhile.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::read_file(dir + "/out.tap"), "not to be written over");
    EXPECT_NE(r.err.find(": the rename to OUT failed: File exists\nreelrescue: out.tap is not written\n"),
              std::string::npos)
        << r.err;
    for (const auto &f : e2e::files_in(dir)) EXPECT_EQ(f.first.find(".part"), std::string::npos) << f.first;
    e2e::remove_dir(dir);
  }
}

// Two captures that read a block at the same place with the same first
// bytes, one of them longer, read it differently: a conflict, found from the
// lengths before any byte past the shorter block is looked at.
TEST(Reelrescue, ConflictOfEqualPrefixes) {
  const std::string longer = tb::pattern(0, 600), shorter = longer.substr(0, 400);
  auto block = [](const std::string &bytes) {
    walk_event ev;
    ev.kind = walk_event::block;
    ev.count = 1;
    ev.length = static_cast<int64_t>(bytes.size());
    ev.data = reinterpret_cast<const unsigned char *>(bytes.data());
    return ev;
  };
  EXPECT_TRUE(rescue_conflict(block(shorter), block(longer)));
  EXPECT_TRUE(rescue_conflict(block(longer), block(shorter)));
  EXPECT_FALSE(rescue_conflict(block(longer), block(std::string(longer))));
  std::string other = longer;
  other[599] ^= 1;
  EXPECT_TRUE(rescue_conflict(block(longer), block(other)));
}

// reelmap past an 11-block bad stretch in file 0 of 3: files 1 and 2 are
// listed, the file cut short is named, and the status says not all was read.
TEST(ReelmapSkip, FilesAfterTheStretchAreListed) {
  std::string bad;
  for (int i = 0; i < 11; ++i) bad += "BAD ";
  const std::string dir = e2e::tapes_dir({{"in.tap", "800 " + bad + "801 FM 700x2 FM 600 FM FM"}});
  e2e::run_opts o;
  o.dir = dir;
  e2e::run_result r = e2e::run(e2e::bin("reelmap"), {"--skip-bad-stretch", dir + "/in.tap"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("file 1: 2 blocks, 1400 bytes: 700x2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file 2: 1 blocks, 600 bytes: 600\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(": file 0 cut short at block 12: 11 failed reads in a row"), std::string::npos) << r.err;
  e2e::run_result plain = e2e::run(e2e::bin("reelmap"), {dir + "/in.tap"}, o);
  EXPECT_EQ(plain.out.find("file 1:"), std::string::npos) << plain.out;
  e2e::remove_dir(dir);
}

}  // namespace
