// bench_report [RUNS]: the capture report of a tape of a million 80-byte
// blocks: the page's size, the time to walk the image and make the page,
// and the time chromium takes to load it, each the median of RUNS (default
// 5); the same for the worst map of a million blocks (every block's size
// differs from the one before, every tenth is bad).
//
// chromium's time is measured two ways, each beside the same for a blank
// page: the whole run of `chromium --headless --dump-dom` on the page
// (start-up included, which a blank page takes too), and inside the
// browser, from a wrapper page's start to the load event of an iframe
// holding the page (its parsing, style and layout; the wrapper's script is
// the benchmark's, the page has none).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/report.h"
#include "support/browser.h"
#include "support/run.h"
#include "support/tapebuild.h"
#include "support/walk_map.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median wall time of chromium loading path, and of its DOM's data-ms
// (the wrapper's measure) when there is one; -1 when chromium failed.
double browse_time(const std::string &path, int runs, std::vector<double> *inner) {
  std::vector<double> t;
  e2e::browser_opts o;
  o.dom = true;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock_type::now();
    const e2e::run_result r = e2e::browse(path, o);
    t.push_back(seconds_since(t0));
    if (r.status != 0) {
      std::fprintf(stderr, "bench_report: chromium failed on %s (status %d): %s\n", path.c_str(), r.status,
                   r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0).c_str());
      return -1;
    }
    const size_t at = r.out.find("data-ms=\"");
    if (inner && at != std::string::npos) inner->push_back(std::atof(r.out.c_str() + at + 9) / 1000);
  }
  return median(t);
}

// A page of the benchmark's own, in dir, that loads page (a file beside
// it) in an iframe and notes in its DOM how long that took; returns its path.
std::string wrapper(const std::string &dir, const std::string &page) {
  const std::string path = dir + "/wrapper-" + page;
  e2e::write_file(path,
                  "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>wrapper</title>"
                  "<script>const t0 = performance.now();</script></head><body>"
                  "<iframe src=\"" +
                      page +
                      "\" width=\"1100\" height=\"800\" "
                      "onload=\"document.body.dataset.ms = (performance.now() - t0).toFixed(1)\"></iframe>"
                      "</body></html>\n");
  return path;
}

// chromium's times for the blank page, to set against a page's.
struct baseline {
  double whole = -1, inner = -1;
};

// Writes the page of m to dir and prints its figures.
void measure(const std::string &dir, const char *what, const tape_map &m, const report_extras &x, double walk_s,
             int runs, const baseline &blank) {
  std::vector<double> make;
  std::string page;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock_type::now();
    page = report_html(m, x);
    make.push_back(seconds_since(t0));
  }
  e2e::write_file(dir + "/page.html", page);
  std::printf("%s\n", what);
  std::printf("  page                     %10zu bytes (%.1f%% of 1 MiB)\n", page.size(),
              100.0 * page.size() / (1 << 20));
  if (walk_s >= 0) std::printf("  walk of the image        %10.3f s\n", walk_s);
  std::printf("  report_html              %10.3f s\n", median(make));
  if (blank.whole < 0) return;
  std::vector<double> inner;
  const double whole = browse_time(dir + "/page.html", runs, nullptr);
  (void)browse_time(wrapper(dir, "page.html"), runs, &inner);  // its wall time says nothing more
  if (whole >= 0) std::printf("  chromium --dump-dom      %10.3f s (a blank page: %.3f s)\n", whole, blank.whole);
  if (!inner.empty()) {
    std::printf("  load event in chromium   %10.3f s (a blank page: %.3f s)\n", median(inner), blank.inner);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_report [RUNS]\n");
    return 2;
  }
  if (e2e::chromium_path().empty()) std::fprintf(stderr, "bench_report: no chromium: only the page is measured\n");
  const std::string dir = e2e::scratch_dir();
  e2e::write_file(dir + "/blank.html", "<!DOCTYPE html><title>blank</title><p>blank</p>\n");
  baseline blank;
  if (!e2e::chromium_path().empty()) {
    std::vector<double> inner;
    blank.whole = browse_time(dir + "/blank.html", runs, nullptr);
    (void)browse_time(wrapper(dir, "blank.html"), runs, &inner);
    blank.inner = median(inner);
  }

  e2e::write_file(dir + "/million.tap", tb::build(e2e::million_blocks()));
  std::vector<double> walks;
  e2e::walked_map w;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock_type::now();
    if (!e2e::map_image(dir + "/million.tap", w)) {
      std::fprintf(stderr, "bench_report: the image cannot be walked\n");
      return 1;
    }
    walks.push_back(seconds_since(t0));
  }
  w.map.name = "million.tap";
  w.extras.tool = "bench_report";
  measure(dir, "a million 80-byte blocks, 103 bad (101 marks)", w.map, w.extras, median(walks), runs, blank);

  report_extras x;
  for (int64_t b = 3; b < 1000000; b += 1000) x.reread.push_back({0, b});
  measure(dir, "the worst million: 1.1 million runs, 100,000 bad, 1,000 re-read", e2e::million_runs(), x, -1, runs,
          blank);
  e2e::remove_dir(dir);
  return 0;
}
