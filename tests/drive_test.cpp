// What a drive says: the decoding of its SCSI answers from canned bytes as
// SSC-3 lays them out (checked against sg_logs of sg3-utils where it is
// installed), and the tape layer's block-size switch, facts and counters on
// the fake driver, whose SCSI answers the tests give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "core/tcore.h"
#include "support/engine.h"
#include "support/fake_st.h"
#include "support/run.h"
#include "support/scsi_answers.h"
#include "support/sg_words.h"
#include "tape/drive_impl.h"
#include "tape/formats.h"
#include "tape/signals.h"

namespace {

using scsi::a_drive;
using scsi::alerts;
using scsi::answers;
using scsi::be;
using scsi::bytes;
using scsi::page;
using scsi::param;
using scsi::read_errors;

// A cut-off page also passes here, because the decoder returns 0 for it and reports the cut only
// in cut_short. EXPECT_EQ does not end the test, so p is returned even when the decoding failed.
drive_log_page decoded(const bytes &raw) {
  drive_log_page p;
  EXPECT_EQ(drive_log_decode(raw.data(), raw.size(), p), 0);
  return p;
}

// --- decoding --------------------------------------------------------------------

TEST(DrivePages, ParametersByHeaderAndLength) {
  // The sixth value, 0x123456789a, does not fit in 32 bits, so finding it whole under code 5 shows
  // that a parameter is read by its own length and that the one after it is still found at the
  // right offset.
  const bytes p03 = read_errors({1, 2, 3, 4, 5, 0x123456789a, 7});
  drive_log_page p = decoded(p03);
  EXPECT_EQ(p.code, 0x03);
  EXPECT_FALSE(p.cut_short);
  ASSERT_EQ(p.params.size(), 7u);
  EXPECT_EQ(p.find(5)->number(), 0x123456789aull);
  EXPECT_EQ(p.find(6)->number(), 7u);
  EXPECT_EQ(p.find(0)->control, 0x60);
  EXPECT_EQ(p.raw, p03);
  // a value of 0 bytes, a code above 0xff, DS and SPF in byte 0, and a
  // value of 10 bytes, whose number is that of its last 8
  bytes odd = page(0x0c, {{0x0100, 0x40, {}}, {0x8001, 0x00, be(0x0102030405060708ull, 10)}});
  // The page code is the low six bits of byte 0. With 0xc0 set the byte is 0xcc, and the code must
  // still come out as 0x0c.
  odd[0] |= 0xc0;
  p = decoded(odd);
  EXPECT_EQ(p.code, 0x0c);
  ASSERT_EQ(p.params.size(), 2u);
  EXPECT_EQ(p.params[0].code, 0x0100);
  EXPECT_EQ(p.params[0].number(), 0u);
  EXPECT_EQ(p.params[1].code, 0x8001);
  EXPECT_EQ(p.params[1].number(), 0x0102030405060708ull);
}

TEST(DrivePages, APageCutShort) {
  const bytes whole = read_errors({1, 2, 3, 4, 5, 6, 7});
  // The offsets in these cases follow from the page's shape: a 4-byte page header, parameters 0 to
  // 4 of 8 bytes each (4 of header, 4 of value), parameter 5 of 12 bytes because its value has 8,
  // then parameter 6. A change to what read_errors lays out moves every one of them.
  struct {
    const char *what;
    bytes raw;
    // How many whole parameters must survive the cut; the one that is cut is dropped, not kept
    // with part of its value.
    size_t params;
  } cases[] = {
      // the bytes end inside the fourth parameter's value: three whole ones
      {"cut in a value", bytes(whole.begin(), whole.begin() + 4 + 3 * 8 + 6), 3},
      // the bytes end inside a parameter header
      {"cut in a header", bytes(whole.begin(), whole.begin() + 4 + 8 + 2), 1},
      // the page length ends inside the last parameter, the bytes go on
      {"length short of a parameter",
       [&] {
         // Byte 3 is the low byte of the page length. Two less puts the end inside the value of
         // parameter 6, so parameters 0 to 5 remain although all the bytes are there.
         bytes b = whole;
         b[3] = static_cast<uint8_t>(b[3] - 2);
         return b;
       }(),
       6},
      // a parameter's length runs past the page
      {"a value past the page",
       [&] {
         // 4 + 5 * 8 + 12 is the start of parameter 6, and 3 more is its length byte. A length of
         // 9 reaches beyond the end of the page, so this parameter is dropped and six remain.
         bytes b = whole;
         b[4 + 5 * 8 + 12 + 3] = 9;
         return b;
       }(),
       6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    drive_log_page p = decoded(c.raw);
    EXPECT_TRUE(p.cut_short);
    EXPECT_EQ(p.params.size(), c.params);
    // The raw bytes are kept as they came, including the part that could not be decoded.
    EXPECT_EQ(p.raw, c.raw);
  }
  drive_log_page p;
  // Three bytes do not even hold the 4-byte page header. This is the one kind of short input here
  // that gives -1, and cut_short is set as well.
  EXPECT_EQ(drive_log_decode(whole.data(), 3, p), -1);
  EXPECT_TRUE(p.cut_short);
}

TEST(DrivePages, TapeAlertFlagsByNumberAndName) {
  // Flag n is bit n - 1, so flag 20 is 1 << 19 and flag 64 is the top bit of the 64-bit word. The
  // shifts need the ull suffix for that reason.
  EXPECT_EQ(tapealert_flags(decoded(alerts({1, 4, 20, 64}))), 1ull | 1ull << 3 | 1ull << 19 | 1ull << 63);
  EXPECT_EQ(tapealert_flags(decoded(alerts({}))), 0u);
  const std::map<int, std::string> names = {
      {1, "Read warning"},          {3, "Hard error"},        {4, "Media"},
      {5, "Read failure"},          {6, "Write failure"},     {20, "Cleaning required"},
      {21, "Cleaning requested"},   {30, "Hardware A"},       {31, "Hardware B"},
      {39, "Diagnostics required"}, {40, "Obsolete (28h)"},   {47, "Reserved (2Fh)"},
      {50, "Lost statistics"},      {58, "Firmware failure"}, {60, "WORM medium - overwrite attempted"},
      {64, "Reserved (40h)"}};
  // A flag without a name of its own is shown with its number in hex: 40 is 28h, 47 is 2Fh and 64
  // is 40h.
  for (const auto &[n, name] : names) EXPECT_EQ(tapealert_name(n), name) << n;
  std::vector<int> alarming;
  for (int n = 1; n <= 64; ++n)
    if (tapealert_alarming(n)) alarming.push_back(n);
  // The whole range is walked so that a flag wrongly added to the alarming set fails the test as
  // surely as one left out. Flags 3 and 6, for example, do not count as alarming.
  EXPECT_EQ(alarming, (std::vector<int>{4, 5, 20, 30, 31}));
}

TEST(DrivePages, IdentityAndMode) {
  // INQUIRY: the fields padded with blanks
  bytes inq(96, 0);
  const std::string text = "IET     VIRTUAL-TAPE    0001";
  // The text starts at byte 8 and its blanks matter: 8 bytes of vendor, 16 of product and 4 of
  // revision, ending at byte 36. The 35 bytes tried below therefore lack the last byte of the
  // revision and are refused.
  std::copy(text.begin(), text.end(), inq.begin() + 8);
  drive_facts f;
  ASSERT_EQ(drive_parse_inquiry(inq.data(), inq.size(), f), 0);
  EXPECT_EQ(f.vendor, "IET");
  EXPECT_EQ(f.product, "VIRTUAL-TAPE");
  EXPECT_EQ(f.revision, "0001");
  EXPECT_EQ(drive_parse_inquiry(inq.data(), 35, f), -1);
  // the serial: trailing blanks, leading ones (as tgt pads it), a length
  // past the bytes, another page
  struct {
    bytes raw;
    int result;
    std::string serial;
  } serials[] = {
      {{0x01, 0x80, 0x00, 0x0a, 'H', 'U', '1', '2', '3', ' ', ' ', ' ', ' ', ' '}, 0, "HU123"},
      {{0x01, 0x80, 0x00, 0x08, ' ', ' ', 'b', 'e', 'a', 'f', '1', '1'}, 0, "beaf11"},
      {{0x01, 0x80, 0x00, 0x20, 'A', 'B', ' ', 'C'}, 0, "AB C"},
      {{0x01, 0x83, 0x00, 0x02, 'A', 'B'}, -1, ""},
  };
  for (const auto &s : serials) {
    std::string got;
    // The third row announces 0x20 = 32 bytes but brings 4, and what is there is taken, with the
    // blank inside it kept. The refused page 0x83 must leave the serial empty.
    EXPECT_EQ(drive_parse_serial(s.raw.data(), s.raw.size(), got), s.result);
    EXPECT_EQ(got, s.serial);
  }
  // READ BLOCK LIMITS: granularity, largest, smallest
  const bytes rbl = {0x02, 0x10, 0x00, 0x00, 0x00, 0x04};
  // Byte 0 gives the granularity 2, bytes 1 to 3 the largest block, 0x100000 = 1048576, and bytes
  // 4 and 5 the smallest, 4.
  ASSERT_EQ(drive_parse_block_limits(rbl.data(), rbl.size(), f), 0);
  EXPECT_EQ(f.granularity, 2);
  EXPECT_EQ(f.block_max, 1048576);
  EXPECT_EQ(f.block_min, 4);
  // MODE SENSE(6) of page 0x0F: the density in the block descriptor, DCE
  const bytes ms = {0x1b, 0, 0x10, 8, 0x03, 0, 0, 0, 0, 0, 0x02, 0, 0x0f, 0x0e, 0x80, 0, 0, 0};
  // Byte 3 says that the block descriptor has 8 bytes, so it fills bytes 4 to 11, with the density
  // first, and the page starts at byte 12. DCE is the top bit of the page's third byte, 0x80. The
  // answer ends before the lengths it announces, and is still accepted since both fields are
  // present.
  ASSERT_EQ(drive_parse_compression(ms.data(), ms.size(), f), 0);
  EXPECT_EQ(f.density, 3);
  EXPECT_STREQ(density_name(f.density), "6250 bpi GCR, 9-track reel");
  EXPECT_EQ(f.compression, 1);
  // An unknown density has no name, so a caller has to test for null before printing it.
  EXPECT_EQ(density_name(0x7f), nullptr);
}

// sg_logs (Debian's sg3-utils) decodes every canned page to the same
// counters and flags.
TEST(DrivePages, SgLogsDecodesTheSame) {
  if (std::system("command -v sg_logs > /dev/null 2>&1") != 0) GTEST_SKIP() << "sg_logs (sg3-utils) is not installed";
  const bytes pages[] = {
      read_errors({0, 3, 12, 3, 3, 4700, 5}),
      read_errors({1, 2, 3, 4, 5, 0x123456789aull, 4000000000ull}),
      page(0x02, {{0, 0x60, be(9, 4)}, {2, 0x60, be(1, 2)}, {5, 0x60, be(65536, 8)}, {6, 0x60, be(0, 4)}}),
      page(0x0c, {{0, 0x40, be(5000000000ull, 8)},
                  {1, 0x40, be(4999999999ull, 8)},
                  {2, 0x40, be(12, 8)},
                  {3, 0x40, be(3000000001ull, 8)},
                  {4, 0x40, be(81920, 4)},
                  {7, 0x40, be(100, 4)},
                  {0x100, 0x40, be(1, 2)}}),
      page(0x0c, {{2, 0x40, be(0, 8)}, {0x100, 0x40, be(0, 2)}}),
      alerts({3, 4, 5, 20, 30, 31, 50, 58, 60}),
      alerts({1, 2, 19, 21, 33, 39, 61, 64}),
      alerts({}),
  };
  const std::string dir = e2e::scratch_dir();
  for (const auto &raw : pages) {
    const drive_log_page p = decoded(raw);
    const std::string file = dir + "/page.hex";
    e2e::write_file(file, sgw::hex_lines(raw));
    // The device type is given because the hex file does not carry it and the meaning of some page
    // codes depends on it; type 1 is a tape drive.
    e2e::run_result r = e2e::run("/bin/sh", {"-c", "sg_logs --in=" + file + " --pdt=1 --brief"});
    std::vector<std::string> theirs, ours = sgw::words(p);
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("  ", 0) == 0) theirs.push_back(l);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(theirs, ours) << sgw::hex_lines(raw) << r.out << r.err;
  }
  e2e::remove_dir(dir);
}

TEST(DriveFacts, IdentityCountersAndTheirDifferences) {
  fst::drive d("800 FM 700 FM FM");
  answers a = a_drive();
  // Passed by reference, so that the answers changed later in the test reach the drive. A copy
  // would go on giving the opening counters and every difference would be 0.
  d.scsi = std::ref(a);
  d.recovered = 2;  // st's count since the status before the open: not this run's
  const int fd = d.attach();
  ASSERT_GE(fd, 0);
  // This takes the opening readings that the differences are measured from, so it has to come
  // before the first read.
  ASSERT_EQ(tape_drive_begin(fd), 0);
  drive_facts f;
  ASSERT_EQ(tape_drive_facts(fd, &f), 0);
  EXPECT_EQ(f.vendor, "ACME");
  EXPECT_EQ(f.product, "REEL-9  1600/625");
  EXPECT_EQ(f.revision, "0 12");
  EXPECT_EQ(f.serial, "SN042");
  EXPECT_EQ(f.block_max, 65535);
  EXPECT_EQ(f.density, 2);
  EXPECT_EQ(f.compression, 0);
  EXPECT_TRUE(f.unsupported.empty());
  char buf[1024];
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 800);
  // The reel goes on: the drive counts, raises a flag, st recovers errors.
  a.by[{0x4d, 0x03}] = read_errors({0, 13, 52, 13, 13, 1800, 5});
  a.by[{0x4d, 0x0c}] = page(0x0c, {{2, 0x40, be(1800, 8)}});
  a.by[{0x4d, 0x2e}] = alerts({4});
  // The new answers are in place before the read that meets the mark, so the reading made there
  // finds flag 4.
  d.recovered = 3;
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 0);
  uint64_t flags = 0;
  ASSERT_EQ(tape_drive_alerts(fd, &flags), 0);
  EXPECT_EQ(flags, 1u << 3);
  // The flag is gone again before the close. It must stay in the record of the mark all the same,
  // since each reading keeps its own flags.
  a.by[{0x4d, 0x2e}] = alerts({});
  EXPECT_EQ(tape_read(fd, buf, sizeof buf), 700);
  d.recovered = 1;
  ASSERT_EQ(tape_close(fd), 0);
  const drive_facts closed = tape_drives_closed().back();
  EXPECT_EQ(closed.path, "");
  ASSERT_EQ(closed.alerts.size(), 3u);  // open, the mark, the end
  EXPECT_EQ(closed.alerts[1].when, drive_alert_reading::mark);
  // Files are counted from 0, so this is the mark that ends the first file.
  EXPECT_EQ(closed.alerts[1].file, 0);
  EXPECT_EQ(closed.alerts[1].flags, 1u << 3);
  std::map<std::string, int64_t> diff;
  // The page number in the key is decimal: "12 bytes_read" is page 0x0c, and page 0 stands for the
  // count kept by st. A log counter gives its last value less its first, so 1800 bytes at the end
  // and a difference of 800 mean 1000 at the open. The st count is summed instead, 3 + 1 = 4,
  // without the 2 from before the open.
  for (const auto &x : drive_differences(closed)) diff[std::to_string(x.page) + " " + x.key] = x.difference;
  EXPECT_EQ(diff["3 corrected"], 3);
  EXPECT_EQ(diff["3 rereads"], 12);
  EXPECT_EQ(diff["3 uncorrected"], 3);
  EXPECT_EQ(diff["3 bytes_processed"], 800);
  EXPECT_EQ(diff["12 bytes_read"], 800);
  EXPECT_EQ(diff["2 bytes_processed"], 0);
  EXPECT_EQ(diff["0 recovered"], 4);
}

