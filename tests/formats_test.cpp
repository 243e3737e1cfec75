// The image formats end to end: what each image is taken for, conversion
// between SIMH, AWS and HET that gives back the same image, the images
// compressed as a whole and read from a pipe, and the read-only formats
// TPC and P7B from hand-made fixtures.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/read_whole.h"
#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/formats.h"
#include "tape/tape.h"

namespace {

using json = nlohmann::json;

// A shell command in dir, with the programs under their names.
e2e::run_result sh(const std::string &dir, const std::string &cmd, const std::string &input = {}) {
  e2e::run_opts o;
  o.dir = dir;
  o.input = input;
  const std::string bin = e2e::bin("reelmap").substr(0, e2e::bin("reelmap").rfind('/'));
  return e2e::run("/bin/sh", {"-c", "PATH='" + bin + "':$PATH; " + cmd}, o);
}

json map_json(const std::string &dir, const std::string &args) {
  e2e::run_result r = sh(dir, "reelmap --json " + args);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out.empty() ? "{}" : r.out);
}

std::string hex(const std::string &h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// A random tape: files of blocks of random sizes, some empty, marks at the end.
std::string random_desc(std::mt19937 &g) {
  std::string d;
  const int files = 1 + static_cast<int>(g() % 5);
  for (int f = 0; f < files; ++f) {
    const int blocks = 1 + static_cast<int>(g() % 6);  // an empty file would end the copy
    for (int b = 0; b < blocks; ++b) d += std::to_string(1 + g() % (g() % 4 == 0 ? 70000 : 3000)) + " ";
    d += "FM ";
  }
  return d + "FM";
}

// SIMH -> AWS -> HET -> SIMH: the same image, byte for byte, whatever the
// chunk size and the compression.  Each output already holds a longer tape
// of its format, which the copy writes over: nothing of it is left after
// the copy's closing marks.
TEST(Formats, RoundTripSimhAwsHetSimh) {
  std::mt19937 g(21);
  // "sample": the sample tape of the examples.
  std::vector<std::string> descs = {"sample", "800x3 FM 80 2048x4 FM 80 1024x3 FM FM", "FM FM", "1 FM FM",
                                    "70000 65535 65536 FM FM"};
  for (int i = 0; i < 6; ++i) descs.push_back(random_desc(g));
  const char *const hets[] = {"het", "het:zlib:9:4096", "het:bzip2:1:65535", "het:bzip2:9:4096", "het:none:1:512"};
  for (const auto &d : descs) {
    for (const char *het : hets) {
      SCOPED_TRACE(d + " via " + het);
      // The tape with one more file before its closing marks.
      const std::string &base = d == "sample" ? descs[1] : d;
      const std::string longer = base.substr(0, base.size() - 2) + "9000 FM FM";
      std::string dir = e2e::tapes_dir(
          {{"in.tap", d == "sample" ? "" : d}, {"a.aws", longer}, {"b.het", longer}, {"back.tap", longer}});
      if (d == "sample")
        e2e::write_file(dir + "/in.tap", e2e::read_file(std::string(REELTOOLS_SOURCE_DIR) + "/examples/sample.tap"));
      e2e::run_result r = sh(dir,
                             "reelcopy -b 200000 in.tap a.aws >/dev/null && "
                             "reelcopy -b 200000 --format " +
                                 std::string(het) +
                                 " a.aws b.het >/dev/null && "
                                 "reelcopy -b 200000 b.het back.tap >/dev/null && cmp in.tap back.tap");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      json a = map_json(dir, "-b 200000 a.aws"), b = map_json(dir, "-b 200000 b.het");
      EXPECT_EQ(a["format"], "aws");
      // A HET image whose records all were stored as they are reads as AWS.
      EXPECT_TRUE(b["format"] == "het" || b["format"] == "aws") << b["format"];
      const json in = map_json(dir, "-b 200000 in.tap");
      EXPECT_EQ(a["files"], in["files"]);
      EXPECT_EQ(b["files"], in["files"]);
      EXPECT_EQ(a["end"], in["end"]);
      EXPECT_EQ(b["end"], in["end"]);
      e2e::remove_dir(dir);
    }
  }
}

// What an image is taken for, from its contents; refusals name what it
// looks like and the --format that takes it.
TEST(Formats, DetectionAndRefusals) {
  struct detect_case {
    const char *name;
    std::string bytes;
    std::string args;  // before the name
    int status;
    const char *format;  // in --json, or the words of the refusal
  };
  const std::string simh = tb::build("3 FM FM");
  // One AWS record "abc" and a mark.
  const std::string aws = hex("03000000a000") + "abc" + hex("000003004000");
  // TPC: "abc" padded, a mark, "de" (as the TPC section of Bob Supnik's
  // "SIMH Magtape Representation and Handling" describes it).
  const std::string tpc = hex("0300") + "abc" +
                          hex("00"
                              "0000"
                              "0200") +
                          "de";
  // P7B: a record of three characters (bit 7 on the first), a mark (8F).
  const std::string p7b = hex("8142038fc142");
  // clang-format off
  const std::vector<detect_case> cases = {
      {"a SIMH image", simh, "", 0, "simh"},
      {"an AWS image", aws, "", 0, "aws"},
      {"an AWS image named .tap", aws, "", 0, "aws"},
      {"TPC by its name", tpc, "", 0, "tpc"},
      {"P7B by its name", p7b, "", 0, "p7b"},
      {"TPC by --format", tpc, "--format tpc", 0, "tpc"},
      {"text", "hello world, this is text\n", "", 1, "no tape image format fits its contents"},
      {"text forced", "hello world, this is text\n", "--format simh", 3, nullptr},
      {"an unknown --format", simh, "--format dlt", 1, "--format dlt: no such format"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::scratch_dir();
    std::string name = std::string(c.name).find("TPC") != std::string::npos    ? "t.tpc"
                       : std::string(c.name).find("P7B") != std::string::npos  ? "t.p7b"
                       : std::string(c.name).find(".tap") != std::string::npos ? "t.tap"
                                                                               : "t.img";
    if (std::string(c.args) == "--format tpc") name = "t.img";
    e2e::write_file(dir + "/" + name, c.bytes);
    e2e::run_result r = sh(dir, "reelmap --json " + c.args + " " + name);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(json::parse(r.out)["format"], c.format);
    } else if (c.format) {
      EXPECT_NE(r.err.find(c.format), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--format"), std::string::npos) << r.err;
    }
  }
}

// An image whose first records are stored and later ones compressed is
// told AWS at the open, and named HET once the listing has met them.
TEST(Formats, HetRecordsAfterStoredOnes) {
  std::string dir = e2e::tapes_dir({{"a.tap", "1x9 FM FM"}, {"b.tap", "5000 FM FM"}});
  e2e::run_result r = sh(dir,
                         ": > t.het; reelcopy --format het:none a.tap t.het >/dev/null && "
                         "reelcopy -A --format het:zlib b.tap t.het >/dev/null && reelmap t.het | tail -1");
  EXPECT_EQ(r.out, "format: het\n") << r.err;
}

// TPC and P7B fixtures read with the right blocks and bytes.
TEST(Formats, TpcAndP7bRead) {
  std::string dir = e2e::scratch_dir();
  // TPC as the TPC section of Bob Supnik's "SIMH Magtape Representation and
  // Handling" describes it: a 16-bit little-endian length, the data, a pad
  // byte after an odd length; length 0 a file mark.  No trailer.
  e2e::write_file(dir + "/t.tpc", hex("0300") + "abc" +
                                      hex("00"
                                          "0000"
                                          "0200") +
                                      "de" +
                                      hex("0000"
                                          "0000"));
  e2e::run_result r = sh(dir, "reeldump t.tpc >/dev/null 2>&1; cat file_* | od -An -c | tr -s ' '");
  EXPECT_EQ(r.out, " a b c d e\n");
  r = sh(dir, "reelmap t.tpc");
  EXPECT_EQ(r.out,
            "file 0: 1 blocks, 3 bytes: 3\nfile 1: 1 blocks, 2 bytes: 2\nend: two file marks\n"
            "total: 2 files, 2 blocks, 5 bytes, 0 bad blocks\nformat: tpc\n");
  // P7B as the P7B section of the same document describes it: a byte per
  // 7-track character, bit 7 set on the first of a record, bit 6 its
  // parity; the one character 0x8F a file mark.  Blocks come with bit 7
  // cleared.
  e2e::write_file(dir + "/t.p7b", hex("814203"
                                      "8f"
                                      "c142"
                                      "8f"
                                      "8f"));
  r = sh(dir, "reelmap -c t.p7b");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("file 0: 1 blocks, 3 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("format: p7b"), std::string::npos);
  r = sh(dir, "printf '\\001\\102\\003' | sha256sum | cut -c1-64");
  EXPECT_NE(sh(dir, "reelmap -c t.p7b").out.find(r.out.substr(0, 64)), std::string::npos);
  // Read only: writing is refused with a reason.
  r = sh(dir, "reelcopy t.img t.tpc; : > t.img; reelcopy t.img t.tpc");
  EXPECT_NE(r.err.find("tpc images are read only here"), std::string::npos) << r.err;
}

// Compressed images and pipes: read forward; writing and motion back refused.
TEST(Formats, CompressedAndPiped) {
  std::string dir = e2e::tapes_dir({{"s.tap", "800x3 FM 80 2048x4 FM FM"}});
  const std::string plain = sh(dir, "reelmap -c s.tap").out;
  ASSERT_EQ(sh(dir, "reeldump s.tap >/dev/null && cat file* > s.data && rm file*").status, 0);
  for (const char *z : {"gzip", "bzip2", "xz", "zstd -q"}) {
    SCOPED_TRACE(z);
    const std::string comp = std::string(z).substr(0, std::string(z).find(' '));
    e2e::run_result r = sh(dir, std::string(z) + " -c s.tap > c.tap.z && reelmap -c c.tap.z");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain + "format: simh, " + comp + "\n");
    r = sh(dir, "reelcopy s.tap c.tap.z");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-compressed: it is read as a stream"), std::string::npos) << r.err;
    // An AWS image inside, dumped through it.
    r = sh(dir, ": > a.aws; reelcopy s.tap a.aws >/dev/null; " + std::string(z) +
                    " -c a.aws > a.z; reeldump a.z >/dev/null && cat file* | cmp - s.data && rm file*");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // A pipe: reelmap -, and reeldump /dev/stdin.
  e2e::run_result r = sh(dir, "cat s.tap | reelmap -c -");
  EXPECT_EQ(r.out, plain);
  r = sh(dir, "gzip -c s.tap | reelmap -c -");
  EXPECT_EQ(r.out, plain + "format: simh, gzip\n");
  r = sh(dir, "gzip -c s.tap | reeldump /dev/stdin >/dev/null && cat file* | cmp - s.data && rm file*");
  EXPECT_EQ(r.status, 0) << r.err;
  // Spacing forward works on a stream (-f 1 of the second file is reached by
  // MTFSF); appending (MTEOM) does not, and says why.
  r = sh(dir, "gzip -c s.tap > g.gz; : > out.tap; reelcopy -f 1 -h 0 g.gz out.tap >/dev/null && reelmap out.tap");
  EXPECT_EQ(r.status, 0) << r.err;
  // A pipe is never written to: refused at once, before its open could
  // wait for a reader.
  r = sh(dir, "mkfifo p && reelcopy s.tap p");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("p is a pipe: a tape is written onto an image file or a drive"), std::string::npos) << r.err;
  r = sh(dir, "cat s.tap | reelcopy -A /dev/stdin out.tap");
  EXPECT_EQ(r.status, 0) << r.err;  // -A moves the output, which is an image file
}

// The bytes an image recorded for a bad block come through a compressed
// image and a pipe as through the plain one: a copy onto an image keeps
// them the same (they were dropped, and a bag of such an image refused
// them as longer than the read).
TEST(Formats, RecoveredBytesOfABadRecordThroughAStream) {
  std::string dir = e2e::tapes_dir({{"b.tap", "800 BAD:100 BAD 701 FM BAD:33 FM FM"}});
  e2e::run_result r = sh(dir,
                         "gzip -c b.tap > b.gz && : > c1.tap && : > c2.tap && : > c3.tap && "
                         "reelcopy b.tap c1.tap >/dev/null 2>&1; reelcopy b.gz c2.tap >/dev/null 2>&1; "
                         "gzip -dc b.gz | reelcopy /dev/stdin c3.tap >/dev/null 2>&1; cmp c1.tap c2.tap && cmp c1.tap c3.tap");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tb::describe(e2e::read_file(dir + "/c2.tap")), "800 BAD:100 BAD 701 FM BAD:33 FM");
}

// A compressed image cut off, or damaged inside: the blocks before the fault
// are listed, the read there fails with the reason, and a damaged record
// inside says where without a size or a cut of the compressed file.
TEST(Formats, DamagedStreams) {
  std::string dir = e2e::tapes_dir({{"s.tap", "32768x64 FM 32768x64 FM FM"}});
  // bzip2 -1: blocks of 100 kB, so that the first ones are whole.
  for (const char *z : {"gzip", "bzip2 -1", "xz", "zstd -q"}) {
    SCOPED_TRACE(z);
    const std::string comp = std::string(z).substr(0, std::string(z).find(' '));
    e2e::run_result r = sh(dir, std::string(z) + " -c s.tap | head -c 1000 > c.z && reelmap c.z");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("end: a read failed: Input/output error\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("reelmap: c.z: the " + comp +
                         " data is cut off before its end (blocks read before this may be wrong)\n"),
              std::string::npos)
        << r.err;
  }
  // An AWS record cut off inside a gzipped image.
  e2e::run_result r =
      sh(dir, ": > a.aws; reelcopy s.tap a.aws >/dev/null; head -c 100000 a.aws | gzip > a.gz; reelmap a.gz");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("end: damage at byte 98322\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("damage at byte 98322 of the image read through its decompressor"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("truncate -s 98322 a.gz"), std::string::npos) << r.err;
}

// --format in reeldump and reelcopy: before the operands, with its value
// after it or after "="; a name that is no format ends the run with status 1.
TEST(Formats, FormatOptionOfTheCopyPrograms) {
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/t.img", hex("0300") + "abc" +
                                      hex("00"
                                          "0000"
                                          "0000"));
  e2e::run_result r = sh(dir, "reeldump --format tpc t.img >/dev/null && cat file_0");
  EXPECT_EQ(r.out, "abc");
  r = sh(dir, "rm -f file_*; reeldump --format=tpc t.img >/dev/null && cat file_0");
  EXPECT_EQ(r.out, "abc");
  // An empty output takes the format given: AWS, whatever its name.
  r = sh(dir, ": > o.tap; reelcopy --format tpc t.img >/dev/null; reelcopy --format aws t.img o.tap");
  EXPECT_NE(r.status, 0);  // t.img read as AWS fits nothing
  r = sh(dir, ": > o.tap; reelcopy --format tpc t.img o.tap >/dev/null; reelmap o.tap");
  EXPECT_EQ(r.out,
            "file 0: 1 blocks, 3 bytes: 3\nend: two file marks\ntotal: 1 files, 1 blocks, 3 bytes, 0 bad blocks\n");
  // In a conversion --format names the output's format; the input is what
  // its contents are, and a note says so.
  e2e::write_file(dir + "/s.tap", tb::build("5000x3 FM FM"));
  r = sh(dir, ": > out.img; reelcopy --format het:bzip2:9:4096 s.tap out.img >/dev/null && reelmap out.img | tail -1");
  EXPECT_EQ(r.out, "format: het\n");
  EXPECT_NE(r.err.find("s.tap: read as simh, as its contents are (they do not fit --format het)"), std::string::npos)
      << r.err;
  for (const char *prog : {"reeldump", "reelcopy"}) {
    r = sh(dir, std::string(prog) + " --format dlt t.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--format dlt: no such format"), std::string::npos) << r.err;
  }
}

