// reelmap on labelled tapes: the volume, each data set's header labels, data
// and trailer labels under the files' lines, the trailer's block count
// checked against the blocks read (status 2 and a line on standard error
// where they differ or the trailer is missing), the stop point that closes
// an empty data set, and the same in the JSON form, whose labels hold the
// blocks' bytes as the tape holds them.  Made tapes of both standards, the
// start of a real reel, and an unlabelled tape listed as ever.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "labels/codes.h"
#include "support/labelbuild.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using ojson = nlohmann::ordered_json;
using lb::ascii;
using lb::ebcdic;
using lb::t;

// Holds what two runs of reelmap on one image gave, so that a test can check the text form and the
// JSON form against each other as well as against the expected strings. A test builds or reads an
// image, reelmap_of() fills this struct from it, and summary() and raw_labels_are_the_blocks()
// then work on the parsed document. That document is a discarded value where the output was no
// JSON, so a test has to check is_discarded() before it looks inside.
struct listed {
  e2e::run_result text, json_run;
  ojson doc;
};

// Writes the image under the fixed name t.tap and runs the program with that relative name. The
// messages on standard error therefore begin with "reelmap: t.tap: " whatever the scratch
// directory is called, and the expected strings rely on this.
listed reelmap_of(const std::string &image) {
  e2e::run_opts o;
  o.dir = e2e::scratch_dir();
  e2e::write_file(o.dir + "/t.tap", image);
  listed l;
  l.text = e2e::run(e2e::bin("reelmap"), {"t.tap"}, o);
  l.json_run = e2e::run(e2e::bin("reelmap"), {"--json", "t.tap"}, o);
  // With false as its last argument parse() throws nothing on bad input but returns a discarded
  // value, which leaves the caller free to print the raw output in its own failure message.
  l.doc = ojson::parse(l.json_run.out, nullptr, false);
  return l;
}

// The fields of an object as "key=value", in the order the program wrote
// them.
std::string fields_of(const ojson &o) {
  // Values go through dump(), so a string keeps its quotes and a null shows as null: name="A"
  // blocks_read=1 trailer_file=null. The keys come in the program's order because ojson is the
  // ordered form of the JSON type, so a changed key order fails the comparison too.
  std::string s;
  for (const auto &[k, v] : o.items()) s += (s.empty() ? "" : " ") + k + "=" + v.dump();
  return s;
}

// The JSON form in lines: each file's role, data set, labels and kind, the
// stop point, the volume (all but its labels) and each data set.
std::string summary(const ojson &d) {
  // Turns the document into text that a table row can state in a few lines. The document is const,
  // so looking up a key does not add it: the keys named here have to be in the output.
  std::string s;
  for (const auto &f : d["files"]) {
    s += "file " + f["file"].dump() + ": " + f["role"].get<std::string>();
    // An unlabelled file has a null data set and then shows just its role, as in "file 0:
    // unlabelled; unknown".
    if (!f["data_set"].is_null()) s += " " + f["data_set"].get<std::string>();
    for (const auto &l : f["labels"]) s += " " + l["label"].get<std::string>();
    // Contents are null for the header and trailer files, which end after their labels: "file 0:
    // header A VOL1 HDR1 HDR2" against "file 1: data A; ebcdic_text".
    if (!f["contents"].is_null()) s += "; " + f["contents"]["kind"].get<std::string>();
    s += "\n";
  }
  s += "stop: " + d["stop"].dump() + "\n";
  // A copy, since the labels are erased from it and the document itself is const. A tape without a
  // volume has null here, which is printed as it is.
  ojson v = d["volume"];
  if (v.is_object()) v.erase("labels");
  s += "volume: " + (v.is_object() ? fields_of(v) : v.dump()) + "\n";
  // A tape with no labelled data set adds no line here, so the unlabelled row's summary ends at
  // "volume: null".
  for (const auto &ds : d["data_sets"]) s += "data set: " + fields_of(ds) + "\n";
  return s;
}