TEST(DriveFacts, WhatTheDriveRefusesIsRecordedNotFailed) {
  struct {
    const char *what;
    std::function<void(answers &)> change;
    bool scsi;
    std::vector<std::string> unsupported;
  } cases[] = {
      {"no SG_IO on the node, no sg node",
       [](answers &) {},
       false,
       {"INQUIRY: SG_IO: Inappropriate ioctl for device", "INQUIRY page 0x80: SG_IO: Inappropriate ioctl for device",
        "READ BLOCK LIMITS: SG_IO: Inappropriate ioctl for device",
        "MODE SENSE page 0x0f: SG_IO: Inappropriate ioctl for device",
        "LOG SENSE: SG_IO: Inappropriate ioctl for device"}},
      {"LOG SENSE refused as a command",
       [](answers &a) {
         // Page 0x00 is the list of supported pages. Its refusal is taken as the refusal of the
         // whole command, which gives one entry instead of one for each page.
         a.refused.push_back({0x4d, 0x00});
       },
       true,
       {"LOG SENSE: ILLEGAL REQUEST, invalid command operation code"}},
      {"pages the drive does not list",
       [](answers &a) {
         // A list of 2 bytes naming pages 0x00 and 0x03 only, so 0x02, 0x0c and 0x2e are each
         // recorded as not listed.
         a.by[{0x4d, 0x00}] = {0, 0, 0, 2, 0x00, 0x03};
       },
       true,
       {"LOG SENSE page 0x02: not among the log pages the drive lists",
        "LOG SENSE page 0x0c: not among the log pages the drive lists",
        "LOG SENSE page 0x2e: not among the log pages the drive lists"}},
      {"no serial page",
       [](answers &a) {
         a.refused.push_back({0x12, 0x80});
       },
       true,
       {"INQUIRY page 0x80: ILLEGAL REQUEST, invalid command operation code"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fst::drive d("800 FM 700 FM FM");
    answers a = a_drive();
    c.change(a);
    if (c.scsi) d.scsi = std::ref(a);
    const int fd = d.attach();
    ASSERT_EQ(tape_drive_begin(fd), 0);
    char buf[1024];
    EXPECT_EQ(tape_read(fd, buf, sizeof buf), 800);
    EXPECT_EQ(tape_read(fd, buf, sizeof buf), 0);
    // Starts at 1 so that the 0 expected below must have been written by the call, which succeeds
    // even when the drive has no flags to give.
    uint64_t flags = 1;
    EXPECT_EQ(tape_drive_alerts(fd, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(tape_read(fd, buf, sizeof buf), 700);
    ASSERT_EQ(tape_close(fd), 0);
    const drive_facts f = tape_drives_closed().back();
    EXPECT_EQ(f.unsupported, c.unsupported);
    const auto asked_log = std::count_if(a.asked.begin(), a.asked.end(), [](auto k) { return k.first == 0x4d; });
    // The colon right after LOG SENSE picks the cases where the command as a whole failed; entries
    // for single pages read "LOG SENSE page". After such a failure the readings at the mark and at
    // the close must not ask again.
    if (c.unsupported.back().rfind("LOG SENSE: ", 0) == 0) {
      EXPECT_LE(asked_log, 1) << "asked again after a refusal";
    }
  }
  // an image has none of it
  const std::string dir = e2e::scratch_dir();
  // Four zero bytes are a single file mark in a SIMH image.
  e2e::write_file(dir + "/t.tap", std::string(4, '\0'));
  const int fd = tape_open((dir + "/t.tap").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(tape_drive_begin(fd), -1);
  EXPECT_EQ(errno, ENOTTY);
  int32_t was = -1;
  // Unlike the drive facts, the switch to variable blocks succeeds on an image, and reports 0 as
  // the size before, so there is nothing to set back.
  EXPECT_EQ(tape_variable_blocks(fd, "t:", &was), 0);
  EXPECT_EQ(was, 0);
  (void)tape_close(fd);
  e2e::remove_dir(dir);
}

// --- the block-size mode ------------------------------------------------------------

TEST(DriveMode, SwitchedForTheRunAndSetBackAtTheClose) {
  // The call list is compared whole. A drive already at 0 must see no MTSETBLK at all, and one at
  // 512 must get its size back before the close, while the descriptor can still take the request.
  struct {
    int32_t size;
    std::string calls;
  } cases[] = {
      {0, "MTIOCGET, MTIOCGET, read 32768, MTIOCGET, close"},
      {512, "MTIOCGET, MTIOCGET, MTSETBLK 0, MTIOCGET, read 32768, MTIOCGET, MTSETBLK 512, close"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    fst::drive d("800 FM FM");
    d.block_size = c.size;
    const int fd = d.attach();
    int32_t was = -1;
    ASSERT_EQ(tape_variable_blocks(fd, "t:", &was), 0);
    EXPECT_EQ(was, c.size);
    EXPECT_EQ(d.block_size, 0);
    char buf[32768];
    EXPECT_EQ(tape_read(fd, buf, sizeof buf), 800);
    struct mtget st {};
    EXPECT_EQ(tape_ioctl(fd, MTIOCGET, &st), 0);
    ASSERT_EQ(tape_close(fd), 0);
    EXPECT_EQ(d.block_size, c.size);
    EXPECT_EQ(d.calls_text(), c.calls);
  }
}

TEST(DriveMode, ADriveThatRefusesTheSwitchIsNamedWithTheMtCommand) {
  fst::drive d("800 FM FM");
  d.block_size = 1024;
  d.refuse_setblk = true;
  const int fd = d.attach("/dev/nst0");
  int32_t was = -1;
  errno = 0;
  EXPECT_EQ(tape_variable_blocks(fd, "t:", &was), -1);
  EXPECT_EQ(errno, EIO);
  // The old size is reported even though the switch failed.
  EXPECT_EQ(was, 1024);
  const char *why = tape_reason();  // reading it clears it
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why,
               "the drive is in fixed-block mode (1024-byte blocks) and refused variable blocks (MTSETBLK 0: "
               "Input/output error); mt -f /dev/nst0 setblk 0 sets them");
  ASSERT_EQ(tape_close(fd), 0);
  EXPECT_EQ(d.block_size, 1024);
  EXPECT_FALSE(d.issued("MTSETBLK 1024"));  // nothing to set back
}

// On the ways out that close no tape: exit, and a termination signal (which
// ends the process by its default action once the size is set again).  The
// fake drive writes each request on standard error as it comes.
TEST(DriveMode, SetBackAtExitAndAtASignal) {
  // Each use runs in the child process of a death test, so the static pointer is set afresh there.
  // The drive is never deleted, because the size is set back while the process is ending and the
  // drive must still exist then.
  auto switched = [] {
    static fst::drive *d;
    d = new fst::drive("800 FM FM");  // lives as long as the process
    d->block_size = 512;
    d->echo_fd = STDERR_FILENO;
    int32_t was = 0;
    return tape_variable_blocks(d->attach(), "t:", &was);
  };
  // std::exit runs the exit handlers, which the test is about, while _exit(9) skips them, so a
  // failed setup cannot pass for a size set back. The pattern also demands the order: first 0,
  // then 512.
  EXPECT_EXIT(
      {
        if (switched() != 0) _exit(9);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "MTSETBLK 0\n.*MTSETBLK 512\n");
  // KilledBySignal wants a death by the signal itself, not an exit status made from it. Status 8
  // is reached only if the process outlives raise.
  EXPECT_EXIT(
      {
        if (tape_signals_setup() != 0 || switched() != 0) _exit(9);
        (void)raise(SIGTERM);
        _exit(8);
      },
      ::testing::KilledBySignal(SIGTERM), "MTSETBLK 0\n.*MTSETBLK 512\n");
  // a signal held during an image's write ends the process at the end of the hold
  EXPECT_EXIT(
      {
        if (tape_signals_setup() != 0 || switched() != 0) _exit(9);
        {
          tape_signal_hold hold;
          (void)raise(SIGINT);
        }
        _exit(8);
      },
      ::testing::KilledBySignal(SIGINT), "MTSETBLK 512\n");
}

// --- the engine: a flag at a mark, --stop-on-alert ------------------------------------

TEST(DriveEngine, AnAlarmingFlagIsNamedAtTheMarkAndStopsTheRunThere) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "--stop-on-alert" : "without --stop-on-alert");
    const std::string dir = e2e::scratch_dir();
    copy_opts opts{};
    engine::run_result r = engine::run(dir, opts, [&] {
      if (!std::freopen((dir + "/err").c_str(), "w", stderr)) return 97;
      static fst::drive *d;
      d = new fst::drive("800 FM 700 FM 600 FM FM");  // lives as long as the process
      static answers a = a_drive();
      // the flags a reading finds: none at the open, then 19 at the first
      // mark (not alarming) and 5 at the second
      static int readings = 0;
      // The lambda captures nothing and reaches the answers and the counter because they are
      // static. The mask 0x3f takes the page control bits off the page code, so only requests for
      // page 0x2e advance the counter; other log pages leave it alone.
      d->scsi = [](sg_io_hdr_t &h) {
        if (h.cmdp[0] == 0x4d && (h.cmdp[2] & 0x3f) == 0x2e) {
          const int k = readings++;
          a.by[{0x4d, 0x2e}] = alerts(k == 1   ? std::vector<int>{19}
                                      : k == 2 ? std::vector<int>{5}
                                               : std::vector<int>{});
        }
        return a(h);
      };
      i_path = "/dev/nst9";
      i_file = d->attach(i_path);
      STOP_ON_ALERT = stop;
      return i_file < 0 || t_drive_open(i_file, i_path) != 0 ? 98 : 0;
    });
    const std::string err = e2e::read_file(dir + "/err");
    EXPECT_NE(
        err.find("reeldump: /dev/nst9: the drive raised TapeAlert 5, Read failure, at the file mark after file 1\n"),
        std::string::npos)
        << err;
    // The comma keeps this search to the message that names an alarming flag; flag 19 does appear
    // in the closing summary, which is worded differently.
    EXPECT_EQ(err.find("TapeAlert 19,"), std::string::npos) << err;
    if (stop) {
      EXPECT_EQ(r.status, 6);
      // The stop comes after the second mark, so two files are counted and the 600-byte record is
      // not reached.
      EXPECT_NE(r.report.find("reeldump: read error\nreeldump: number of files  =          2\n"), std::string::npos)
          << r.report;
      EXPECT_NE(
          err.find("reeldump: /dev/nst9: --stop-on-alert: the run ends at this mark, the tape standing after it\n"),
          std::string::npos)
          << err;
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.report.find("reeldump: EOM encountered\n"), std::string::npos) << r.report;
    }
    // The summary is the same with and without the stop, and lists flags that are not alarming
    // too, 19 before 5, as they were raised.
    EXPECT_NE(err.find("reeldump: /dev/nst9: TapeAlert flags of this run: 19 Nearing media life, 5 Read failure\n"),
              std::string::npos)
        << err;
    e2e::remove_dir(dir);
  }
}

}  // namespace
