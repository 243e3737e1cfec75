// The capture report (report.h): the layout of the strip and the page.
#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <tuple>

namespace {

// The strip in the page's SVG, in CSS pixels: a lane above it for the
// marks' shapes, the strip in a frame of one pixel, a lane below for the
// re-reads' shapes and the file numbers; at its right end the shape that
// says how the data ended.
constexpr int ox = 1;           // column 0 of the strip, inside the frame
constexpr int strip_top = 16;   // the strip's first row
constexpr int strip_rows = 32;  // its height
constexpr int strip_bottom = strip_top + strip_rows;
constexpr int reread_top = strip_top + strip_rows / 2;  // a re-read's mark fills the lower half
constexpr int reread_cy = 56;                           // the circle below it
constexpr int label_y = 74;                             // the file numbers' baseline
constexpr int svg_rows = 80;
constexpr int end_room = 28;     // columns after the frame for the ending's shape
constexpr int label_least = 16;  // a file this wide or wider has its number under it

// The block sizes as a band of shades, light to dark: a block of fewer
// bytes than shade_below[k] (and no fewer than the one before) has shade k.
constexpr std::array<int64_t, 5> shade_below{128, 512, 2048, 8192, 32768};
constexpr int n_shades = static_cast<int>(shade_below.size()) + 1;
constexpr const char *shade_names[n_shades] = {
    "under 128 B", "128 to 511 B", "512 B to 2 KiB", "2 to 8 KiB", "8 to 32 KiB", "32 KiB and more",
};

int shade_of(int64_t size) {
  int k = 0;
  while (k < n_shades - 1 && size >= shade_below[static_cast<size_t>(k)]) ++k;
  return k;
}

// The runs of a file shown in the table and in a file's title: all of them
// up to these, then a count of the rest (reelmap lists them all).
constexpr size_t table_runs = 512;
constexpr size_t title_runs = 16;
// The bad blocks and re-reads listed under the strip, in tape order.
constexpr size_t listed_marks = 100;

// The lengths of one file's blocks along the strip (report.h).
struct file_scale {
  double unknown_good = 0;  // a good block of a run whose sizes the walk did not tell
  double bad = 1;           // a bad block that nothing was recovered from
  double length = 0;        // the whole file
};

double run_length(const block_run &r, const file_scale &s) {
  const double n = static_cast<double>(r.count);
  switch (r.kind) {
    case block_run::good: return r.size >= 0 ? static_cast<double>(r.size) * n : s.unknown_good * n;
    case block_run::bad: return (r.size > 0 ? static_cast<double>(r.size) : s.bad) * n;
    case block_run::too_long: return r.size > 0 ? static_cast<double>(r.size) : s.bad;
  }
  return 0;
}

// The good bytes of a run (those of a run of unknown sizes as the file's
// mean over such runs).
int64_t run_bytes(const block_run &r, const file_scale &s) {
  if (r.kind != block_run::good) return 0;
  if (r.size >= 0) return r.size * r.count;
  return std::llround(s.unknown_good * static_cast<double>(r.count));
}

std::vector<file_scale> scales_of(const tape_map &m) {
  const int64_t tape_good = m.blocks - m.bad;
  const double tape_mean = tape_good > 0 ? static_cast<double>(m.bytes) / static_cast<double>(tape_good) : 1;
  std::vector<file_scale> v;
  v.reserve(m.files.size());
  for (const map_file &f : m.files) {
    int64_t good = 0, unknown = 0, known_bytes = 0;
    for (const block_run &r : f.runs) {
      if (r.kind != block_run::good) continue;
      good += r.count;
      if (r.size >= 0) known_bytes += r.size * r.count;
      else unknown += r.count;
    }
    file_scale s;
    if (unknown > 0) s.unknown_good = static_cast<double>(f.bytes - known_bytes) / static_cast<double>(unknown);
    s.bad = good > 0 && f.bytes > 0 ? static_cast<double>(f.bytes) / static_cast<double>(good) : tape_mean;
    if (s.bad < 1) s.bad = 1;
    for (const block_run &r : f.runs) s.length += run_length(r, s);
    v.push_back(s);
  }
  return v;
}

// The columns of each file: report_least_file each, a column between two,
// and the rest shared in proportion to their lengths, the columns left
// over by the rounding going to the largest remainders (the earliest file
// first among equal ones).
std::vector<strip_file> place_files(const tape_map &m, const std::vector<file_scale> &sc, int columns) {
  const size_t n = m.files.size();
  std::vector<strip_file> v(n);
  if (n == 0) return v;
  const int extra = columns - static_cast<int>(n - 1) - static_cast<int>(n) * report_least_file;
  double total = 0;
  for (const file_scale &s : sc) total += s.length;
  std::vector<int> share(n);
  std::vector<double> rest(n);
  int given = 0;
  for (size_t i = 0; i < n; ++i) {
    // Files of no length at all (empty ones, marks only) share alike.
    const double exact =
        total > 0 ? extra * (sc[i].length / total) : static_cast<double>(extra) / static_cast<double>(n);
    share[i] = static_cast<int>(std::floor(exact));
    rest[i] = exact - share[i];
    given += share[i];
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rest[a] > rest[b]; });
  for (size_t k = 0; given < extra && k < n; ++k, ++given) ++share[order[k]];
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    v[i].number = m.files[i].number;
    v[i].x0 = x;
    v[i].x1 = x + report_least_file + share[i];
    x = v[i].x1 + 1;  // the file mark
  }
  return v;
}

