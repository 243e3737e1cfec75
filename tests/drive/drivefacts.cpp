// drivefacts: what a drive says of itself and of the reel it reads, for the
// drive tests and by hand, through the tape layer alone.
//
//   drivefacts [--fixed-block] [--read] [--rereads N] [--pages DIR] DEVICE
//
// Opens DEVICE to read, switches it to variable blocks for the run unless
// --fixed-block, and reads its facts.  With --read it reads the tape from
// where it stands to the end of its data (two marks in a row, the end, or
// 11 failed reads in a row), with a TapeAlert reading at every mark, and a
// bad block read again up to N times (tape_rereads()).  Then
// it closes the tape and prints {"drive": ...} on standard output, one
// line, and on standard error what it read:
//   read: N blocks, B bytes, F failed reads, M marks
// --pages DIR: every log page read into DIR, WHEN-PP.hex as sg_logs --in
// takes it and WHEN-PP.txt the lines sg_logs --in --pdt=1 --brief prints
// for it, from the layer's decoding (WHEN: open, end, markN for the N-th
// TapeAlert reading at a mark).
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sg_words.h"
#include "tape/drive.h"
#include "tape/formats.h"
#include "tape/signals.h"
#include "tape/tape.h"
#include "walk/drive_json.h"

namespace {

int write_file(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "we");
  if (!f) return -1;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

int write_page(const std::string &dir, const std::string &when, const drive_log_page &p) {
  if (!p.supported) return 0;
  char name[16];
  std::snprintf(name, sizeof name, "-%02x", p.code);
  std::string words;
  for (const auto &w : sgw::words(p)) words += w + "\n";
  return write_file(dir + "/" + when + name + ".hex", sgw::hex_lines(p.raw)) |
         write_file(dir + "/" + when + name + ".txt", words);
}

int write_pages(const std::string &dir, const drive_facts &f) {
  int r = 0;
  for (const auto *rd : {&f.at_open, &f.at_end}) {
    const std::string when = rd == &f.at_open ? "open" : "end";
    for (const auto *p : {&rd->write_errors, &rd->read_errors, &rd->sequential, &rd->tapealert})
      r |= write_page(dir, when, *p);
  }
  int k = 0;
  for (const auto &a : f.alerts)
    if (a.when == drive_alert_reading::mark) r |= write_page(dir, "mark" + std::to_string(++k), a.page);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  bool fixed = false, read = false;
  const char *pages = nullptr;
  int rereads = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--fixed-block") == 0) fixed = true;
    else if (std::strcmp(argv[i], "--read") == 0) read = true;
    else if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) pages = argv[++i];
    else if (std::strcmp(argv[i], "--rereads") == 0 && i + 1 < argc) rereads = std::atoi(argv[++i]);
    else break;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: drivefacts [--fixed-block] [--read] [--rereads N] [--pages DIR] DEVICE\n");
    return 2;
  }
  const char *path = argv[i];
  if (tape_signals_setup() != 0) return 1;
  int fd = tape_open(path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "drivefacts: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  int32_t was = 0;
  if (!fixed && tape_variable_blocks(fd, "drivefacts:", &was) != 0) {
    std::fprintf(stderr, "drivefacts: %s: %s\n", path, tape_reason());
    return 1;
  }
  if (tape_drive_begin(fd) != 0) {
    std::fprintf(stderr, "drivefacts: %s: no drive\n", path);
    return 1;
  }
  long long blocks = 0, bytes = 0, failed = 0, marks = 0;
  if (rereads > 0) (void)tape_rereads(fd, rereads);  // a drive's tape: cannot fail
  if (read) {
    std::vector<unsigned char> buf(1 << 20);
    int in_row = 0, marks_in_row = 0;
    for (;;) {
      ssize_t r = tape_read(fd, buf.data(), buf.size());
      tape_met met;
      (void)tape_last(fd, &met);  // a drive's tape: cannot fail
      if (r > 0) {
        ++blocks;
        bytes += r;
        in_row = marks_in_row = 0;
        continue;
      }
      if (r < 0) {
        ++failed;
        if (++in_row > 10) break;
        continue;
      }
      if (met.kind != tape_met::mark) break;
      ++marks;
      uint64_t flags = 0;
      (void)tape_drive_alerts(fd, &flags);  // kept with the facts
      if (++marks_in_row == 2) break;
      (void)tape_op(fd, MTFSF, 1);  // past the mark, as the engine moves
    }
  }
  (void)tape_close(fd);  // the reading at the end is taken here
  const auto closed = tape_drives_closed();
  if (closed.empty()) return 1;
  std::fprintf(stderr, "read: %lld blocks, %lld bytes, %lld failed reads, %lld marks\n", blocks, bytes, failed, marks);
  std::printf("%s\n", nlohmann::ordered_json{{"drive", drive_json(closed.back())}}.dump().c_str());
  return pages && write_pages(pages, closed.back()) != 0 ? 1 : 0;
}
