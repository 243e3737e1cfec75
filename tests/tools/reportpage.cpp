// reportpage [-c] [-d DATE] IMAGE PAGE: the capture report of a tape image,
// walked as reelmap walks it (-c: with each file's SHA-256), written to PAGE;
// for looking at a page by hand and for the pictures of the documentation.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/walk_map.h"

int main(int argc, char **argv) {
  bool digest = false;
  const char *date = "";
  for (int c; (c = getopt(argc, argv, "cd:")) != -1;) {
    if (c == 'c') digest = true;
    else if (c == 'd') date = optarg;
    else return 2;
  }
  if (argc - optind != 2) {
    std::fprintf(stderr, "usage: reportpage [-c] [-d DATE] IMAGE PAGE\n");
    return 2;
  }
  e2e::walked_map w;
  if (!e2e::map_image(argv[optind], w, {}, digest)) {
    std::fprintf(stderr, "reportpage: %s: cannot be walked\n", argv[optind]);
    return 1;
  }
  w.extras.tool = "reportpage";
  w.extras.version = REELTOOLS_VERSION;
  w.extras.date = date;
  if (report_write(argv[optind + 1], report_html(w.map, w.extras)) < 0) {
    std::fprintf(stderr, "reportpage: %s: %s\n", argv[optind + 1], std::strerror(errno));
    return 1;
  }
  return 0;
}