// The labels of the JSON form hold the 80 bytes of their blocks as the
// image holds them, in tape order.
void raw_labels_are_the_blocks(const ojson &d, const std::string &image) {
  // Starts with one empty file because marks separate files: what stands before the first mark is
  // file 0. Each mark opens the next file, so two marks in a row leave an empty file between them,
  // which agrees with reelmap's numbering. The closing marks leave empty files at the end that the
  // JSON form does not list, so the two lengths are not compared.
  std::vector<std::vector<std::string>> files(1);
  for (const auto &o : tb::parse(image)) {
    if (o.kind == tb::object::mark) files.emplace_back();
    if (o.kind == tb::object::record) files.back().push_back(o.data);
  }
  for (const auto &f : d["files"]) {
    const size_t n = f["file"].get<size_t>();
    // A failed ASSERT returns from this helper alone, which has to return void for that; the
    // calling test goes on.
    ASSERT_LT(n, files.size());
    for (size_t i = 0; i < f["labels"].size(); ++i) {
      ASSERT_LT(i, files[n].size());
      // Label i is matched with record i of the same file, so the labels have to be the file's
      // first records, in order. A data file lists no labels and nothing is compared for it, which
      // also holds for the data set HOLDS with its label-like blocks.
      EXPECT_EQ(f["labels"][i]["raw"], code_hex(files[n][i])) << "file " << n << " label " << i;
    }
  }
}

// Repeats the line until the block is full, then cuts it to the exact size. The payroll line has
// 35 characters: 23 copies make 805, and the last 5 are cut to leave 800. The line must not be
// empty, or the loop would not end. The text is put together first and converted to EBCDIC
// afterwards; the result is a word for a tape description, to be joined to others with spaces.
std::string text_block(lb::code_t code, const std::string &line, size_t size) {
  std::string s;
  while (s.size() < size) s += line;
  s.resize(size);
  return lb::token(code == ebcdic ? lb::in_ebcdic(s) : s);
}

// The text form's lines of the labels that lb::ibm_set and lb::ansi_set
// write.
std::string seq4(int n) {
  // Pads with zeros to the four digits the listing shows, so 2 becomes 0002. The buffer holds
  // seven characters and the terminator; snprintf would cut anything longer.
  char b[8];
  std::snprintf(b, sizeof b, "%04d", n);
  return b;
}
// The same for the six digits of a block count: 40 becomes 000040.
std::string count6(long n) {
  char b[8];
  std::snprintf(b, sizeof b, "%06ld", n);
  return b;
}
// Owner stands bare here because it holds no space; a value with a space is listed in quotes, as
// system_code is below and the owner of the real reel is.
const std::string ibm_vol = "    VOL1 volume_id=VOL001 access=0 owner=OWNER\n";
// Serves HDR1 and EOF1 alike, as the two lines differ in the identifier and the count: 0 in the
// header, the number of blocks in the trailer. The volume VOL001 is fixed, so a tape with another
// volume name needs its own string.
std::string ibm_hdr1(const std::string &id, const std::string &name, int seq, long count) {
  return "    " + id + " file_id=" + name + " set_id=VOL001 section=0001 sequence=" + seq4(seq) +
         " generation=0001 version=00 created=1978-021 access=0 block_count=" + count6(count) +
         " system_code=\"IBM OS/VS 370\"\n";
}
// The text form keeps the leading zeros of the label, 00800 and 00080, where the data set's line
// in the JSON form has the numbers 800 and 80. Format F together with block attribute B is what
// the listing then calls FB.
std::string ibm_hdr2(const std::string &id) {
  return "    " + id +
         " record_format=F block_length=00800 record_length=00080 density=3 position=0 job_step=JOB1/STEP1 "
         "block_attribute=B\n";
}
const std::string ansi_vol = "    VOL1 volume_id=SAVE01 implementation_id=REELTOOLS owner=OWNER label_version=4\n";
// Takes the first three letters, HDR or EOF, and adds the digits 1 to 3 itself, unlike the IBM
// helpers, which take the whole identifier. The count goes into the first label. The third is
// shown as quoted text and not as key=value fields.
std::string ansi_labels(const std::string &kind, const std::string &name, int seq, long count) {
  return "    " + kind + "1 file_id=" + name + " set_id=SAVE01 section=0001 sequence=" + seq4(seq) +
         " generation=0001 version=00 created=1978-021 block_count=" + count6(count) +
         " system_code=DECFILE11A\n"
         "    " +
         kind + "2 record_format=F block_length=02048 record_length=00512 system=M carriage_control=M buffer_offset=00\n" +
         "    " + kind + "3 \"VMS\"\n";
}
// A data set of the JSON form, as summary() gives it.
std::string data_set(const std::string &name, int header, const std::string &data, const std::string &trailer,
                     const std::string &records, long read, const std::string &counted, const std::string &check) {
  // Data, trailer and counted are strings so that a row can pass "null" for a file or count the
  // tape does not have, as the CUT row does for its trailer. No bad blocks and no continuation are
  // written in as fixed values, so a tape with either needs more parameters here. The keys have to
  // stay in the order the program writes them.
  return "data set: name=\"" + name + "\" header_file=" + std::to_string(header) + " data_file=" + data +
         " trailer_file=" + trailer + " " + records + " blocks_read=" + std::to_string(read) +
         " bad_read=0 blocks_counted=" + counted + " continues=false check=\"" + check + "\"\n";
}
// The FB here is F and the block attribute B of ibm_hdr2() taken together.
const std::string ibm_fb = "record_format=\"FB\" block_length=800 record_length=80";
// Has to agree with ansi_labels(): format F, blocks of 2048, records of 512.
const std::string ansi_f = "record_format=\"F\" block_length=2048 record_length=512";
const std::string ibm_volume = "volume: standard=\"IBM\" code=\"EBCDIC\" volume_id=\"VOL001\" owner=\"OWNER\"\n";