// The columns [x0, x1) of the stretch [a, b) of a file of length len: at
// least one, within the file's.
std::pair<int, int> columns_of(const strip_file &sf, double len, double a, double b) {
  const int w = sf.x1 - sf.x0;
  if (len <= 0) return {sf.x0, sf.x0 + 1};
  const int c0 = std::clamp(static_cast<int>(std::floor(sf.x0 + w * (a / len))), sf.x0, sf.x1 - 1);
  const int c1 = std::clamp(static_cast<int>(std::ceil(sf.x0 + w * (b / len))), c0 + 1, sf.x1);
  return {c0, c1};
}

// Adds blocks to the marks of their kind: to the last mark when they follow
// its blocks or share a column with it, else as a mark of their own.
void add_mark(std::vector<strip_mark> &v, const strip_mark &k) {
  if (!v.empty()) {
    strip_mark &b = v.back();
    if (b.file == k.file && (k.x0 < b.x1 || b.last + 1 == k.block)) {
      b.last = k.last;
      b.count += k.count;
      b.recovered += k.recovered;
      b.x1 = std::max(b.x1, k.x1);
      return;
    }
  }
  v.push_back(k);
}

// The layout with the scales it was made with, for the band of shades.
struct placed {
  strip_layout lay;
  std::vector<file_scale> scales;
};

placed place(const tape_map &m, const report_extras &x) {
  placed p;
  strip_layout &lay = p.lay;
  const size_t n = m.files.size();
  lay.columns = std::max(report_columns, static_cast<int>(n) * (report_least_file + 1) - 1);
  p.scales = scales_of(m);
  lay.files = place_files(m, p.scales, lay.columns);
  std::vector<report_block> rr = x.reread;
  std::sort(rr.begin(), rr.end(), [](const report_block &a, const report_block &b) {
    return std::tie(a.file, a.block) < std::tie(b.file, b.block);
  });
  rr.erase(
      std::unique(rr.begin(), rr.end(),
                  [](const report_block &a, const report_block &b) { return a.file == b.file && a.block == b.block; }),
      rr.end());
  size_t ri = 0;
  for (size_t i = 0; i < n; ++i) {
    const map_file &f = m.files[i];
    const file_scale &s = p.scales[i];
    const strip_file &sf = lay.files[i];
    while (ri < rr.size() && rr[ri].file < f.number) ++ri;
    double pos = 0;
    int64_t byte = 0;
    // A walk that began inside a file counts its blocks from there.
    int64_t blk = i == 0 && f.number == m.start_file ? m.start_block : 0;
    for (const block_run &r : f.runs) {
      const double len = run_length(r, s);
      if (r.kind == block_run::bad) {
        const auto [c0, c1] = columns_of(sf, s.length, pos, pos + len);
        const int64_t rec = r.size > 0 ? r.size * r.count : 0;
        add_mark(lay.bad, {f.number, blk, blk + r.count - 1, r.count, byte, rec, c0, c1});
      }
      const double unit = r.count > 0 ? len / static_cast<double>(r.count) : 0;
      for (; ri < rr.size() && rr[ri].file == f.number && rr[ri].block < blk + r.count; ++ri) {
        const int64_t k = rr[ri].block - blk;
        const double a = pos + unit * static_cast<double>(k);
        const auto [c0, c1] = columns_of(sf, s.length, a, a + unit);
        const int64_t before = r.kind == block_run::good && r.size >= 0 ? r.size * k : 0;
        add_mark(lay.reread, {f.number, rr[ri].block, rr[ri].block, 1, byte + before, 0, c0, c1});
      }
      pos += len;
      blk += r.count;
      byte += run_bytes(r, s);
    }
    while (ri < rr.size() && rr[ri].file == f.number) ++ri;  // beyond the blocks read: not drawn
  }
  if (m.stop.met) {
    for (const strip_file &sf : lay.files)
      if (sf.number == m.stop.after_file) lay.stop = sf.x1;
  }
  return p;
}

