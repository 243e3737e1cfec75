// The capture report: where the strip puts files and marks, what the page
// says and how large it grows, the page against an independent validator
// (tidy), and the pages of a table of made tapes in a real browser
// (chromium): the DOM it builds from them and the pixels it draws.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report.h"
#include "support/browser.h"
#include "support/labelbuild.h"
#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"
#include "support/walk_map.h"

namespace {

const std::string fixed_date = "2026-01-02 03:04:05 UTC";

// The map of the tape a description makes, walked as reelmap walks it.
e2e::walked_map made(const std::string &desc, walk_opts o = {}) {
  const std::string path = e2e::scratch_dir() + "/tape.tap";
  e2e::write_file(path, tb::build(desc));
  e2e::walked_map w;
  EXPECT_TRUE(e2e::map_image(path, w, o)) << desc;
  w.map.name = "tape.tap";
  w.extras.tool = "reelmap";
  w.extras.version = "2.0";
  w.extras.date = fixed_date;
  e2e::remove_dir(path.substr(0, path.rfind('/')));
  return w;
}

// The marks of a layout as "FILE:FIRST-LAST/COUNT@X0-X1".
std::string marks_text(const std::vector<strip_mark> &v) {
  std::string s;
  for (const strip_mark &k : v) {
    if (!s.empty()) s += ' ';
    s += std::to_string(k.file) + ":" + std::to_string(k.block) + "-" + std::to_string(k.last) + "/" +
         std::to_string(k.count) + "@" + std::to_string(k.x0) + "-" + std::to_string(k.x1);
  }
  return s;
}

std::string files_text(const strip_layout &lay) {
  std::string s;
  for (const strip_file &f : lay.files) {
    if (!s.empty()) s += ' ';
    s += std::to_string(f.number) + "@" + std::to_string(f.x0) + "-" + std::to_string(f.x1);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The layout: files in proportion to their lengths, small ones kept, a
// column for each mark between; bad blocks and re-reads where they are.

struct layout_case {
  const char *name;
  std::string desc;
  std::vector<report_block> reread;
  int columns;
  std::string files;  // files_text
  std::string bad;    // marks_text
  std::string reread_marks;
  int stop;
};

TEST(ReportLayout, FilesAndMarksWhereTheMapPutsThem) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "80 FM ";
  std::string thousand_files;
  for (int i = 0; i < 1000; ++i)
    thousand_files +=
        (i ? " " : "") + std::to_string(i) + "@" + std::to_string(3 * i) + "-" + std::to_string(3 * i + 2);
  // clang-format off
  const std::vector<layout_case> cases = {
      // 955 columns to share after the least of each and the mark: 238.75
      // and 716.25, the column left over to the larger remainder.
      {"in proportion to bytes", "1000 FM 3000 FM FM", {}, 960, "0@0-241 1@242-960", "", "", -1},
      {"a small file kept visible", "1048576 FM 80 FM FM", {}, 960, "0@0-957 1@958-960", "", "", -1},
      {"more files than the strip holds widen it", thousand + "FM", {}, 2999, thousand_files, "", "", -1},
      {"an empty tape", "", {}, 960, "", "", "", -1},
      // A bad block with nothing recovered is as long as the file's mean
      // block: the 11th of 20 blocks of 800 bytes.
      {"a bad block in the middle", "800x10 BAD 800x9", {}, 960, "0@0-960", "0:10-10/1@480-528", "", -1},
      {"a bad block as long as the bytes recovered", "800x10 BAD:400 800x10", {}, 960, "0@0-960",
       "0:10-10/1@468-492", "", -1},
      {"bad blocks at the start and the end of files", "BAD 800x8 BAD FM BAD 800x9 FM FM", {}, 960,
       "0@0-480 1@481-960", "0:0-0/1@0-48 0:9-9/1@432-480 1:0-0/1@481-529", "", -1},
      {"a bad stretch is one mark", "80x10 BAD BAD BAD 80x10", {}, 960, "0@0-960", "0:10-12/3@417-543", "", -1},
      {"bad blocks in one column are one mark", "80x100 BAD 80 BAD 80x10000", {}, 960, "0@0-960",
       "0:100-102/2@9-10", "", -1},
      {"re-read blocks", "800x10 FM 800x10 FM FM", {{1, 9}, {0, 5}, {1, 9}}, 960, "0@0-480 1@481-960", "",
       "0:5-5/1@240-288 1:9-9/1@912-960", -1},
      // Two marks in a row end file 0 and an empty file 1: the stop point
      // is the mark after file 0.
      {"the stop point", "800 FM FM 800 FM FM", {}, 960, "0@0-478 1@479-481 2@482-960", "", "", 478},
  };
  // clang-format on
  for (const layout_case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::walked_map w = made(c.desc);
    w.extras.reread = c.reread;
    const strip_layout lay = report_layout(w.map, w.extras);
    EXPECT_EQ(lay.columns, c.columns);
    EXPECT_EQ(files_text(lay), c.files);
    EXPECT_EQ(marks_text(lay.bad), c.bad);
    EXPECT_EQ(marks_text(lay.reread), c.reread_marks);
    EXPECT_EQ(lay.stop, c.stop);
  }
}

// A walk that begins inside a file counts that file's blocks from there:
// the marks name the blocks as the drive does.
TEST(ReportLayout, AWalkFromInsideAFile) {
  e2e::walked_map w = made("800x4 BAD 800x5");
  w.map.start_block = 20;
  EXPECT_EQ(marks_text(report_layout(w.map, w.extras).bad), "0:24-24/1@384-480");
}

// ---------------------------------------------------------------------------
// The page as text: the same tape gives the same bytes but for the date
// line, and a tape of a million runs stays small.

TEST(ReportPage, SameTapeSameBytesButTheDate) {
  const std::string desc = "800x10 BAD 800x9 FM FM 500 FM FM";
  e2e::walked_map a = made(desc), b = made(desc);
  const std::string pa = report_html(a.map, a.extras);
  EXPECT_EQ(pa, report_html(b.map, b.extras));
  b.extras.date = "2027-12-31 23:59:59 UTC";
  const std::string pb = report_html(b.map, b.extras);
  // The pages differ in the one line of the date.
  size_t start = 0;
  while (start < pa.size() && pa[start] == pb[start]) ++start;
  start = pa.rfind('\n', start) + 1;
  const size_t end_a = pa.find('\n', start), end_b = pb.find('\n', start);
  EXPECT_EQ(pa.substr(start, end_a - start), "<p>Date: " + fixed_date + "</p>");
  EXPECT_EQ(pb.substr(start, end_b - start), "<p>Date: 2027-12-31 23:59:59 UTC</p>");
  EXPECT_EQ(pa.substr(end_a), pb.substr(end_b));
}

// The worst of a million blocks for the page: every block's size differs
// from the one before and every tenth is bad (a map of 1.1 million runs):
// the strip is drawn from its columns, the table's sizes are cut short.
TEST(ReportPage, AMillionRunsMakeASmallPage) {
  const tape_map m = e2e::million_runs();
  report_extras x;
  for (int64_t b = 3; b < 1000000; b += 1000) x.reread.push_back({0, b});
  const std::string page = report_html(m, x);
  EXPECT_LT(page.size(), 1u << 20);
  const strip_layout lay = report_layout(m, x);
  // 100,000 bad blocks in 960 columns: a mark for each column.
  ASSERT_EQ(lay.bad.size(), 960u);
  int64_t bad = 0;
  for (const strip_mark &k : lay.bad) bad += k.count;
  EXPECT_EQ(bad, 100000);
  EXPECT_NE(page.find(" more runs"), std::string::npos);
}

// ---------------------------------------------------------------------------
// reelmap --html: the page of each tape is the page of its map as the walk
// makes it, written once the digests are made; a page that cannot be
// written is a failure of the run.

// The page with its date line left out.
std::string undated(const std::string &page) {
  return std::regex_replace(page, std::regex("<p>Date: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC</p>\n"), "");
}

TEST(ReportReelmap, ThePagesOfTheTapesListed) {
  using args = std::vector<std::string>;
  const std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/bad.tap", tb::build("800x3 BAD 800 FM 500 FM FM"));
  e2e::write_file(dir + "/set.tap", tb::build(lb::ibm_set("PAY.DATA", 1, "800x2", 2, true) + "FM"));
  e2e::run_opts o;
  o.dir = dir;
  auto reelmap = [&](const args &a) { return e2e::run(e2e::bin("reelmap"), a, o); };
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "-c" : "no digests");
    const args plain = digest ? args{"-c", "bad.tap"} : args{"bad.tap"};
    args with = {"--html", "bad.html"};
    with.insert(with.end(), plain.begin(), plain.end());
    const e2e::run_result r = reelmap(with), listing = reelmap(plain);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, listing.out);
    EXPECT_EQ(r.err, listing.err);
    e2e::walked_map w;
    ASSERT_TRUE(e2e::map_image(dir + "/bad.tap", w, {}, digest));
    w.map.name = "bad.tap";
    w.extras.tool = "reelmap";
    w.extras.version = REELTOOLS_VERSION;
    ASSERT_EQ(r.files.count("bad.html"), 1u);
    const std::string page = r.files.at("bad.html");
    EXPECT_EQ(undated(page), report_html(w.map, w.extras));
    EXPECT_NE(undated(page), page);  // it has its date
    (void)unlink((dir + "/bad.html").c_str());
  }
  // Several tapes: a page each, numbered in the order of the command line;
  // a labelled one names its data set by each file.
  e2e::run_result r = reelmap({"--html", "map.html", "bad.tap", "set.tap"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.files.count("map.html"), 0u);
  ASSERT_EQ(r.files.count("map-1.html"), 1u);
  ASSERT_EQ(r.files.count("map-2.html"), 1u);
  EXPECT_NE(r.files.at("map-1.html").find("<title>Tape bad.tap</title>"), std::string::npos);
  const std::string &set = r.files.at("map-2.html");
  for (const char *cell : {"<td>PAY.DATA (header labels)</td>",
                           "<td>PAY.DATA (data, record format FB, 800-byte blocks of 80-byte records)</td>",
                           "<td>PAY.DATA (trailer labels)</td>"})
    EXPECT_NE(set.find(cell), std::string::npos) << cell << "\n" << set;
  // A page that cannot be written: the listing as ever, and status 1.
  r = reelmap({"--html", "no/such/dir/set.html", "set.tap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, reelmap({"set.tap"}).out);
  EXPECT_EQ(r.err, "reelmap: cannot write the page no/such/dir/set.html: No such file or directory\n");
  e2e::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// The made tapes of the browser's table, and the real one.

struct page_case {
  const char *name;
  std::string desc;
  const char *fixture;               // or the real tape of this name (skipped when it is not at hand)
  std::vector<report_block> reread;  // read only after re-reads, as a drive's walk tells them
  std::string tape_name;             // the map's name, when not tape.tap
  size_t bad_marks;                  // the marks the page should have, counted by hand
  bool stop;
  bool whole;
};

std::vector<page_case> page_cases() {
  const std::string ten = e2e::repeat("BAD", 10), eleven = e2e::repeat("BAD", 11);
  // clang-format off
  return {
      {"bad blocks at the start, in the middle and at the end", "BAD 800x19 FM 800x10 BAD 800x10 FM 800x19 BAD FM FM",
       nullptr, {}, "a<b>&\"c' \xff.tap", 3, false, true},
      // Ten failed reads in a row are read over; the eleventh ends the
      // reading where it stands.
      {"long bad stretches", "80x100 " + ten + " 80x100 FM 80x50 " + eleven + " 80x50 FM FM", nullptr, {}, "", 2,
       false, false},
      {"two marks in a row inside, re-read blocks after", "800x10 FM FM 800x10 BAD 800x10 FM FM", nullptr,
       {{2, 3}, {2, 15}}, "", 1, true, true},
      {"an empty tape", "", nullptr, {}, "", 0, false, true},
      {"a million blocks of 80 bytes", e2e::million_blocks(), nullptr, {}, "", 101, false, true},
      {"tss_4secs.tap, a real tape with a bad block in file 0", "", "tss_4secs.tap", {}, "", 1, false, true},
  };
  // clang-format on
}

// The map of a case's tape, or false when its real tape is not at hand.
bool map_of(const page_case &c, e2e::walked_map &w) {
  if (c.fixture) {
    const std::string dir = e2e::real_tapes();
    if (dir.empty() || access((dir + "/" + c.fixture).c_str(), R_OK) != 0) return false;
    EXPECT_TRUE(e2e::map_image(dir + "/" + c.fixture, w));
    w.map.name = c.fixture;
    w.extras.tool = "reelmap";
    w.extras.version = "2.0";
    w.extras.date = fixed_date;
  } else {
    w = made(c.desc);
  }
  w.extras.reread = c.reread;
  if (!c.tape_name.empty()) w.map.name = c.tape_name;
  return true;
}

// An independent validator of HTML: tidy reports nothing of any page.
TEST(ReportPage, TidyFindsNothing) {
  if (access("/usr/bin/tidy", X_OK) != 0) GTEST_SKIP() << "tidy is not installed (tests/run-all.sh installs it)";
  const std::string dir = e2e::scratch_dir();
  for (const page_case &c : page_cases()) {
    if (c.desc.size() > 1000) continue;  // the million: the markup of the others, more of it
    SCOPED_TRACE(c.name);
    e2e::walked_map w;
    if (!map_of(c, w)) continue;
    for (bool digest : {false, true}) {
      w.map.digest = digest;
      if (digest) {
        for (map_file &f : w.map.files) f.sha256 = std::string(64, 'a');
      }
      e2e::write_file(dir + "/page.html", report_html(w.map, w.extras));
      const e2e::run_result r = e2e::run("/usr/bin/tidy", {"-q", "-e", dir + "/page.html"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// ---------------------------------------------------------------------------
// In chromium: the DOM has one strip element per file and one mark per bad
// block (or per column of them), in tape order; the screenshot has red in
// the strip at the columns of the bad blocks and nowhere else.

// An element of the DOM: its attributes.
using attrs_t = std::map<std::string, std::string>;

attrs_t attrs_of(const std::string &tag) {
  attrs_t a;
  for (size_t at = 0;;) {
    const size_t eq = tag.find("=\"", at);
    if (eq == std::string::npos) return a;
    const size_t name = tag.rfind(' ', eq) + 1;
    const size_t close = tag.find('"', eq + 2);
    a[tag.substr(name, eq - name)] = tag.substr(eq + 2, close - eq - 2);
    at = close + 1;
  }
}

// The groups <g class="cls"> of the DOM in document order: each with its
// attributes, and its first rect's x and width as "x" and "width".
std::vector<attrs_t> groups(const std::string &dom, const std::string &cls) {
  std::vector<attrs_t> v;
  const std::string open = "<g class=\"" + cls + "\"";
  for (size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
    const size_t end = dom.find('>', at);
    attrs_t a = attrs_of(dom.substr(at, end - at));
    const size_t close = dom.find("</g>", end), rect = dom.find("<rect", end);
    if (rect < close) {
      attrs_t r = attrs_of(dom.substr(rect, dom.find('>', rect) - rect));
      a["x"] = r["x"];
      a["width"] = r["width"];
    }
    v.push_back(a);
  }
  return v;
}

int64_t n(const attrs_t &a, const char *k) {
  auto it = a.find(k);
  return it == a.end() ? -1 : std::stoll(it->second);
}

bool red(const uint8_t *p) { return p[0] >= 150 && p[1] <= 110 && p[2] <= 110 && p[0] - p[1] >= 80; }
bool amber(const uint8_t *p) { return p[0] >= 200 && p[1] >= 120 && p[1] <= 200 && p[2] <= 60; }
bool dark(const uint8_t *p) { return p[0] < 60 && p[1] < 60 && p[2] < 60; }

// The strip of a screenshot: the rows inside its frame (a dark line as long
// as the frame above and below it) and the left of its column 0.
struct strip_at {
  int left = -1, top = -1, bottom = -1;
};

strip_at find_strip(const e2e::rgb_image &img, int columns) {
  strip_at s;
  const int frame = columns + 2;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x + frame <= img.width; ++x) {
      int k = 0;
      while (k < frame && dark(img.at(x + k, y))) ++k;
      if (k < frame) {
        x += k;
        continue;
      }
      if (s.top < 0) {
        s.top = y;
        s.left = x + 1;
      } else if (x + 1 == s.left && y > s.top + 1) {
        s.bottom = y;
        return s;
      }
      break;
    }
  }
  return s;
}

class ReportBrowser : public testing::TestWithParam<size_t> {};

TEST_P(ReportBrowser, DomAndPixelsOfTheStrip) {
  const page_case c = page_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  if (e2e::chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (tests/run-all.sh installs it)";
  e2e::walked_map w;
  if (!map_of(c, w)) GTEST_SKIP() << "the real tape " << c.fixture << " is not at hand";
  const tape_map &m = w.map;
  const std::string page = report_html(m, w.extras);
  const strip_layout lay = report_layout(m, w.extras);
  EXPECT_LT(page.size(), 1u << 20);
  const std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/page.html", page);
  e2e::browser_opts bo;
  bo.dom = true;
  bo.screenshot = dir + "/shot.png";
  const e2e::run_result r = e2e::browse(dir + "/page.html", bo);
  if (r.status != 0 || r.out.find("</html>") == std::string::npos) {
    const std::string why = e2e::browser_broken();
    if (!why.empty()) GTEST_SKIP() << why;
    FAIL() << "chromium failed on the page (status " << r.status << "): " << r.err;
  }
  const std::string &dom = r.out;

  // One strip element per file, in tape order, left to right.
  const auto files = groups(dom, "file");
  ASSERT_EQ(files.size(), m.files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(n(files[i], "data-file"), m.files[i].number);
    if (i > 0) {
      EXPECT_GT(n(files[i], "x"), n(files[i - 1], "x") + n(files[i - 1], "width")) << "file " << i;
    }
  }
  // One mark per bad block or per column of them: every bad block in one,
  // in tape order, left to right.
  const auto bad = groups(dom, "bad");
  EXPECT_EQ(bad.size(), c.bad_marks);
  int64_t bad_blocks = 0;
  for (size_t i = 0; i < bad.size(); ++i) {
    bad_blocks += n(bad[i], "data-count");
    if (i > 0) {
      const auto &p = bad[i - 1], &k = bad[i];
      EXPECT_TRUE(n(p, "data-file") < n(k, "data-file") ||
                  (n(p, "data-file") == n(k, "data-file") && n(p, "data-block") < n(k, "data-block")))
          << "mark " << i;
      EXPECT_GE(n(k, "x"), n(p, "x") + n(p, "width")) << "mark " << i;
    }
  }
  EXPECT_EQ(bad_blocks, m.bad);
  EXPECT_EQ(groups(dom, "reread").size(), c.reread.size());
  EXPECT_EQ(groups(dom, "stop").size(), c.stop ? 1u : 0u);
  EXPECT_EQ(groups(dom, "end").size(), 1u);
  // The tape's name, whatever its characters, is text: no element of it.
  if (!c.tape_name.empty()) {
    EXPECT_NE(dom.find("<h1>Tape a&lt;b&gt;&amp;\"c' \xEF\xBF\xBD.tap</h1>"), std::string::npos) << dom.substr(0, 3000);
  }
  // The words of the strip for those who cannot see it.
  EXPECT_NE(dom.find(c.whole ? "End of the data: " : "The reading stopped: "), std::string::npos);

  // The pixels: red in the strip at the columns of the bad blocks, none
  // elsewhere; amber at the re-read blocks'.
  e2e::rgb_image img;
  ASSERT_TRUE(e2e::read_png(bo.screenshot, img));
  const strip_at s = find_strip(img, lay.columns);
  ASSERT_GE(s.bottom, 0) << "no strip in the screenshot";
  EXPECT_EQ(s.bottom - s.top - 1, 32);
  std::vector<char> want_red(static_cast<size_t>(lay.columns)), want_amber(want_red.size());
  for (const strip_mark &k : lay.bad) std::fill(want_red.begin() + k.x0, want_red.begin() + k.x1, 1);
  for (const strip_mark &k : lay.reread) std::fill(want_amber.begin() + k.x0, want_amber.begin() + k.x1, 1);
  std::string wrong;
  for (int col = 0; col < lay.columns; ++col) {
    bool has_red = false, has_amber = false;
    for (int y = s.top + 1; y < s.bottom; ++y) {
      has_red = has_red || red(img.at(s.left + col, y));
      has_amber = has_amber || amber(img.at(s.left + col, y));
    }
    const bool r_ok = has_red == (want_red[static_cast<size_t>(col)] != 0);
    const bool a_ok = want_red[static_cast<size_t>(col)] || has_amber == (want_amber[static_cast<size_t>(col)] != 0);
    if (!r_ok || !a_ok) wrong += " " + std::to_string(col) + (has_red ? "(red)" : "") + (has_amber ? "(amber)" : "");
  }
  EXPECT_EQ(wrong, "") << "columns of the strip whose red or amber is not the map's";
}

INSTANTIATE_TEST_SUITE_P(Tapes, ReportBrowser, testing::Range<size_t>(0, page_cases().size()));

}  // namespace