// Runs a table of tapes through both forms. In the LOST row the trailer counts 40 blocks and the
// tape holds 39 of 800 bytes: 31200 bytes of data, 31600 with the 240 of the header and 160 of the
// trailer, and status 2. In the ANSI row the empty set JUNK has nothing between its header's mark
// and the next, so file 1 is empty, its trailer is file 2 and the stop point lies after file 0.
// The FM added after a set is the second of the two closing marks.
TEST(ReelmapLabels, MadeTapes) {
  const std::string ebc = text_block(ebcdic, "PAYROLL RECORD 0001 OF THE MONTH   ", 800);
  const std::string asc = text_block(ascii, "A line of a saved text file.\r\n", 2048);
  // A well-formed HDR1 label of 80 bytes, used as data in the HOLDS row. The expected output names
  // INSIDE nowhere and counts both copies as data blocks: 80 + 800 + 80 is 960 bytes.
  const std::string hdr1_in_data = lb::token(lb::hdr1(ebcdic, "HDR1", "INSIDE", "VOL001", 9, 0));
  const std::string two = "end: two file marks\n";
  // One tape and what it must give. The json member is the text that summary() makes, not JSON.
  struct row {
    const char *what;
    std::string desc;
    std::string out;  // standard output
    int status;
    std::string err;  // standard error, after "reelmap: t.tap: "
    std::string json;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"IBM, one data set", lb::ibm_set("PAY.DATA", 1, ebc + " " + ebc + " " + ebc, 3, true) + "FM",
       "file 0: 3 blocks, 240 bytes: 80x3\n"
       "  header labels (IBM, EBCDIC) of data set PAY.DATA\n" +
           ibm_vol + ibm_hdr1("HDR1", "PAY.DATA", 1, 0) + ibm_hdr2("HDR2") +
       "file 1: 3 blocks, 2400 bytes: 800x3\n"
       "  data set PAY.DATA: EBCDIC text; labels: RECFM FB, LRECL 80\n"
       "file 2: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set PAY.DATA: 3 blocks counted, as read\n" +
           ibm_hdr1("EOF1", "PAY.DATA", 1, 3) + ibm_hdr2("EOF2") + two +
       "total: 3 files, 8 blocks, 2800 bytes, 0 bad blocks\n",
       0, "",
       "file 0: header PAY.DATA VOL1 HDR1 HDR2\n"
       "file 1: data PAY.DATA; ebcdic_text\n"
       "file 2: trailer PAY.DATA EOF1 EOF2\n"
       "stop: null\n" + ibm_volume +
           data_set("PAY.DATA", 0, "1", "2", ibm_fb, 3, "3", "complete")},
      {"IBM, several data sets",
       lb::ibm_set("A", 1, ebc, 1, true) + lb::ibm_set("B", 2, "800x2", 2) + lb::ibm_set("C", 3, ebc + " 800", 2) + "FM",
       "file 0: 3 blocks, 240 bytes: 80x3\n"
       "  header labels (IBM, EBCDIC) of data set A\n" +
           ibm_vol + ibm_hdr1("HDR1", "A", 1, 0) + ibm_hdr2("HDR2") +
       "file 1: 1 blocks, 800 bytes: 800\n"
       "  data set A: EBCDIC text; labels: RECFM FB, LRECL 80\n"
       "file 2: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set A: 1 block counted, as read\n" +
           ibm_hdr1("EOF1", "A", 1, 1) + ibm_hdr2("EOF2") +
       "file 3: 2 blocks, 160 bytes: 80x2\n"
       "  header labels (IBM, EBCDIC) of data set B\n" +
           ibm_hdr1("HDR1", "B", 2, 0) + ibm_hdr2("HDR2") +
       "file 4: 2 blocks, 1600 bytes: 800x2\n"
       "  data set B: unknown; labels: RECFM FB, LRECL 80\n"
       "file 5: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set B: 2 blocks counted, as read\n" +
           ibm_hdr1("EOF1", "B", 2, 2) + ibm_hdr2("EOF2") +
       "file 6: 2 blocks, 160 bytes: 80x2\n"
       "  header labels (IBM, EBCDIC) of data set C\n" +
           ibm_hdr1("HDR1", "C", 3, 0) + ibm_hdr2("HDR2") +
       "file 7: 2 blocks, 1600 bytes: 800x2\n"
       "  data set C: unknown; labels: RECFM FB, LRECL 80\n"
       "file 8: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set C: 2 blocks counted, as read\n" +
           ibm_hdr1("EOF1", "C", 3, 2) + ibm_hdr2("EOF2") + two +
       "total: 9 files, 18 blocks, 5040 bytes, 0 bad blocks\n",
       0, "",
       "file 0: header A VOL1 HDR1 HDR2\nfile 1: data A; ebcdic_text\nfile 2: trailer A EOF1 EOF2\n"
       "file 3: header B HDR1 HDR2\nfile 4: data B; unknown\nfile 5: trailer B EOF1 EOF2\n"
       "file 6: header C HDR1 HDR2\nfile 7: data C; unknown\nfile 8: trailer C EOF1 EOF2\n"
       "stop: null\n" + ibm_volume +
           data_set("A", 0, "1", "2", ibm_fb, 1, "1", "complete") +
           data_set("B", 3, "4", "5", ibm_fb, 2, "2", "complete") +
           data_set("C", 6, "7", "8", ibm_fb, 2, "2", "complete")},
      {"ANSI as VMS writes it: an empty data set, its two marks inside the volume, then a second save",
       lb::ansi_set("JUNK", 1, "", 0, true) + lb::ansi_set("SECOND.BCK", 2, asc + " " + asc, 2) + "FM",
       "file 0: 4 blocks, 320 bytes: 80x4\n"
       "  header labels (ANSI, ASCII) of data set JUNK\n" +
           ansi_vol + ansi_labels("HDR", "JUNK", 1, 0) +
       "stop: two file marks after file 0, which close the empty data set JUNK; reeldump and reelcopy stop there "
       "without -E\n"
       "file 1: 0 blocks, 0 bytes\n"
       "  data set JUNK: empty\n"
       "file 2: 3 blocks, 240 bytes: 80x3\n"
       "  trailer labels (ANSI, ASCII) of data set JUNK: 0 blocks counted, as read\n" +
           ansi_labels("EOF", "JUNK", 1, 0) +
       "file 3: 3 blocks, 240 bytes: 80x3\n"
       "  header labels (ANSI, ASCII) of data set SECOND.BCK\n" +
           ansi_labels("HDR", "SECOND.BCK", 2, 0) +
       "file 4: 2 blocks, 4096 bytes: 2048x2\n"
       "  data set SECOND.BCK: ASCII text; labels: RECFM F, LRECL 512\n"
       "file 5: 3 blocks, 240 bytes: 80x3\n"
       "  trailer labels (ANSI, ASCII) of data set SECOND.BCK: 2 blocks counted, as read\n" +
           ansi_labels("EOF", "SECOND.BCK", 2, 2) + two +
       "total: 6 files, 15 blocks, 5136 bytes, 0 bad blocks\n",
       0, "",
       "file 0: header JUNK VOL1 HDR1 HDR2 HDR3\nfile 1: data JUNK; unknown\nfile 2: trailer JUNK EOF1 EOF2 EOF3\n"
       "file 3: header SECOND.BCK HDR1 HDR2 HDR3\nfile 4: data SECOND.BCK; ascii_text\n"
       "file 5: trailer SECOND.BCK EOF1 EOF2 EOF3\n"
       "stop: {\"after_file\":0,\"failed_between\":false,\"empty_data_set\":\"JUNK\"}\n"
       "volume: standard=\"ANSI\" code=\"ASCII\" volume_id=\"SAVE01\" owner=\"OWNER\"\n" +
           data_set("JUNK", 0, "1", "2", ansi_f, 0, "0", "complete") +
           data_set("SECOND.BCK", 3, "4", "5", ansi_f, 2, "2", "complete")},
      {"a trailer that counts one block more than the tape holds",
       lb::ibm_set("LOST", 1, "800x39", 40, true) + "FM",
       "file 0: 3 blocks, 240 bytes: 80x3\n"
       "  header labels (IBM, EBCDIC) of data set LOST\n" +
           ibm_vol + ibm_hdr1("HDR1", "LOST", 1, 0) + ibm_hdr2("HDR2") +
       "file 1: 39 blocks, 31200 bytes: 800x39\n"
       "  data set LOST: unknown; labels: RECFM FB, LRECL 80\n"
       "file 2: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set LOST: 40 blocks counted, 39 read\n" +
           ibm_hdr1("EOF1", "LOST", 1, 40) + ibm_hdr2("EOF2") + two +
       "total: 3 files, 44 blocks, 31600 bytes, 0 bad blocks\n",
       2, "data set LOST: its trailer counts 40 blocks, 39 were read\n",
       "file 0: header LOST VOL1 HDR1 HDR2\nfile 1: data LOST; unknown\nfile 2: trailer LOST EOF1 EOF2\n"
       "stop: null\n" + ibm_volume + data_set("LOST", 0, "1", "2", ibm_fb, 39, "40", "count_differs")},
      {"header labels and no trailer: the tape ends inside the data set",
       t(lb::vol1(ebcdic, "VOL001", "OWNER")) + t(lb::hdr1(ebcdic, "HDR1", "CUT", "VOL001", 1, 0)) + "FM 1785x3 EOM",
       "file 0: 2 blocks, 160 bytes: 80x2\n"
       "  header labels (IBM, EBCDIC) of data set CUT\n" +
           ibm_vol + ibm_hdr1("HDR1", "CUT", 1, 0) +
       "file 1: 3 blocks, 5355 bytes: 1785x3\n"
       "  data set CUT: unknown\n"
       "end: an end-of-medium marker, no file mark after the last block\n"
       "total: 2 files, 5 blocks, 5515 bytes, 0 bad blocks\n",
       2, "data set CUT has header labels and no trailer labels: the tape ends inside it\n",
       "file 0: header CUT VOL1 HDR1\nfile 1: data CUT; unknown\n"
       "stop: null\n" + ibm_volume +
           data_set("CUT", 0, "1", "null", "record_format=null block_length=null record_length=null", 3, "null",
                    "no_trailer")},
      {"a label-like block as the data's first and in its middle is data",
       lb::ibm_set("HOLDS", 1, hdr1_in_data + " 800 " + hdr1_in_data, 3, true) + "FM",
       "file 0: 3 blocks, 240 bytes: 80x3\n"
       "  header labels (IBM, EBCDIC) of data set HOLDS\n" +
           ibm_vol + ibm_hdr1("HDR1", "HOLDS", 1, 0) + ibm_hdr2("HDR2") +
       "file 1: 3 blocks, 960 bytes: 80 800 80\n"
       "  data set HOLDS: unknown; labels: RECFM FB, LRECL 80\n"
       "file 2: 2 blocks, 160 bytes: 80x2\n"
       "  trailer labels (IBM, EBCDIC) of data set HOLDS: 3 blocks counted, as read\n" +
           ibm_hdr1("EOF1", "HOLDS", 1, 3) + ibm_hdr2("EOF2") + two +
       "total: 3 files, 8 blocks, 1360 bytes, 0 bad blocks\n",
       0, "",
       "file 0: header HOLDS VOL1 HDR1 HDR2\nfile 1: data HOLDS; unknown\nfile 2: trailer HOLDS EOF1 EOF2\n"
       "stop: null\n" + ibm_volume + data_set("HOLDS", 0, "1", "2", ibm_fb, 3, "3", "complete")},
      {"unlabelled: listed as ever", "80x3 FM 800x2 FM FM",
       "file 0: 3 blocks, 240 bytes: 80x3\n"
       "file 1: 2 blocks, 1600 bytes: 800x2\n" + two +
       "total: 2 files, 5 blocks, 1840 bytes, 0 bad blocks\n",
       0, "",
       "file 0: unlabelled; unknown\nfile 1: unlabelled; unknown\nstop: null\nvolume: null\n"},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Built once, since the bytes given to reelmap must be the ones its raw labels are checked
    // against.
    const std::string image = tb::build(r.desc);
    const listed l = reelmap_of(image);
    EXPECT_EQ(l.text.out, r.out);
    EXPECT_EQ(l.text.status, r.status);
    // The prefix is added just where a message is expected, so an empty err demands that standard
    // error be empty.
    EXPECT_EQ(l.text.err, r.err.empty() ? "" : "reelmap: t.tap: " + r.err);
    // Ends the whole test, later rows included, because the checks below cannot read a discarded
    // document.
    ASSERT_FALSE(l.doc.is_discarded()) << l.json_run.out;
    EXPECT_EQ(summary(l.doc), r.json);
    EXPECT_EQ(l.doc["status"], r.status);
    // The messages must not depend on the form of the listing.
    EXPECT_EQ(l.json_run.err, l.text.err);
    raw_labels_are_the_blocks(l.doc, image);
  }
}