// Text for HTML, in an element or an attribute: the markup's characters as
// references, and what is no UTF-8 or a control character as U+FFFD, so
// that a tape's name, whatever its bytes, is shown and breaks nothing.
std::string esc(std::string_view s) {
  static constexpr const char *replacement = "\xEF\xBF\xBD";
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default:
          if (c < 0x20 || c == 0x7f) o += replacement;
          else o += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence and the least code point it may hold.
    size_t len = 0;
    uint32_t cp = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, least = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, least = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, least = 0x10000;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      cp = cp << 6 | (t & 0x3F);
    }
    ok = ok && cp >= least && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF) && (cp < 0x80 || cp > 0x9F);
    if (ok) {
      o.append(s.substr(i, len));
      i += len;
    } else {
      o += replacement;
      ++i;
    }
  }
  return o;
}

std::string num(int64_t v) { return std::to_string(v); }

// A coordinate given in halves of a pixel.
std::string halves(int twice) {
  std::string s = std::to_string(twice / 2);
  if (twice % 2) s += ".5";
  return s;
}

// The block sizes of a file as reelmap writes them, up to `most` runs and
// then how many more there are.
std::string sizes_of(const map_file &f, size_t most) {
  if (f.runs.size() <= most) return map_sizes_text(f);
  map_file head;
  head.runs.assign(f.runs.begin(), f.runs.begin() + static_cast<std::ptrdiff_t>(most));
  return map_sizes_text(head) + " \xE2\x80\xA6 and " + std::to_string(f.runs.size() - most) + " more runs";
}

std::string plural(int64_t n, const char *one, const char *many) { return num(n) + " " + (n == 1 ? one : many); }

// "file 0, block 18" or "file 2, blocks 50 to 59".
std::string where(const strip_mark &k) {
  std::string s = "file " + num(k.file) + ", block";
  if (k.last == k.block) return s + " " + num(k.block);
  return s + "s " + num(k.block) + " to " + num(k.last);
}

std::string bad_text(const strip_mark &k) {
  std::string s = where(k) + ": ";
  if (k.count == 1) s += "a bad block";
  else if (k.last - k.block + 1 == k.count) s += num(k.count) + " bad blocks in a row";
  else s += num(k.count) + " bad blocks among them";
  s += ", at byte " + num(k.byte) + " of the file's data";
  if (k.recovered > 0) s += "; " + plural(k.recovered, "byte", "bytes") + " recovered, in no total";
  return s;
}

// The words of the amber marks: blocks the walk read only after re-reads,
// or blocks a rescue recovered from another reading of the reel.
struct amber_words {
  const char *one;      // of one block
  const char *many;     // after the count of blocks
  const char *legend;   // the legend's item
  const char *places;   // after the count of places, in the picture's text
  const char *heading;  // of their list
};
constexpr amber_words reread_words = {"read only after re-reads", " blocks read only after re-reads",
                                      "blocks read only after re-reads (a circle below)", " read after re-reads",
                                      "Read only after re-reads:"};
constexpr amber_words recovered_words = {"recovered by the rescue", " blocks recovered by the rescue",
                                         "blocks recovered by the rescue (a circle below)",
                                         " recovered by the rescue", "Recovered by the rescue:"};
const amber_words &amber(const report_extras &x) { return x.recovered ? recovered_words : reread_words; }

std::string reread_text(const strip_mark &k, const amber_words &w) {
  std::string s = where(k) + ": ";
  s += k.count == 1 ? w.one : num(k.count) + w.many;
  return s;
}

// How the data ended, and whether that is the end of the recorded data.
bool read_whole(const tape_map &m) { return walk_complete(m.end) && m.cut_short == 0; }

std::string status_text(const tape_map &m) {
  switch (map_status(m)) {
    case map_ok: return "read to the end of the recorded data";
    case map_bad: {
      std::string s = "read to the end of the recorded data; ";
      if (m.bad > 0) s += "the tape holds bad blocks";
      if (m.bad > 0 && m.sets_short > 0) s += ", and ";
      if (m.sets_short > 0) s += "its labels count blocks that were not read";
      return s;
    }
    default: return "the reading stopped before the end of the recorded data";
  }
}

