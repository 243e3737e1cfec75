// reelcat end to end on tape images: made data sets of every record format
// written as their blocks, their records and their text in two code pages;
// descriptor words that lie; bad blocks; data sets chosen by name; the list;
// OUT made whole or not at all; the usage.  On the fake driver: a drive read
// from where it stands, every file before FILE spaced over and only label
// blocks read.  Against independent implementations: Hercules' hetget, which
// deblocks and converts its own AWS images, on every made data set and on
// the fixture of a real reel, and iconv on the fixture's records cut here by
// hand.
#include <sys/stat.h>

#include <iconv.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "reelcat/cat.h"
#include "support/fake_st.h"
#include "support/labelbuild.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

using args_t = std::vector<std::string>;
using lb::ebcdic;

// Text from one code to another, through iconv.
std::string converted(const char *to, const char *from, std::string_view text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(std::string("iconv knows no ") + from + " or " + to);
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t n = iconv(cd, &ip, &il, &op, &ol);
  (void)iconv_close(cd);  // the conversion is done
  if (n == static_cast<size_t>(-1) || il != 0) throw std::runtime_error("not convertible to " + std::string(to));
  out.resize(out.size() - ol);
  return out;
}

std::string ebcdic_of(std::string_view utf8) { return converted("IBM037", "UTF-8", utf8); }

std::string be16(size_t n) { return {static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)}; }
// A block or record descriptor word: the length with its own 4 bytes, then
// the segment code (0 for a block's) and a zero byte.
std::string dw(size_t length, int segment = 0) { return be16(length) + static_cast<char>(segment) + '\0'; }
// A variable block of these records (or segments) with their RDWs.
std::string v_block(const std::vector<std::string> &with_rdws) {
  std::string b;
  for (const auto &r : with_rdws) b += r;
  return dw(b.size() + 4) + b;
}
std::string with_rdw(const std::string &data, int segment = 0) { return dw(data.size() + 4, segment) + data; }

std::string tokens(const std::vector<std::string> &blocks) {
  std::string d;
  for (const auto &b : blocks) d += (d.empty() ? "" : " ") + lb::token(b);
  return d;
}

std::string joined(const std::vector<std::string> &parts, const std::string &after = "") {
  std::string s;
  for (const auto &p : parts) s += p + after;
  return s;
}

// A tape of one IBM-labelled data set: its data is file 1.
std::string one_set(const lb::set_format &f, const std::vector<std::string> &blocks, const char *name = "MADE.DATA") {
  return lb::data_set(ebcdic, name, 1, f, tokens(blocks), static_cast<long>(blocks.size()), "VOL001") + "FM";
}

// reelcat ARGS in a fresh scratch directory that holds t.tap, the image of
// the description.
e2e::run_result reelcat(const std::string &desc, const args_t &args) {
  e2e::run_opts o;
  o.dir = e2e::tapes_dir({{"t.tap", desc}});
  return e2e::run(e2e::bin("reelcat"), args, o);
}

e2e::run_result sh(const std::string &dir, const std::string &cmd) {
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run("/bin/sh", {"-c", cmd}, o);
}

bool have(const char *prog) { return sh("/", std::string("command -v ") + prog + " >/dev/null").status == 0; }

// ---------------------------------------------------------------------------
// Hercules' hetget: its table of EBCDIC is its own, close to cp037 but not
// the same ([ ] ^ | and most letters with accents lie elsewhere, and its
// controls are its own).  The characters it and cp037 agree on are learnt
// from a record of all 256 bytes, and text is compared in them, every other
// character on either side a '?'.

struct hercules_table {
  bool ok = false;
  std::string agreed;  // the printable ASCII characters both give, each for the same byte
};

// hetget -a -u -s of data set `n` of the AWS image `aws` in dir: its text.
std::string hetget_text(const std::string &dir, const std::string &aws, int n) {
  e2e::run_result r = sh(dir, "hetget -a -u -s " + aws + " het.out " + std::to_string(n) +
                                  " >/dev/null 2>&1 && cat het.out; rm -f het.out");
  return r.out;
}

// An AWS copy of the image tap in dir, made by reelcopy: its name.
std::string as_aws(const std::string &dir, const std::string &tap) {
  const std::string aws = tap.substr(0, tap.rfind('.')) + ".aws";
  e2e::write_file(dir + "/" + aws, "");  // a blank tape, in the format of its name
  e2e::run_opts o;
  o.dir = dir;
  EXPECT_EQ(e2e::run(e2e::bin("reelcopy"), {tap, aws}, o).status, 0);
  return aws;
}

const hercules_table &hercules() {
  static const hercules_table t = [] {
    hercules_table h;
    if (!have("hetget")) return h;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string dir = e2e::tapes_dir({{"all.tap", one_set({'U', 256, 256}, {all})}});
    const std::string got = hetget_text(dir, as_aws(dir, "all.tap"), 1);
    if (got.size() < 256) return h;
    for (int b = 0; b < 256; ++b) {
      const std::string c = converted("UTF-8", "IBM037", std::string(1, static_cast<char>(b)));
      if (c.size() == 1 && c[0] >= 0x20 && c[0] < 0x7f && got[static_cast<size_t>(b)] == c[0]) h.agreed += c;
    }
    h.ok = true;
    return h;
  }();
  return t;
}