// The start of a real reel: IBM labels in EBCDIC, volume LJS009 of L
// SHUSTEK, the data set .BLP.TRACE.LINSY2 of variable records, and no
// trailer, since the reel goes on.
TEST(ReelmapLabels, RealReelStart) {
  const std::string path = e2e::real_tape("LJS009_part1_39blks.tap");
  // Skips instead of failing, so the suite can run where the real tape is absent.
  if (path.empty()) GTEST_SKIP() << "the image LJS009_part1_39blks.tap of a real tape is not at hand";
  // The copy goes under the name t.tap like the made tapes, which is why the message below does
  // not carry the image's own name.
  const listed l = reelmap_of(e2e::read_file(path));
  // The 36 blocks of 1785 bytes make 64260, and the three labels of 80 bring the total to 64500.
  // The blocks are shorter than the block_length of 1918 in HDR2, and that alone is reported as
  // nothing wrong. Format V with block attribute B is listed as VB.
  EXPECT_EQ(l.text.out,
            "file 0: 3 blocks, 240 bytes: 80x3\n"
            "  header labels (IBM, EBCDIC) of data set .BLP.TRACE.LINSY2\n"
            "    VOL1 volume_id=LJS009 access=0 owner=\"L SHUSTEK\"\n"
            "    HDR1 file_id=.BLP.TRACE.LINSY2 set_id=LJS009 section=0001 sequence=0001 created=1978-021 access=0 "
            "block_count=000000 system_code=\"IBM OS/VS 370\"\n"
            "    HDR2 record_format=V block_length=01918 record_length=00137 density=3 position=0 "
            "job_step=LJSCG332/TPCPY control=M block_attribute=B device_serial=00188\n"
            "file 1: 36 blocks, 64260 bytes: 1785x36\n"
            "  data set .BLP.TRACE.LINSY2: IBM variable records (VB) of EBCDIC text; labels: RECFM VB, LRECL 137\n"
            "end: an end-of-medium marker, no file mark after the last block\n"
            "total: 2 files, 39 blocks, 64500 bytes, 0 bad blocks\n");
  // The 2 comes from the missing trailer: an unlabelled tape that ends at an end-of-medium marker
  // in the same way gives 0.
  EXPECT_EQ(l.text.status, 2);
  EXPECT_EQ(l.text.err,
            "reelmap: t.tap: data set .BLP.TRACE.LINSY2 has header labels and no trailer labels: the tape ends "
            "inside it\n");
  ASSERT_FALSE(l.doc.is_discarded()) << l.json_run.out;
  // With no trailer, both the trailer file and the counted blocks are null and not 0, while the 36
  // blocks read are still given.
  EXPECT_EQ(summary(l.doc),
            "file 0: header .BLP.TRACE.LINSY2 VOL1 HDR1 HDR2\n"
            "file 1: data .BLP.TRACE.LINSY2; ibm_variable\n"
            "stop: null\n"
            "volume: standard=\"IBM\" code=\"EBCDIC\" volume_id=\"LJS009\" owner=\"L SHUSTEK\"\n" +
                data_set(".BLP.TRACE.LINSY2", 0, "1", "null",
                         "record_format=\"VB\" block_length=1918 record_length=137", 36, "null", "no_trailer"));
  // The kind of text inside the variable records is not part of summary(), so it is checked by
  // itself.
  EXPECT_EQ(l.doc["files"][1]["contents"]["records"], "ebcdic_text");
  // Label 1 of file 0 is HDR1, as VOL1 is label 0. The JSON form names this field created_date
  // where the text form writes created.
  EXPECT_EQ(l.doc["files"][0]["labels"][1]["fields"]["created_date"], "1978-021");
  EXPECT_EQ(l.doc["status"], 2);
}

}  // namespace