// The shapes of the marks, drawn at the columns [c0, c1).
void bad_shape(std::string &o, int c0, int c1) {
  const int cx2 = 2 * ox + c0 + c1;  // the centre, in halves
  o += "<rect x=\"" + num(ox + c0) + "\" y=\"" + num(strip_top) + "\" width=\"" + num(c1 - c0) + "\" height=\"" +
       num(strip_rows) + "\"/>";
  o += "<path d=\"M" + halves(cx2 - 10) + " 2H" + halves(cx2 + 10) + "L" + halves(cx2) + " 12Z\"/>";
}

void reread_shape(std::string &o, int c0, int c1) {
  const int cx2 = 2 * ox + c0 + c1;
  o += "<rect x=\"" + num(ox + c0) + "\" y=\"" + num(reread_top) + "\" width=\"" + num(c1 - c0) + "\" height=\"" +
       num(strip_bottom - reread_top) + "\"/>";
  o += "<circle cx=\"" + halves(cx2) + "\" cy=\"" + num(reread_cy) + "\" r=\"4\"/>";
}

// The line of the stop point in the mark's column, and a diamond above.
void stop_shape(std::string &o, int c) {
  const int cx2 = 2 * (ox + c) + 1;
  o += "<line x1=\"" + halves(cx2) + "\" y1=\"0\" x2=\"" + halves(cx2) + "\" y2=\"" + num(reread_cy + 6) + "\"/>";
  o += "<path d=\"M" + halves(cx2) + " 1L" + halves(cx2 + 12) + " 7L" + halves(cx2) + " 13L" + halves(cx2 - 12) +
       " 7Z\"/>";
}

// The ending: a square where the recorded data ended, a cross where the
// reading stopped before it; x is the left of its room.
void end_shape(std::string &o, int x, bool whole) {
  const int mid = strip_top + strip_rows / 2;
  if (whole) {
    o += "<rect x=\"" + num(x + 4) + "\" y=\"" + num(mid - 7) + "\" width=\"14\" height=\"14\"/>";
  } else {
    o += "<path d=\"M" + num(x + 4) + " " + num(mid - 7) + "l14 14m0 -14l-14 14\"/>";
  }
}

// The shade of each column of a file: that of the block size that fills
// most of it, -1 where no good block lies.
std::vector<int> shades_of(const map_file &f, const file_scale &s, const strip_file &sf) {
  const int w = sf.x1 - sf.x0;
  std::vector<std::array<double, n_shades>> fill(static_cast<size_t>(w));
  for (auto &a : fill) a.fill(0);
  double pos = 0;
  for (const block_run &r : f.runs) {
    const double len = run_length(r, s);
    if (r.kind == block_run::good && len > 0 && s.length > 0) {
      const int64_t size = r.size >= 0 ? r.size : std::llround(s.unknown_good);
      const int k = shade_of(size);
      const double xa = w * (pos / s.length), xb = w * ((pos + len) / s.length);
      const int c0 = std::clamp(static_cast<int>(std::floor(xa)), 0, w - 1);
      const int c1 = std::clamp(static_cast<int>(std::ceil(xb)), c0 + 1, w);
      for (int c = c0; c < c1; ++c) {
        const double part = std::min(xb, c + 1.0) - std::max(xa, static_cast<double>(c));
        if (part > 0) fill[static_cast<size_t>(c)][static_cast<size_t>(k)] += part;
      }
    }
    pos += len;
  }
  std::vector<int> v(static_cast<size_t>(w), -1);
  for (int c = 0; c < w; ++c) {
    const auto &a = fill[static_cast<size_t>(c)];
    double most = 0;
    for (int k = 0; k < n_shades; ++k) {
      if (a[static_cast<size_t>(k)] > most) {
        most = a[static_cast<size_t>(k)];
        v[static_cast<size_t>(c)] = k;
      }
    }
  }
  return v;
}