// On a stream the tape goes forward only: reads and MTFSF work, MTNBSF
// back and MTEOM fail with ESPIPE and a reason; MTNBSF 0 at the start of a
// file moves nothing and succeeds.  Opening it for writing is refused.
TEST(Formats, StreamsGoForwardOnly) {
  std::string dir = e2e::tapes_dir({{"s.tap", "800x3 FM 80 FM 90 FM FM"}});
  ASSERT_EQ(sh(dir, "gzip -k s.tap").status, 0);
  const std::string path = dir + "/s.tap.gz";
  int fd = tape_open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const char *comp = nullptr;
  EXPECT_STREQ(tape_format_name(fd, &comp), "simh");
  EXPECT_STREQ(comp, "gzip");
  char buf[1000];
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 800);
  EXPECT_EQ(tape_op(fd, MTFSF, 1), 0);
  EXPECT_EQ(tape_op(fd, MTNBSF, 0), 0);
  EXPECT_EQ(tape_read(fd, buf, 10), -1);  // too long: nothing lost, a larger read takes it
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 80);
  for (int op : {MTNBSF, MTEOM}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(tape_op(fd, op, 1), -1);
    EXPECT_EQ(errno, ESPIPE);
    const char *why = tape_reason();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("goes forward only"), std::string::npos) << why;
  }
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 0);  // the mark after file 1: nothing moved
  EXPECT_EQ(tape_op(fd, MTFSF, 1), 0);
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 90);
  struct mtget st {};
  ASSERT_EQ(tape_ioctl(fd, MTIOCGET, &st), 0);
  EXPECT_EQ(st.mt_fileno, 2);
  EXPECT_EQ(st.mt_blkno, 1);
  EXPECT_EQ(tape_write(fd, buf, 10), -1);
  EXPECT_EQ(tape_close(fd), 0);
  EXPECT_EQ(tape_open(path.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  ASSERT_NE(tape_reason(), nullptr);
}

// A bad block copied onto AWS or HET, which cannot record one, is named on
// standard error; the good blocks and the marks are all there.
TEST(Formats, BadBlockTheOutputCannotHold) {
  std::string dir = e2e::tapes_dir({{"in.tap", "800 BAD:5 300 FM 200 FM FM"}});
  for (const char *out : {"o.aws", "o.het"}) {
    SCOPED_TRACE(out);
    e2e::run_result r = sh(dir, std::string(": > ") + out + "; reelcopy in.tap " + out + " >/dev/null");
    EXPECT_NE(r.err.find(std::string("reelcopy: ") + out + ": block 1 of file 0 of in.tap is bad, and " +
                         std::string(out).substr(2) + " has no way to record a bad block: it is left out\n"),
              std::string::npos)
        << r.err;
    r = sh(dir, std::string("reelmap ") + out + " | head -2");
    EXPECT_EQ(r.out, "file 0: 2 blocks, 1100 bytes: 800 300\nfile 1: 1 blocks, 200 bytes: 200\n");
  }
  e2e::run_result r = sh(dir, ": > o.tap; reelcopy in.tap o.tap >/dev/null");
  EXPECT_EQ(r.err.find("no way to record"), std::string::npos) << r.err;
}

// A damaged AWS image: the listing ends at the damage, with where and why.
// Each image holds the record "abc" first, so that it is taken for AWS.
TEST(Formats, AwsDamageAtByte) {
  struct row {
    const char *name;
    std::string after;  // the bytes after "abc"
    const char *end;    // the listing's end line
    const char *why;    // the reason on standard error
  };
  // clang-format off
  const std::vector<row> rows = {
      {"a header whose previous length says 9 where the chunk holds 3", hex("000009004000"),
       "end: damage at byte 9 of 15", "damage at byte 11: the header gives 9 bytes for the chunk before, which holds 3"},
      // A record's chunks are compressed together: a later chunk packed
      // otherwise than the first belongs to no record.
      {"a stored chunk, then a zlib one", hex("030003008000") + "def" + hex("030003002100") + "ghi",
       "end: damage at byte 9 of 27", "damage at byte 22: a chunk inside a record whose flags do not continue it"},
      {"a zlib chunk, then a stored one", hex("030003008100") + "def" + hex("030003002000") + "ghi",
       "end: damage at byte 9 of 27", "damage at byte 22: a chunk inside a record whose flags do not continue it"},
  };
  // clang-format on
  std::string dir = e2e::scratch_dir();
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    e2e::write_file(dir + "/d.aws", hex("03000000a000") + "abc" + r.after);
    e2e::run_result m = sh(dir, "reelmap d.aws");
    EXPECT_EQ(m.status, 3);
    EXPECT_NE(m.out.find(std::string(r.end) + "\n"), std::string::npos) << m.out;
    EXPECT_NE(m.err.find(std::string("reelmap: d.aws: ") + r.why + "\n"), std::string::npos) << m.err;
  }
}

