/*
 * Runs headless Chromium on a local page and decodes PNG pictures into RGB pixels. The browser is
 * looked up anew for each run, and a run gets its own scratch directory, removed before the result
 * is returned. The check for a usable browser goes through the same launch path as a real page, so
 * it also catches a browser that is installed but cannot start.
 */
#include "support/browser.h"

#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace e2e {

std::string chromium_path() {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/chromium";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

run_result browse(const std::string &path, const browser_opts &o) {
  const std::string dir = scratch_dir();
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir + "/profile",
                                   "--hide-scrollbars",
                                   "--force-device-scale-factor=1",
                                   "--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height)};
  // Its sandbox refuses to start as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  if (o.dom) args.push_back("--dump-dom");
  if (!o.screenshot.empty()) args.push_back("--screenshot=" + o.screenshot);
  args.push_back("file://" + path);
  run_opts ro;
  ro.dir = dir;
  ro.deadline = std::chrono::seconds(60);
  run_result r = run(chromium_path(), args, ro);
  remove_dir(dir);
  return r;
}

// An empty string means the browser works; otherwise the text is the reason, ending with at most
// the last 600 bytes of stderr.
std::string browser_broken() {
  const std::string path = chromium_path();
  if (path.empty()) return "chromium is not installed";
  const std::string dir = scratch_dir();
  write_file(dir + "/blank.html", "<!DOCTYPE html><title>blank</title><p>blank</p>\n");
  browser_opts o;
  o.dom = true;
  run_result r = browse(dir + "/blank.html", o);
  remove_dir(dir);
  // The exit status alone is not enough: the dumped DOM must hold the page's paragraph.
  if (r.status == 0 && r.out.find("<p>blank</p>") != std::string::npos) return "";
  return "chromium cannot load a blank page here (status " + std::to_string(r.status) +
         "): " + r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
}

bool read_png(const std::string &path, rgb_image &img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) return false;
  // Set before PNG_IMAGE_SIZE, which depends on it: 10 by 4 pixels at 3 bytes each give 120 bytes.
  pi.format = PNG_FORMAT_RGB;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.px.assign(PNG_IMAGE_SIZE(pi), 0);
  // By now img already has its new size, so a failure here leaves it changed.
  if (!png_image_finish_read(&pi, nullptr, img.px.data(), 0, nullptr)) {
    png_image_free(&pi);
    return false;
  }
  return true;
}

}  // namespace e2e
