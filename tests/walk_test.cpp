// The walk of a tape, on images and on the fake st driver: the events in
// order, the stop points, the endings and the limit of failed reads in a row.
//
// A walk is written as its events: a good block as its size (a run of
// walk_counts as COUNTxBYTES), BAD or BAD:N, the end of file N as FN, STOP
// for a stop point (STOP* when only failed reads lay between the marks),
// SKIP@B for a file spaced over from block B, R+T / R-T for a re-read of T
// tries that read / did not read, and END:kind at last.  A drive's
// TapeAlert flags read at a mark follow its FN as !N,N.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_st.h"
#include "support/run.h"
#include "support/scsi_answers.h"
#include "support/tapebuild.h"
#include "tape/tape.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace {

const char *const ending_names[] = {"marks",  "end",      "eom",    "damage", "too_long",
                                    "failed", "position", "errors", "alert"};

std::string event_text(const walk_event &ev) {
  switch (ev.kind) {
    case walk_event::block:
      return ev.count == 1 ? std::to_string(ev.length) : std::to_string(ev.count) + "x" + std::to_string(ev.length);
    case walk_event::bad: return ev.length >= 0 ? "BAD:" + std::to_string(ev.length) : "BAD";
    case walk_event::reread: return std::string(ev.read_ok ? "R+" : "R-") + std::to_string(ev.tries);
    case walk_event::file_end: {
      // Appended in steps: GCC 12 at -O3 warns falsely of overlapping copies in "F" + s.
      std::string s = "F";
      s += std::to_string(ev.fileno);
      for (int n = 1; n <= 64; ++n) {
        if (!(ev.alerts >> (n - 1) & 1)) continue;
        s += s.find('!') == std::string::npos ? "!" : ",";
        s += std::to_string(n);
      }
      return s;
    }
    case walk_event::stop_point: return ev.failed_between ? "STOP*" : "STOP";
    case walk_event::skipped: return "SKIP@" + std::to_string(ev.blkno);
    case walk_event::end: return "END";
  }
  return "?";
}

// The events of a walk of the tape on fd, and how it ended.
std::string walk_text(int fd, const walk_opts &o, walker &w) {
  if (walk_start(w, fd, o) < 0) return "not a tape";
  std::string s;
  walk_event ev;
  while (walk_next(w, ev)) {
    if (!s.empty()) s += ' ';
    s += event_text(ev);
    if (ev.kind == walk_event::end) s += std::string(":") + ending_names[w.end.kind];
  }
  return s;
}

std::string image_of(const std::string &desc) {
  std::string path = e2e::scratch_dir() + "/tape.tap";
  e2e::write_file(path, tb::build(desc));
  return path;
}

std::string walk_image(const std::string &desc, const walk_opts &o, walker &w) {
  int fd = tape_open(image_of(desc).c_str(), O_RDONLY);
  if (fd < 0) return "cannot open";
  std::string s = walk_text(fd, o, w);
  EXPECT_EQ(tape_close(fd), 0);
  return s;
}

struct walk_case {
  const char *name;
  const char *tape;
  const char *image;  // the walk on an image
  const char *drive;  // on the fake driver; nullptr: as on the image
};

