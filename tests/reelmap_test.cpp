// reelmap end to end on tape images: the listing, its JSON form, the
// digests against sha256sum of reeldump's disc files, the exit statuses and
// the messages on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;
using json = nlohmann::json;

// reelmap ARGS in a fresh scratch directory holding images, by name and
// description.
e2e::run_result reelmap_on(const std::vector<std::pair<std::string, std::string>> &images, const args_t &args) {
  e2e::run_opts o;
  o.dir = e2e::tapes_dir(images);
  return e2e::run(e2e::bin("reelmap"), args, o);
}

e2e::run_result reelmap(const std::string &desc, const args_t &args) { return reelmap_on({{"tape.tap", desc}}, args); }

std::string sh_quote(const std::string &s) { return "'" + s + "'"; }

// ---------------------------------------------------------------------------
// Listings: every kind of ending, bad blocks, blocks longer than the read.

struct listing_case {
  const char *name;
  std::string desc;
  args_t args;
  std::string out;
  int status;
  std::string err;  // all of standard error
};

TEST(ReelmapListing, EndingsBadBlocksAndLongBlocks) {
  const std::string two = "end: two file marks\n";
  const std::string stop0_failed =
      "stop: two file marks after file 0, only failed reads between; reeldump and reelcopy stop there without -E\n";
  const std::string stop0 = "stop: two file marks after file 0; reeldump and reelcopy stop there without -E\n";
  // clang-format off
  const std::vector<listing_case> cases = {
      {"two closing marks", "800x3 FM 1024 801 FM FM", {"tape.tap"},
       "file 0: 3 blocks, 2400 bytes: 800x3\n"
       "file 1: 2 blocks, 1825 bytes: 1024 801\n" +
           two + "total: 2 files, 5 blocks, 4225 bytes, 0 bad blocks\n",
       0, ""},
      {"what follows two marks is mapped, and where the tools stop is marked", "800 FM FM 500 FM FM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n" + stop0 +
           "file 1: 0 blocks, 0 bytes\n"
           "file 2: 1 blocks, 500 bytes: 500\n" +
           two + "total: 3 files, 2 blocks, 1300 bytes, 0 bad blocks\n",
       0, ""},
      {"a tape that begins with two marks", "FM FM 500 FM FM", {"tape.tap"},
       "file 0: 0 blocks, 0 bytes\n" + stop0 +
           "file 1: 0 blocks, 0 bytes\n"
           "file 2: 1 blocks, 500 bytes: 500\n" +
           two + "total: 3 files, 1 blocks, 500 bytes, 0 bad blocks\n",
       0, ""},
      {"two marks between every block: one stop, and every block mapped", "FM FM 14 FM FM 528 FM FM", {"tape.tap"},
       "file 0: 0 blocks, 0 bytes\n" + stop0 +
           "file 1: 0 blocks, 0 bytes\n"
           "file 2: 1 blocks, 14 bytes: 14\n"
           "file 3: 0 blocks, 0 bytes\n"
           "file 4: 1 blocks, 528 bytes: 528\n" +
           two + "total: 5 files, 2 blocks, 542 bytes, 0 bad blocks\n",
       0, ""},
      {"only marks follow two marks: the tools stop before them", "800 FM FM FM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n" + stop0 +
           "file 1: 0 blocks, 0 bytes\n" +
           two + "total: 2 files, 1 blocks, 800 bytes, 0 bad blocks\n",
       0, ""},
      {"two marks, then the end of the medium", "800 FM FM EOM 500 FM FM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n" + two + "total: 1 files, 1 blocks, 800 bytes, 0 bad blocks\n", 0, ""},
      {"one mark, then the end of the image", "800x2 FM 700 FM", {"tape.tap"},
       "file 0: 2 blocks, 1600 bytes: 800x2\n"
       "file 1: 1 blocks, 700 bytes: 700\n"
       "end: the end of the data after a file mark\n"
       "total: 2 files, 3 blocks, 2300 bytes, 0 bad blocks\n",
       0, ""},
      {"no mark after the last block", "800x2 FM 700x2", {"tape.tap"},
       "file 0: 2 blocks, 1600 bytes: 800x2\n"
       "file 1: 2 blocks, 1400 bytes: 700x2\n"
       "end: the end of the data, no file mark after the last block\n"
       "total: 2 files, 4 blocks, 3000 bytes, 0 bad blocks\n",
       0, ""},
      {"an end-of-medium word after a block", "800 FM 700 EOM 900 FM FM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n"
       "file 1: 1 blocks, 700 bytes: 700\n"
       "end: an end-of-medium marker, no file mark after the last block\n"
       "total: 2 files, 2 blocks, 1500 bytes, 0 bad blocks\n",
       0, ""},
      {"an end-of-medium word after a mark", "800 FM EOM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n"
       "end: an end-of-medium marker after a file mark\n"
       "total: 1 files, 1 blocks, 800 bytes, 0 bad blocks\n",
       0, ""},
      {"a blank tape", "", {"tape.tap"}, "end: the end of the data\ntotal: 0 files, 0 blocks, 0 bytes, 0 bad blocks\n",
       0, ""},
      {"gaps and private objects are passed over", "800 GAP 800 HALF PRIV PREC:10 800 FM FM", {"tape.tap"},
       "file 0: 3 blocks, 2400 bytes: 800x3\n" + two + "total: 1 files, 3 blocks, 2400 bytes, 0 bad blocks\n", 0, ""},
      {"bad blocks where they are, with what was recovered",
       "800 BAD 800 BAD:500 BAD:500 BAD:7 FM BAD BAD FM FM", {"tape.tap"},
       "file 0: 6 blocks, 1600 bytes: 800 BAD 800 BAD:500x2 BAD:7\n" + stop0_failed +
           "file 1: 2 blocks, 0 bytes: BADx2\n" +
           two + "total: 2 files, 8 blocks, 1600 bytes, 6 bad blocks\n",
       2, "reelmap: tape.tap: 6 bad blocks; their bytes are in no total and no checksum\n"},
      {"a mark, a bad block, a mark: where the tools stop, and the map goes on", "800 FM BAD FM FM", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n" + stop0_failed +
           "file 1: 1 blocks, 0 bytes: BAD\n" +
           two + "total: 2 files, 2 blocks, 800 bytes, 1 bad blocks\n",
       2, "reelmap: tape.tap: 1 bad block; its bytes are in no total and no checksum\n"},
      {"ten failed reads in a row are read over, a mark does not end the row, the 11th ends it",
       "800 BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD 800 BAD BAD BAD BAD BAD FM BAD BAD BAD BAD BAD BAD 700 FM FM",
       {"tape.tap"},
       "file 0: 17 blocks, 1600 bytes: 800 BADx10 800 BADx5\n"
       "file 1: 6 blocks, 0 bytes: BADx6\n"
       "end: 11 failed reads in a row\n"
       "total: 2 files, 23 blocks, 1600 bytes, 21 bad blocks\n",
       3,
       "reelmap: tape.tap: 21 bad blocks; their bytes are in no total and no checksum\n"
       "reelmap: tape.tap: 11 reads in a row failed in file 1: reeldump and reelcopy end there with a read error, "
       "and nothing after is listed\n"},
      {"a block longer than -b", "800 FM 400 2000 300 FM FM", {"-b", "1000", "tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n"
       "file 1: 1 blocks, 400 bytes: 400 LONG:2000\n"
       "end: a block of 2000 bytes, longer than the read size 1000\n"
       "total: 2 files, 2 blocks, 1200 bytes, 0 bad blocks\n",
       3, "reelmap: tape.tap: file 1 holds a block of 2000 bytes, longer than the read size 1000; read it with -b 2000\n"},
      {"a block longer than the tools read", "1048576 1048577 FM FM", {"tape.tap"},
       "file 0: 1 blocks, 1048576 bytes: 1048576 LONG:1048577\n"
       "end: a block of 1048577 bytes, longer than the read size 1048576\n"
       "total: 1 files, 1 blocks, 1048576 bytes, 0 bad blocks\n",
       3, "reelmap: tape.tap: file 0 holds a block of 1048577 bytes, longer than the tools read (1048576)\n"},
      {"-b 0 is the default", "1048576 FM FM", {"-b", "0", "tape.tap"},
       "file 0: 1 blocks, 1048576 bytes: 1048576\n" + two + "total: 1 files, 1 blocks, 1048576 bytes, 0 bad blocks\n",
       0, ""},
      // 800 FM 500 is 4 + 800 + 4, 4, then 4 + 500 + 4 bytes; the cut record
      // begins at 1320 and the image is 1320 + 4 + 250 bytes long.
      {"damage: where, and how to cut the image there", "800 FM 500 TRUNC:500", {"tape.tap"},
       "file 0: 1 blocks, 800 bytes: 800\n"
       "file 1: 1 blocks, 500 bytes: 500\n"
       "end: damage at byte 1320 of 1574\n"
       "total: 2 files, 2 blocks, 1300 bytes, 0 bad blocks\n",
       3,
       "reelmap: tape.tap: damage at byte 1320 of 1574: the whole objects end there\n"
       "reelmap: tape.tap: to keep them and drop the 254 bytes after, cut the image there:\n"
       "  truncate -s 1320 tape.tap\n"},
      {"damage after bad blocks is worse", "BAD FM MISMATCH:100", {"tape.tap"},
       "file 0: 1 blocks, 0 bytes: BAD\n"
       "end: damage at byte 12 of 120\n"
       "total: 1 files, 1 blocks, 0 bytes, 1 bad blocks\n",
       3,
       "reelmap: tape.tap: 1 bad block; its bytes are in no total and no checksum\n"
       "reelmap: tape.tap: damage at byte 12 of 120: the whole objects end there\n"
       "reelmap: tape.tap: to keep them and drop the 108 bytes after, cut the image there:\n"
       "  truncate -s 12 tape.tap\n"},
      // A script: "#!/b" reads as a private record too long for the file.
      {"a file that is no image", "RAW:23212f62696e2f73680a", {"tape.tap"},
       "end: damage at byte 0 of 10\ntotal: 0 files, 0 blocks, 0 bytes, 0 bad blocks\n", 3,
       "reelmap: tape.tap: no SIMH tape image: no block or file mark before the damage at byte 0\n"},
      // "root" reads as a private marker, which is passed over.
      {"text whose first word is a private marker", "RAW:726f6f743a783a30", {"tape.tap"},
       "end: damage at byte 4 of 8\ntotal: 0 files, 0 blocks, 0 bytes, 0 bad blocks\n", 3,
       "reelmap: tape.tap: no SIMH tape image: no block or file mark before the damage at byte 4\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = reelmap(c.desc, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The hint to cut a damaged image is a command that works as printed, also
// for a name the shell would split, and the image it leaves reads to its end.
// A half gap (FFFEFFFF) is no whole object: the cut goes before it.
TEST(ReelmapListing, CuttingTheImageAsTold) {
  struct cut_case {
    const char *name;
    std::string whole, damaged;  // what the cut keeps, what follows it
    const char *first;           // the first line of the explanation
  };
  // clang-format off
  const std::vector<cut_case> cases = {
      {"a record cut off", tb::build("800 FM 500"), tb::build("TRUNC:300"),
       "reelmap: it's a tape.tap: damage at byte 1320 of 1474: the whole objects end there\n"},
      {"a half gap's word at the end", tb::build("80"), tb::build("RAW:fffffeff"),
       "reelmap: it's a tape.tap: damage at byte 90 of 92: the whole objects end at byte 88\n"},
      // Two bytes on from the half gap, FE FF 00 70 is a private marker, whole.
      {"a half gap and a whole object after it", tb::build("80 RAW:fffffeff0070"), tb::build("RAW:01"),
       "reelmap: it's a tape.tap: damage at byte 94 of 95: the whole objects end there\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::scratch_dir();
    const std::string name = "it's a tape.tap";
    e2e::write_file(dir + "/" + name, c.whole + c.damaged);
    e2e::run_opts o;
    o.dir = dir;
    e2e::run_result r = e2e::run(e2e::bin("reelmap"), {name}, o);
    EXPECT_EQ(r.status, 3);
    const std::string cmd = "truncate -s " + std::to_string(c.whole.size()) + " 'it'\\''s a tape.tap'";
    EXPECT_EQ(r.err, c.first + std::string("reelmap: it's a tape.tap: to keep them and drop the ") +
                         std::to_string(c.damaged.size()) + " bytes after, cut the image there:\n  " + cmd + "\n");
    EXPECT_EQ(e2e::run("/bin/sh", {"-c", cmd}, o).status, 0);
    r = e2e::run(e2e::bin("reelmap"), {name}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("end: the end of the data, no file mark after the last block\n"), std::string::npos);
    EXPECT_EQ(e2e::read_file(dir + "/" + name), c.whole);
    // reelcopy -A appends after it, as after any sound tape.
    e2e::write_file(dir + "/more.tap", tb::build("100 FM FM"));
    EXPECT_EQ(e2e::run(e2e::bin("reelcopy"), {"-A", "more.tap", name}, o).status, 0);
    r = e2e::run(e2e::bin("reelmap"), {name}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": 100\nend: two file marks\n"), std::string::npos) << r.out;
  }
}

// Several tapes: a heading for each, the highest status, and every tape
// listed whatever the one before it did.
TEST(ReelmapListing, SeveralTapes) {
  e2e::run_result r = reelmap_on({{"a.tap", "800 FM FM"}, {"b.tap", "BAD FM FM"}}, {"a.tap", "missing.tap", "b.tap"});
  EXPECT_EQ(r.out,
            "tape: a.tap\n"
            "file 0: 1 blocks, 800 bytes: 800\n"
            "end: two file marks\n"
            "total: 1 files, 1 blocks, 800 bytes, 0 bad blocks\n"
            "\ntape: missing.tap\n"
            "\ntape: b.tap\n"
            "file 0: 1 blocks, 0 bytes: BAD\n"
            "end: two file marks\n"
            "total: 1 files, 1 blocks, 0 bytes, 1 bad blocks\n");
  EXPECT_EQ(r.err,
            "reelmap: cannot open missing.tap: No such file or directory\n"
            "reelmap: b.tap: 1 bad block; its bytes are in no total and no checksum\n");
  EXPECT_EQ(r.status, 2);
}

// ---------------------------------------------------------------------------
// -c: the digest of each file equals sha256sum of reeldump's disc file.

// The digests of reelmap -c, in file order.
std::vector<std::string> digests(const std::string &out) {
  std::vector<std::string> d;
  for (size_t at = 0; (at = out.find(", sha256 ", at)) != std::string::npos; at += 9)
    d.push_back(out.substr(at + 9, 64));
  return d;
}

TEST(ReelmapDigest, EqualsSha256sumOfReeldumpFiles) {
  const std::string sample = std::string(REELTOOLS_SOURCE_DIR) + "/examples/sample.tap";
  // clang-format off
  const std::vector<std::pair<const char *, std::string>> tapes = {
      {"the sample tape", e2e::read_file(sample)},
      {"an empty file first, bad blocks left out, large blocks",
       tb::build("FM 800x3 FM 1024 801 BAD:600 801 FM 7 BAD 32768 20000 FM 1048576 3 FM FM")},
      {"no closing mark", tb::build("100 FM 200x3")},
  };
  // clang-format on
  for (const auto &[name, image] : tapes) {
    SCOPED_TRACE(name);
    e2e::run_opts o;
    o.dir = e2e::scratch_dir();
    e2e::write_file(o.dir + "/tape.tap", image);
    e2e::run_result map = e2e::run(e2e::bin("reelmap"), {"-c", "tape.tap"}, o);
    ASSERT_LE(map.status, 2) << map.err;
    std::vector<std::string> d = digests(map.out);
    // reeldump -b 1048576 in a directory of its own: file_0, file_1, ...
    e2e::run_opts od;
    od.dir = o.dir + "/dump";
    ASSERT_EQ(e2e::run("/bin/mkdir", {od.dir}).status, 0);
    e2e::run_result dump = e2e::run(e2e::bin("reeldump"), {"-b", "1048576", "../tape.tap"}, od);
    ASSERT_EQ(dump.status, 0) << dump.out;
    ASSERT_EQ(dump.files.size(), d.size() + 1);  // and the empty one made at the last mark
    for (size_t k = 0; k < d.size(); ++k) {
      e2e::run_result sum = e2e::run("/bin/sh", {"-c", "sha256sum file_" + std::to_string(k)}, od);
      EXPECT_EQ(sum.out, d[k] + "  file_" + std::to_string(k) + "\n");
    }
  }
}

// ---------------------------------------------------------------------------
// --json: the same listing as one document per tape, a line each.

TEST(ReelmapJson, OneDocumentPerTape) {
  e2e::run_result r = reelmap_on({{"a.tap", "800x3 BAD:500 BAD FM 1024 1048577"}, {"b.tap", "800 FM TRUNC:100"}},
                                 {"--json", "-c", "a.tap", "none.tap", "b.tap"});
  EXPECT_EQ(r.status, 3);
  std::vector<json> docs;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    docs.push_back(json::parse(r.out.substr(at, nl - at)));
  ASSERT_EQ(docs.size(), 3u) << r.out;

  const json &a = docs[0];
  EXPECT_EQ(a["tape"], "a.tap");
  EXPECT_EQ(a["kind"], "image");
  EXPECT_EQ(a["read_size"], 1048576);
  EXPECT_EQ(a["start"], json::parse(R"({"file":0,"block":0})"));
  ASSERT_EQ(a["files"].size(), 2u);
  json f0 = a["files"][0];
  EXPECT_EQ(f0["sha256"].get<std::string>().size(), 64u);
  f0.erase("sha256");
  // An unlabelled file, of no kind that is known.
  const std::string unlabelled = R"("role":"unlabelled","data_set":null,"labels":[],"contents":{"kind":"unknown",
      "variant":null,"byte_order":null,"records":null,"evidence":null,"why":null,"labels":null})";
  EXPECT_EQ(f0, json::parse(R"({"file":0,"blocks":5,"bytes":2400,"bad":2,"sizes":[
      {"size":800,"count":3},{"bad":true,"recovered":500,"count":1},{"bad":true,"count":1}],)" + unlabelled + "}"));
  json f1 = a["files"][1];
  f1.erase("sha256");
  EXPECT_EQ(f1, json::parse(R"({"file":1,"blocks":1,"bytes":1024,"bad":0,"sizes":[
      {"size":1024,"count":1},{"too_long":true,"size":1048577,"count":1}],)" + unlabelled + "}"));
  EXPECT_EQ(a["end"], json::parse(R"({"kind":"too_long","size":1048577,"read_size":1048576})"));
  EXPECT_EQ(a["total"], json::parse(R"({"files":2,"blocks":6,"bytes":3424,"bad":2})"));
  EXPECT_EQ(a["status"], 3);

  EXPECT_EQ(docs[1], json::parse(R"({"version":3,"tape":"none.tap","error":"cannot open: No such file or directory",
                                     "files":[],"status":1})"));

  EXPECT_EQ(docs[2]["end"], json::parse(R"({"kind":"damage","offset":812,"image_size":866})"));
  EXPECT_EQ(docs[2]["status"], 3);

  // The endings that are no failure.
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"800 FM FM", R"({"kind":"marks"})"},
      {"800 FM", R"({"kind":"end","after_mark":true})"},
      {"800", R"({"kind":"end","after_mark":false})"},
      {"800 EOM", R"({"kind":"eom","after_mark":false})"},
  };
  // clang-format on
  for (const auto &[desc, end] : ends) {
    SCOPED_TRACE(desc);
    e2e::run_result e = reelmap(desc, {"--json", "tape.tap"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(json::parse(e.out)["end"], json::parse(end));
  }
}

// A pipe given by its path (/dev/stdin, a FIFO) is read once, as "-" is, its
// digests made on that one pass: the listing of the file itself, and with
// --json one whole document.
TEST(ReelmapJson, PipesByPathAreReadOnce) {
  const std::string desc = "800x3 FM 1024 BAD FM 700 FM FM";
  const std::string dir = e2e::tapes_dir({{"in.tap", desc}});
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  e2e::run_opts o;
  o.dir = dir;
  o.deadline = std::chrono::seconds(20);
  const e2e::run_result file = e2e::run(e2e::bin("reelmap"), {"-c", "in.tap"}, o);
  ASSERT_EQ(file.status, 2);
  ASSERT_NE(file.out.find("sha256 "), std::string::npos) << file.out;
  const e2e::run_result file_json = e2e::run(e2e::bin("reelmap"), {"-c", "--json", "in.tap"}, o);
  for (const char *path : {"/dev/stdin", "fifo"}) {
    SCOPED_TRACE(path);
    for (bool as_json : {false, true}) {
      std::thread writer;
      e2e::run_opts p = o;
      if (std::string(path) == "fifo") {
        writer = std::thread([&] { std::ofstream(dir + "/fifo", std::ios::binary) << tb::build(desc); });
      } else {
        p.input = tb::build(desc);
      }
      args_t args = {"-c", path};
      if (as_json) args.insert(args.begin(), "--json");
      const e2e::run_result r = e2e::run(e2e::bin("reelmap"), args, p);
      if (writer.joinable()) writer.join();
      EXPECT_EQ(r.status, 2);
      if (!as_json) {
        EXPECT_EQ(r.out, file.out);
        EXPECT_EQ(r.err, "reelmap: " + std::string(path) + ": 1 bad block; its bytes are in no total and no checksum\n");
        continue;
      }
      json j = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      json want = json::parse(file_json.out);
      EXPECT_EQ(j["files"], want["files"]);
      EXPECT_EQ(j["total"], want["total"]);
    }
  }
}

// ---------------------------------------------------------------------------
// The whole tape: where reeldump and reelcopy stop without -E, in both forms.

TEST(ReelmapWholeTape, StopPointInJson) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"80x2 FM FM 512x3 FM FM", R"({"after_file":0,"failed_between":false,"empty_data_set":null})"},
      {"100 FM BAD FM 200 300 FM FM", R"({"after_file":0,"failed_between":true,"empty_data_set":null})"},
      {"100 FM 200 FM FM", "null"},
      {"100 FM BAD FM", "null"},  // nothing follows: the tools lose nothing there
      {"", "null"},
      {"RAW:23212f62696e2f73680a", "null"},  // no image at all: no file, and the list all the same
  };
  // clang-format on
  for (const auto &[desc, stop] : cases) {
    SCOPED_TRACE(desc);
    e2e::run_result r = reelmap(desc, {"--json", "tape.tap"});
    json j = json::parse(r.out);
    EXPECT_EQ(j["version"], 3);
    EXPECT_EQ(j["stop"], json::parse(stop));
    EXPECT_TRUE(j["files"].is_array());
    // The files of the text form, in the same order.
    e2e::run_result t = reelmap(desc, {"tape.tap"});
    size_t lines = 0;
    for (size_t at = 0; (at = t.out.find("\nfile ", at)) != std::string::npos; ++at) ++lines;
    if (t.out.rfind("file ", 0) == 0) ++lines;
    EXPECT_EQ(j["files"].size(), lines) << t.out;
  }
  e2e::run_result r = reelmap("80x2 FM FM 512x3 FM FM", {"--json", "tape.tap"});
  json j = json::parse(r.out);
  ASSERT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(j["files"][2]["sizes"], json::parse(R"([{"size":512,"count":3}])"));
  EXPECT_EQ(j["total"], json::parse(R"({"files":3,"blocks":5,"bytes":1696,"bad":0})"));
  EXPECT_EQ(j["end"], json::parse(R"({"kind":"marks"})"));
  EXPECT_EQ(r.status, 0);
}