// Bytes after the end of a gzip image are damage, with the image's
// end-of-medium word or without: every block before is listed, the read
// at the end fails, and the reason says where the gzip data ends.
TEST(Formats, BytesAfterACompressedImage) {
  for (const char *desc : {"800x3 FM 80 FM EOM", "800x3 FM 80 FM"}) {
    SCOPED_TRACE(desc);
    std::string dir = e2e::tapes_dir({{"t.tap", desc}});
    const e2e::run_result made = sh(dir, "gzip -c t.tap > t.gz && wc -c < t.gz && printf junk >> t.gz");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string end = std::to_string(std::stol(made.out));
    e2e::run_result r = sh(dir, "reelmap t.gz");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "file 0: 3 blocks, 2400 bytes: 800x3\nfile 1: 1 blocks, 80 bytes: 80\n"
              "end: a read failed: Input/output error\n"
              "total: 2 files, 4 blocks, 2480 bytes, 0 bad blocks\nformat: simh, gzip\n");
    EXPECT_EQ(r.err, "reelmap: t.gz: a read in file 2 failed: Input/output error\n"
                     "reelmap: t.gz: the gzip data ends at byte " +
                         end + " of the file; the bytes after it are no gzip data\n");
    // The copying tools say it after their own words for the failed reads.
    r = sh(dir, "reeldump -E t.gz >/dev/null");
    EXPECT_NE(r.err.find("reeldump: t.gz: the reads failed: Input/output error\n"
                         "reeldump: the gzip data ends at byte " +
                         end + " of the file; the bytes after it are no gzip data\n"),
              std::string::npos)
        << r.err;
    e2e::remove_dir(dir);
  }
}

