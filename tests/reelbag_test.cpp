// reelbag end to end: bags of made images and of the real fixtures, checked
// independently of reelbag (sha256sum -c and sha512sum -c in the bag, the
// Payload-Oxum recomputed, the files of data/ against the manifests, the map
// against reelmap's, the source's digests against sha256sum's), sources as
// received (files, pipes, compressed and HET images, kept), captures that
// must leave no bag its own check refuses, --check against bags with one
// fault each, and captures interrupted by signals, a full disc or a failed
// write or sync of one file that leave no bag.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/labelbuild.h"
#include "support/run.h"
#include "support/tapebuild.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;
using json = nlohmann::json;

bool exists(const std::string &p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

// A shell command in dir, with the suite's programs under their names.
e2e::run_result sh_in(const std::string &dir, const std::string &cmd) {
  e2e::run_opts o;
  o.dir = dir;
  const std::string bin = e2e::bin("reelbag").substr(0, e2e::bin("reelbag").rfind('/'));
  return e2e::run("/bin/sh", {"-c", "PATH='" + bin + "':$PATH; " + cmd}, o);
}

// The fields of a bag-info.txt, label -> value (one line each, as reelbag writes them).
std::map<std::string, std::string> bag_info(const std::string &bag) {
  std::map<std::string, std::string> m;
  std::string text = e2e::read_file(bag + "/bag-info.txt");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t colon = line.find(": ");
    if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return m;
}

// The paths a manifest lists.
std::set<std::string> listed(const std::string &manifest) {
  std::set<std::string> s;
  std::string text = e2e::read_file(manifest);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t sp = line.find("  ");
    if (sp != std::string::npos) s.insert(line.substr(sp + 2));
  }
  return s;
}