constexpr const char *page_style =
    "body{font:14px/1.45 sans-serif;color:#111;background:#fff;margin:20px;max-width:1010px}\n"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:20px 0 6px}\n"
    "p{margin:4px 0}\n"
    "figure{margin:12px 0}\n"
    "figure svg{display:block;max-width:100%;height:auto}\n"
    "svg rect{shape-rendering:crispEdges}\n"
    "svg text{font:11px sans-serif;fill:#333}\n"
    ".frame{fill:#000}.blank{fill:#555}.span{fill:url(#nothing)}.hatch{stroke:#999;stroke-width:1}\n"
    ".s0{fill:#c6dbef}.s1{fill:#9ecae1}.s2{fill:#6baed6}.s3{fill:#4292c6}.s4{fill:#2171b5}.s5{fill:#08306b}\n"
    ".bad rect,.bad path,.k-bad rect,.k-bad path{fill:#c8281e}\n"
    ".reread rect,.reread circle,.k-reread rect,.k-reread circle{fill:#e69f00}\n"
    ".stop line,.k-stop line{stroke:#000;stroke-width:1;stroke-dasharray:3 2}.stop path,.k-stop path{fill:#000}\n"
    ".end rect,.k-end rect{fill:#000}.end path,.k-end path{stroke:#000;stroke-width:3;fill:none}\n"
    ".legend{list-style:none;padding:0;margin:6px 0;display:flex;flex-wrap:wrap;gap:4px 18px}\n"
    ".legend svg{display:inline-block;vertical-align:middle;margin-right:5px}\n"
    "table{border-collapse:collapse;margin:6px 0;max-width:100%}\n"
    "th,td{border:1px solid #aaa;padding:2px 6px;text-align:left;vertical-align:top}\n"
    "th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "td.sizes,td.sha{font-family:monospace;font-size:12px;word-break:break-all}\n"
    "tr.stop td{background:#f4f4f4;font-style:italic}\n"
    "dl{display:grid;grid-template-columns:max-content auto;gap:2px 14px;margin:6px 0}\n"
    "dt{font-weight:bold}dd{margin:0}\n"
    "footer{margin-top:20px;color:#444;font-size:12px}\n"
    "@media print{body{margin:0;max-width:none}*{-webkit-print-color-adjust:exact;print-color-adjust:exact}"
    "tr,figure{break-inside:avoid}}\n";

// One entry of the legend: a small picture and its words.
void legend_item(std::string &o, const std::string &shapes, int width, const char *words) {
  o += "<li><svg width=\"" + num(width) + "\" height=\"16\" viewBox=\"0 0 " + num(width) +
       " 16\" aria-hidden=\"true\">" + shapes + "</svg>" + words + "</li>\n";
}

void legend(std::string &o, const tape_map &m, const strip_layout &lay, const amber_words &w) {
  o += "<ul class=\"legend\">\n<li>Block sizes:</li>\n";
  for (int k = 0; k < n_shades; ++k)
    legend_item(o, "<rect class=\"s" + num(k) + "\" x=\"0\" y=\"2\" width=\"14\" height=\"12\"/>", 14, shade_names[k]);
  o += "</ul>\n<ul class=\"legend\">\n";
  bool nothing = m.files.empty();
  for (const map_file &f : m.files)
    nothing = nothing || f.blocks == 0 || f.bad == f.blocks || f.runs.back().kind == block_run::too_long;
  if (nothing) {
    legend_item(o, "<rect class=\"span\" x=\"0\" y=\"2\" width=\"14\" height=\"12\"/>", 14,
                "nothing read: an empty file, a block longer than the read size");
  }
  legend_item(o,
              "<rect class=\"s2\" x=\"0\" y=\"2\" width=\"6\" height=\"12\"/><rect class=\"blank\" x=\"6\" y=\"2\" "
              "width=\"1\" height=\"12\"/><rect class=\"s2\" x=\"7\" y=\"2\" width=\"6\" height=\"12\"/>",
              13, "a file mark");
  if (!lay.bad.empty()) {
    legend_item(o, "<g class=\"k-bad\"><path d=\"M1 1H13L7 7Z\"/><rect x=\"5\" y=\"8\" width=\"4\" height=\"8\"/></g>",
                14, "bad blocks (a triangle above)");
  }
  if (!lay.reread.empty()) {
    legend_item(o,
                "<g class=\"k-reread\"><rect x=\"5\" y=\"0\" width=\"4\" height=\"7\"/><circle cx=\"7\" cy=\"12\" "
                "r=\"4\"/></g>",
                14, w.legend);
  }
  if (lay.stop >= 0) {
    legend_item(o,
                "<g class=\"k-stop\"><line x1=\"7.5\" y1=\"0\" x2=\"7.5\" y2=\"16\"/><path d=\"M7.5 1L13.5 5L7.5 "
                "9L1.5 5Z\"/></g>",
                15, "where reeldump and reelcopy stop without -E (a diamond)");
  }
  if (read_whole(m)) {
    legend_item(o, "<g class=\"k-end\"><rect x=\"1\" y=\"2\" width=\"12\" height=\"12\"/></g>", 14,
                "the end of the recorded data (a square)");
  } else {
    legend_item(o, "<g class=\"k-end\"><path d=\"M2 3l10 10m0 -10l-10 10\"/></g>", 14,
                "where the reading stopped before the end of the data (a cross)");
  }
  o += "</ul>\n";
}