// clang-format off
const std::vector<walk_case> walk_cases = {
    {"two closing marks", "800x2 FM 1024 FM FM",
     "800 800 F0 1024 F1 END:marks", nullptr},
    {"two marks and data after them: a stop point, and the walk goes on",
     "80x2 FM FM 512 FM FM",
     "80 80 F0 STOP F1 512 F2 END:marks", nullptr},
    {"a tape that begins with two marks", "FM FM 500 FM FM",
     "F0 STOP F1 500 F2 END:marks", nullptr},
    {"two marks between every block", "FM FM 14 FM FM 528 FM FM",
     "F0 STOP F1 14 F2 STOP F3 528 F4 END:marks", nullptr},
    {"only a bad block between two marks, data after", "100 FM BAD FM 200 300 FM FM",
     "100 F0 BAD STOP* F1 200 300 F2 END:marks", nullptr},
    {"only a bad block between two marks, nothing after: the data ends after a mark", "100 FM BAD FM",
     "100 F0 BAD F1 END:end", nullptr},
    {"one mark, then the end", "800 FM",
     "800 F0 END:end", nullptr},
    {"no mark after the last block", "800 FM 700",
     "800 F0 700 END:end", nullptr},
    {"an end-of-medium word", "800 FM 700 EOM 900 FM FM",
     "800 F0 700 END:eom", "800 F0 700 END:end"},
    {"two marks, then an end-of-medium word", "800 FM FM EOM 900",
     "800 F0 END:marks", "800 F0 END:marks"},
    {"a blank tape", "",
     "END:end", nullptr},
    {"bad blocks with what was recovered", "800 BAD:500 BAD FM FM",
     "800 BAD:500 BAD F0 END:marks", "800 BAD BAD F0 END:marks"},
    {"ten failed reads in a row are read over, a mark does not end the row, the 11th ends it",
     "800 BAD BAD BAD BAD BAD FM BAD BAD BAD BAD BAD BAD 700 FM FM",
     "800 BAD BAD BAD BAD BAD F0 BAD BAD BAD BAD BAD BAD END:errors", nullptr},
    {"a good block ends the row", "BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD 1 BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD FM FM",
     "BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD 1 BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD F0 END:marks", nullptr},
    {"damage", "800 FM TRUNC:300",
     "800 F0 END:damage", nullptr},
};
// clang-format on

TEST(Walk, EventsOnImagesAndTheDriver) {
  for (const auto &c : walk_cases) {
    SCOPED_TRACE(c.name);
    walker w;
    EXPECT_EQ(walk_image(c.tape, {}, w), c.image);
    if (std::string(c.image).find("damage") != std::string::npos) continue;  // a drive holds none
    fst::drive d(c.tape);
    int fd = d.attach();
    EXPECT_EQ(walk_text(fd, {}, w), c.drive ? c.drive : c.image) << d.calls_text();
    EXPECT_FALSE(d.issued("MTREW"));
    EXPECT_EQ(tape_close(fd), 0);
  }
}

// Where each walk stood at its end, and what the ending says of it.
TEST(Walk, Endings) {
  walker w;
  walk_opts o;
  o.read_size = 1000;
  walk_image("800 FM 400 2000 300 FM FM", o, w);
  EXPECT_EQ(w.end.kind, walk_ending::too_long);
  EXPECT_EQ(w.end.file, 1);
  EXPECT_EQ(w.end.block, 1);
  EXPECT_EQ(w.end.size, 2000);

  // 800 FM is 808 + 4 bytes; the cut record begins there.
  walk_image("800 FM TRUNC:300", {}, w);
  EXPECT_EQ(w.end.kind, walk_ending::damage);
  EXPECT_EQ(w.end.offset, 812);

  walk_image("800 FM", {}, w);
  EXPECT_TRUE(w.end.after_mark);
  EXPECT_TRUE(walk_complete(w.end));
  walk_image("800", {}, w);
  EXPECT_FALSE(w.end.after_mark);
  walk_image("FM FM 1 FM FM 2 FM FM", {}, w);
  EXPECT_EQ(w.stops, 2);
  EXPECT_EQ(w.marks, 6);
  EXPECT_EQ(w.end.kind, walk_ending::marks);
  EXPECT_EQ(w.end.file, 5);  // the empty file that the last mark would end
}