// The text form and the JSON form say the same, and the map agrees with
// reeldump -E, which reads every file the map lists (and the empty file made
// at the last mark).
TEST(ReelmapWholeTape, AgreesWithReeldumpToTheEnd) {
  for (const std::string desc : {"80x3 FM FM 80x2 FM FM 512x54 EOM", "FM FM 14 FM FM 528 FM FM 14 EOM"}) {
    SCOPED_TRACE(desc);
    e2e::run_opts o;
    o.dir = e2e::tapes_dir({{"tape.tap", desc}});
    e2e::run_result map = e2e::run(e2e::bin("reelmap"), {"--json", "tape.tap"}, o);
    json j = json::parse(map.out);
    ASSERT_EQ(e2e::run("/bin/mkdir", {o.dir + "/dump"}).status, 0);
    e2e::run_opts od;
    od.dir = o.dir + "/dump";
    e2e::run_result dump = e2e::run(e2e::bin("reeldump"), {"-E", "../tape.tap"}, od);
    EXPECT_EQ(dump.status, 0) << dump.err;
    ASSERT_GE(dump.files.size(), j["files"].size());
    int64_t bytes = 0;
    for (size_t k = 0; k < j["files"].size(); ++k) {
      EXPECT_EQ(j["files"][k]["bytes"], dump.files["file_" + std::to_string(k)].size());
      bytes += j["files"][k]["bytes"].get<int64_t>();
    }
    EXPECT_EQ(j["total"]["bytes"], bytes);
    EXPECT_EQ(tb::files(tb::build(desc)).size(), j["files"].size());
  }
}