// The strip's words for a reader who cannot see it.
std::string strip_words(const tape_map &m, const strip_layout &lay, const amber_words &w) {
  std::string s = "The tape drawn as a strip, file by file, each as long as its bytes: " +
                  plural(static_cast<int64_t>(m.files.size()), "file", "files") + ", " +
                  plural(m.bad, "bad block", "bad blocks");
  if (!lay.bad.empty()) s += " in " + plural(static_cast<int64_t>(lay.bad.size()), "place", "places");
  if (!lay.reread.empty())
    s += ", " + plural(static_cast<int64_t>(lay.reread.size()), "place", "places") + w.places;
  s += ".";
  if (m.stop.met) s += " Without -E reeldump and reelcopy stop after file " + num(m.stop.after_file) + ".";
  const std::string end = map_end_line(m).substr(5);  // after "end: "
  s += (read_whole(m) ? " End of the data: " : " The reading stopped: ") + end + ".";
  return s;
}

void strip_svg(std::string &o, const tape_map &m, const placed &p, const amber_words &w) {
  const strip_layout &lay = p.lay;
  const int width = ox + lay.columns + 1 + end_room;
  const std::string words = esc(strip_words(m, lay, w));
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + num(width) + "\" height=\"" + num(svg_rows) +
       "\" viewBox=\"0 0 " + num(width) + " " + num(svg_rows) + "\" aria-label=\"" + words + "\">\n";
  o += "<title>" + words + "</title>\n";
  // Where nothing was read, hatched: it differs from every shade in form.
  o += "<defs><pattern id=\"nothing\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
       "<rect width=\"6\" height=\"6\" fill=\"#fff\"/><path class=\"hatch\" d=\"M0 6L6 0\"/></pattern></defs>\n";
  o += "<rect class=\"frame\" x=\"0\" y=\"" + num(strip_top - 1) + "\" width=\"" + num(lay.columns + 2) +
       "\" height=\"" + num(strip_rows + 2) + "\"/>";
  o += "<rect class=\"blank\" x=\"" + num(ox) + "\" y=\"" + num(strip_top) + "\" width=\"" + num(lay.columns) +
       "\" height=\"" + num(strip_rows) + "\"/>\n";
  if (m.files.empty()) {
    o += "<rect class=\"span\" x=\"" + num(ox) + "\" y=\"" + num(strip_top) + "\" width=\"" + num(lay.columns) +
         "\" height=\"" + num(strip_rows) + "\"/>";
    o += "<text x=\"" + num(ox + lay.columns / 2) + "\" y=\"" + num(strip_top + 20) +
         "\" text-anchor=\"middle\">no tape file</text>\n";
  }
  for (size_t i = 0; i < m.files.size(); ++i) {
    const map_file &f = m.files[i];
    const strip_file &sf = lay.files[i];
    o += "<g class=\"file\" data-file=\"" + num(f.number) + "\"><title>file " + num(f.number) + ": " +
         plural(f.blocks, "block", "blocks") + ", " + plural(f.bytes, "byte", "bytes");
    if (f.bad > 0) o += ", " + plural(f.bad, "bad block", "bad blocks");
    if (!f.runs.empty()) o += ": " + esc(sizes_of(f, title_runs));
    o += "</title><rect class=\"span\" x=\"" + num(ox + sf.x0) + "\" y=\"" + num(strip_top) + "\" width=\"" +
         num(sf.x1 - sf.x0) + "\" height=\"" + num(strip_rows) + "\"/>";
    const std::vector<int> sh = shades_of(f, p.scales[i], sf);
    for (size_t c = 0; c < sh.size();) {
      size_t e = c + 1;
      while (e < sh.size() && sh[e] == sh[c]) ++e;
      if (sh[c] >= 0) {
        o += "<rect class=\"s" + num(sh[c]) + "\" x=\"" + num(ox + sf.x0 + static_cast<int>(c)) + "\" y=\"" +
             num(strip_top) + "\" width=\"" + num(static_cast<int64_t>(e - c)) + "\" height=\"" + num(strip_rows) +
             "\"/>";
      }
      c = e;
    }
    o += "</g>\n";
  }
  for (const strip_mark &k : lay.reread) {
    o += "<g class=\"reread\" data-file=\"" + num(k.file) + "\" data-block=\"" + num(k.block) + "\" data-count=\"" +
         num(k.count) + "\"><title>" + esc(reread_text(k, w)) + "</title>";
    reread_shape(o, k.x0, k.x1);
    o += "</g>\n";
  }
  for (const strip_mark &k : lay.bad) {
    o += "<g class=\"bad\" data-file=\"" + num(k.file) + "\" data-block=\"" + num(k.block) + "\" data-count=\"" +
         num(k.count) + "\"><title>" + esc(bad_text(k)) + "</title>";
    bad_shape(o, k.x0, k.x1);
    o += "</g>\n";
  }
  if (lay.stop >= 0) {
    o += "<g class=\"stop\"><title>" + esc(map_stop_line(m)) + "</title>";
    stop_shape(o, lay.stop);
    o += "</g>\n";
  }
  o += "<g class=\"end\"><title>" + esc(map_end_line(m)) + "</title>";
  end_shape(o, ox + lay.columns + 1, read_whole(m));
  o += "</g>\n";
  for (const strip_file &sf : lay.files) {
    if (sf.x1 - sf.x0 < label_least) continue;
    o += "<text x=\"" + halves(2 * ox + sf.x0 + sf.x1) + "\" y=\"" + num(label_y) + "\" text-anchor=\"middle\">" +
         num(sf.number) + "</text>";
  }
  o += "\n</svg>\n";
}