// A run that ends at two marks in a row has read all it takes of a
// compressed image, but the stream's check covers all of it: the rest is
// read and checked, and a stream that fails it ends the run as a failed
// read, in every program, whether data follows the marks or not.
TEST(Formats, RunsEndingAtTwoMarksCheckTheWholeStream) {
  const std::string gz_reason =
      "the gzip data is damaged: incorrect data check (blocks read before this may be wrong)\n";
  struct ending_case {
    const char *desc;
    const char *ending;  // reelmap's lines from the stop or the end on
  };
  const ending_case cases[] = {
      {"800x3 FM 80 FM FM", "end: a read failed: Input/output error\n"},
      {"800x3 FM 80 FM FM 500 FM FM",
       "stop: two file marks after file 1; reeldump and reelcopy stop there without -E\nfile 2: 0 blocks, 0 bytes\n"
       "file 3: 1 blocks, 500 bytes: 500\nend: a read failed: Input/output error\n"},
  };
  for (const auto &[desc, ending] : cases) {
    SCOPED_TRACE(desc);
    std::string dir = e2e::tapes_dir({{"t.tap", desc}});
    // A bit of the CRC-32 flipped: every block inflates as it was written.
    const e2e::run_result made = sh(dir, "gzip -c t.tap > good.gz && cp good.gz bad.gz && "
                                         "printf '\\377' | dd of=bad.gz bs=1 seek=$(($(wc -c < bad.gz) - 6)) "
                                         "conv=notrunc 2>/dev/null");
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char *prog : {"reeldump", "reelcopy"}) {
      SCOPED_TRACE(prog);
      e2e::run_result r = sh(dir, std::string("mkdir -p d && cd d && rm -f file_* && ") + prog + " ../good.gz | tail -5");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string(prog) + ": EOM encountered");
      r = sh(dir, std::string("mkdir -p d && cd d && rm -f file_* && ") + prog + " ../bad.gz | tail -4");
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string(prog) + ": read error");
      EXPECT_EQ(r.err, std::string(prog) + ": ../bad.gz: the reads failed: Input/output error\n" + prog + ": " +
                           gz_reason);
      r = sh(dir, std::string("cd d && ") + prog + " ../bad.gz >/dev/null; echo $?");
      EXPECT_EQ(r.out, "6\n");
    }
    e2e::run_result r = sh(dir, "reelmap bad.gz");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(std::string("file 1: 1 blocks, 80 bytes: 80\n") + ending), std::string::npos) << r.out;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "reelmap: bad.gz: " + gz_reason);
    r = sh(dir, "reelcmp --stop-at-marks bad.gz t.tap");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("reelcmp: bad.gz: not read to the end of its data: a read in file 2 failed: Input/output "
                         "error (" + gz_reason.substr(0, gz_reason.size() - 1) + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sh(dir, "reelcmp --stop-at-marks good.gz t.tap").status, 0);
    r = sh(dir, "reelbag bad.gz bag");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("reelbag: bad.gz: the reading stopped before the end of the data: a read failed: "
                         "Input/output error (" +
                         gz_reason.substr(0, gz_reason.size() - 1) + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sh(dir, "test -d bag.partial && ! test -e bag").status, 0);
    e2e::remove_dir(dir);
  }
}