// The ways of reading give the same walk: the bytes of each block, its
// size alone, runs of blocks counted (as many runs as the layer makes of
// them), runs of one size.
TEST(Walk, BytesSizesAndCounts) {
  const std::string desc = "800x3 7 FM BAD 100x5 FM FM";
  walker w;
  walk_opts o;
  o.reading = walk_counts;
  int fd = tape_open(image_of(desc).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(walk_start(w, fd, o), 0);
  std::string counted;
  int64_t blocks = 0, bytes = 0;
  walk_event ev;
  while (walk_next(w, ev)) {
    if (ev.kind == walk_event::block) {
      blocks += ev.count;
      bytes += ev.length;
      continue;
    }
    if (blocks > 0) counted += std::to_string(blocks) + "x" + std::to_string(bytes) + " ";
    blocks = bytes = 0;
    counted += event_text(ev) + " ";
  }
  EXPECT_EQ(tape_close(fd), 0);
  EXPECT_EQ(counted, "4x2407 F0 BAD 5x500 F1 END ");

  fd = tape_open(image_of(desc).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  o.reading = walk_bytes;
  ASSERT_EQ(walk_start(w, fd, o), 0);
  std::vector<std::string> files(1);
  while (walk_next(w, ev)) {
    if (ev.kind == walk_event::block) files.back().append(reinterpret_cast<const char *>(ev.data), ev.length);
    if (ev.kind == walk_event::file_end) files.emplace_back();
  }
  EXPECT_EQ(tape_close(fd), 0);
  std::vector<std::string> want = tb::files(tb::build(desc));
  want.pop_back();  // the empty file after the last mark is no file of the walk
  EXPECT_EQ(files, want);

  // walk_runs tells the size of every block, in runs: a block of another
  // size ends a run (and is told on its own, not folded into the run before
  // it).  Runs of one size that follow each other are joined, as a map
  // joins them.
  fd = tape_open(image_of("800x3 7 7 800 FM BAD 100x5 90 1x2 FM FM").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  o.reading = walk_runs;
  ASSERT_EQ(walk_start(w, fd, o), 0);
  std::string runs;
  int64_t size = -1, count = 0;
  auto flush = [&] {
    if (count > 0) runs += std::to_string(size) + (count > 1 ? "x" + std::to_string(count) : "") + " ";
    count = 0;
  };
  while (walk_next(w, ev)) {
    if (ev.kind == walk_event::block) {
      EXPECT_EQ(ev.length, ev.count * ev.size);
      if (ev.size != size) flush();
      size = ev.size;
      count += ev.count;
      continue;
    }
    flush();
    runs += event_text(ev) + " ";
  }
  EXPECT_EQ(tape_close(fd), 0);
  EXPECT_EQ(runs, "800x3 7x2 800 F0 BAD 100x5 90 1x2 F1 END ");
}

// What an image recorded of a bad block comes with its event only when the
// read took it: with the block's bytes read, and the record no longer than
// the read.  A longer one, or one passed by size alone, comes with its
// length and no bytes.
TEST(Walk, RecoveredBytesOnlyWhatWasRead) {
  struct row {
    const char *name;
    size_t read_size;
    walk_reading_t reading;
    bool recovered;
  };
  // clang-format off
  const row rows[] = {
      {"bytes read, the record fits", 100, walk_bytes, true},
      {"bytes read, the record is longer than the read", 64, walk_bytes, false},
      {"sizes only", 100, walk_sizes, false},
  };
  // clang-format on
  const std::string desc = "50 BAD:100 FM FM";
  const std::string bad = tb::parse(tb::build(desc))[1].data;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    int fd = tape_open(image_of(desc).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    walker w;
    walk_opts o;
    o.read_size = r.read_size;
    o.reading = r.reading;
    ASSERT_EQ(walk_start(w, fd, o), 0);
    walk_event ev;
    int bad_events = 0;
    while (walk_next(w, ev)) {
      if (ev.kind != walk_event::bad) continue;
      ++bad_events;
      EXPECT_EQ(ev.length, 100);
      EXPECT_EQ(ev.recovered, r.recovered);
      if (r.recovered) {
        ASSERT_NE(ev.data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ev.data), 100), bad);
      } else {
        EXPECT_EQ(ev.data, nullptr);
      }
    }
    EXPECT_EQ(bad_events, 1);
    EXPECT_EQ(w.end.kind, walk_ending::marks);
    EXPECT_EQ(tape_close(fd), 0);
  }
}

// A walk starts where the tape stands, and numbers files and blocks from
// there as the driver counts them.
TEST(Walk, FromWhereTheTapeStands) {
  fst::drive d("100 FM 200 300 FM FM 400 FM FM");
  d.place(3);  // before the 300
  int fd = d.attach();
  walker w;
  EXPECT_EQ(walk_text(fd, {}, w), "300 F1 STOP F2 400 F3 END:marks");
  EXPECT_EQ(w.start_file, 1);
  EXPECT_EQ(w.start_block, 1);
  EXPECT_FALSE(d.issued("MTREW"));
  EXPECT_EQ(tape_close(fd), 0);
}

// With skip_bad_stretch the 11th failed read in a row spaces to the next
// file, which is read on.
TEST(Walk, SkippingABadStretch) {
  const std::string bad11 = "BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD";
  const std::string tape = "100 FM 200 " + bad11 + " 300 FM 400 FM 500 FM FM";
  const std::string want = "100 F0 200 " + bad11 + " SKIP@12 F1 400 F2 500 F3 END:marks";
  walk_opts o;
  o.retry.skip_bad_stretch = true;
  walker w;
  EXPECT_EQ(walk_image(tape, o, w), want);
  fst::drive d(tape);
  int fd = d.attach();
  EXPECT_EQ(walk_text(fd, o, w), want);
  EXPECT_EQ(tape_close(fd), 0);

  // The stretch runs to the end of the data: nothing is left to space to.
  EXPECT_EQ(walk_image("100 FM " + bad11, o, w), "100 F0 " + bad11 + " SKIP@11 END:end");
  // An unreadable stretch on a drive, which spacing cannot pass either.
  const std::string unread11 = "UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD UNREAD";
  fst::drive u("100 FM " + unread11 + " FM 200 FM FM");
  fd = u.attach();
  std::string s = walk_text(fd, o, w);
  EXPECT_NE(s.find(" END:position"), std::string::npos) << s;
  EXPECT_EQ(tape_close(fd), 0);
}

// On random sound images, a walk gives every good block's bytes in tape
// order and ends every file at its mark, the last of two closing marks
// alone left unpassed.
TEST(Walk, RandomImagesReadWhole) {
  std::mt19937 rng(1218);
  // clang-format off
  const std::vector<std::string> tokens = {"1", "80", "800", "5000", "FM", "FM", "FM", "BAD", "BAD:9", "GAP", "PRIV"};
  // clang-format on
  const std::string path = e2e::scratch_dir() + "/tape.tap";
  for (int i = 0; i < 500; ++i) {
    std::string desc;
    for (int k = std::uniform_int_distribution<int>(0, 20)(rng); k > 0; --k)
      desc += tokens[std::uniform_int_distribution<size_t>(0, tokens.size() - 1)(rng)] + " ";
    if (rng() % 2) desc += "EOM 77";
    SCOPED_TRACE(desc);
    const std::string image = tb::build(desc);
    e2e::write_file(path, image);
    std::string want;
    int64_t marks = 0;
    for (const auto &o : tb::parse(image)) {
      if (o.kind == tb::object::record) want += o.data;
      if (o.kind == tb::object::mark) ++marks;
    }
    int fd = tape_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    walk_opts o;
    o.reading = walk_bytes;
    walker w;
    ASSERT_EQ(walk_start(w, fd, o), 0);
    std::string got;
    int64_t ends = 0;
    walk_event ev;
    while (walk_next(w, ev)) {
      if (ev.kind == walk_event::block) got.append(reinterpret_cast<const char *>(ev.data), ev.length);
      if (ev.kind == walk_event::file_end) ++ends;
    }
    EXPECT_EQ(tape_close(fd), 0);
    if (w.end.kind == walk_ending::errors) continue;  // 11 bad blocks in a row: nothing after is read
    EXPECT_TRUE(walk_complete(w.end));
    EXPECT_EQ(got, want);
    EXPECT_EQ(w.marks, marks);
    EXPECT_EQ(ends, marks - (w.end.kind == walk_ending::marks ? 1 : 0));
  }
}

// A drive's TapeAlert flags are read at every mark, each reading those
// raised since the one before: given with the mark, and with stop_on_alert
// an alarming one (5, read failure; not 19, nearing media life) ends the
// walk there, the tape standing after the mark.  An image has none.
TEST(Walk, TapeAlertFlagsAtTheMarks) {
  const std::string tape = "800 FM 700 FM 600 FM FM";
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop_on_alert" : "without stop_on_alert");
    fst::drive d(tape);
    scsi::answers a = scsi::a_drive();
    int readings = 0;
    d.scsi = [&](sg_io_hdr_t &h) {
      if (h.cmdp[0] == 0x4d && (h.cmdp[2] & 0x3f) == 0x2e) {
        const int k = readings++;
        a.by[{0x4d, 0x2e}] = scsi::alerts(k == 0 ? std::vector<int>{19, 3} : k == 1 ? std::vector<int>{5} : std::vector<int>{});
      }
      return a(h);
    };
    const int fd = d.attach();
    walk_opts o;
    o.stop_on_alert = stop;
    walker w;
    tape_map m;
    map_builder mb(m, w);
    ASSERT_EQ(walk_start(w, fd, o), 0);
    std::string s;
    walk_event ev;
    while (walk_next(w, ev)) {
      s += (s.empty() ? "" : " ") + event_text(ev);
      if (ev.kind == walk_event::end) s += std::string(":") + ending_names[w.end.kind];
      mb.add(ev);
    }
    if (stop) {
      EXPECT_EQ(s, "800 F0!3,19 700 F1!5 END:alert");
      EXPECT_EQ(w.end.alerts, uint64_t{1} << 4);
      EXPECT_EQ(map_end_line(m),
                "end: the drive raised TapeAlert 5 (Read failure) at the file mark after file 1, --stop-on-alert");
      EXPECT_EQ(map_status(m), map_stopped);
      EXPECT_EQ(m.files.size(), 2u);
      char buf[1024];
      EXPECT_EQ(tape_read(fd, buf, sizeof buf), 600);  // after the mark
    } else {
      EXPECT_EQ(s, "800 F0!3,19 700 F1!5 600 F2 END:marks");
      EXPECT_EQ(map_status(m), map_ok);
    }
    EXPECT_EQ(tape_close(fd), 0);
  }
  walk_opts o;
  o.stop_on_alert = true;
  walker w;
  EXPECT_EQ(walk_image(tape, o, w), "800 F0 700 F1 600 F2 END:marks");
}