// Text in the characters hetget and cp037 agree on: each other character
// (a UTF-8 sequence, or a byte of hetget's) becomes '?'.
std::string agreed_text(std::string_view s, const std::string &agreed) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || (c < 0x80 && agreed.find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    if (c >= 0xc0) {
      while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

TEST(ReelcatHercules, TheCharactersBothAgreeOn) {
  if (!have("hetget")) GTEST_SKIP() << "hercules (hetget) is not installed: apt-get install hercules";
  const hercules_table &h = hercules();
  ASSERT_TRUE(h.ok);
  // Letters, digits, the blank and the punctuation of job control: what the
  // comparisons below stand on.
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,;:'\"()=+-*/&%$#@!?<>_"))
    EXPECT_NE(h.agreed.find(c), std::string::npos) << c;
}

// ---------------------------------------------------------------------------
// Every record format: the blocks as they are, the records, and the text in
// cp037 (the labels' code) and cp500.

struct text_line {
  const char *cp037;  // the record, in cp037
  const char *cp500;  // the same bytes read as cp500
};

// 4A 4F 5A 5F are ¢ | ! ¬ in cp037 and [ ! ] ^ in cp500.
const text_line lines[] = {
    {"//BLPLINSY JOB BLP$CG,888,TIME=10,CLASS=N", "//BLPLINSY JOB BLP$CG,888,TIME=10,CLASS=N"},
    {"//* '¢|!¬' ARE 4A 4F 5A 5F", "//* '[!]^' ARE 4A 4F 5A 5F"},
    {"lower case, digits 0123456789 and blanks   ", "lower case, digits 0123456789 and blanks   "},
    {"", ""},
    {"A LONGER RECORD THAT SPANS A BLOCK OF THE SPANNED FORMAT: ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 "
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
     "A LONGER RECORD THAT SPANS A BLOCK OF THE SPANNED FORMAT: ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 "
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"//SYSIN DD *", "//SYSIN DD *"},
};

std::vector<std::string> records_037() {
  std::vector<std::string> r;
  for (const auto &l : lines) r.push_back(ebcdic_of(l.cp037));
  return r;
}

// F and FB: each record padded with blanks to lrecl, `per` to a block.
std::vector<std::string> fixed_blocks(const std::vector<std::string> &records, size_t lrecl, size_t per) {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % per == 0) blocks.emplace_back();
    blocks.back() += records[i].substr(0, lrecl) + std::string(lrecl - std::min(lrecl, records[i].size()), '\x40');
  }
  return blocks;
}

// V and VB: as many whole records to a block as fit in blksize (one, for V).
std::vector<std::string> variable_blocks(const std::vector<std::string> &records, size_t blksize, bool blocked) {
  std::vector<std::string> blocks;
  std::vector<std::string> in;
  size_t len = 4;
  for (const auto &r : records) {
    if (!in.empty() && (!blocked || len + r.size() + 4 > blksize)) {
      blocks.push_back(v_block(in));
      in.clear();
      len = 4;
    }
    in.push_back(with_rdw(r));
    len += r.size() + 4;
  }
  blocks.push_back(v_block(in));
  return blocks;
}

// VBS: the records cut into segments that fill every block to blksize;
// each record's number of segments in `segments`.
std::vector<std::string> spanned_blocks(const std::vector<std::string> &records, size_t blksize,
                                        std::vector<size_t> &segments) {
  std::vector<std::string> blocks;
  std::vector<std::string> in;
  size_t room = blksize - 4;
  for (const auto &r : records) {
    size_t at = 0;
    segments.push_back(0);
    do {
      ++segments.back();
      if (room < 5) {  // no room for a segment with a byte of data
        blocks.push_back(v_block(in));
        in.clear();
        room = blksize - 4;
      }
      const size_t n = std::min(r.size() - at, room - 4);
      const bool first = at == 0, last = at + n == r.size();
      in.push_back(with_rdw(r.substr(at, n), first && last ? 0 : first ? 1 : last ? 2 : 3));
      EXPECT_TRUE(last || r[at + n - 1] != '\x40') << "a segment ends in a blank, which hetget -s strips";
      room -= n + 4;
      at += n;
    } while (at < r.size());
  }
  blocks.push_back(v_block(in));
  return blocks;
}

// UTF-8 text padded with blanks to n characters.
std::string padded(const std::string &s, size_t n) {
  const size_t chars = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
  return s + std::string(n > chars ? n - chars : 0, ' ');
}

struct format_case {
  const char *name;
  lb::set_format f;
  std::vector<std::string> blocks;
  size_t pad = 0;                // F, FB: the text's lines are padded to it
  std::vector<size_t> segments;  // VBS: each record's segments
};

// hetget's lines joined as the records' segments: hetget joins no spanned
// records, it gives each segment as a line of its own.
std::string segments_joined(const std::string &text, const std::vector<size_t> &segments) {
  if (segments.empty()) return text;
  std::string out;
  size_t at = 0;
  for (size_t n : segments) {
    for (size_t k = 0; k < n && at < text.size(); ++k) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      out += text.substr(at, nl - at);
      at = nl + 1;
    }
    out += '\n';
  }
  return out;
}