// 0xFFFF ends a TPC image as its end of medium: nothing after it counts.
TEST(Formats, TpcEndOfMedium) {
  std::string dir = e2e::scratch_dir();
  const std::string tpc = hex("0300") + "abc" + hex("00" "0000" "0200") + "de" + hex("ffff") + "after";
  e2e::write_file(dir + "/t.tpc", tpc);
  e2e::write_file(dir + "/t.img", tpc);
  const std::string listing =
      "file 0: 1 blocks, 3 bytes: 3\nfile 1: 1 blocks, 2 bytes: 2\n"
      "end: an end-of-medium marker, no file mark after the last block\n"
      "total: 2 files, 2 blocks, 5 bytes, 0 bad blocks\nformat: tpc\n";
  e2e::run_result r = sh(dir, "reelmap t.tpc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err,
            "reelmap: t.tpc: read as TPC, as its name says (its first records fit; TPC cannot be told from its "
            "contents alone)\n");
  r = sh(dir, "reelmap --format tpc t.img");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  EXPECT_EQ(r.err, "");
  e2e::remove_dir(dir);
}

// P7B takes almost any bytes: contents named P7B (by --format or by the
// name) that read whole as SIMH, AWS/HET or TPC are read as that, with a
// note; a P7B image is read as P7B.
TEST(Formats, P7bGivesWayToWhatReadsWhole) {
  struct p7b_case {
    const char *name;
    const char *file;
    std::string bytes;
    const char *format;  // --format, or ""
    const char *read_as;
    const char *note;  // on standard error, after "reelmap: FILE: "
  };
  // A SIMH image whose first byte has bit 7 set, as a P7B record begins.
  const std::string simh = tb::build("200 800x3 FM 200 FM FM");
  const std::string tpc = hex("0300") + "abc" + hex("00" "0000" "0200") + "de" + hex("0000" "0000");
  const std::string p7b = hex("814203" "8f" "c142" "8f" "8f");
  // clang-format off
  const std::vector<p7b_case> cases = {
      {"SIMH given --format p7b", "t.tap", simh, "p7b", "simh",
       "read as simh, as its contents are (they read whole as SIMH; --format names P7B, which takes almost any bytes)"},
      {"SIMH named .p7b", "t.p7b", simh, "", "simh",
       "read as simh, as its contents are (they read whole as SIMH; its name says P7B, which takes almost any bytes)"},
      {"TPC named .p7b", "t.p7b", tpc, "", "tpc",
       "read as tpc, as its contents are (they read whole as TPC; its name says P7B, which takes almost any bytes)"},
      {"TPC given --format p7b", "t.img", tpc, "p7b", "tpc",
       "read as tpc, as its contents are (they read whole as TPC; --format names P7B, which takes almost any bytes)"},
      {"P7B named .p7b", "t.p7b", p7b, "", "p7b",
       "read as P7B, as its name says (its first records fit; P7B cannot be told from its contents alone)"},
      {"P7B given --format p7b", "t.img", p7b, "p7b", "p7b", nullptr},
  };
  // clang-format on
  for (const p7b_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = e2e::scratch_dir();
    e2e::write_file(dir + "/" + c.file, c.bytes);
    const std::string format = *c.format ? std::string("--format ") + c.format + " " : "";
    e2e::run_result r = sh(dir, "reelmap --json " + format + c.file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out.empty() ? "{}" : r.out)["format"], c.read_as);
    EXPECT_EQ(r.err, c.note ? std::string("reelmap: ") + c.file + ": " + c.note + "\n" : "");
    e2e::remove_dir(dir);
  }
  // Through a decompressor as well, from its first megabyte.
  std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/t.tap", simh);
  e2e::run_result r = sh(dir, "gzip -c t.tap > t.p7b.gz && reelmap t.p7b.gz | tail -1");
  EXPECT_EQ(r.out, "format: simh, gzip\n");
  EXPECT_EQ(r.err,
            "reelmap: t.p7b.gz: read as simh, as its contents are (they read whole as SIMH; its name says P7B, "
            "which takes almost any bytes)\n");
  e2e::remove_dir(dir);
}

