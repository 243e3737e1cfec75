// A page in a real browser, for the tests and the benchmark of the pages the
// programs write: Debian's chromium, headless, its profile a fresh empty
// directory, nothing of its own fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace e2e {

// chromium's path, or "" when it is not installed.
std::string chromium_path();

struct browser_opts {
  bool dom = false;                // the DOM after loading, on standard output (--dump-dom)
  std::string screenshot;          // where to take a screenshot of the window (--screenshot), "" none
  int width = 1100, height = 400;  // of the window, in CSS pixels (one pixel each)
};

// Loads the page at path (a file) in chromium.
run_result browse(const std::string &path, const browser_opts &o);

// Why chromium cannot run here, when a blank page cannot be loaded either
// (a machine without what it needs); "" when it can.
std::string browser_broken();

// An image decoded to 8-bit RGB, row by row.
struct rgb_image {
  int width = 0, height = 0;
  std::vector<uint8_t> px;  // width * height * 3
  const uint8_t *at(int x, int y) const { return &px[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Decodes the PNG file at path (libpng).  Returns false when it is none.
bool read_png(const std::string &path, rgb_image &img);

}  // namespace e2e