void files_table(std::string &o, const tape_map &m, const report_extras &x) {
  std::vector<report_label> labels = x.labels;
  std::stable_sort(labels.begin(), labels.end(),
                   [](const report_label &a, const report_label &b) { return a.file < b.file; });
  const bool named = !labels.empty();
  o += "<table>\n<thead><tr><th scope=\"col\">File</th>";
  if (named) o += "<th scope=\"col\">Data set</th>";
  o += "<th scope=\"col\">Blocks</th><th scope=\"col\">Bytes</th><th scope=\"col\">Bad blocks</th>";
  if (m.digest) o += "<th scope=\"col\">SHA-256</th>";
  o += "<th scope=\"col\">Block sizes in tape order</th></tr></thead>\n<tbody>\n";
  const int cols = 5 + (named ? 1 : 0) + (m.digest ? 1 : 0);
  size_t li = 0;
  for (const map_file &f : m.files) {
    o += "<tr><td class=\"n\">" + num(f.number) + "</td>";
    if (named) {
      while (li < labels.size() && labels[li].file < f.number) ++li;
      std::string cell;
      for (; li < labels.size() && labels[li].file == f.number; ++li) {
        if (!cell.empty()) cell += "<br>";
        cell += esc(labels[li].name);
        if (!labels[li].kind.empty()) cell += " (" + esc(labels[li].kind) + ")";
      }
      o += "<td>" + cell + "</td>";
    }
    o += "<td class=\"n\">" + num(f.blocks) + "</td><td class=\"n\">" + num(f.bytes) + "</td><td class=\"n\">" +
         num(f.bad) + "</td>";
    if (m.digest) o += "<td class=\"sha\">" + esc(f.sha256) + "</td>";
    o += "<td class=\"sizes\">" + esc(sizes_of(f, table_runs)) + "</td></tr>\n";
    if (m.stop.met && m.stop.after_file == f.number) {
      o += "<tr class=\"stop\"><td colspan=\"" + num(cols) + "\">" + esc(map_stop_line(m)) + "</td></tr>\n";
    }
  }
  o += "</tbody>\n<tfoot><tr><th scope=\"row\">Total</th>";
  if (named) o += "<td></td>";
  o += "<td class=\"n\">" + num(m.blocks) + "</td><td class=\"n\">" + num(m.bytes) + "</td><td class=\"n\">" +
       num(m.bad) + "</td><td colspan=\"" + num(cols - 4 - (named ? 1 : 0)) + "\"></td></tr></tfoot>\n</table>\n";
}

// The marks of one kind, listed in tape order up to listed_marks.
template <class Text>
void marks_list(std::string &o, const std::vector<strip_mark> &v, Text text) {
  o += "<ul>\n";
  for (size_t i = 0; i < v.size() && i < listed_marks; ++i) o += "<li>" + esc(text(v[i])) + "</li>\n";
  if (v.size() > listed_marks) o += "<li>and " + num(static_cast<int64_t>(v.size() - listed_marks)) + " more</li>\n";
  o += "</ul>\n";
}