// A descriptor that answers no tape request is no walk.
TEST(Walk, NotATape) {
  walker w;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(walk_start(w, fd, {}), -1);
  ::close(fd);
}

// The words of every ending in the three sentences that say one: reelmap's
// listing, reelcmp's comparison, reelrescue's refusal.
TEST(Walk, EndingTexts) {
  auto ending = [](walk_ending::kind_t kind, auto &&set) {
    walk_ending e;
    e.kind = kind;
    e.file = 4;
    set(e);
    return e;
  };
  auto none = [](walk_ending &) {};
  struct row {
    walk_ending e;
    const char *listing, *comparison, *rescue;  // rescue: nullptr, a rescue says no ending it read to
  };
  const std::vector<row> rows = {
      {ending(walk_ending::marks, none), "two file marks", "two file marks", nullptr},
      {ending(walk_ending::end, [](walk_ending &e) { e.after_mark = true; }), "the end of the data after a file mark",
       "the end of the data after a file mark", nullptr},
      {ending(walk_ending::eom, none), "an end-of-medium marker", "an end-of-medium marker", nullptr},
      {ending(walk_ending::damage, [](walk_ending &e) { e.offset = 812, e.size = 819; }), "damage at byte 812 of 819",
       "damage at byte 812 of 819", "damage at byte 812 (file 4)"},
      {ending(walk_ending::damage, [](walk_ending &e) { e.offset = 812; }), "damage at byte 812",
       "damage at byte 812 of -1", "damage at byte 812 (file 4)"},
      {ending(walk_ending::too_long, [](walk_ending &e) { e.size = 70000; }),
       "a block of 70000 bytes, longer than the read size 65536", "a block longer than the read size, in file 4",
       "a block longer than the read size in file 4"},
      {ending(walk_ending::too_long, none), "a block longer than the read size 65536",
       "a block longer than the read size, in file 4", "a block longer than the read size in file 4"},
      {ending(walk_ending::failed, [](walk_ending &e) { e.error = EIO; }), "a read failed: Input/output error",
       "a read in file 4 failed: Input/output error", "a read in file 4 failed: Input/output error"},
      {ending(walk_ending::position, [](walk_ending &e) { e.error = EIO; }),
       "the file mark could not be passed: Input/output error", "a file mark could not be passed: Input/output error",
       "the mark after file 4 cannot be passed: Input/output error"},
      {ending(walk_ending::errors, none), "11 failed reads in a row", "11 failed reads in a row in file 4",
       "11 failed reads in a row in file 4"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.listing);
    EXPECT_EQ(walk_ending_text(r.e, ending_for::listing, 65536), r.listing);
    EXPECT_EQ(walk_ending_text(r.e, ending_for::comparison), r.comparison);
    if (r.rescue) {
      EXPECT_EQ(walk_ending_text(r.e, ending_for::rescue), r.rescue);
    }
  }
}

}  // namespace