// Every tape name in the text form as the shell reads it back, on one line,
// so that no name splits the listing or fakes a line of it.
TEST(ReelmapWholeTape, TapeNamesQuoted) {
  std::string dir = e2e::scratch_dir();
  const std::string fake = "x.tap\nfile 0: 1 blocks, 800 bytes, sha256 " + std::string(64, '0') + ": 800";
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a.tap", "a.tap"},
      {"it's a tape.tap", "'it'\\''s a tape.tap'"},
      {fake, "x.tap$'\\n''file 0: 1 blocks, 800 bytes, sha256 " + std::string(64, '0') + ": 800'"},
      {"tab\there", "tab$'\\t'here"},
  };
  // clang-format on
  for (const auto &[name, shown] : names) {
    SCOPED_TRACE(shown);
    e2e::write_file(dir + "/" + name, tb::build("800 FM FM"));
    e2e::run_opts o;
    o.dir = dir;
    e2e::run_result r = e2e::run(e2e::bin("reelmap"), {"-c", name, name}, o);
    EXPECT_EQ(r.status, 0);
    size_t tapes = 0, files = 0;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = r.out.substr(at, nl - at);
      if (line.rfind("tape: ", 0) == 0) {
        EXPECT_EQ(line, "tape: " + shown);
        ++tapes;
      }
      if (line.rfind("file ", 0) == 0) ++files;
    }
    EXPECT_EQ(tapes, 2u);
    EXPECT_EQ(files, 2u);
    // The quoted name names the tape again in a shell that reads $'...'.
    if (::access("/bin/bash", X_OK) == 0) {
      e2e::run_result b = e2e::run("/bin/bash", {"-c", "cat -- " + shown + " | wc -c"}, o);
      EXPECT_EQ(b.out, std::to_string(tb::build("800 FM FM").size()) + "\n");
    }
  }
}