TEST(ReelcatFormats, BlocksRecordsAndText) {
  const std::vector<std::string> records = records_037();
  std::vector<size_t> segments;
  const std::vector<std::string> spanned = spanned_blocks(records, 48, segments);
  // clang-format off
  const std::vector<format_case> cases = {
      {"F: a record to a block", {'F', 128, 128}, fixed_blocks(records, 128, 1), 128, {}},
      {"FB: four records to a block, the last block short", {'F', 512, 128, 'B'}, fixed_blocks(records, 128, 4), 128,
       {}},
      {"V: a record to a block", {'V', 200, 196}, variable_blocks(records, 200, false), 0, {}},
      {"VB: records packed into blocks of at most 140", {'V', 140, 136, 'B'}, variable_blocks(records, 140, true), 0,
       {}},
      {"VBS: segments fill every block of 48", {'V', 48, 32756, 'S'}, spanned, 0, segments},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> recs, t037, t500, stripped;
    for (size_t i = 0; i < records.size(); ++i) {
      recs.push_back(c.pad ? fixed_blocks({records[i]}, c.pad, 1)[0] : records[i]);
      t037.push_back(padded(lines[i].cp037, c.pad));
      t500.push_back(padded(lines[i].cp500, c.pad));
      std::string s = t037.back();
      s.erase(s.find_last_not_of(' ') + 1);
      stripped.push_back(s);
    }
    const std::string dir = e2e::tapes_dir({{"t.tap", one_set(c.f, c.blocks)}});
    e2e::run_opts o;
    o.dir = dir;
    const struct {
      args_t args;
      std::string out;
    } runs[] = {
        {{"--raw", "t.tap", "1"}, joined(c.blocks)},
        {{"t.tap", "1"}, joined(recs)},
        {{"--text", "t.tap", "1"}, joined(t037, "\n")},
        {{"--text", "--code", "cp500", "t.tap", "MADE.DATA"}, joined(t500, "\n")},
        {{"--text", "--strip", "t.tap", "1"}, joined(stripped, "\n")},
    };
    for (const auto &run : runs) {
      SCOPED_TRACE(run.args[0]);
      e2e::run_result r = e2e::run(e2e::bin("reelcat"), run.args, o);
      EXPECT_EQ(r.out, run.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    // The same text as Hercules gives of the same data set in an AWS image
    // (no segment here but a record's last ends in a blank, which hetget's
    // -s would strip where --strip does not).
    if (hercules().ok) {
      EXPECT_EQ(agreed_text(segments_joined(hetget_text(dir, as_aws(dir, "t.tap"), 1), c.segments), hercules().agreed),
                agreed_text(joined(stripped, "\n"), hercules().agreed));
    }
    e2e::remove_dir(dir);
  }
}

// --raw is what reeldump writes to the file's disc file, bad blocks left
// out; with --with-bad their recovered bytes are in their place.
TEST(ReelcatFormats, RawIsReeldumpsDiscFile) {
  const std::string desc = "800 BAD:300 \"abc\" 1000x3 FM 500 FM FM";
  const std::string dir = e2e::tapes_dir({{"t.tap", desc}});
  e2e::run_opts o;
  o.dir = dir;
  ASSERT_EQ(e2e::run(e2e::bin("reeldump"), {"t.tap"}, o).status, 0);
  e2e::run_result r = e2e::run(e2e::bin("reelcat"), {"--raw", "t.tap", "0"}, o);
  EXPECT_EQ(r.out, e2e::read_file(dir + "/file_0"));
  EXPECT_EQ(r.status, 2);
  r = e2e::run(e2e::bin("reelcat"), {"--raw", "--with-bad", "t.tap", "0"}, o);
  const auto objs = tb::parse(tb::build(desc));
  EXPECT_EQ(r.out, objs[0].data + objs[1].data + objs[2].data + objs[3].data + objs[4].data + objs[5].data);
  r = e2e::run(e2e::bin("reelcat"), {"t.tap", "1"}, o);
  EXPECT_EQ(r.out, e2e::read_file(dir + "/file_1"));
  EXPECT_EQ(r.status, 0);
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// Blocks that do not fit their record format: each named with its block
// and the byte of it where it goes wrong, given whole, and the status 3.

struct misfit_case {
  const char *name;
  lb::set_format f;
  std::vector<std::string> blocks;
  args_t options;
  std::string out;  // the records, as they are
  std::string err;
  int status;
};

TEST(ReelcatMisfits, DescriptorsThatLie) {
  const std::string lie = dw(256) + with_rdw("LIE");                   // 11 bytes, its BDW says 256
  const std::string past = dw(18) + with_rdw("ABC") + dw(64) + "DEF";  // the second RDW says 64
  const std::string short_rdw = dw(11) + dw(2) + "XYZ";
  const std::string left = dw(13) + with_rdw("ABC") + std::string("\0\x09", 2);
  const std::string low_half = be16(11) + std::string("\0\x01", 2) + with_rdw("ABC");
  const std::string coded = dw(11) + with_rdw("ABC", 1);
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("ABCDEFGH");
  std::string many_err;
  for (int i = 0; i < 10; ++i) {
    many_err += "reelcat: t.tap: file 1 block " + std::to_string(i) +
                " byte 0: the block descriptor word ends in 4344, not in zeros; the block is written whole\n";
  }
  many_err +=
      "reelcat: t.tap: file 1: more blocks do not fit; they are counted, not named\n"
      "reelcat: t.tap: file 1: 12 blocks do not fit the record format V\n";
  const std::string head = "reelcat: t.tap: file 1 block ";
  const std::string whole = "; the block is written whole\n";
  // clang-format off
  const std::vector<misfit_case> cases = {
      {"a block descriptor word that says more than the block holds", {'V', 100, 96, 'B'},
       {v_block({with_rdw("ONE"), with_rdw("TWO")}), lie, v_block({with_rdw("END")})}, {},
       "ONETWO" + lie + "END",
       head + "1 byte 0: the block descriptor word says 256 bytes, the block holds 11" + whole, 3},
      {"a record descriptor word that runs past the block", {'V', 100, 96, 'B'}, {past}, {}, past,
       head + "0 byte 11: a record descriptor word says 64 bytes, 7 are left in the block" + whole, 3},
      {"a record descriptor word shorter than itself", {'V', 100, 96, 'B'}, {short_rdw}, {}, short_rdw,
       head + "0 byte 4: a record descriptor word says 2 bytes, fewer than its own 4" + whole, 3},
      {"bytes after the last record", {'V', 100, 96, 'B'}, {left}, {}, left,
       head + "0 byte 11: 2 bytes after the last record, too few for a record descriptor word" + whole, 3},
      {"a block descriptor word whose second half is not zero", {'V', 100, 96, 'B'}, {low_half}, {}, low_half,
       head + "0 byte 0: the block descriptor word ends in 0001, not in zeros" + whole, 3},
      {"a segment code in records that do not span", {'V', 100, 96, 'B'}, {coded}, {}, coded,
       head + "0 byte 4: a record descriptor word ends in 01 00, not in zeros" + whole, 3},
      {"a last segment with no first", {'V', 100, 32756, 'S'},
       {v_block({with_rdw("ONE")}), v_block({with_rdw("TAIL", 2), with_rdw("TWO")})}, {}, "ONETAILTWO",
       head + "1 byte 4: a last segment with no first before it; given as a record of its own\n", 3},
      {"a first segment where another record's segments have not ended", {'V', 100, 32756, 'S'},
       {v_block({with_rdw("HALF", 1)}), v_block({with_rdw("NEW", 1), with_rdw("ER", 2)})}, {}, "HALFNEWER",
       head + "1 byte 4: a record begins where the segments of another have not ended; that one is given as far "
              "as it came\n", 3},
      {"the file ends inside a spanned record", {'V', 100, 32756, 'S'},
       {v_block({with_rdw("ONE"), with_rdw("HAL", 1)}), v_block({with_rdw("F", 3)})}, {}, "ONEHALF",
       "reelcat: t.tap: file 1: the file ends before the last segment of a record; it is given as far as it came\n", 3},
      {"a fixed block that is no whole number of records", {'F', 12, 4, 'B'}, {"AAAABBBB", "CCCCDD", "EEEE"}, {},
       "AAAABBBBCCCCDDEEEE", head + "1 byte 0: its 6 bytes are no whole number of 4-byte records" + whole, 3},
      {"a block longer than the labels' block length is named, and cut", {'V', 20, 16, 'B'},
       {v_block({with_rdw("0123456789"), with_rdw("0123456789")})}, {}, "01234567890123456789",
       head + "0 byte 0: the block's 32 bytes are more than BLKSIZE 20\n", 3},
      {"--blksize over the labels' block length", {'V', 20, 16, 'B'},
       {v_block({with_rdw("0123456789"), with_rdw("0123456789")})}, {"--blksize", "32"}, "01234567890123456789", "",
       0},
      {"--recfm V over fixed records: ten blocks named, the others counted", {'F', 8, 8}, many, {"--recfm", "V"},
       joined(many), many_err, 3},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    args_t args = c.options;
    args.insert(args.end(), {"t.tap", "1"});
    e2e::run_result r = reelcat(one_set(c.f, c.blocks), args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    e2e::remove_dir(r.dir);
  }
}

// ANSI variable records (D), as VMS writes text: each record after its
// length in four digits, the block filled with '^'; the buffer offset of
// HDR2 before the records of every block.
TEST(ReelcatMisfits, AnsiVariableRecords) {
  const auto data_set = [](const lb::set_format &f, const std::vector<std::string> &blocks, int offset = 0) {
    std::string d = lb::token(lb::vol1(lb::ascii, "SAVE01", "HUGH")) + " " +
                    lb::token(lb::hdr1(lb::ascii, "HDR1", "NOTES.TXT", "SAVE01", 1, 0)) + " ";
    std::string hdr2 = lb::hdr2(lb::ascii, "HDR2", f.recfm, f.blksize, f.lrecl);
    if (offset) hdr2.replace(50, 2, (offset < 10 ? "0" : "") + std::to_string(offset));
    return d + lb::token(hdr2) + " FM " + tokens(blocks) + " FM FM";
  };
  e2e::run_result r = reelcat(data_set({'D', 40, 36}, {"0009FIRST0004001210 CHARS^^^^^^^^^^^^^^^", "0008LAST"}),
                              {"--text", "t.tap", "1"});
  EXPECT_EQ(r.out, "FIRST\n\n10 CHARS\nLAST\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = reelcat(data_set({'D', 40, 36}, {"XX0005A0005B", "XX0005C"}, 2), {"t.tap", "1"});
  EXPECT_EQ(r.out, "ABC");
  EXPECT_EQ(r.status, 0);
  r = reelcat(data_set({'D', 40, 36}, {"0005A00x5B"}), {"t.tap", "1"});
  EXPECT_EQ(r.out, "0005A00x5B");
  EXPECT_EQ(r.err,
            "reelcat: t.tap: file 1 block 0 byte 5: a record control word holds no four digits; the block is "
            "written whole\n");
  EXPECT_EQ(r.status, 3);
}

// ---------------------------------------------------------------------------
// Bad blocks: each named with its block and the output's byte where it
// would go; its recovered bytes written only with --with-bad; status 2.

// A bad record that an image holds these bytes for (SIMH class 8).
std::string bad_token(const std::string &data) {
  const auto word = [](uint32_t w) {
    return std::string{static_cast<char>(w & 0xff), static_cast<char>(w >> 8 & 0xff), static_cast<char>(w >> 16 & 0xff),
                       static_cast<char>(w >> 24)};
  };
  const uint32_t head = 0x80000000u | static_cast<uint32_t>(data.size());
  const std::string rec = word(head) + data + (data.size() % 2 ? std::string(1, '\0') : "") + word(head);
  static constexpr char hex[] = "0123456789abcdef";
  std::string t = "RAW:";
  for (unsigned char c : rec) t += std::string{hex[c >> 4], hex[c & 15]};
  return t;
}

TEST(ReelcatBadBlocks, NamedWithTheOutputOffset) {
  const auto e = [](const char *s) { return with_rdw(ebcdic_of(s)); };
  const std::string three = v_block({e("THREE"), e("3")});
  const std::string before = tokens({v_block({e("ONE"), e("TWO")})});
  const std::string after = tokens({v_block({e("FOUR")})});
  const auto tape = [](const lb::set_format &f, const std::string &data) {
    return lb::data_set(ebcdic, "BAD.ONE", 1, f, data, 4, "VOL001") + "FM";
  };
  const std::string recovered = tape({'V', 100, 96, 'B'}, before + " " + bad_token(three) + " " + after);
  const std::string lost = tape({'V', 100, 96, 'B'}, before + " BAD " + after);
  // A spanned record whose middle is lost: its first segment is given as a
  // record, and its last one after the gap as another.
  const std::string spanned =
      tape({'V', 100, 32756, 'S'}, tokens({v_block({e("ONE"), with_rdw(ebcdic_of("HEAD"), 1)})}) + " BAD " +
                                       tokens({v_block({with_rdw(ebcdic_of("TAIL"), 2), e("NEXT")})}));
  const std::string bad1 = "reelcat: t.tap: file 1 block 1 is bad, at output byte ";
  const struct {
    const char *name;
    std::string desc;
    args_t args;
    std::string out, err;
  } cases[] = {
      // clang-format off
      {"recovered bytes left out", recovered, {"--text", "t.tap", "1"}, "ONE\nTWO\nFOUR\n",
       bad1 + "8: its 18 recovered bytes are not written (--with-bad writes them)\n"},
      {"recovered bytes cut into records", recovered, {"--text", "--with-bad", "t.tap", "1"},
       "ONE\nTWO\nTHREE\n3\nFOUR\n", bad1 + "8: its 18 recovered bytes are written\n"},
      {"as they are", recovered, {"--raw", "t.tap", "1"}, v_block({e("ONE"), e("TWO")}) + v_block({e("FOUR")}),
       bad1 + "18: its 18 recovered bytes are not written (--with-bad writes them)\n"},
      {"nothing recovered", lost, {"--text", "--with-bad", "t.tap", "1"}, "ONE\nTWO\nFOUR\n",
       bad1 + "8: nothing of it was recovered\n"},
      {"in the middle of a spanned record", spanned, {"--text", "t.tap", "BAD.ONE"}, "ONE\nHEAD\nTAIL\nNEXT\n",
       bad1 + "9: nothing of it was recovered\n"},
      // clang-format on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = reelcat(c.desc, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
    e2e::remove_dir(r.dir);
  }
}

// ---------------------------------------------------------------------------
// Data sets by name, file numbers, and the list.

// Three IBM data sets, A (fixed), B (variable), C (undefined), in files 1,
// 4 and 7.
std::string three_sets() {
  const auto e = [](const char *s) { return ebcdic_of(s); };
  return lb::data_set(ebcdic, "A", 1, {'F', 160, 80, 'B'}, tokens(fixed_blocks({e("A1"), e("A2"), e("A3")}, 80, 2)), 2,
                      "VOL001") +
         lb::data_set(
             ebcdic, "B", 2, {'V', 100, 96, 'B'},
             tokens({v_block({with_rdw(e("B1 IS A RECORD")), with_rdw(e("B2 TOO"))}), v_block({with_rdw(e("B3"))})}),
             2) +
         lb::data_set(ebcdic, "C", 3, {'U', 100, 0}, tokens({e("C1 IS A BLOCK"), e("C2 TOO")}), 2) + "FM";
}

TEST(ReelcatFiles, ByNameAndByNumber) {
  // A reel's start: header labels, and data that goes on past the image's end.
  const std::string cut = lb::token(lb::vol1(ebcdic, "VOL001", "O")) + " " +
                          lb::token(lb::hdr1(ebcdic, "HDR1", "CUT", "VOL001", 1, 0)) + " FM 800x3";
  const std::string dir =
      e2e::tapes_dir({{"t.tap", three_sets()},
                      {"u.tap", lb::token("plain text, a line") + " \"more\" FM \"\\x80\\x81\\x82\\x83\" FM FM"},
                      {"cut.tap", cut}});
  e2e::run_opts o;
  o.dir = dir;
  const struct {
    args_t args;
    std::string out, err;
    int status;
  } cases[] = {
      // clang-format off
      {{"--text", "--strip", "t.tap", "A"}, "A1\nA2\nA3\n", "", 0},
      {{"--text", "t.tap", "B"}, "B1 IS A RECORD\nB2 TOO\nB3\n", "", 0},
      {{"--text", "t.tap", "4"}, "B1 IS A RECORD\nB2 TOO\nB3\n", "", 0},
      {{"--text", "t.tap", "C"}, "C1 IS A BLOCK\nC2 TOO\n", "", 0},
      {{"t.tap", "C"}, ebcdic_of("C1 IS A BLOCK") + ebcdic_of("C2 TOO"), "", 0},
      {{"t.tap", "NOPE"}, "", "reelcat: t.tap: no data set NOPE; the tape holds A, B, C\n", 1},
      {{"t.tap", "9"}, "", "reelcat: t.tap: no file 9: the recorded data ends before it\n", 1},
      {{"t.tap", "20"}, "", "reelcat: t.tap: no file 20: the recorded data ends before it\n", 1},
      {{"u.tap", "A"}, "", "reelcat: u.tap: no data set A: the tape holds no labels\n", 1},
      {{"cut.tap", "A"}, "", "reelcat: cut.tap: no data set A; the tape holds CUT\n", 1},
      {{"cut.tap", "2"}, "", "reelcat: cut.tap: no file 2: the recorded data ends before it\n", 1},
      {{"--raw", "cut.tap", "CUT"}, tb::pattern(0, 800) + tb::pattern(1, 800) + tb::pattern(2, 800), "", 0},
      // Unlabelled: a block is a record, and the text's code is what the
      // first blocks look like.
      {{"--text", "u.tap", "0"}, "plain text, a line\nmore\n", "", 0},
      {{"--text", "u.tap", "1"}, "\uFFFD\uFFFD\uFFFD\uFFFD\n",
       "reelcat: u.tap: file 1 is no text that its first blocks tell (unknown): taken as ASCII; --code names its code\n"
       "reelcat: u.tap: file 1: 4 bytes that ascii does not map are written as U+FFFD\n", 0},
      {{"--text", "--code", "cp1047", "u.tap", "1"}, "Øabc\n", "", 0},
      // clang-format on
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    e2e::run_result r = e2e::run(e2e::bin("reelcat"), c.args, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  e2e::remove_dir(dir);
}

TEST(ReelcatFiles, List) {
  const std::string tar_block = [] {
    // A tar header, its checksum right, and its data block.
    std::string h(512, '\0');
    h.replace(0, 5, "notes");
    h.replace(100, 7, "0000644");
    h.replace(124, 11, "00000000005");
    h.replace(257, 8, std::string("ustar", 6) + "00");  // the magic with its NUL, and the version
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char cs[8];
    std::snprintf(cs, sizeof cs, "%06o", sum);
    h.replace(148, 7, std::string(cs, 6) + '\0');
    return h + "hello" + std::string(507, '\0');
  }();
  const struct {
    std::string desc;
    std::string out;
  } cases[] = {
      {three_sets(),
       "file  data set           recfm  lrecl  blksize  blocks  kind\n"
       "   1  A                  FB        80      160       2  EBCDIC text\n"
       "   4  B                  VB        96      100       2  IBM variable records (VB) of EBCDIC text\n"
       "   7  C                  U          0      100       2  EBCDIC text\n"},
      {lb::token("plain text in ASCII, a line of it") + " FM FM " + lb::token(tar_block) + " FM FM",
       "file  data set           recfm  lrecl  blksize  blocks  kind\n"
       "   0  -                  -          -        -       1  ASCII text\n"
       "   1  -                  -          -        -       0  empty\n"
       "   2  -                  -          -        -       1  tar archive (ustar)\n"},
  };
  for (const auto &c : cases) {
    e2e::run_result r = reelcat(c.desc, {"--list", "t.tap"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    e2e::remove_dir(r.dir);
  }
}

// ---------------------------------------------------------------------------
// -o OUT: written under a temporary name beside it and renamed when whole;
// never over an existing file without --force; a run that fails, or that a
// termination signal ends, leaves neither OUT nor its temporary.

TEST(ReelcatOutput, OutIsMadeWholeOrNotAtAll) {
  const auto e = [](const char *s) { return with_rdw(ebcdic_of(s)); };
  const std::string desc = one_set({'V', 100, 96, 'B'}, {v_block({e("ONE"), e("TWO")}), v_block({e("THREE")})});
  const std::string dir = e2e::tapes_dir({{"t.tap", desc}, {"cut.tap", "800 800 TRUNC:800"}, {"p.tap", "800x200"}});
  e2e::run_opts o;
  o.dir = dir;
  const auto cat = [&](const args_t &args) { return e2e::run(e2e::bin("reelcat"), args, o); };
  const auto names = [&] {
    std::string s;
    for (const auto &[name, bytes] : e2e::files_in(dir)) s += name + " ";
    return s;
  };
  e2e::run_result r = cat({"--text", "-o", "out.txt", "t.tap", "1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(e2e::read_file(dir + "/out.txt"), "ONE\nTWO\nTHREE\n");
  EXPECT_EQ(names(), "cut.tap out.txt p.tap t.tap ");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/out.txt").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // An OUT that exists is not written over, and the tape is not read.
  r = cat({"--raw", "-o", "out.txt", "t.tap", "1"});
  EXPECT_EQ(r.err, "reelcat: out.txt exists: --force writes over it\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::read_file(dir + "/out.txt"), "ONE\nTWO\nTHREE\n");
  r = cat({"--raw", "--force", "-o", "out.txt", "t.tap", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(e2e::read_file(dir + "/out.txt"), v_block({e("ONE"), e("TWO")}) + v_block({e("THREE")}));
  // Damage in the file: the reading stops, and OUT is not made.
  r = cat({"-o", "cut.out", "cut.tap", "0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "reelcat: cut.tap: damage at byte 1616 of 2020, in file 0: the reading stops there\n"
            "reelcat: cut.out is not written\n");
  EXPECT_EQ(names(), "cut.tap out.txt p.tap t.tap ");
  // A full disc (the size limit): OUT is not made.
  o.fsize_limit = 10;
  r = cat({"--text", "-o", "big.txt", "t.tap", "1"});
  EXPECT_EQ(r.err, "reelcat: cannot write big.txt: File too large\nreelcat: big.txt is not written\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names(), "cut.tap out.txt p.tap t.tap ");
  o.fsize_limit = -1;
  // A termination signal while the file is read from a FIFO that stays
  // open: the temporary goes with the process.
  r = sh(dir, "mkfifo f; " + e2e::bin("reelcat") +
                  " -o piped.txt f 0 & pid=$!\n"
                  "exec 3>f; cat p.tap >&3\n"
                  "for i in $(seq 200); do ls piped.txt.part* >/dev/null 2>&1 && break; sleep 0.02; done\n"
                  "ls piped.txt.part* | sed 's/part.*/part/'; kill -TERM $pid; wait $pid; echo status $?; rm f");
  EXPECT_EQ(r.out, "piped.txt.part\nstatus 143\n");
  EXPECT_EQ(names(), "cut.tap out.txt p.tap t.tap ");
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// The command line.

TEST(ReelcatUsage, RefusedWithTheReason) {
  const std::string dir = e2e::tapes_dir({{"t.tap", "800 FM FM"}});
  e2e::run_opts o;
  o.dir = dir;
  const std::string more = "Try 'reelcat --help' for more information.\n";
  const struct {
    args_t args;
    std::string err;
  } cases[] = {
      {{}, "reelcat: TAPE and FILE are needed\n" + more},
      {{"t.tap"}, "reelcat: TAPE and FILE are needed\n" + more},
      {{"t.tap", "0", "1"}, "reelcat: one TAPE and one FILE\n" + more},
      {{"--list", "t.tap", "0"}, "reelcat: --list takes one TAPE and no FILE\n" + more},
      {{"--recfm", "VS", "t.tap", "0"}, "reelcat: record format VS: one of F, FB, V, VB, VBS, D, U\n" + more},
      {{"--lrecl", "0", "t.tap", "0"}, "reelcat: --lrecl 0 out of range (1 to 1048576)\n" + more},
      {{"--blksize", "80x", "t.tap", "0"}, "reelcat: --blksize 80x out of range (1 to 1048576)\n" + more},
      {{"--raw", "--text", "t.tap", "0"},
       "reelcat: --raw writes the blocks as they are: no --recfm, --lrecl, --blksize, --text, --code or --strip "
       "with it\n" +
           more},
      {{"--strip", "t.tap", "0"}, "reelcat: --strip needs --text\n" + more},
      {{"--force", "t.tap", "0"}, "reelcat: --force needs -o OUT\n" + more},
      {{"-r", "1001", "t.tap", "0"}, "reelcat: -r 1001 out of range (0 to 1000)\n" + more},
      {{"--format", "nine", "t.tap", "0"}, ""},  // the layer's reason, then the hint
      {{"-x", "t.tap", "0"}, "reelcat: unknown option -x\n" + more},
      {{"--bogus", "t.tap", "0"}, "reelcat: unknown option --bogus\n" + more},
      {{"t.tap", "0", "-o"}, "reelcat: option -o needs a value\n" + more},
      {{"t.tap", "0", "--format"}, "reelcat: option --format needs a value\n" + more},
      {{"--code", "NO-SUCH-CODE", "t.tap", "0"},
       "reelcat: iconv knows no code NO-SUCH-CODE (iconv -l lists those it knows)\n"},
      {{"--recfm", "FB", "t.tap", "0"}, "reelcat: record format FB needs the records' length: --lrecl N\n"},
      {{"nosuch.tap", "0"}, "reelcat: cannot open nosuch.tap: No such file or directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    e2e::run_result r = e2e::run(e2e::bin("reelcat"), c.args, o);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_EQ(r.err.substr(r.err.size() - more.size()), more);
    EXPECT_EQ(r.status, 1);
  }
  // Nothing is left behind by a refusal.
  EXPECT_EQ(e2e::files_in(dir).size(), 1u);
  e2e::run_result r = e2e::run(e2e::bin("reelcat"), {"--help"}, o);
  EXPECT_EQ(r.out.substr(0, 40), "Usage: reelcat [options] TAPE FILE\n     ");
  EXPECT_EQ(r.status, 0);
  // Output nowhere: refused before the tape is read.
  o.closed = {1};
  r = e2e::run(e2e::bin("reelcat"), {"t.tap", "0"}, o);
  EXPECT_EQ(r.err, "reelcat: standard output is closed\n");
  EXPECT_EQ(r.status, 1);
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// The start of a real reel: IBM labels, and a job log in variable records
// of EBCDIC text.

TEST(ReelcatRealTape, TheJobLogAsText) {
  const std::string path = e2e::real_tape("LJS009_part1_39blks.tap");
  if (path.empty()) GTEST_SKIP() << "the image LJS009_part1_39blks.tap of a real tape is not at hand";
  const std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/t.tap", e2e::read_file(path));
  e2e::run_opts o;
  o.dir = dir;
  e2e::run_result r = e2e::run(e2e::bin("reelcat"), {"--text", "t.tap", "1"}, o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string text = r.out;
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            " ISV40 JOB ORIGIN FROM GROUP=LOCAL   , DSP=IJP, DEVICE=SYA     , 9F8            a" + std::string(52, ' ') +
                "\n //BLPLINSY JOB BLP$CG,888,TIME=10,CLASS=N                                  1." +
                std::string(55, ' ') + "\n");
  // The records cut here by hand from the data file's blocks, each ended
  // by EBCDIC's line feed, through iconv.
  std::string blocks, records;
  int marks = 0;
  for (const auto &obj : tb::parse(e2e::read_file(path))) {
    if (obj.kind == tb::object::mark) ++marks;
    if (obj.kind != tb::object::record || marks != 1) continue;
    const std::string &b = obj.data;
    blocks += b;
    ASSERT_EQ((static_cast<unsigned char>(b[0]) << 8 | static_cast<unsigned char>(b[1])), static_cast<int>(b.size()));
    for (size_t at = 4; at < b.size();) {
      const size_t len = static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
      records += b.substr(at + 4, len - 4) + "\x25";
      at += len;
    }
  }
  EXPECT_EQ(blocks.size(), 36u * 1785);
  e2e::run_opts in;
  in.input = records;
  EXPECT_EQ(text, e2e::run("/usr/bin/iconv", {"-f", "IBM037", "-t", "UTF-8"}, in).out);
  EXPECT_EQ(e2e::run(e2e::bin("reelcat"), {"--text", "t.tap", ".BLP.TRACE.LINSY2"}, o).out, text);
  EXPECT_EQ(e2e::run(e2e::bin("reelcat"), {"--raw", "t.tap", "1"}, o).out, blocks);
  // Hercules' text of the same data set, from an AWS copy.
  if (hercules().ok) {
    const std::string stripped = e2e::run(e2e::bin("reelcat"), {"--text", "--strip", "t.tap", "1"}, o).out;
    EXPECT_EQ(agreed_text(hetget_text(dir, as_aws(dir, "t.tap"), 1), hercules().agreed),
              agreed_text(stripped, hercules().agreed));
  }
  r = e2e::run(e2e::bin("reelcat"), {"--list", "t.tap"}, o);
  EXPECT_EQ(r.out,
            "file  data set           recfm  lrecl  blksize  blocks  kind\n"
            "   1  .BLP.TRACE.LINSY2  VB       137     1918      36  IBM variable records (VB) of EBCDIC text\n");
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// A drive, on the fake driver: read from where it stands and never rewound;
// the files before FILE spaced over, only their label blocks read (by name:
// every label group's; by number: the header labels right before FILE).

TEST(ReelcatDrive, OnlyLabelBlocksAndTheFileAreRead) {
  const struct {
    const char *name;
    const char *file;
    int start;              // the tape file the drive stands at the start of
    std::vector<int> read;  // the tape files whose blocks may be read
    std::string out;        // what -o OUT holds, with --text
    int status;
    std::string err;
  } cases[] = {
      {"the third data set by name, from the load point", "C", 0, {0, 2, 3, 5, 6, 7}, "C1 IS A BLOCK\nC2 TOO\n", 0, ""},
      {"the second by number: the files before it spaced over", "4", 0, {3, 4}, "B1 IS A RECORD\nB2 TOO\nB3\n", 0, ""},
      {"from where the drive stands, at file 3", "B", 3, {3, 4}, "B1 IS A RECORD\nB2 TOO\nB3\n", 0, ""},
      {"a file behind the drive",
       "1",
       3,
       {},
       "",
       1,
       "reelcat: DRIVE stands at file 3, after file 1: rewind it first (mt -f DRIVE rewind)\n"},
      {"a name the tape does not hold: every label group read, no data",
       "NONE",
       0,
       {0, 2, 3, 5, 6, 8, 9},
       "",
       1,
       "reelcat: DRIVE: no data set NONE; the tape holds A, B, C\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fst::drive d(three_sets());
    // The objects' tape files, a mark counted in the file it ends.
    std::vector<int> file_of;
    int f = 0;
    for (const auto &obj : d.objects()) {
      file_of.push_back(f);
      if (obj.kind == tb::object::mark) ++f;
    }
    d.place(static_cast<size_t>(std::find(file_of.begin(), file_of.end(), c.start) - file_of.begin()));
    const std::string dir = e2e::scratch_dir();
    const std::string out = dir + "/out";
    cat_opts o;
    o.file = c.file;
    o.out = out.c_str();
    o.text = true;
    const int fd = d.attach();
    d.clear_calls();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cat_run("DRIVE", fd, o), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(c.status == 0 ? e2e::read_file(out) : "", c.out);
    EXPECT_EQ(e2e::files_in(dir).size(), c.status == 0 ? 1u : 0u);
    EXPECT_EQ(d.issued("MTFSF"), c.start == 0) << d.calls_text();
    for (const auto &st : d.steps()) {
      EXPECT_NE(st.request.rfind("MTREW", 0), 0u);
      if (st.request.rfind("read", 0) != 0 || st.from >= file_of.size()) continue;
      EXPECT_NE(std::find(c.read.begin(), c.read.end(), file_of[st.from]), c.read.end())
          << "a read in file " << file_of[st.from] << ": " << d.calls_text();
    }
    e2e::remove_dir(dir);
  }
}

}  // namespace