// A bag checked with the tools any archive has, not with reelbag.
void independent_check(const std::string &bag) {
  SCOPED_TRACE("bag " + bag);
  for (const char *cmd :
       {"sha256sum -c --strict manifest-sha256.txt", "sha512sum -c --strict manifest-sha512.txt",
        "sha256sum -c --strict tagmanifest-sha256.txt", "sha512sum -c --strict tagmanifest-sha512.txt"}) {
    auto r = sh_in(bag, cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  }
  EXPECT_EQ(e2e::read_file(bag + "/bagit.txt"), "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
  // The files of data/ are exactly those of each payload manifest, and the
  // Payload-Oxum is their bytes and their number.
  std::set<std::string> payload;
  uintmax_t bytes = 0;
  for (const auto &e : fs::recursive_directory_iterator(bag + "/data")) {
    if (!e.is_regular_file()) continue;
    payload.insert("data/" + fs::relative(e.path(), bag + "/data").generic_string());
    bytes += e.file_size();
  }
  EXPECT_EQ(listed(bag + "/manifest-sha256.txt"), payload);
  EXPECT_EQ(listed(bag + "/manifest-sha512.txt"), payload);
  auto info = bag_info(bag);
  EXPECT_EQ(info["Payload-Oxum"], std::to_string(bytes) + "." + std::to_string(payload.size()));
  EXPECT_TRUE(std::regex_match(info["Bagging-Date"], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  EXPECT_EQ(info["Bag-Software-Agent"], std::string("reelbag (reeltools) ") + REELTOOLS_VERSION);
  for (const char *f : {"Capture-Start", "Capture-End"})
    EXPECT_TRUE(std::regex_match(info[f], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))) << f;
  // A tag manifest for each payload algorithm, each listing every tag file
  // but the tag manifests.
  std::set<std::string> tags;
  for (const auto &e : fs::directory_iterator(bag))
    if (e.is_regular_file() && e.path().filename().string().rfind("tagmanifest-", 0) != 0)
      tags.insert(e.path().filename().string());
  EXPECT_EQ(listed(bag + "/tagmanifest-sha256.txt"), tags);
  EXPECT_EQ(listed(bag + "/tagmanifest-sha512.txt"), tags);
}

// What bag-info.txt says of the source file as received: its size and the
// digests of its bytes, as wc, sha256sum and sha512sum give them.
void received_matches(const std::string &dir, const std::string &source, const std::string &bag) {
  SCOPED_TRACE("source " + source);
  auto info = bag_info(bag);
  auto r = sh_in(dir, "wc -c < '" + source + "'; sha256sum < '" + source + "'; sha512sum < '" + source + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(info["Capture-Source-Size"] + "\n" + info["Capture-Source-SHA256"] + "  -\n" +
                info["Capture-Source-SHA512"] + "  -\n",
            r.out);
}

// The stored map against reelmap -c --json of the tape (the tape's name aside).
void map_matches_reelmap(const std::string &dir, const std::string &tape, const std::string &bag) {
  e2e::run_opts o;
  o.dir = dir;
  auto r = e2e::run(e2e::bin("reelmap"), {"-c", "--json", tape}, o);
  json want = json::parse(r.out);
  json got = json::parse(e2e::read_file(bag + "/tape-map.json"));
  want.erase("tape");
  got.erase("tape");
  EXPECT_EQ(got, want) << "reelmap: " << r.out;
}

// What a capture that leaves no bag says last: of one that stopped at what
// the tape holds, which a capture that went on would meet again,
std::string no_bag(const std::string &partial) {
  return "reelbag: no bag: the partial capture is left in " + partial +
         " with its log (capture.log)\n"
         "reelbag: to discard it: rm -r " +
         partial +
         "; to capture again, discard it, put the tape back where\n"
         "reelbag: this capture started and run the same command again\n";
}

// and of one cut off by what befell it, of an image, which goes on.
std::string no_bag_resumable(const std::string &bag) {
  return "reelbag: no bag: the partial capture is left in " + bag +
         ".partial with its log (capture.log)\n"
         "reelbag: to go on where it stopped: reelbag --resume " +
         bag + "\nreelbag: to discard it: rm -r " + bag + ".partial\n";
}

e2e::run_result reelbag_in(const std::string &dir, const args_t &args, off_t fsize_limit = -1) {
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = fsize_limit;
  return e2e::run(e2e::bin("reelbag"), args, o);
}

// ---------------------------------------------------------------------------
// Bags of made images.

struct bag_case {
  const char *name;
  std::string desc;
  args_t extra;       // options before TAPE BAG
  std::string image;  // what the bag's image must hold, as a description
  int status;
  std::string summary;  // standard output
};

TEST(ReelbagCapture, BagsOfMadeImagesPassTheIndependentCheck) {
  // clang-format off
  const std::vector<bag_case> cases = {
      {"two closing marks", "800x3 FM 1024 801 FM FM", {}, "800x3 FM 1024 801 FM FM", 0,
       "bag: 2 files, 5 blocks, 4225 bytes, 0 bad blocks; two file marks\n"},
      {"with --files", "800x3 FM 1024 801 FM FM", {"--files"}, "800x3 FM 1024 801 FM FM", 0,
       "bag: 2 files, 5 blocks, 4225 bytes, 0 bad blocks; two file marks\n"},
      {"one mark, then the end", "800x2 FM 700 FM", {"--files"}, "800x2 FM 700 FM", 0,
       "bag: 2 files, 3 blocks, 2300 bytes, 0 bad blocks; the end of the data after a file mark\n"},
      {"no mark after the last block", "800x2 FM 700x2", {}, "800x2 FM 700x2", 0,
       "bag: 2 files, 4 blocks, 3000 bytes, 0 bad blocks; the end of the data, no file mark after the last block\n"},
      // The end-of-medium word is kept; what follows it is no data of the tape.
      {"an end-of-medium word", "800 FM 700 EOM 900 FM FM", {}, "800 FM 700 EOM", 0,
       "bag: 2 files, 2 blocks, 1500 bytes, 0 bad blocks; an end-of-medium marker, no file mark after the last block\n"},
      {"a blank tape", "", {}, "", 0, "bag: 0 files, 0 blocks, 0 bytes, 0 bad blocks; the end of the data\n"},
      {"data after two marks is captured", "800 FM FM 500 FM FM", {"--files"}, "800 FM FM 500 FM FM", 0,
       "bag: 3 files, 2 blocks, 1300 bytes, 0 bad blocks; two file marks\n"},
      {"odd sizes and a large block", "1 3 65535 1048576 FM 7 FM FM", {}, "1 3 65535 1048576 FM 7 FM FM", 0,
       "bag: 2 files, 5 blocks, 1114122 bytes, 0 bad blocks; two file marks\n"},
      // The blocks go to the digests in batches of 128 KiB, and a block
      // larger than a batch in pieces: blocks that fill one exactly, that
      // are one byte over, many batches in a file, and a file without a mark
      // that ends in a batch not yet written.
      {"blocks around the size of a batch", "2000x300 131072 131073 7 300000 FM 1048576 5 FM FM", {"--files"},
       "2000x300 131072 131073 7 300000 FM 1048576 5 FM FM", 0,
       "bag: 2 files, 306 blocks, 2210733 bytes, 0 bad blocks; two file marks\n"},
      {"the same in one thread", "2000x300 131072 131073 7 300000 FM 1048576 5 FM FM", {"--one-thread", "--files"},
       "2000x300 131072 131073 7 300000 FM 1048576 5 FM FM", 0,
       "bag: 2 files, 306 blocks, 2210733 bytes, 0 bad blocks; two file marks\n"},
      {"a last file in batches, no mark after it", "131072 FM 1000x300", {"--files"}, "131072 FM 1000x300", 0,
       "bag: 2 files, 301 blocks, 431072 bytes, 0 bad blocks; the end of the data, no file mark after the last "
       "block\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::tapes_dir({{"tape.tap", c.desc}});
    args_t args = c.extra;
    args.insert(args.end(), {"tape.tap", "bag"});
    auto r = reelbag_in(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.summary);
    const std::string bag = dir + "/bag";
    ASSERT_TRUE(exists(bag + "/bagit.txt"));
    EXPECT_FALSE(exists(bag + ".partial"));
    independent_check(bag);
    const std::string image = e2e::read_file(bag + "/data/tape.tap");
    EXPECT_EQ(tb::describe(image), tb::describe(tb::build(c.image)));
    EXPECT_TRUE(image == tb::build(c.image)) << "the image differs from " << c.image;
    map_matches_reelmap(dir, "tape.tap", bag);
    received_matches(dir, "tape.tap", bag);
    if (std::find(c.extra.begin(), c.extra.end(), "--files") != c.extra.end()) {
      // --files: each tape file's bytes as a disc file of its own.
      auto want = tb::files(tb::build(c.image));
      json map = json::parse(e2e::read_file(bag + "/tape-map.json"));
      ASSERT_LE(map["files"].size(), want.size());
      for (size_t i = 0; i < map["files"].size(); ++i)
        EXPECT_EQ(e2e::read_file(bag + "/data/file_" + std::to_string(i)), want[i]) << "file " << i;
    }
    auto chk = reelbag_in(dir, {"--check", "bag"});
    EXPECT_EQ(chk.status, 0) << chk.err;
    EXPECT_EQ(chk.out, "bag: valid\n");
  }
}

TEST(ReelbagCapture, BadBlocksAreLoggedAndKeptAsBadRecords) {
  std::string dir = e2e::tapes_dir({{"tape.tap", "800 BAD 900 FM BAD:100 500 FM FM"}});
  auto r = reelbag_in(dir, {"tape.tap", "bag"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "bag: 2 files, 5 blocks, 2200 bytes, 2 bad blocks; two file marks\n");
  const std::string bag = dir + "/bag";
  independent_check(bag);
  map_matches_reelmap(dir, "tape.tap", bag);
  std::string log = e2e::read_file(bag + "/capture.log");
  EXPECT_NE(log.find("bad block: file 0 block 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("bad block: file 1 block 0, 100 bytes recovered\n"), std::string::npos) << log;
  auto info = bag_info(bag);
  EXPECT_EQ(info["Tape-Bad-Blocks"], "2");
  EXPECT_EQ(info.count("Tape-Bad-Blocks-Not-In-Image"), 0u);
  EXPECT_EQ(tb::describe(e2e::read_file(bag + "/data/tape.tap")),
            tb::describe(tb::build("800 BAD 900 FM BAD:100 500 FM FM")));
  auto chk = reelbag_in(dir, {"--check", "bag"});
  EXPECT_EQ(chk.status, 0) << chk.err;

  // A bad record longer than the read size: none of its recovered bytes
  // were read, so the bag could not keep them; it stays partial, with the
  // size to capture it again with.
  std::string longer = e2e::tapes_dir({{"tape.tap", "50 BAD:100 FM FM"}});
  auto l = reelbag_in(longer, {"-b", "64", "tape.tap", "bag"});
  EXPECT_EQ(l.status, 4) << l.err;
  EXPECT_EQ(l.err.substr(0, l.err.find('\n') + 1),
            "reelbag: tape.tap: file 0 block 1: a bad block of which 100 bytes were recovered, more than the read "
            "size 64: capture the tape again with -b 100\n");
  EXPECT_FALSE(exists(longer + "/bag"));
  EXPECT_TRUE(exists(longer + "/bag.partial"));
}

// The retry policy of the other tools: -r changes nothing on an image, and
// --skip-bad-stretch goes on past a long bad stretch to the files after it,
// which the bag then holds, with the file cut short in its log.
TEST(ReelbagCapture, RetryPolicyAsTheOtherTools) {
  std::string dir = e2e::tapes_dir({{"tape.tap", "800 BAD 900 FM FM"},
                                    {"long.tap", "100 BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD FM 200 FM FM"}});
  auto plain = reelbag_in(dir, {"tape.tap", "plain"});
  auto tried = reelbag_in(dir, {"-r", "3", "tape.tap", "tried"});
  EXPECT_EQ(tried.status, plain.status);
  EXPECT_EQ(tried.out, "tried: 1 files, 3 blocks, 1700 bytes, 1 bad blocks; two file marks\n");
  EXPECT_EQ(e2e::read_file(dir + "/tried/data/tape.tap"), e2e::read_file(dir + "/plain/data/tape.tap"));
  auto stopped = reelbag_in(dir, {"long.tap", "stopped"});
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  auto skipped = reelbag_in(dir, {"--skip-bad-stretch", "long.tap", "skipped"});
  EXPECT_EQ(skipped.status, 3) << skipped.err;
  EXPECT_NE(e2e::read_file(dir + "/skipped/capture.log").find("was spaced over"), std::string::npos);
  EXPECT_NE(tb::describe(e2e::read_file(dir + "/skipped/data/tape.tap")).find("200"), std::string::npos)
      << tb::describe(e2e::read_file(dir + "/skipped/data/tape.tap"));
  EXPECT_EQ(tb::describe(e2e::read_file(dir + "/stopped/data/tape.tap")).find("200"), std::string::npos);
  EXPECT_EQ(reelbag_in(dir, {"-r", "1001", "tape.tap", "no"}).status, 1);
}

TEST(ReelbagCapture, BagInfoHoldsTheCaptureFactsAndTheInfoGiven) {
  std::string dir = e2e::tapes_dir({{"tape.tap", "800x3 FM 1024 FM FM"}});
  auto r = reelbag_in(
      dir, {"--info", "External-Identifier: RUN-132", "--info", "Contact-Name:  A. Archivist", "tape.tap", "bag/"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto info = bag_info(dir + "/bag");
  EXPECT_EQ(info["External-Identifier"], "RUN-132");
  EXPECT_EQ(info["Contact-Name"], "A. Archivist");
  EXPECT_EQ(info["Capture-Source"], "tape.tap");
  EXPECT_EQ(info["Capture-Source-Kind"], "image");
  EXPECT_EQ(info["Capture-Source-Format"], "simh");
  EXPECT_EQ(info["Capture-Source-Compression"], "none");
  EXPECT_EQ(info.count("Capture-Source-Kept"), 0u);
  EXPECT_EQ(info["Capture-Start-Position"], "file 0, block 0");
  EXPECT_EQ(info["Tape-Files"], "2");
  EXPECT_EQ(info["Tape-Blocks"], "4");
  EXPECT_EQ(info["Tape-Bytes"], "3424");
  EXPECT_EQ(info["Tape-Bad-Blocks"], "0");
  EXPECT_EQ(info["Tape-Data-End"], "two file marks");
  std::string log = e2e::read_file(dir + "/bag/capture.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9T:-]+Z start: reelbag \\(reeltools\\) [0-9.]+: .*reelbag --info "
                                                "'External-Identifier: RUN-132' --info 'Contact-Name:  A. Archivist' "
                                                "tape.tap bag/\n")))
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex("Z end: two file marks; 2 files, 4 blocks, 3424 bytes, 0 bad blocks\n$")))
      << log;
}

// Each refusal comes before the tape is read, and leaves nothing: no bag,
// no partial one (an empty BAG would have been ".partial" in the current
// folder), nothing in the folder but what was there.
TEST(ReelbagCapture, RefusesWhatWouldOverwriteOrCannotBeRead) {
  std::string dir = e2e::tapes_dir({{"tape.tap", "800 FM FM"}});
  fs::create_directory(dir + "/taken");
  fs::create_directory(dir + "/left.partial");
  const auto before = e2e::files_in(dir);
  // clang-format off
  const std::vector<std::pair<args_t, std::string>> cases = {
      {{"tape.tap", "taken"}, "reelbag: taken exists: a bag is never written over\n"},
      {{"tape.tap", "left"}, "reelbag: left.partial is there, left by a capture that did not complete: see its "
                             "capture.log; go on with it (reelbag --resume left), or discard it (rm -r "
                             "left.partial) before capturing again\n"},
      {{"none.tap", "b1"}, "reelbag: cannot open none.tap: No such file or directory\n"},
      {{"--info", "Payload-Oxum: 1.1", "tape.tap", "b2"},
       "reelbag: --info Payload-Oxum: 1.1: reelbag writes that field itself\n"
       "Try 'reelbag --help' for more information.\n"},
      {{"--info", "no colon", "tape.tap", "b3"},
       "reelbag: --info no colon: not 'LABEL: VALUE' on one line\nTry 'reelbag --help' for more information.\n"},
      {{"tape.tap"}, "reelbag: a tape and a bag are needed\nTry 'reelbag --help' for more information.\n"},
      {{"tape.tap", ""}, "reelbag: the bag's name is empty\n"},
      {{"tape.tap", "none/b4"}, "reelbag: cannot create none/b4.partial: No such file or directory\n"},
      {{"tape.tap", "tape.tap/b5"}, "reelbag: cannot create tape.tap/b5.partial: Not a directory\n"},
      {{"--keep-source", "/dev/null", "b6"},
       "reelbag: --keep-source: /dev/null is no file: the image in the bag is all there is of it\n"},
      {{"--info", "Caf\xc3\xa9\xff: x", "tape.tap", "b7"},
       "reelbag: --info Caf\xc3\xa9\xff: x: a label is UTF-8 text without control characters, without white "
       "space at either end\nTry 'reelbag --help' for more information.\n"},
  };
  // clang-format on
  for (const auto &[args, err] : cases) {
    SCOPED_TRACE(args.back());
    auto r = reelbag_in(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(e2e::files_in(dir), before);
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"left.partial", "taken", "tape.tap"}));
  EXPECT_TRUE(fs::is_empty(dir + "/taken"));
  EXPECT_TRUE(fs::is_empty(dir + "/left.partial"));
}

// The source as it was received, whatever it is, by name and through a
// pipe: bag-info.txt gives its kind, format, compression, size and the
// digests of its bytes (sha256sum's of the file), the map its format as
// reelmap gives it, the bag's image the tape in SIMH with the ending it had,
// and with --keep-source data/ holds the source's bytes as they came.
TEST(ReelbagCapture, TheSourceAsReceived) {
  const std::string tape = "800x3 FM 1024 801 FM FM", eom = "800 FM 700 EOM 900 FM FM";
  std::string dir = e2e::tapes_dir({{"tape.tap", tape}, {"eom.tap", eom}});
  auto made = sh_in(dir,
                    ": > tape.het && reelcopy --format het tape.tap tape.het >/dev/null && gzip -k tape.tap && "
                    "xz -k eom.tap && gzip < tape.het > tape.het.gz");
  ASSERT_EQ(made.status, 0) << made.err;
  struct source_case {
    const char *file;
    const char *format, *compression, *kept;
    std::string image;  // the bag's image, described
  };
  // clang-format off
  const std::vector<source_case> cases = {
      {"tape.tap", "simh", "none", "data/source.tap", tape},
      {"eom.tap", "simh", "none", "data/source.tap", "800 FM 700 EOM"},
      {"tape.tap.gz", "simh", "gzip", "data/source.tap.gz", tape},
      {"eom.tap.xz", "simh", "xz", "data/source.tap.xz", "800 FM 700 EOM"},
      {"tape.het", "het", "none", "data/source.het", tape},
      {"tape.het.gz", "het", "gzip", "data/source.het.gz", tape},
  };
  // clang-format on
  for (const auto &c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (pipe ? " through a pipe" : ""));
      e2e::run_opts o;
      o.dir = dir;
      if (pipe) o.input = e2e::read_file(dir + "/" + c.file);
      auto r = e2e::run(e2e::bin("reelbag"), {"--keep-source", pipe ? "/dev/stdin" : c.file, "bag"}, o);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string bag = dir + "/bag";
      auto info = bag_info(bag);
      EXPECT_EQ(info["Capture-Source-Kind"], pipe ? "pipe" : "image");
      EXPECT_EQ(info["Capture-Source-Format"], c.format);
      EXPECT_EQ(info["Capture-Source-Compression"], c.compression);
      EXPECT_EQ(info["Capture-Source-Kept"], c.kept);
      received_matches(dir, c.file, bag);
      EXPECT_TRUE(e2e::read_file(bag + "/" + c.kept) == e2e::read_file(dir + "/" + c.file));
      EXPECT_EQ(tb::describe(e2e::read_file(bag + "/data/tape.tap")), tb::describe(tb::build(c.image)));
      map_matches_reelmap(dir, c.file, bag);
      independent_check(bag);
      auto chk = reelbag_in(dir, {"--check", "bag"});
      EXPECT_EQ(chk.status, 0) << chk.err;
      e2e::remove_dir(bag);
    }
  }
}

// A capture never leaves a bag that its own check refuses.  What the bag
// cannot hold as the tape holds it (a block longer than a read, damage)
// leaves it partial, with the reason in its log; anything else is a bag that
// --check calls valid, its tag files UTF-8 and every field of bag-info.txt
// one line, whatever bytes the names and values given hold.
TEST(ReelbagCapture, NoBagThatItsOwnCheckRefuses) {
  struct hostile {
    const char *name;
    std::string tape, desc;
    args_t args;  // before TAPE BAG
    int status;
    std::string reason;                       // 4: the line on stderr, and in the log after "failed: "
    std::map<std::string, std::string> info;  // 0: fields of bag-info.txt
  };
  const std::string stretch = "100 BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD 400 FM 200 FM FM";
  // clang-format off
  const std::vector<hostile> cases = {
      {"a newline in the tape's name", "a\nCapture-End: x.tap", "800 FM FM", {}, 0, "",
       {{"Capture-Source", "a%0ACapture-End: x.tap"}}},
      {"a name that is no UTF-8, and a %", "\xff\xfe%.tap", "800 FM FM", {}, 0, "", {{"Capture-Source", "%FF%FE%25.tap"}}},
      {"values that are no UTF-8 or hold control characters", "tape.tap", "800 FM FM",
       {"--info", "External-Description: 100% \xe9t\xe9 \x1b[31mred\xc2\x85", "--info", "Contact-Name: Zo\xc3\xab \xc3\x86r\xc3\xb8",
        // an overlong '/', a surrogate, past U+10FFFF, a character cut short
        "--info", "External-Identifier: \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"},
       0, "", {{"External-Description", "100%25 %E9t%E9 %1B[31mred%C2%85"}, {"Contact-Name", "Zo\xc3\xab \xc3\x86r\xc3\xb8"},
               {"External-Identifier", "%C0%AF %ED%A0%80 %F4%90%80%80 %E2%82"}}},
      {"bad blocks", "tape.tap", "800 BAD BAD:100 FM FM", {}, 2, "", {}},
      {"a stretch of bad blocks spaced over", "tape.tap", stretch, {"--skip-bad-stretch"}, 3, "", {}},
      {"eleven failed reads in a row", "tape.tap", stretch, {}, 3, "", {}},
      {"a block longer than -b", "tape.tap", "800 2000 FM FM", {"-b", "1000"}, 4,
       "tape.tap: the reading stopped before the end of the data: a block of 2000 bytes, longer than the read size "
       "1000 (file 0 block 1): capture the tape again with -b 2000", {}},
      {"a block longer than reelbag reads", "tape.tap", "800 FM 1048577 FM FM", {}, 4,
       "tape.tap: the reading stopped before the end of the data: a block of 1048577 bytes, longer than the read size "
       "1048576 (file 1 block 0): reelbag reads blocks of at most 1048576 bytes", {}},
      {"a bad block longer than -b", "tape.tap", "800 BAD:2000 FM FM", {"-b", "1000"}, 4,
       "tape.tap: file 0 block 1: a bad block of which 2000 bytes were recovered, more than the read size 1000: "
       "capture the tape again with -b 2000", {}},
      {"damage", "tape.tap", "800 700 TRUNC:500", {}, 4,
       "tape.tap: the reading stopped before the end of the data: damage at byte 1516 of 1770", {}},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::tapes_dir({{c.tape, c.desc}});
    args_t args = c.args;
    args.insert(args.end(), {c.tape, "bag"});
    auto r = reelbag_in(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 4) {
      EXPECT_FALSE(exists(dir + "/bag"));
      EXPECT_EQ(r.err, "reelbag: " + c.reason + "\n" + no_bag("bag.partial"));
      const std::string log = e2e::read_file(dir + "/bag.partial/capture.log");
      EXPECT_NE(log.find(" failed: " + c.reason + "\n"), std::string::npos) << log;
      continue;
    }
    const std::string bag = dir + "/bag";
    ASSERT_TRUE(exists(bag + "/bagit.txt")) << r.err;
    auto chk = reelbag_in(dir, {"--check", "bag"});
    EXPECT_EQ(chk.status, 0) << chk.err;
    independent_check(bag);
    for (const char *tag : {"bag-info.txt", "capture.log", "tape-map.json", "manifest-sha256.txt"}) {
      auto utf8 = sh_in(bag, std::string("iconv -f UTF-8 -t UTF-8 ") + tag + " >/dev/null");
      EXPECT_EQ(utf8.status, 0) << tag << ": " << utf8.err;
    }
    const std::string text = e2e::read_file(bag + "/bag-info.txt");
    EXPECT_TRUE(std::regex_match(text, std::regex("([^:\\s][^:\n]*: [^\n]*\n)+"))) << text;
    auto info = bag_info(bag);
    for (const auto &[label, value] : c.info) EXPECT_EQ(info[label], value) << label;
    EXPECT_EQ(info.count("Capture-End"), 1u);
  }
}

// ---------------------------------------------------------------------------
// The real fixtures, when they are there.

// A labelled tape's bag: its map holds the labels as reelmap lists them,
// bag-info.txt the label standard and the volume (as BagIt's sender
// identifier and description, unless --info gives them), and a data set
// whose trailer counts blocks that are not on the tape makes status 2, with
// the reason in the log and on standard error.
TEST(ReelbagCapture, LabelsOfALabelledTape) {
  const std::string ansi = lb::ansi_set("JUNK", 1, "", 0, true) + lb::ansi_set("B", 2, "512", 1) + "FM";
  std::string dir = e2e::tapes_dir({{"ansi.tap", ansi},
                                    {"lost.tap", lb::ibm_set("LOST", 1, "800x39", 40, true) + "FM"},
                                    {"plain.tap", "80x3 FM FM"}});
  auto r = reelbag_in(dir, {"ansi.tap", "ansi"});
  EXPECT_EQ(r.status, 0) << r.err;
  independent_check(dir + "/ansi");
  map_matches_reelmap(dir, "ansi.tap", dir + "/ansi");
  auto info = bag_info(dir + "/ansi");
  EXPECT_EQ(info["Tape-Labels"], "ANSI labels in ASCII");
  EXPECT_EQ(info["Internal-Sender-Identifier"], "SAVE01");
  EXPECT_EQ(info["Internal-Sender-Description"], "tape volume SAVE01, owner OWNER");

  r = reelbag_in(dir, {"--info", "Internal-Sender-Identifier: BOX 12", "ansi.tap", "given"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string text = e2e::read_file(dir + "/given/bag-info.txt");
  EXPECT_NE(text.find("\nInternal-Sender-Identifier: BOX 12\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("SAVE01\n"), std::string::npos) << text;
  EXPECT_EQ(bag_info(dir + "/given")["Internal-Sender-Description"], "tape volume SAVE01, owner OWNER");

  r = reelbag_in(dir, {"lost.tap", "lost"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "reelbag: lost.tap: data set LOST: its trailer counts 40 blocks, 39 were read\n");
  EXPECT_NE(e2e::read_file(dir + "/lost/capture.log").find(" warning: data set LOST: its trailer counts 40 blocks, 39 "
                                                            "were read\n"),
            std::string::npos);
  map_matches_reelmap(dir, "lost.tap", dir + "/lost");
  EXPECT_EQ(bag_info(dir + "/lost")["Tape-Labels"], "IBM standard labels in EBCDIC");
  EXPECT_EQ(reelbag_in(dir, {"--check", "lost"}).status, 0);

  r = reelbag_in(dir, {"plain.tap", "plain"});
  EXPECT_EQ(r.status, 0) << r.err;
  info = bag_info(dir + "/plain");
  for (const char *f : {"Tape-Labels", "Internal-Sender-Identifier", "Internal-Sender-Description"})
    EXPECT_EQ(info.count(f), 0u) << f;
}

TEST(ReelbagCapture, BagsOfTheRealFixtures) {
  const std::string src = e2e::real_tapes();
  if (src.empty()) GTEST_SKIP() << "the images of real tapes are not at hand";
  int n = 0;
  for (const auto &e : fs::directory_iterator(src)) {
    if (e.path().extension() != ".tap") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++n;
    std::string dir = e2e::scratch_dir();
    fs::copy_file(e.path(), dir + "/tape.tap");
    auto r = reelbag_in(dir, {"tape.tap", "bag"});
    EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.err;
    independent_check(dir + "/bag");
    // The map of the bag's image is the map of the tape: reelmap of both
    // agrees file for file, and --check walks it.
    e2e::run_opts o;
    o.dir = dir;
    auto whole = e2e::run(e2e::bin("reelmap"), {"-c", "--json", "bag/data/tape.tap"}, o);
    auto orig = e2e::run(e2e::bin("reelmap"), {"-c", "--json", "tape.tap"}, o);
    EXPECT_EQ(json::parse(whole.out)["files"], json::parse(orig.out)["files"]);
    map_matches_reelmap(dir, "tape.tap", dir + "/bag");
    received_matches(dir, "tape.tap", dir + "/bag");
    auto chk = reelbag_in(dir, {"--check", "bag"});
    EXPECT_EQ(chk.status, 0) << chk.err;
  }
  EXPECT_GT(n, 0);
}

// ---------------------------------------------------------------------------
// --check: one fault per bag.

// Shell functions for the cases, run in the bag: repay writes the payload
// manifests and the Payload-Oxum anew from what data/ holds, reseal the tag
// manifests from the tag files they list that are still there, so that a
// case's fault is the one it makes.
const char *const fault_prelude = R"(
repay() {
  for a in 256 512; do find data -type f | LC_ALL=C sort | xargs -r sha${a}sum > manifest-sha$a.txt; done
  oxum=$(find data -type f -printf '%s\n' | awk '{ s += $1; n++ } END { print s + 0 "." n + 0 }')
  sed -i "s/^Payload-Oxum: .*/Payload-Oxum: $oxum/" bag-info.txt
}
reseal() {
  for a in 256 512; do
    m=tagmanifest-sha$a.txt
    for f in $(awk '{ print $2 }' $m); do if [ -f "$f" ]; then sha${a}sum "$f"; fi; done > m.new
    mv m.new $m
  done
}
)";

struct fault_case {
  const char *name;
  std::string cmd;  // run in the bag, beside which the directory holds nothing else
  int status;
  std::vector<std::string> err;  // standard error, line by line; a line ending in "..." is a beginning
};

TEST(ReelbagCheck, FindsEachFaultWithItsFinding) {
  std::string dir = e2e::tapes_dir({{"tape.tap", "800x3 FM 1024 801 FM FM"}});
  ASSERT_EQ(reelbag_in(dir, {"--files", "tape.tap", "good"}).status, 0);
  const std::string outside = "outside the bag (a symbolic link or .. leads out of it)";
  const std::string not_utf8 = "printf 'Contact-Name: \\377\\n' >> bag-info.txt && reseal";
  // clang-format off
  const std::vector<fault_case> cases = {
      {"valid as written", "true", 0, {}},
      {"a changed byte", "printf X | dd of=data/tape.tap bs=1 seek=100 conv=notrunc 2>/dev/null", 1,
       {"reelbag: bag: data/tape.tap: sha256 differs from manifest-sha256.txt",
        "reelbag: bag: data/tape.tap: sha512 differs from manifest-sha512.txt",
        "reelbag: bag: data/tape.tap: file 0: sha256 ..."}},
      {"a missing payload file", "rm data/file_1", 1,
       {"reelbag: bag: data/file_1: listed in manifest-sha256.txt but missing",
        "reelbag: bag: data/file_1: listed in manifest-sha512.txt but missing",
        "reelbag: bag: Payload-Oxum 8503.3 but data/ holds 6678.2"}},
      {"an extra payload file", "echo x > data/extra", 1,
       {"reelbag: bag: data/extra: not listed in manifest-sha256.txt",
        "reelbag: bag: data/extra: not listed in manifest-sha512.txt",
        "reelbag: bag: Payload-Oxum 8503.3 but data/ holds 8505.4"}},
      {"a wrong Oxum", "sed -i 's/^Payload-Oxum: .*/Payload-Oxum: 8502.3/' bag-info.txt", 1,
       {"reelbag: bag: Payload-Oxum 8502.3 but data/ holds 8503.3",
        "reelbag: bag: bag-info.txt: sha256 differs from tagmanifest-sha256.txt",
        "reelbag: bag: bag-info.txt: sha512 differs from tagmanifest-sha512.txt"}},
      {"an Oxum whose count of files only is wrong", "sed -i 's/^Payload-Oxum: .*/Payload-Oxum: 8503.4/' bag-info.txt && reseal", 1,
       {"reelbag: bag: Payload-Oxum 8503.4 but data/ holds 8503.3"}},
      {"an edited tag file", "echo more >> capture.log", 1,
       {"reelbag: bag: capture.log: sha256 differs from tagmanifest-sha256.txt",
        "reelbag: bag: capture.log: sha512 differs from tagmanifest-sha512.txt"}},
      {"a missing tag file", "rm capture.log", 1,
       {"reelbag: bag: capture.log: listed in tagmanifest-sha256.txt but missing",
        "reelbag: bag: capture.log: listed in tagmanifest-sha512.txt but missing"}},
      {"a missing map", "rm tape-map.json", 1,
       {"reelbag: bag: no tape-map.json: checked as a bag only",
        "reelbag: bag: tape-map.json: listed in tagmanifest-sha256.txt but missing",
        "reelbag: bag: tape-map.json: listed in tagmanifest-sha512.txt but missing"}},
      {"a map that is not the image's", "sed -i 's/\"blocks\":3/\"blocks\":4/' tape-map.json && reseal", 1,
       {"reelbag: bag: data/tape.tap: file 0: blocks 3 in the image, 4 in tape-map.json"}},
      {"a bag of another tool: no map and no image", "rm tape-map.json data/tape.tap && repay && reseal", 0,
       {"reelbag: bag: no tape-map.json: checked as a bag only"}},
      {"a bag of another tool: data/tape.tap and no map", "rm tape-map.json && reseal", 0,
       {"reelbag: bag: no tape-map.json: checked as a bag only"}},
      {"no bag at all", "rm bagit.txt", 2, {"reelbag: bag: not a bag: no bagit.txt: No such file or directory"}},

      // The declaration: MAJOR.MINOR, of a version known here, in UTF-8.
      {"a version that is no version", "sed -i 's/1.0/banana/' bagit.txt", 2,
       {"reelbag: bag: not a bag: bagit.txt: BagIt-Version banana is not MAJOR.MINOR"}},
      {"a version to come", "sed -i 's/1.0/2.0/' bagit.txt", 2,
       {"reelbag: bag: not a bag: bagit.txt: BagIt-Version 2.0 is not one this checker knows (0.93 to 0.97, 1.0)"}},
      {"a version that never was", "sed -i 's/1.0/0.9/' bagit.txt", 2,
       {"reelbag: bag: not a bag: bagit.txt: BagIt-Version 0.9 is not one this checker knows (0.93 to 0.97, 1.0)"}},
      {"a draft's version", "sed -i 's/1.0/0.97/' bagit.txt && reseal", 0, {}},
      {"tag files in another encoding", "sed -i 's/UTF-8/ISO-8859-1/' bagit.txt", 2,
       {"reelbag: bag: not a bag: bagit.txt: tag files in ISO-8859-1: this checker reads UTF-8 only"}},
      {"bag-info.txt that is not UTF-8", not_utf8, 1, {"reelbag: bag: bag-info.txt: line 20 is not UTF-8"}},
      {"bag-info.txt with a line of blanks", "printf ' \\t \\n' >> bag-info.txt && reseal", 0, {}},

      // Paths of the manifests, taken as the bag's own.
      {"paths with // and ./", "sed -i 's#  data/tape.tap#  data//tape.tap#; s#  data/file_0#  ./data/./file_0#' "
       "manifest-sha256.txt manifest-sha512.txt && reseal", 0, {}},
      {"a path out of the bag by ..", "printf s > ../secret && "
       "echo \"$(sha256sum ../secret | cut -c1-64)  data/../../secret\" >> manifest-sha256.txt && reseal", 1,
       {"reelbag: bag: manifest-sha256.txt: line 4 names a path outside the bag: data/../../secret"}},
      {"a path that is no UTF-8, and a file that is not there", "echo \"$(sha256sum data/file_0 | cut -c1-64)  "
       "data/$(printf '\\377')%0A\" >> manifest-sha256.txt && reseal", 1,
       {"reelbag: bag: manifest-sha256.txt: line 4 is not UTF-8",
        "reelbag: bag: data/%FF%0A: listed in manifest-sha256.txt but missing"}},

      // Manifests of other algorithms: those known are checked, the others
      // skipped with a warning, as BagIt validators do.
      {"a manifest of an algorithm not known here", "cp manifest-sha256.txt manifest-foo.txt && "
       "cp tagmanifest-sha256.txt tagmanifest-bar.txt", 0,
       {"reelbag: bag: warning: manifest-foo.txt: foo is not an algorithm this checker knows: skipped",
        "reelbag: bag: warning: tagmanifest-bar.txt: bar is not an algorithm this checker knows: skipped"}},
      {"no manifest of an algorithm known here", "mv manifest-sha256.txt manifest-foo.txt && "
       "rm manifest-sha512.txt && reseal", 1,
       {"reelbag: bag: warning: manifest-foo.txt: foo is not an algorithm this checker knows: skipped",
        "reelbag: bag: no payload manifest of an algorithm this checker knows"}},
      {"an md5 manifest is checked", "md5sum data/tape.tap data/file_1 > manifest-md5.txt && "
       "echo \"$(md5sum data/tape.tap | cut -c1-32)  data/file_0\" >> manifest-md5.txt", 1,
       {"reelbag: bag: data/file_0: md5 differs from manifest-md5.txt"}},

      // Symlinks: nothing outside the bag is opened, and the finding names
      // the path as the bag holds it.
      {"a symlink of the top out of the bag", "mkdir ../outside && printf s > ../outside/secret && "
       "ln -s ../outside evil && ln -s \"$(cd ..; pwd)/outside\" evil2 && "
       "sha256sum ../outside/secret | sed 's#\\.\\./outside/#evil/#' >> tagmanifest-sha256.txt && "
       "sha256sum ../outside/secret | sed 's#\\.\\./outside/#evil2/#' >> tagmanifest-sha256.txt", 1,
       {"reelbag: bag: evil/secret: " + outside, "reelbag: bag: evil2/secret: " + outside}},
      {"a symlinked directory in data/", "mkdir ../outside && printf s > ../outside/secret && "
       "ln -s ../../outside data/sub && for a in 256 512; do "
       "sha${a}sum ../outside/secret | sed 's#\\.\\./outside/#data/sub/#' >> manifest-sha$a.txt; done && reseal", 1,
       {"reelbag: bag: data/sub: not a regular file (a symbolic link)",
        "reelbag: bag: data/sub/secret: " + outside}},
      {"the image a symlink out of the bag", "mv data/tape.tap ../tape.tap && ln -s ../../tape.tap data/tape.tap", 1,
       {"reelbag: bag: data/tape.tap: not a regular file (a symbolic link)",
        "reelbag: bag: data/tape.tap: " + outside,
        "reelbag: bag: Payload-Oxum 8503.3 but data/ holds 4225.2"}},
      {"a tag file a symlink inside the bag", "mv capture.log kept.log && ln -s kept.log capture.log", 0, {}},

      // Only regular files are opened: a FIFO would block the check for ever.
      {"the map a FIFO", "rm tape-map.json && mkfifo tape-map.json", 1,
       {"reelbag: bag: tape-map.json: not a regular file (a FIFO)"}},
      {"the image a symlink to a FIFO in the bag", "mkfifo fifo && rm data/tape.tap && ln -s ../fifo data/tape.tap", 1,
       {"reelbag: bag: data/tape.tap: not a regular file (a symbolic link)",
        "reelbag: bag: data/tape.tap: not a regular file (a FIFO)",
        "reelbag: bag: Payload-Oxum 8503.3 but data/ holds 4225.2"}},
      {"the image a symlink to a FIFO outside", "mkfifo ../fifo && rm data/tape.tap && ln -s ../../fifo data/tape.tap", 1,
       {"reelbag: bag: data/tape.tap: not a regular file (a symbolic link)",
        "reelbag: bag: data/tape.tap: " + outside,
        "reelbag: bag: Payload-Oxum 8503.3 but data/ holds 4225.2"}},

      // The map: every field of its type and in its range, or a finding;
      // the bag's other checks go on (here its tag manifests).
      {"a map that is no JSON", "echo '{' > tape-map.json", 1,
       {"reelbag: bag: tape-map.json: sha256 differs from tagmanifest-sha256.txt",
        "reelbag: bag: tape-map.json: sha512 differs from tagmanifest-sha512.txt",
        "reelbag: bag: tape-map.json: not a map of a tape"}},
  };
  // clang-format on
  // The map's fields, each made wrong in one way (sed on its one line);
  // then only its finding follows the tag manifests'.
  const std::vector<std::pair<std::string, std::string>> map_faults = {
      {"s/\"start\":{[^}]*},//", "start is missing"},
      {"s/\"start\":{[^}]*}/\"start\":\"0\"/", "start is not an object"},
      {"s/\"start\":{\"file\":0/\"start\":{\"file\":-1/", "start.file is not a whole number"},
      {"s/\"read_size\":1048576/\"read_size\":\"1048576\"/", "read_size is not a size"},
      {"s/\"read_size\":1048576/\"read_size\":4611686018427387904/",
       "read_size 4611686018427387904 is out of range (1 to 1048576)"},
      {"s/\"read_size\":1048576/\"read_size\":0/", "read_size 0 is out of range (1 to 1048576)"},
      {"s/\"version\":3/\"version\":99/", "version 99 is not one this checker knows (1 to 3)"},
      {"s/\"files\":\\[.*\\],\"stop\"/\"files\":{},\"stop\"/", "files is not a list"},
      {"s/\"file\":1,/\"file\":5,/", "files[1].file is 5, not 1"},
      {"s/\"sha256\":\"[0-9a-f]*\"/\"sha256\":7/", "files[0].sha256 is not a SHA-256"},
      {"s/\"count\":3}/\"count\":-3}/", "files[0].sizes[0] is not a run of blocks"},
      {"s/\"blocks\":3,/\"blocks\":3.5,/", "files[0].blocks is not a whole number"},
      {"s/\"kind\":\"marks\"/\"kind\":\"fire\"/", "end.kind is not an ending of a tape"},
      {"s/\"total\":{[^}]*}/\"total\":[]/", "total is not an object"},
      {"s/\"status\":0/\"status\":1/", "status is not the status of a map (0, 2 or 3)"},
  };
  auto all = cases;
  for (const auto &[edit, finding] : map_faults) {
    all.push_back({finding.c_str(),
                   "sed -i '" + edit + "' tape-map.json",
                   1,
                   {"reelbag: bag: tape-map.json: sha256 differs from tagmanifest-sha256.txt",
                    "reelbag: bag: tape-map.json: sha512 differs from tagmanifest-sha512.txt",
                    "reelbag: bag: tape-map.json: " + finding}});
  }
  // Every map the suite has written is read: the first had no version, no
  // format and no stop point; a later one adds keys.
  all.push_back({"a map of the first version",
                 "sed -i 's/\"version\":3,//; s/\"format\":\"simh\",\"compression\":null,//; "
                 "s/\"stop\":null,//' tape-map.json && reseal",
                 0,
                 {}});
  all.push_back({"a map of the second version, before the labels",
                 "sed -i 's/\"version\":3,/\"version\":2,/; s/,\"volume\":null,\"data_sets\":\\[\\]//' tape-map.json && "
                 "reseal",
                 0,
                 {}});
  all.push_back({"a map with keys of a later version",
                 "sed -i 's/\"files\":\\[/\"labels\":{\"volume\":\"X\"},\"files\":[/' tape-map.json && reseal",
                 0,
                 {}});
  for (const auto &c : all) {
    SCOPED_TRACE(c.name);
    std::string run_dir = e2e::scratch_dir();
    fs::copy(dir + "/good", run_dir + "/bag", fs::copy_options::recursive);
    auto made = sh_in(run_dir + "/bag", std::string(fault_prelude) + c.cmd);
    ASSERT_EQ(made.status, 0) << made.err;
    e2e::run_opts o;
    o.dir = run_dir;
    o.deadline = std::chrono::seconds(10);  // a FIFO opened would block for ever
    auto r = e2e::run(e2e::bin("reelbag"), {"--check", "bag"}, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.status == 0 ? "bag: valid\n" : "");
    // An invalid bag's closing line counts its findings, the notes aside.
    std::vector<std::string> want = c.err;
    const auto findings = std::count_if(want.begin(), want.end(), [](const std::string &l) {
      return l.find(": warning: ") == std::string::npos && l.find(": checked as a bag only") == std::string::npos;
    });
    if (c.status == 1)
      want.push_back("reelbag: bag: invalid: " + std::to_string(findings) + " finding" + (findings == 1 ? "" : "s"));
    std::vector<std::string> got;
    for (size_t pos = 0; pos < r.err.size();) {
      size_t nl = r.err.find('\n', pos);
      got.push_back(r.err.substr(pos, nl - pos));
      pos = nl == std::string::npos ? r.err.size() : nl + 1;
    }
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) {
      const std::string &w = want[i];
      const bool beginning = w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0;
      same = beginning ? got[i].compare(0, w.size() - 3, w, 0, w.size() - 3) == 0 : got[i] == w;
    }
    EXPECT_TRUE(same) << "stderr:\n" << r.err;
  }
}

// ---------------------------------------------------------------------------
// Interrupted captures: no directory named BAG, the partial one with its log.

// Starts reelbag TAPE BAG in dir; returns its pid.
pid_t start_reelbag(const std::string &dir) {
  std::string prog = e2e::bin("reelbag");
  std::string tape = dir + "/tape.tap", bag = dir + "/bag";
  std::vector<char *> argv = {prog.data(), tape.data(), bag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string err = dir + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

TEST(ReelbagInterrupted, SignalsAndAFullDiscLeaveNoBag) {
  // A tape large enough that the capture is still running when the signal
  // comes: it is sent once the image has begun to grow.
  std::string dir = e2e::tapes_dir({{"tape.tap", "32768x8192 FM FM"}});
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = start_reelbag(dir);
    ASSERT_GT(pid, 0);
    const std::string image = dir + "/bag.partial/data/tape.tap";
    for (int i = 0; i < 5000; ++i) {
      struct stat sb {};
      if (stat(image.c_str(), &sb) == 0 && sb.st_size > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, sig);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_FALSE(exists(dir + "/bag"));
    EXPECT_TRUE(exists(dir + "/bag.partial/capture.log"));
    std::string log = e2e::read_file(dir + "/bag.partial/capture.log");
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(ws));
      EXPECT_EQ(WEXITSTATUS(ws), 4);
      EXPECT_NE(log.find(std::string(" interrupted: SIG") + sigabbrev_np(sig) + " at file 0 block "), std::string::npos)
          << log;
      std::string err = e2e::read_file(dir + "/stderr");
      EXPECT_NE(err.find("reelbag: no bag: the partial capture is left in " + dir + "/bag.partial with its log"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("rm -r " + dir + "/bag.partial"), std::string::npos) << err;
    }
    e2e::remove_dir(dir + "/bag.partial");
  }
  // A full disc: the writes fail, the capture says so and leaves the partial bag.
  std::string small = e2e::tapes_dir({{"tape.tap", "32768x64 FM FM"}});
  auto r = reelbag_in(small, {"tape.tap", "bag"}, 1 << 20);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_FALSE(exists(small + "/bag"));
  EXPECT_NE(r.err.find("reelbag: writing data/tape.tap: File too large\n"), std::string::npos) << r.err;
  EXPECT_NE(e2e::read_file(small + "/bag.partial/capture.log").find(" failed: writing data/tape.tap: File too large\n"),
            std::string::npos);
  // and a second capture to the same bag is refused until it is discarded
  auto again = reelbag_in(small, {"tape.tap", "bag"});
  EXPECT_EQ(again.status, 1);
  EXPECT_FALSE(exists(small + "/bag"));
}

// Every file of a bag is on the disc before the bag is named complete, and
// every line of its log was written: a failed fsync of any one of them, or a
// failed write of the log (each injected by strace into the calls on that
// path alone), fails the capture and leaves no bag.  A bag that cannot be
// made is refused before the tape is read, and leaves nothing.
TEST(ReelbagInterrupted, AFailedSyncOrLogWriteLeavesNoBag) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the failures cannot be injected";
  struct sync_case {
    const char *path;    // in bag.partial, "" for itself
    const char *call;    // fsync or write
    const char *inject;  // strace's error and when
    args_t args;         // before TAPE BAG
    int status;
    std::string err;  // the line before the no-bag lines (all of stderr with status 1)
  };
  const std::string eio = ": Input/output error\n";
  // clang-format off
  const std::vector<sync_case> cases = {
      {"bagit.txt", "fsync", "error=EIO", {}, 1, "reelbag: cannot create the bag in bag.partial" + eio},
      {"data/tape.tap", "fsync", "error=EIO", {}, 4, "reelbag: writing data/tape.tap" + eio},
      {"capture.log", "fsync", "error=EIO", {}, 4, "reelbag: writing capture.log" + eio},
      {"tape-map.json", "fsync", "error=EIO", {}, 4, "reelbag: writing tape-map.json" + eio},
      {"manifest-sha256.txt", "fsync", "error=EIO", {}, 4, "reelbag: writing manifest-sha256.txt" + eio},
      {"manifest-sha512.txt", "fsync", "error=EIO", {}, 4, "reelbag: writing manifest-sha512.txt" + eio},
      {"bag-info.txt", "fsync", "error=EIO", {}, 4, "reelbag: writing bag-info.txt" + eio},
      {"tagmanifest-sha256.txt", "fsync", "error=EIO", {}, 4, "reelbag: writing tagmanifest-sha256.txt" + eio},
      {"data/source.tap", "fsync", "error=EIO", {"--keep-source"}, 4, "reelbag: writing data/source.tap" + eio},
      {"data/file_1", "fsync", "error=EIO", {"--files"}, 4, "reelbag: writing data/file_1" + eio},
      {"data", "fsync", "error=EIO", {}, 4, "reelbag: syncing bag.partial" + eio},
      {"", "fsync", "error=EIO", {}, 4, "reelbag: syncing bag.partial" + eio},
      // start, source, position, received, end: the second line and the last
      {"capture.log", "write", "error=ENOSPC:when=2", {}, 4, "reelbag: writing capture.log: No space left on device\n"},
      {"capture.log", "write", "error=ENOSPC:when=5", {}, 4, "reelbag: writing capture.log: No space left on device\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " of " + (*c.path ? c.path : "bag.partial") + " " + c.inject);
    std::string dir = e2e::tapes_dir({{"tape.tap", "800x3 FM 1024 801 FM FM"}});
    const std::string path = dir + "/bag.partial" + (*c.path ? "/" : "") + c.path;
    args_t args = c.args;
    args.insert(args.end(), {"tape.tap", "bag"});
    e2e::run_opts o;
    o.dir = dir;
    auto r = e2e::run(strace,
                      e2e::traced("/dev/null",
                                  {"-P", path, "-e", std::string("trace=") + c.call, "-e",
                                   std::string("inject=") + c.call + ":" + c.inject},
                                  e2e::bin("reelbag"), args),
                      o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.status == 1 ? c.err : c.err + no_bag_resumable("bag"));
    EXPECT_FALSE(exists(dir + "/bag"));
    EXPECT_EQ(exists(dir + "/bag.partial"), c.status == 4);
  }
}

}  // namespace
