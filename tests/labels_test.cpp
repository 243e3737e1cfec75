// The label reader: label blocks decoded field by field in both codes, the
// volume built over made labelled tapes as a walk reads them, no labels
// found in random data, the fixture of a real reel's start, and the labels
// of IBM-labelled AWS images as Hercules' hetmap decodes them.
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "labels/codes.h"
#include "labels/contents.h"
#include "labels/labels.h"
#include "labels/labels_json.h"
#include "labels/scan.h"
#include "support/labelbuild.h"
#include "support/run.h"
#include "support/scan_image.h"
#include "support/tapebuild.h"

namespace {

using lb::ascii;
using lb::ebcdic;

tape_label parsed(const std::string &block) {
  tape_label l;
  EXPECT_TRUE(label_parse({reinterpret_cast<const unsigned char *>(block.data()), block.size()}, l))
      << "not a label: " << block;
  return l;
}

bool is_label(const std::string &block) {
  tape_label l;
  return label_parse({reinterpret_cast<const unsigned char *>(block.data()), block.size()}, l);
}

// ---------------------------------------------------------------------------
// One label at a time.

TEST(Labels, FieldsDecoded) {
  struct {
    std::string block;
    const char *line;
  } cases[] = {
      {lb::vol1(ebcdic, "LJS009", "L SHUSTEK"), "VOL1 volume_id=LJS009 access=0 owner=\"L SHUSTEK\""},
      {lb::vol1(ascii, "SAVE01", "HUGH"),
       "VOL1 volume_id=SAVE01 implementation_id=REELTOOLS owner=HUGH label_version=4"},
      {lb::hdr1(ebcdic, "HDR1", ".BLP.TRACE.LINSY2", "LJS009", 1, 0),
       "HDR1 file_id=.BLP.TRACE.LINSY2 set_id=LJS009 section=0001 sequence=0001 generation=0001 version=00 "
       "created=1978-021 access=0 block_count=000000 system_code=\"IBM OS/VS 370\""},
      // The century digit: blank 19xx, 0 20xx, 1 21xx.
      {lb::hdr1(ascii, "EOF1", "BACKUP.SAV", "SAVE01", 12, 4711, "099365"),
       "EOF1 file_id=BACKUP.SAV set_id=SAVE01 section=0001 sequence=0012 generation=0001 version=00 "
       "created=2099-365 block_count=004711 system_code=DECFILE11A"},
      {lb::hdr1(ascii, "EOV1", "X", "SAVE01", 1, 5, "124001"),
       "EOV1 file_id=X set_id=SAVE01 section=0001 sequence=0001 generation=0001 version=00 created=2124-001 "
       "block_count=000005 system_code=DECFILE11A"},
      // IBM's high digits of the block count.
      {lb::hdr1(ebcdic, "EOF1", "BIG", "V1", 1, 12345678),
       "EOF1 file_id=BIG set_id=V1 section=0001 sequence=0001 generation=0001 version=00 created=1978-021 "
       "access=0 block_count=345678 system_code=\"IBM OS/VS 370\" block_count_high=0012"},
      {lb::hdr2(ebcdic, "HDR2", 'V', 1918, 137, 'B'),
       "HDR2 record_format=V block_length=01918 record_length=00137 density=3 position=0 job_step=JOB1/STEP1 "
       "block_attribute=B"},
      {lb::hdr2(ascii, "HDR2", 'F', 2048, 512),
       "HDR2 record_format=F block_length=02048 record_length=00512 system=M carriage_control=M buffer_offset=00"},
      {lb::label(ascii, "HDR3", {{4, "system's own"}}), "HDR3 \"system's own\""},
      {lb::label(ebcdic, "UHL1", {{4, "user text"}}), "UHL1 \"user text\""},
      {lb::label(ascii, "UTLA", {}), "UTLA"},
  };
  for (const auto &c : cases) {
    const tape_label l = parsed(c.block);
    EXPECT_EQ(label_line(l), c.line);
  }
  EXPECT_EQ(label_block_count(parsed(lb::hdr1(ebcdic, "EOF1", "BIG", "V1", 1, 12345678))), 12345678);
  EXPECT_EQ(label_block_count(parsed(lb::hdr1(ascii, "EOF1", "A", "V1", 1, 40))), 40);
  EXPECT_EQ(label_block_count(parsed(lb::hdr2(ascii, "EOF2", 'F', 80, 80))), -1);
  const tape_label v = parsed(lb::vol1(ebcdic, "LJS009", "OWNER"));
  EXPECT_EQ(v.code, label_ebcdic);
  EXPECT_EQ(v.kind, label_vol);
  EXPECT_EQ(v.value("owner"), "OWNER");
  EXPECT_EQ(v.field("owner"), "OWNER     ");
}

TEST(Labels, JsonHasFieldsByNameAndTheRawBytes) {
  const std::string block = lb::hdr1(ebcdic, "EOF1", "DATA", "V1", 2, 40);
  const auto j = label_json(parsed(block));
  EXPECT_EQ(j["label"], "EOF1");
  EXPECT_EQ(j["fields"]["file_id"], "DATA");
  EXPECT_EQ(j["fields"]["sequence"], "0002");
  EXPECT_EQ(j["fields"]["created"], " 78021");
  EXPECT_EQ(j["fields"]["created_date"], "1978-021");
  EXPECT_EQ(j["fields"]["expires_date"], nullptr);
  EXPECT_EQ(j["block_count"], 40);
  EXPECT_EQ(j["raw"], code_hex(block));
  EXPECT_EQ(j["text"].get<std::string>().substr(0, 8), "EOF1DATA");
}

// Blocks that are not labels: a length other than 80, a name of no label,
// fields that do not fit, two codes in one block.
TEST(Labels, BlocksThatAreNoLabels) {
  const std::string hdr1 = lb::hdr1(ascii, "HDR1", "A", "V1", 1, 0);
  const std::string cases[] = {
      hdr1.substr(0, 79),
      hdr1 + " ",
      lb::label(ascii, "HDR0", {}),
      lb::label(ascii, "HDRA", {}),
      lb::label(ascii, "EOFX", {}),
      lb::label(ascii, "XYZ1", {}),
      lb::label(ascii, "hdr1", {}),
      lb::hdr1(ascii, "HDR1", "A", "V1", 1, 0, " 78367"),  // day 367
      lb::hdr1(ascii, "HDR1", "A", "V1", 1, 0, "A78021"),  // no century
      lb::label(ascii, "HDR1", {{27, "00x1"}}),            // a sequence of no digits
      lb::label(ascii, "HDR1", {}),                        // blank where digits belong
      lb::hdr2(ascii, "HDR2", 'V', 80, 80),                // ANSI writes D for variable records
      lb::hdr2(ebcdic, "HDR2", 'D', 80, 80),               // IBM writes V
      lb::hdr2(ebcdic, "HDR2", 'F', 80, 80, 'X'),
      lb::label(ascii, "VOL1", {{79, "9"}}),  // no version of the standard
      lb::vol1(ascii, "V1", "O").replace(40, 1, "\x01"),
      lb::vol1(ebcdic, "V1", "O").replace(40, 1, "\x20"),  // not printable in EBCDIC
      lb::vol1(ebcdic, "V1", "O").replace(40, 1, " "),     // an ASCII blank in an EBCDIC label
  };
  for (const auto &c : cases) EXPECT_FALSE(is_label(c)) << code_hex(c);
}

// No labels in random data: blocks of 80 random bytes under each label's
// name in either code, and blocks of random printable characters under the
// names of the labels whose fields hold digits.
TEST(Labels, NoFalseLabelsInRandomData) {
  std::mt19937 g(31);
  const char *const names[] = {"VOL1", "UVL1", "HDR1", "HDR2", "HDR3", "UHL1", "EOF1", "EOF2", "EOV1", "UTL1"};
  const std::string printable = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:/-()'*+=_abcdefghijklmnopqrstuvwxyz";
  int found = 0;
  for (int i = 0; i < 10000; ++i) {
    for (lb::code_t code : {ascii, ebcdic}) {
      const char *name = names[i % std::size(names)];
      std::string b = lb::label(code, name, {});
      for (size_t k = 4; k < 80; ++k) b[k] = static_cast<char>(g());
      found += is_label(b);
      std::string p;
      for (size_t k = 4; k < 80; ++k) p += printable[g() % printable.size()];
      for (const char *digits : {"HDR1", "HDR2", "EOF1", "EOV1"}) found += is_label(lb::label(code, digits, {{4, p}}));
    }
  }
  EXPECT_EQ(found, 0);
}

// ---------------------------------------------------------------------------
// The volume over a walk.

std::string ids(const std::vector<tape_label> &ls) {
  std::string s;
  for (const auto &l : ls) s += (s.empty() ? "" : " ") + std::string(l.id());
  return s;
}

// The volume in lines: its standard and volume labels, each file's role,
// each data set's files, counts and check.
std::string volume_text(const label_volume &v) {
  if (!v.labelled) return "unlabelled";
  std::ostringstream s;
  s << label_standard_name(v.code) << ' ' << label_code_name(v.code);
  if (!v.volume.empty()) s << ' ' << ids(v.volume) << ' ' << v.volume.front().value("volume_id");
  s << '\n';
  for (const auto &f : v.files) {
    s << "file " << f.file << ": " << label_role_name(f.role);
    if (f.set >= 0) s << ' ' << v.sets[f.set].name;
    s << '\n';
  }
  static const char *const checks[] = {"complete", "count differs", "no trailer"};
  for (const auto &ds : v.sets) {
    s << "set " << ds.name << ": " << ids(ds.headers) << " / " << ids(ds.trailers) << "; files " << ds.header_file
      << ' ' << ds.data_file << ' ' << ds.trailer_file << "; blocks " << ds.blocks_read << " counted "
      << ds.blocks_counted;
    if (!label_recfm(ds).empty()) s << "; " << label_recfm(ds) << ' ' << ds.block_length << ' ' << ds.record_length;
    if (ds.continues) s << "; continues";
    s << ": " << checks[ds.check()] << '\n';
  }
  if (v.end_file >= 0) s << "end after file " << v.end_file << '\n';
  return s.str();
}

using lb::ansi_set;
using lb::ibm_set;
using lb::t;

TEST(LabelVolume, MadeTapes) {
  const std::string hdr1_in_data = lb::token(lb::hdr1(ebcdic, "HDR1", "INSIDE", "VOL001", 9, 0));
  struct {
    const char *what;
    std::string desc;
    const char *volume;
  } cases[] = {
      {"IBM, one data set", ibm_set("PAY.DATA", 1, "800x40", 40, true) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels PAY.DATA\nfile 1: data PAY.DATA\nfile 2: trailer labels PAY.DATA\n"
       "set PAY.DATA: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 40 counted 40; FB 800 80: complete\n"
       "end after file 2\n"},
      {"IBM, several data sets",
       ibm_set("A", 1, "800x3", 3, true) + ibm_set("B", 2, "80 800x2", 3) + ibm_set("C", 3, "1", 1) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels A\nfile 1: data A\nfile 2: trailer labels A\n"
       "file 3: header labels B\nfile 4: data B\nfile 5: trailer labels B\n"
       "file 6: header labels C\nfile 7: data C\nfile 8: trailer labels C\n"
       "set A: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 3 counted 3; FB 800 80: complete\n"
       "set B: HDR1 HDR2 / EOF1 EOF2; files 3 4 5; blocks 3 counted 3; FB 800 80: complete\n"
       "set C: HDR1 HDR2 / EOF1 EOF2; files 6 7 8; blocks 1 counted 1; FB 800 80: complete\n"
       "end after file 8\n"},
      {"ANSI as VMS writes it: an empty data set, its two marks inside the volume, then a second save",
       ansi_set("JUNK", 1, "", 0, true) + ansi_set("SECOND.BCK", 2, "2048x5", 5) + "FM",
       "ANSI ASCII VOL1 SAVE01\n"
       "file 0: header labels JUNK\nfile 1: data JUNK\nfile 2: trailer labels JUNK\n"
       "file 3: header labels SECOND.BCK\nfile 4: data SECOND.BCK\nfile 5: trailer labels SECOND.BCK\n"
       "set JUNK: HDR1 HDR2 HDR3 / EOF1 EOF2 EOF3; files 0 1 2; blocks 0 counted 0; F 2048 512: complete\n"
       "set SECOND.BCK: HDR1 HDR2 HDR3 / EOF1 EOF2 EOF3; files 3 4 5; blocks 5 counted 5; F 2048 512: complete\n"
       "end after file 5\n"},
      {"a trailer that counts one block more than the tape holds", ibm_set("LOST", 1, "800x39", 40, true) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels LOST\nfile 1: data LOST\nfile 2: trailer labels LOST\n"
       "set LOST: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 39 counted 40; FB 800 80: count differs\n"
       "end after file 2\n"},
      {"a bad block counts as a block of the data set", ibm_set("BADONE", 1, "800 BAD:400 800", 3, true) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels BADONE\nfile 1: data BADONE\nfile 2: trailer labels BADONE\n"
       "set BADONE: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 3 counted 3; FB 800 80: complete\n"
       "end after file 2\n"},
      {"header labels and no trailer: the tape ends in the data set",
       t(lb::vol1(ebcdic, "VOL001", "O")) + t(lb::hdr1(ebcdic, "HDR1", "CUT", "VOL001", 1, 0)) + "FM 1785x36 EOM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels CUT\nfile 1: data CUT\n"
       "set CUT: HDR1 / ; files 0 1 -1; blocks 36 counted -1: no trailer\n"},
      {"header labels and nothing after them", t(lb::vol1(ascii, "V1", "O")) +
                                                   t(lb::hdr1(ascii, "HDR1", "NODATA", "V1", 1, 0)) + "FM FM",
       "ANSI ASCII VOL1 V1\n"
       "file 0: header labels NODATA\n"
       "set NODATA: HDR1 / ; files 0 -1 -1; blocks 0 counted -1: no trailer\n"},
      {"the next data set's headers where the trailer belongs",
       t(lb::vol1(ebcdic, "VOL001", "O")) + t(lb::hdr1(ebcdic, "HDR1", "A", "VOL001", 1, 0)) + "FM 100x2 FM " +
           ibm_set("B", 2, "100", 1) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels A\nfile 1: data A\n"
       "file 2: header labels B\nfile 3: data B\nfile 4: trailer labels B\n"
       "set A: HDR1 / ; files 0 1 -1; blocks 2 counted -1: no trailer\n"
       "set B: HDR1 HDR2 / EOF1 EOF2; files 2 3 4; blocks 1 counted 1; FB 800 80: complete\n"
       "end after file 4\n"},
      {"a label-like block as the data's first and in its middle is data",
       ibm_set("HOLDS", 1, hdr1_in_data + " 800 " + hdr1_in_data + " " + hdr1_in_data, 4, true) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels HOLDS\nfile 1: data HOLDS\nfile 2: trailer labels HOLDS\n"
       "set HOLDS: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 4 counted 4; FB 800 80: complete\n"
       "end after file 2\n"},
      {"a data file of nothing but label-like blocks is data",
       ibm_set("CARDS", 1, hdr1_in_data + " " + hdr1_in_data, 2, true) + "FM",
       "IBM EBCDIC VOL1 VOL001\n"
       "file 0: header labels CARDS\nfile 1: data CARDS\nfile 2: trailer labels CARDS\n"
       "set CARDS: HDR1 HDR2 / EOF1 EOF2; files 0 1 2; blocks 2 counted 2; FB 800 80: complete\n"
       "end after file 2\n"},
      {"user labels, and a data set that goes on on the next volume",
       t(lb::vol1(ebcdic, "VOL001", "O")) + t(lb::label(ebcdic, "UVL1", {{4, "MINE"}})) +
           t(lb::hdr1(ebcdic, "HDR1", "LONG", "VOL001", 1, 0)) + t(lb::hdr2(ebcdic, "HDR2", 'V', 4096, 4092, 'B')) +
           t(lb::label(ebcdic, "UHL1", {})) + t(lb::label(ebcdic, "UHL2", {})) + "FM 2000x3 FM " +
           t(lb::hdr1(ebcdic, "EOV1", "LONG", "VOL001", 1, 3)) + t(lb::hdr2(ebcdic, "EOV2", 'V', 4096, 4092, 'B')) +
           t(lb::label(ebcdic, "UTL1", {})) + "FM FM",
       "IBM EBCDIC VOL1 UVL1 VOL001\n"
       "file 0: header labels LONG\nfile 1: data LONG\nfile 2: trailer labels LONG\n"
       "set LONG: HDR1 HDR2 UHL1 UHL2 / EOV1 EOV2 UTL1; files 0 1 2; blocks 3 counted 3; VB 4096 4092; "
       "continues: complete\n"
       "end after file 2\n"},
      {"IBM's initialised tape: a volume label and a dummy HDR1",
       t(lb::vol1(ebcdic, "SCR001", "O")) + t(lb::label(ebcdic, "HDR1", {{4, std::string(76, '0')}})) + "FM 800 FM",
       "IBM EBCDIC VOL1 SCR001\n"
       "file 0: header labels\nfile 1: unlabelled\n"},
      {"unlabelled: blocks of 80 bytes", "80x3 FM 800x2 FM FM", "unlabelled"},
      {"unlabelled: labels after data are data", "800x3 FM " + ibm_set("LATE", 1, "800", 1) + "FM", "unlabelled"},
      {"unlabelled: labels of two codes in one file",
       t(lb::vol1(ebcdic, "V1", "O")) + t(lb::hdr1(ascii, "HDR1", "MIXED", "V1", 1, 0)) + "FM 800 FM FM",
       "unlabelled"},
      {"unlabelled: HDR2 before HDR1",
       t(lb::hdr2(ascii, "HDR2", 'F', 80, 80)) + t(lb::hdr1(ascii, "HDR1", "BACK", "V1", 1, 0)) + "FM 800 FM FM",
       "unlabelled"},
      {"unlabelled: a file of labels and a block of data",
       t(lb::vol1(ebcdic, "V1", "O")) + t(lb::hdr1(ebcdic, "HDR1", "A", "V1", 1, 0)) + "800 FM 800 FM FM",
       "unlabelled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = e2e::scratch_dir() + "/t.tap";
    e2e::write_file(path, tb::build(c.desc));
    EXPECT_EQ(volume_text(scan_image(path).v), c.volume);
  }
}

// The empty data set whose two marks lie inside the volume is the one the
// stop point after its header labels closes.
TEST(LabelVolume, EmptyDataSetClosedByTheMarks) {
  const std::string path = e2e::scratch_dir() + "/t.tap";
  e2e::write_file(path, tb::build(ansi_set("A", 1, "512", 1, true) + ansi_set("JUNK", 2, "", 0) +
                                  ansi_set("B", 3, "512", 1) + "FM"));
  const label_volume v = scan_image(path).v;
  ASSERT_EQ(v.sets.size(), 3u);
  const label_set *s = label_empty_set_after(v, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "JUNK");
  EXPECT_EQ(label_empty_set_after(v, 0), nullptr);
  EXPECT_EQ(label_empty_set_after(v, 8), nullptr);
}

// The reader asks for the bytes of label groups only: of a data file, none;
// of a file of labels, each block's until one is no label.
TEST(LabelVolume, BytesWantedOnlyWhereLabelsMayBe) {
  label_volume v;
  label_reader r(v, 0);
  const std::string vol = lb::vol1(ascii, "V1", "O"), hdr = lb::hdr1(ascii, "HDR1", "A", "V1", 1, 0);
  const auto feed = [&](const std::string &b) {
    EXPECT_TRUE(r.wants_bytes());
    r.block(reinterpret_cast<const unsigned char *>(b.data()), b.size());
  };
  feed(vol);
  feed(hdr);
  r.file_end();
  EXPECT_FALSE(r.wants_bytes());  // the data
  r.blocks(1000);
  r.file_end();
  EXPECT_TRUE(r.wants_bytes());  // the trailer's place
  r.block(reinterpret_cast<const unsigned char *>(std::string(800, 'x').data()), 800);
  EXPECT_FALSE(r.wants_bytes());  // not a label: the rest of the file is no trailer
  r.blocks(5);
  r.file_end();
  EXPECT_FALSE(r.wants_bytes());  // unlabelled from here on
  r.end(true);
  ASSERT_EQ(v.sets.size(), 1u);
  EXPECT_EQ(v.sets[0].blocks_read, 1000);
  EXPECT_EQ(v.sets[0].check(), label_set::no_trailer);
  EXPECT_EQ(v.files.back().role, role_unlabelled);
}

// ---------------------------------------------------------------------------
// The start of a real reel: IBM labels in EBCDIC and a data set of
// variable records of EBCDIC text, with no trailer (the reel goes on).

TEST(LabelVolume, RealReelStart) {
  const std::string path = e2e::real_tape("LJS009_part1_39blks.tap");
  if (path.empty()) GTEST_SKIP() << "the image LJS009_part1_39blks.tap of a real tape is not at hand";
  const scanned w = scan_image(path);
  const label_volume &v = w.v;
  EXPECT_EQ(volume_text(v),
            "IBM EBCDIC VOL1 LJS009\n"
            "file 0: header labels .BLP.TRACE.LINSY2\nfile 1: data .BLP.TRACE.LINSY2\n"
            "set .BLP.TRACE.LINSY2: HDR1 HDR2 / ; files 0 1 -1; blocks 36 counted -1; VB 1918 137: no trailer\n");
  ASSERT_EQ(v.volume.size(), 1u);
  ASSERT_EQ(v.sets.size(), 1u);
  EXPECT_EQ(label_line(v.volume[0]), "VOL1 volume_id=LJS009 access=0 owner=\"L SHUSTEK\"");
  const label_set &s = v.sets[0];
  ASSERT_EQ(s.headers.size(), 2u);
  EXPECT_EQ(label_line(s.headers[0]),
            "HDR1 file_id=.BLP.TRACE.LINSY2 set_id=LJS009 section=0001 sequence=0001 created=1978-021 access=0 "
            "block_count=000000 system_code=\"IBM OS/VS 370\"");
  EXPECT_EQ(label_line(s.headers[1]),
            "HDR2 record_format=V block_length=01918 record_length=00137 density=3 position=0 "
            "job_step=LJSCG332/TPCPY control=M block_attribute=B device_serial=00188");
  EXPECT_EQ(s.headers[0].field("created"), " 78021");
  EXPECT_EQ(s.headers[1].value("density"), "3");  // 1600 bpi
  // The data: variable records of EBCDIC text, as the labels say.
  ASSERT_EQ(w.contents.size(), 2u);
  const contents_result &c = w.contents[1];
  EXPECT_EQ(contents_text(c), "IBM variable records (VB) of EBCDIC text; labels: RECFM VB, LRECL 137");
  EXPECT_EQ(c.offset, 0);
  EXPECT_EQ(code_hex(c.evidence), "06f9000000890000");
  // The bytes read: the labels' and the data file's first blocks only.
  EXPECT_EQ(w.bytes_read, 3 * 80 + 8 * 1785);
}

// ---------------------------------------------------------------------------
// Against Hercules: hetinit's IBM-labelled tape read here, and IBM labels
// written here decoded by hetmap -l, field by field.

e2e::run_result sh(const std::string &cmd) { return e2e::run("/bin/sh", {"-c", cmd}); }
bool have(const char *prog) { return sh(std::string("command -v ") + prog + " >/dev/null").status == 0; }

#define NEED_HERCULES()                 \
  if (!have("hetinit") || !have("hetmap")) \
  GTEST_SKIP() << "hercules (hetinit, hetmap) is not installed: apt-get install hercules, or run tests/run-all.sh"

// hetmap's names of the IBM fields, as ours.
const std::map<std::string, std::string> hetmap_names = {
    {"Volume Serial", "volume_id"},
    {"Improved Data Rec.", "byte_11"},
    {"Owner Code", "owner"},
    {"Dataset ID", "file_id"},
    {"Volume Sequence", "section"},
    {"Dataset Sequence", "sequence"},
    {"GDG Number", "generation"},
    {"GDG Version", "version"},
    {"Creation Date", "created"},
    {"Expiration Date", "expires"},
    {"Dataset Security", "access"},
    {"Block Count Low", "block_count"},
    {"System Code", "system_code"},
    {"Block Count High", "block_count_high"},
    {"Record Format", "record_format"},
    {"Block Size", "block_length"},
    {"Record Length", "record_length"},
    {"Density", "density"},
    {"Dataset Position", "position"},
    {"Job/Step ID", "job_step"},
    {"Recording Technique", "recording"},
    {"Control Character", "control"},
    {"Block Attribute", "block_attribute"},
    {"Device Serial", "device_serial"},
    {"Checkpoint ID", "checkpoint"},
    {"Large Block Length", "large_block_length"},
};

// hetmap -l's labels as lines "HDR1 file_id='...'": one per field it
// prints, in its order, with the field named as ours.
std::string hetmap_fields(const std::string &image) {
  e2e::run_result r = sh("hetmap -l '" + image + "'");
  std::istringstream in(r.out);
  std::string line, out, label;
  while (std::getline(in, line)) {
    const size_t colon = line.find(" : '");
    if (colon == std::string::npos || line.back() != '\'') continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const std::string value = line.substr(colon + 4, line.size() - colon - 5);
    if (name == "Filename") continue;
    if (name == "Label") {
      label = value;
      continue;
    }
    // HDR1's Volume Serial is its set id.
    std::string ours = hetmap_names.count(name) ? hetmap_names.at(name) : "?" + name;
    if (ours == "volume_id" && label != "VOL1") ours = "set_id";
    out += label + " " + ours + "='" + value + "'\n";
  }
  return out;
}

// The same lines from our reading of the image's labels.
std::string our_fields(const label_volume &v) {
  std::string out;
  const auto add = [&](const std::vector<tape_label> &ls) {
    for (const auto &l : ls) {
      if (!l.layout) continue;
      for (const auto &f : l.layout->fields) {
        // VOL1: hetmap shows the byte after the security byte (the
        // improved data recording of later drives), not the security byte.
        if (l.kind == label_vol && std::string_view(f.name) == "access") {
          out += "VOL1 byte_11='" + l.text.substr(11, 1) + "'\n";
          continue;
        }
        out += std::string(l.id()) + " " + f.name + "='" + std::string(l.field(f.name)) + "'\n";
      }
    }
  };
  add(v.volume);
  for (const auto &s : v.sets) {
    add(s.headers);
    add(s.trailers);
  }
  // hetmap reads an initialised tape's dummy HDR1 as a label too.
  return out;
}

TEST(LabelHercules, HetinitTapeReadHere) {
  NEED_HERCULES();
  const std::string dir = e2e::scratch_dir();
  for (const char *vol : {"ABC123", "V9"}) {
    SCOPED_TRACE(vol);
    const std::string image = dir + "/" + vol + ".aws";
    ASSERT_EQ(sh("hetinit -d '" + image + "' " + vol + " SOMEONE").status, 0);
    const scanned w = scan_image(image);
    EXPECT_EQ(volume_text(w.v), std::string("IBM EBCDIC VOL1 ") + vol + "\nfile 0: header labels\n");
    ASSERT_EQ(w.v.volume.size(), 1u);
    // hetmap's fields of VOL1 and of the dummy HDR1, which we read as IBM's
    // initialised tape and no data set.
    std::string ours = our_fields(w.v);
    const std::string hdr1 = lb::label(ebcdic, "HDR1", {{4, std::string(76, '0')}});
    for (const auto &f : parsed(hdr1).layout->fields) {
      ours += std::string("HDR1 ") + f.name + "='" + std::string(parsed(hdr1).field(f.name)) + "'\n";
    }
    EXPECT_EQ(hetmap_fields(image), ours);
  }
}

// Made IBM tapes written as AWS through the tape layer: hetmap -l decodes
// the same fields as we do.
TEST(LabelHercules, LabelsWrittenHereDecodedThere) {
  NEED_HERCULES();
  const std::string dir = e2e::scratch_dir();
  const std::string descs[] = {
      ibm_set("PAY.DATA", 1, "800x4", 4, true) + "FM",
      ibm_set("A", 1, "800x3", 3, true) + ibm_set("B.SECOND", 2, "80", 1) + "FM",
      t(lb::vol1(ebcdic, "LJS009", "L SHUSTEK")) + t(lb::hdr1(ebcdic, "HDR1", ".BLP.TRACE.LINSY2", "LJS009", 1, 0)) +
          t(lb::hdr2(ebcdic, "HDR2", 'V', 1918, 137, 'B')) + "FM 1785 FM " +
          t(lb::hdr1(ebcdic, "EOF1", ".BLP.TRACE.LINSY2", "LJS009", 1, 2345678)) +
          t(lb::hdr2(ebcdic, "EOF2", 'V', 1918, 137, 'B')) + "FM FM",
  };
  for (const auto &d : descs) {
    const std::string image = dir + "/t.aws";
    e2e::write_image(image, d, "aws");
    const scanned w = scan_image(image);
    ASSERT_TRUE(w.v.labelled);
    const std::string ours = our_fields(w.v);
    EXPECT_NE(ours, "");
    EXPECT_EQ(hetmap_fields(image), ours);
  }
}

}  // namespace