// ---------------------------------------------------------------------------
// The check of a copy in the manual: the files' lines of both maps compared
// (block sizes, bad blocks and digests), not how the data ends.

// The real tapes beside the checkout, or where REELTOOLS_REAL_TAPES says.
std::string real_tapes_dir() { return e2e::real_tapes(); }

// The manual's recipe, on a map of the reel and the copy: 0 and nothing
// printed when they hold the same.
e2e::run_result copy_check(const e2e::run_opts &o, const std::string &reel, const std::string &copy) {
  const std::string map = sh_quote(e2e::bin("reelmap"));
  return e2e::run("/bin/sh",
                  {"-c", map + " -c " + reel + " | grep '^file ' > reel.map && " + map + " -c " + copy +
                             " | grep '^file ' | diff reel.map -"},
                  o);
}

TEST(ReelmapCopyCheck, ManualRecipeOnRealTapes) {
  int checked = 0;
  for (const char *tape : {"132_pt1.tap", "1kblks_43blks.tap", "tss_4secs.tap"}) {
    const std::string path = real_tapes_dir() + "/" + tape;
    if (::access(path.c_str(), R_OK) != 0) continue;
    SCOPED_TRACE(tape);
    e2e::run_opts o;
    o.dir = e2e::scratch_dir();
    e2e::write_file(o.dir + "/reel.tap", e2e::read_file(path));
    e2e::write_file(o.dir + "/archive.tap", "");
    e2e::run_result copy = e2e::run(e2e::bin("reelcopy"), {"-E", "reel.tap", "archive.tap"}, o);
    ASSERT_EQ(copy.status, 0) << copy.err;
    e2e::run_result check = copy_check(o, "reel.tap", "archive.tap");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "");
    // A copy with one byte changed, and one made without -E where the tape
    // holds more after two marks, fail the check.
    std::string changed = e2e::read_file(o.dir + "/archive.tap");
    changed[changed.size() / 2] ^= 1;
    e2e::write_file(o.dir + "/changed.tap", changed);
    EXPECT_EQ(copy_check(o, "reel.tap", "changed.tap").status, 1);
    e2e::write_file(o.dir + "/short.tap", "");
    ASSERT_EQ(e2e::run(e2e::bin("reelcopy"), {"reel.tap", "short.tap"}, o).status, 0);
    if (std::string(tape) == "132_pt1.tap") {
      EXPECT_EQ(copy_check(o, "reel.tap", "short.tap").status, 1);
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no real tapes in " << real_tapes_dir();
}

// ---------------------------------------------------------------------------
// The command line and the output.

TEST(ReelmapOptions, HelpVersionAndRefusals) {
  e2e::run_result v = reelmap("", {"--version"});
  EXPECT_EQ(v.out, e2e::version_line("reelmap"));
  EXPECT_EQ(v.status, 0);
  e2e::run_result h = reelmap("", {"--help"});
  EXPECT_EQ(
      h.out.rfind("Usage: reelmap [-c] [-b SIZE] [-r N] [--skip-bad-stretch] [--format NAME] [--json]\n"
                  "               [--html FILE] [--fixed-block] [--stop-on-alert] TAPE...\n",
                  0),
      0u)
      << h.out;
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);

  const std::string hint = "Try 'reelmap --help' for more information.\n";
  // clang-format off
  const std::vector<std::pair<args_t, std::string>> refusals = {
      {{}, "reelmap: no tape given\n" + hint},
      {{"-x", "tape.tap"}, "reelmap: unknown option -x\n" + hint},
      {{"--jsn", "tape.tap"}, "reelmap: unknown option --jsn\n" + hint},
      {{"tape.tap", "-b"}, "reelmap: option -b needs a value\n" + hint},
      {{"tape.tap", "--html"}, "reelmap: option --html needs a value\n" + hint},
      // a long option is named as written, not by its value
      {{"tape.tap", "--format"}, "reelmap: option --format needs a value\n" + hint},
      {{"--json=yes", "tape.tap"}, "reelmap: unknown option --json=yes\n" + hint},
      {{"-b", "1048577", "tape.tap"}, "reelmap: read size 1048577 out of range (1 to 1048576)\n" + hint},
      {{"-b", "-1", "tape.tap"}, "reelmap: read size -1 out of range (1 to 1048576)\n" + hint},
      {{"-b", "512x", "tape.tap"}, "reelmap: read size 512x out of range (1 to 1048576)\n" + hint},
      {{"no/such.tap"}, "reelmap: cannot open no/such.tap: No such file or directory\n"},
      {{"/dev/null"},
       "reelmap: /dev/null: not a tape: it is a character device that answers no tape request: no tape drive\n"},
  };
  // clang-format on
  for (const auto &[args, err] : refusals) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    e2e::run_result r = reelmap("800 FM FM", args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
  }
}

// A listing that cannot be written is a failure, never a silent success.
TEST(ReelmapOptions, OutputThatFails) {
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/tape.tap", tb::build("800 FM FM"));
  e2e::run_opts o;
  o.dir = dir;
  for (const char *opt : {"", "--json "}) {
    SCOPED_TRACE(opt);
    e2e::run_result r =
        e2e::run("/bin/sh", {"-c", sh_quote(e2e::bin("reelmap")) + " " + opt + "tape.tap >/dev/full"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "reelmap: cannot write the listing: No space left on device\n");
  }
}

}  // namespace