// An output whose name's extension says another format than the one
// written gets one line on standard error; one whose name says a
// compression is refused, and nothing is written.
TEST(Formats, OutputNames) {
  struct name_case {
    const char *args;  // reelcopy's, before in.tap OUT
    const char *out;
    const char *line;  // the lines on standard error about OUT, or nullptr
    int status;
  };
  // clang-format off
  const name_case cases[] = {
      {"--format het", "out.tap", "reelcopy: out.tap: written as HET, though its name says SIMH", 0},
      {"--format simh", "out.het", "reelcopy: out.het: written as SIMH, though its name says HET", 0},
      {"--format het", "out.aws", "reelcopy: out.aws: written as HET, though its name says AWS", 0},
      {"--format aws", "out.tpc", "reelcopy: out.tpc: written as AWS, though its name says TPC", 0},
      {"--format het:none", "out.aws", nullptr, 0},  // no record compressed: AWS
      {"--format aws", "out.het", nullptr, 0},       // HET readers take AWS chunks
      {"--format het", "out.img", nullptr, 0},
      {"", "out.het", nullptr, 0},
      {"", "x.gz",
       "reelcopy: x.gz: Operation not supported\n"
       "reelcopy: x.gz: its name says gzip-compressed, and images are written uncompressed only: write it under a "
       "name without the extension, and compress it afterwards", 1},
      {"", "x.tap.zst",
       "reelcopy: x.tap.zst: Operation not supported\n"
       "reelcopy: x.tap.zst: its name says zstd-compressed, and images are written uncompressed only: write it under "
       "a name without the extension, and compress it afterwards", 1},
  };
  // clang-format on
  for (const name_case &c : cases) {
    SCOPED_TRACE(std::string(c.args) + " into " + c.out);
    std::string dir = e2e::tapes_dir({{"in.tap", "80 FM FM"}});
    e2e::write_file(dir + "/" + c.out, "");
    e2e::run_result r = sh(dir, std::string("reelcopy ") + c.args + " in.tap " + c.out + " >/dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string about;  // the lines that name OUT
    for (size_t at = 0; at < r.err.size();) {
      const size_t nl = r.err.find('\n', at);
      const std::string line = r.err.substr(at, nl - at);
      if (line.find(std::string(": ") + c.out) != std::string::npos) about += line + "\n";
      at = nl == std::string::npos ? r.err.size() : nl + 1;
    }
    EXPECT_EQ(about, c.line ? std::string(c.line) + "\n" : "") << r.err;
    if (c.status != 0) {
      EXPECT_EQ(e2e::read_file(dir + "/" + c.out), "");
    }
    e2e::remove_dir(dir);
  }
  // Appending to an image whose name says another format: a SIMH image
  // under a HET name (tapes_dir would write it as its name says).
  std::string dir = e2e::tapes_dir({{"in.tap", "80 FM FM"}});
  e2e::write_file(dir + "/app.het", tb::build("90 FM FM"));
  e2e::run_result r = sh(dir, "reelcopy -A in.tap app.het >/dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "reelcopy: app.het: written as SIMH, though its name says HET\n");
  e2e::remove_dir(dir);
}

using tape_test::read_whole;
using tape_test::whole_read;

// The compressors, by their own programs.
struct compressor {
  const char *name;
  const char *command;  // writes the compressed standard input to standard output
};
constexpr compressor compressors[] = {
    {"gzip", "gzip -9 -c"}, {"bzip2", "bzip2 -c"}, {"xz", "xz -c"}, {"zstd", "zstd -q -c"}};

class CompressedImage : public testing::TestWithParam<compressor> {};

// A compressed image read to its end is checked to its last byte.  Each of
// 1,000 single-bit flips of it (every bit of its last 8 bytes, where the
// checks are, among them) either reads the image's own blocks or ends the
// reading with a failure that names the damage: never other blocks as a
// sound tape.  The image cut short by any of its last 64 bytes fails with
// the cut named; bytes after its end fail after every block was read.  On a
// generated image of the shape of the real ones (odd blocks, a bad one, an
// end-of-medium word after the last block), and on real ones when they are
// at hand.
TEST_P(CompressedImage, CheckedToItsLastByte) {
  const compressor &z = GetParam();
  std::vector<std::pair<std::string, std::string>> images = {
      {"generated", tb::build("1024x10 431 FM 1024x8 883 FM 1024x4 209 FM 800x3 BAD:4337 800x9 FM 1024x3 EOM")}};
  if (const std::string real = e2e::real_tapes(); !real.empty()) {
    for (const char *f : {"1kblks_43blks.tap", "tss_4secs.tap"}) images.emplace_back(f, e2e::read_file(real + "/" + f));
  }
  const std::string dir = e2e::scratch_dir();
  for (const auto &[image_name, image] : images) {
    e2e::write_file(dir + "/in.tap", image);
    const whole_read plain = read_whole(dir + "/in.tap");
    ASSERT_TRUE(plain.complete) << image_name << ": " << plain.why;
    {
      SCOPED_TRACE(image_name + " through " + z.name);
      const e2e::run_result made = sh(dir, std::string(z.command) + " < in.tap > in.z");
      ASSERT_EQ(made.status, 0) << made.err;
      const std::string packed = e2e::read_file(dir + "/in.z");
      // Each try's image in memory, where writing it costs nothing.
      const int mem = memfd_create("flipped", MFD_CLOEXEC);
      ASSERT_GE(mem, 0);
      const std::string path = "/proc/self/fd/" + std::to_string(mem);
      auto put = [&](const std::string &bytes) {
        ASSERT_EQ(ftruncate(mem, 0), 0);
        ASSERT_EQ(pwrite(mem, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      };
      {
        put(packed);
        const whole_read w = read_whole(path);
        ASSERT_TRUE(w.complete) << w.why;
        ASSERT_EQ(w.content, plain.content);
      }
      {
        // In two parts one after the other, as pigz, pbzip2 or cat make
        // them (xz with its stream padding between and after).
        const e2e::run_result two =
            sh(dir, std::string("head -c 1000 in.tap | ") + z.command + " > two.z && tail -c +1001 in.tap | " +
                        z.command + " >> two.z" +
                        (std::string(z.name) == "xz" ? " && printf '\\0\\0\\0\\0' >> two.z" : ""));
        ASSERT_EQ(two.status, 0) << two.err;
        put(e2e::read_file(dir + "/two.z"));
        const whole_read w = read_whole(path);
        EXPECT_TRUE(w.complete) << w.why;
        EXPECT_EQ(w.content, plain.content);
      }
      const size_t bits = packed.size() * 8;
      std::vector<size_t> flips;
      for (size_t k = 0; k < 936; ++k) flips.push_back(k * (bits - 64) / 936);
      for (size_t b = bits - 64; b < bits; ++b) flips.push_back(b);
      int right = 0, damaged = 0;
      for (size_t bit : flips) {
        std::string bytes = packed;
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
        put(bytes);
        const whole_read w = read_whole(path);
        if (!w.complete) {
          ++damaged;
          EXPECT_FALSE(w.why.empty()) << "bit " << bit;
        } else if (w.content == plain.content) {
          ++right;
        } else {
          ADD_FAILURE() << "bit " << bit << " flipped: other blocks read as a sound tape";
        }
      }
      std::printf("%s through %s: %zu single-bit flips: %d read the image's blocks, %d end in damage\n",
                  image_name.c_str(), z.name, flips.size(), right, damaged);
      for (size_t cut = 1; cut <= 64; ++cut) {
        put(packed.substr(0, packed.size() - cut));
        const whole_read w = read_whole(path);
        EXPECT_FALSE(w.complete) << "cut by " << cut;
        EXPECT_NE(w.why.find(std::string("the ") + z.name + " data is cut off before its end"), std::string::npos)
            << "cut by " << cut << ": " << w.why;
      }
      for (const std::string &after : {std::string("x"), std::string("trailing text\n"), std::string(3, '\0')}) {
        put(packed + after);
        const whole_read w = read_whole(path);
        EXPECT_FALSE(w.complete) << after.size() << " bytes after";
        EXPECT_EQ(w.content, plain.content) << "the blocks before the end are read all the same";
        EXPECT_EQ(w.why, std::string("the ") + z.name + " data ends at byte " + std::to_string(packed.size()) +
                             " of the file; the bytes after it are no " + z.name + " data");
      }
      EXPECT_EQ(close(mem), 0);
    }
  }
  e2e::remove_dir(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedImage, testing::ValuesIn(compressors),
                         [](const testing::TestParamInfo<compressor> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The man pages name the formats --format takes, as the format table has
// them: a format added to the table is added to its pages too.
TEST(FormatTable, TheManPagesNameEveryFormat) {
  const std::string list = "(" + tape_format_list(0, SIZE_MAX, "", 0);
  for (const char *page : {"reeldump.1", "reelcopy.1", "reelmap.1", "reelbag.1", "reelcat.1"}) {
    SCOPED_TRACE(page);
    std::string text = e2e::read_file(std::string(REELTOOLS_SOURCE_DIR) + "/man/" + page);
    for (auto &c : text)
      if (c == '\n') c = ' ';
    EXPECT_NE(text.find(list), std::string::npos) << "no " << list;
  }
}

}  // namespace