void damage(std::string &o, const tape_map &m, const report_extras &x, const strip_layout &lay) {
  if (lay.bad.empty() && lay.reread.empty() && x.cut_short.empty() && m.cut_short == 0) return;
  o += "<h2>Damage</h2>\n";
  if (!lay.bad.empty()) {
    o += "<p>" + plural(m.bad, "bad block", "bad blocks") + "; " + (m.bad == 1 ? "its bytes are" : "their bytes are") +
         " in no total and no checksum, and missing from reeldump's disc files at the byte given:</p>\n";
    marks_list(o, lay.bad, bad_text);
  }
  if (!lay.reread.empty()) {
    const amber_words &w = amber(x);
    o += std::string("<p>") + w.heading + "</p>\n";
    marks_list(o, lay.reread, [&w](const strip_mark &k) { return reread_text(k, w); });
  }
  if (!x.cut_short.empty()) {
    o += "<ul>\n";
    for (const report_block &b : x.cut_short) {
      o += "<li>file " + num(b.file) + " cut short at block " + num(b.block) +
           ": the rest of the file, up to its mark, was spaced over</li>\n";
    }
    o += "</ul>\n";
  } else if (m.cut_short > 0) {
    o += "<p>" + esc(plural(m.cut_short, "file", "files")) + " cut short after a long bad stretch.</p>\n";
  }
}

void source(std::string &o, const tape_map &m, const report_extras &x) {
  o += "<h2>Source</h2>\n<dl>\n";
  o += "<dt>Tape</dt><dd>" + esc(x.source.empty() ? m.name : x.source) + "</dd>\n";
  if (!x.source.empty() && x.source != m.name) o += "<dt>Read from</dt><dd>" + esc(m.name) + "</dd>\n";
  if (m.image) {
    o += "<dt>Format</dt><dd>" + esc(m.format ? m.format : "simh") + "</dd>\n";
    o += "<dt>Compression</dt><dd>" + esc(m.compression ? m.compression : "none") + "</dd>\n";
  } else {
    o += "<dt>Kind</dt><dd>a tape drive</dd>\n";
  }
  o += "<dt>Read size</dt><dd>" + num(static_cast<int64_t>(m.read_size)) + " bytes</dd>\n";
  if (m.start_file > 0 || m.start_block > 0) {
    o += "<dt>Read from</dt><dd>file " + num(m.start_file) + ", block " + num(m.start_block) + "</dd>\n";
  }
  for (const auto &[name, value] : x.facts) o += "<dt>" + esc(name) + "</dt><dd>" + esc(value) + "</dd>\n";
  o += "</dl>\n";
}

}  // namespace

void report_note(report_extras &x, const walk_event &ev) {
  if (ev.kind == walk_event::reread && ev.read_ok) x.reread.push_back({ev.fileno, ev.blkno});
  if (ev.kind == walk_event::skipped) x.cut_short.push_back({ev.fileno, ev.blkno});
}

strip_layout report_layout(const tape_map &m, const report_extras &x) { return place(m, x).lay; }

std::string report_html(const tape_map &m, const report_extras &x) {
  const placed p = place(m, x);
  std::string o;
  o.reserve(64 * 1024);
  o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (!x.tool.empty()) o += "<meta name=\"generator\" content=\"" + esc(x.tool + " " + x.version) + "\">\n";
  o += "<title>Tape " + esc(m.name) + "</title>\n<style>\n" + page_style + "</style>\n</head>\n<body>\n";
  o += "<h1>Tape " + esc(m.name) + "</h1>\n";
  o += "<p>" + plural(static_cast<int64_t>(m.files.size()), "file", "files") + ", " +
       plural(m.blocks, "block", "blocks") + ", " + plural(m.bytes, "byte", "bytes") + ", " +
       plural(m.bad, "bad block", "bad blocks") + "; " + status_text(m) + ".</p>\n";
  o += "<figure>\n";
  strip_svg(o, m, p, amber(x));
  o += "<figcaption>\n";
  legend(o, m, p.lay, amber(x));
  o += "</figcaption>\n</figure>\n";
  o += "<p>" + esc(map_end_line(m)) + "</p>\n";
  if (m.stop.met) o += "<p>" + esc(map_stop_line(m)) + "</p>\n";
  damage(o, m, x, p.lay);
  o += "<h2>Files</h2>\n";
  if (m.files.empty()) o += "<p>No tape file was read.</p>\n";
  else files_table(o, m, x);
  source(o, m, x);
  o += "<footer>\n";
  if (!x.tool.empty()) o += "<p>Made by " + esc(x.tool) + (x.version.empty() ? "" : " " + esc(x.version)) + ".</p>\n";
  if (!x.date.empty()) o += "<p>Date: " + esc(x.date) + "</p>\n";
  o += "</footer>\n</body>\n</html>\n";
  return o;
}

std::string report_date_now() {
  const time_t t = std::time(nullptr);
  struct tm tm {};
  char buf[64];
  if (!gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "unknown";
  return buf;
}

int report_write(const char *path, const std::string &page) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  for (size_t done = 0; done < page.size();) {
    const ssize_t w = ::write(fd, page.data() + done, page.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      (void)::close(fd);  // the write's failure is the news
      errno = e;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return ::close(fd);
}
