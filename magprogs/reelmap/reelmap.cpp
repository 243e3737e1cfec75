// reelmap: what is on a tape, file by file: its blocks, its bytes, the block
// sizes in tape order, the bad blocks where they are and how the data ends;
// with -c a SHA-256 of each file's data bytes.
//
// A tape is read from where it stands, forward only, through the same tape
// layer as the copying tools, so that a drive is never rewound and a listing
// shows what reeldump and reelcopy would meet.  A file's bytes are those of
// its good blocks: exactly what reeldump writes to its disc file for it, so
// the digest of -c equals sha256sum of that disc file.
//
// A drive reads in variable blocks for the run (its block size set back on
// every way out) and tells its identity and counters; --html draws the tape
// on a page of its own.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "labels/label_map.h"
#include "labels/scan.h"
#include "lib/args.h"
#include "lib/options.h"
#include "lib/shell_word.h"
#include "lib/status.h"
#include "report/report.h"
#include "tape/formats.h"
#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "lib/progress.h"
#include "tape/retry.h"
#include "tape/signals.h"
#include "tape/tape.h"
#include "walk/drive_json.h"
#include "walk/drive_run.h"
#include "walk/image_digests.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace {

using json = nlohmann::ordered_json;

// The status of a tape is its map's; with several tapes the highest of them
// (a TapeAlert stop is a stop).
static_assert(int{map_ok} == status_ok && int{map_bad} == status_bad && int{map_stopped} == status_stopped);

struct options {
  size_t read_size = max_blksize;
  bool digest = false;
  bool json_out = false;
  retry_policy retry;           // -r, --skip-bad-stretch
  bool fixed_block = false;     // a drive is read in the block-size mode it is in
  bool stop_on_alert = false;   // an alarming TapeAlert flag at a mark ends the listing there
  const char *html = nullptr;   // --html: the page of each tape, or nullptr
  int tapes = 1;                // TAPEs on the command line: with more than one each page has its number
};

void print_help() {
  std::printf(
      "Usage: reelmap [-c] [-b SIZE] [-r N] [--skip-bad-stretch] [--format NAME] [--json]\n"
      "               [--html FILE] [--fixed-block] [--stop-on-alert] TAPE...\n"
      "List what is on each TAPE, a tape image (SIMH, AWS, HET, TPC, P7B, compressed\n"
      "or not; - is standard input) or a tape drive: one line per\n"
      "tape file with its blocks, its bytes and its block sizes in tape order, the\n"
      "bad blocks where they are, where reeldump and reelcopy stop without -E, then\n"
      "how the recorded data ends and the totals.  A tape is read from where it\n"
      "stands to the end of its recorded data, past two file marks in a row when\n"
      "more follows them, and never rewound.\n"
      "\n"
      "  -b SIZE    bytes asked for by each read, 1 to %d (default %d);\n"
      "             a longer block is reported with its size and ends the listing\n"
      "  -c         a SHA-256 of each file's data bytes, equal to sha256sum of the\n"
      "             disc file that reeldump writes for it without -s and -B\n"
      "  -r N       on a drive, read a bad block again up to N times (0 to %d,\n"
      "             default 0), each try named on standard error\n"
      "  --skip-bad-stretch\n"
      "             after %d failed reads in a row, go on at the next file; the\n"
      "             file cut short is named, and the exit status is 3\n"
      "  --format NAME  read each TAPE as an image of this format (%s) in place of what its contents tell\n"
      "  --json     one JSON document per tape, one line each\n"
      "  --html FILE  also draw the tape on a page of HTML in FILE (with several\n"
      "             TAPEs, FILE with the tape's number before its extension:\n"
      "             map-1.html, map-2.html, ...)\n"
      "  --fixed-block  read a drive in the block-size mode it is set to, in\n"
      "             place of variable blocks for the run\n"
      "  --stop-on-alert  end the listing at the file mark where a drive raises\n"
      "             a TapeAlert flag of media, read failure, cleaning or hardware\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Exit status: 0 when the tape was read to the end of its data, 1 for usage,\n"
      "open and output failures (a drive that refuses variable blocks), 2 when it\n"
      "holds bad blocks or its labels count blocks that were not read, 3 for\n"
      "damage or a read that could not go on (eleven failed reads in a row end a\n"
      "listing, as they end a copy; --stop-on-alert); with several tapes the\n"
      "highest of them.\n",
      max_blksize, max_blksize, most_rereads, errors_survived + 1, tape_format_list(60, 72, "             ", 13).c_str());
}

// What a non-zero status means for this tape, on standard error.
void explain(const tape_map &m) {
  const walk_ending &e = m.end;
  const char *name = m.name.c_str();
  const size_t read_size = m.read_size;
  if (m.bad > 0) {
    std::fprintf(stderr, "reelmap: %s: %" PRId64 " bad block%s; %s bytes are in no total and no checksum\n", name,
                 m.bad, m.bad == 1 ? "" : "s", m.bad == 1 ? "its" : "their");
  }
  switch (e.kind) {
    case walk_ending::damage:
      if (m.marks + m.blocks > 0 && e.size < 0) {
        // Read as a stream: the cut is made on the image once it is a file.
        std::fprintf(stderr,
                     "reelmap: %s: damage at byte %" PRId64
                     " of the image read %s: the whole objects end there\n"
                     "reelmap: %s: to keep them, %s and cut that file at byte %" PRId64 "\n",
                     name, e.offset, m.compression ? "through its decompressor" : "from the pipe", name,
                     m.compression ? "decompress the image" : "save the image to a file",
                     e.cut >= 0 ? e.cut : e.offset);
      } else if (m.marks + m.blocks > 0) {
        // Everything before the cut is whole objects: an image cut there is
        // a sound tape whose last file at most lacks its closing mark.  The
        // cut lies before the damage when a half gap leads up to it, which
        // no image can end in.
        const int64_t cut = e.cut >= 0 ? e.cut : e.offset;
        if (cut == e.offset) {
          std::fprintf(stderr, "reelmap: %s: damage at byte %" PRId64 " of %" PRId64 ": the whole objects end there\n",
                       name, e.offset, e.size);
        } else {
          std::fprintf(stderr,
                       "reelmap: %s: damage at byte %" PRId64 " of %" PRId64 ": the whole objects end at byte %" PRId64
                       "\n",
                       name, e.offset, e.size, cut);
        }
        std::fprintf(stderr,
                     "reelmap: %s: to keep them and drop the %" PRId64
                     " bytes after, cut the image there:\n"
                     "  truncate -s %" PRId64 " %s\n",
                     name, e.size - cut, cut, shell_word(name, shell_also_plain).c_str());
      } else {
        std::string f = m.format ? m.format : "simh";
        for (auto &c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::fprintf(stderr,
                     "reelmap: %s: no %s tape image: no block or file mark before the damage at byte %" PRId64 "\n",
                     name, f.c_str(), e.offset);
      }
      if (!m.damage_why.empty()) std::fprintf(stderr, "reelmap: %s: %s\n", name, m.damage_why.c_str());
      break;
    case walk_ending::too_long:
      if (e.size > max_blksize) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block of %" PRId64
                     " bytes, longer than the tools read (%d)\n",
                     name, e.file, e.size, max_blksize);
      } else if (e.size >= 0) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block of %" PRId64
                     " bytes, longer than the read size %zu; read it with -b %" PRId64 "\n",
                     name, e.file, e.size, read_size, e.size);
      } else if (read_size < static_cast<size_t>(max_blksize)) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block longer than the read size %zu; read it with -b %d\n",
                     name, e.file, read_size, max_blksize);
      } else {
        std::fprintf(stderr, "reelmap: %s: file %" PRId64 " holds a block longer than the tools read (%d)\n", name,
                     e.file, max_blksize);
      }
      break;
    case walk_ending::failed:
      std::fprintf(stderr, "reelmap: %s: a read in file %" PRId64 " failed: %s\n", name, e.file,
                   std::strerror(e.error));
      if (!m.damage_why.empty()) std::fprintf(stderr, "reelmap: %s: %s\n", name, m.damage_why.c_str());
      break;
    case walk_ending::position:
      std::fprintf(stderr, "reelmap: %s: the mark after file %" PRId64 " could not be passed: %s\n", name, e.file,
                   std::strerror(e.error));
      break;
    case walk_ending::errors:
      std::fprintf(stderr,
                   "reelmap: %s: %d reads in a row failed in file %" PRId64
                   ": reeldump and reelcopy end there with a read error, and nothing after is listed\n",
                   name, errors_survived + 1, e.file);
      break;
    default: break;
  }
}

// A tape that cannot be listed at all: the reason on standard error, and in
// an inventory a line that says so.
int refused(const options &o, const char *name, const std::string &why) {
  if (o.json_out) {
    json j;
    j["version"] = map_json_version;
    j["tape"] = name;
    j["error"] = why;
    j["files"] = json::array();
    j["status"] = status_usage;
    std::printf("%s\n", map_json_line(j).c_str());
  }
  return status_usage;
}

int refuse(const options &o, const char *name, bool opened, int err) {
  const std::string why = walk_why_not(name, opened, err);
  walk_refusal("reelmap:", name, opened, err);
  return refused(o, name, std::string(opened ? "not a tape: " : "cannot open: ") + why);
}

// The tries at a bad block (-r) and a file cut short at a long bad stretch,
// on standard error as they happen.
void tell_recovery(const options &o, const tape_map &m, const walk_event &ev) {
  const char *name = m.name.c_str();
  if (ev.kind == walk_event::reread) {
    for (int t = 1; t <= ev.tries; ++t) {
      const bool read = t == ev.tries && ev.read_ok;
      std::fprintf(stderr, "reelmap: %s: file %" PRId64 " block %" PRId64 ": try %d of %d %s\n", name, ev.fileno,
                   ev.blkno, t, o.retry.rereads, read ? "read" : "failed");
    }
  } else if (ev.kind == walk_event::skipped) {
    std::fprintf(stderr,
                 "reelmap: %s: file %" PRId64 " cut short at block %" PRId64
                 ": %d failed reads in a row; the rest of the file, up to its mark, is not listed\n",
                 name, ev.fileno, ev.blkno, errors_survived + 1);
  }
}

// One file of the listing, with what its labels say under it, and after it
// the stop point when it stands there.
void print_file(const options &o, const tape_map &m, size_t i, size_t stop_before) {
  if (o.json_out) {
    std::printf("%s%s", i > 0 ? "," : "", map_file_json(m, m.files[i]).c_str());
    return;
  }
  std::printf("%s\n", map_file_line(m, m.files[i]).c_str());
  for (const std::string &n : m.files[i].notes) std::printf("%s\n", n.c_str());
  if (m.stop.met && stop_before == i + 1) std::printf("%s\n", map_stop_line(m).c_str());
}

// Walks the tape to the end of its data, or to where it cannot go on,
// printing each file as it is complete, unless `hold`: the files are then
// printed once their digests are made; with --html, noting in x what the
// page shows beyond the map.  *stop_before is the number of files
// listed before the stop point.  The scan reads the labels and what each
// file holds on the way, from the blocks' bytes where it wants them, which
// the same motion reads.  Returns 0, or -1 when a digest failed.
int list_tape(const options &o, walker &w, map_builder &map, tape_scan &scan, tape_map &m, report_extras *x,
              bool hold, size_t *stop_before) {
  walk_event ev;
  progress_counts counts;
  for (;;) {
    w.opts.reading = m.digest || scan.wants_bytes() ? walk_bytes : walk_runs;
    if (!walk_next(w, ev)) break;
    walk_progress(counts, ev, w.fd);
    if (ev.kind == walk_event::reread || ev.kind == walk_event::skipped) progress_clear();
    tell_recovery(o, m, ev);
    if (o.html) report_note(*x, ev);
    scan.add(ev, w);  // first: a file the map ends, the scan has ended too
    const auto added = map.add(ev);
    if (added != map_nothing) progress_clear();  // the status line gives way to the listing's
    switch (added) {
      case map_nothing: break;
      case map_failed: return -1;
      case map_file_done:
        label_map_file(scan, m.files.back());
        if (!hold) print_file(o, m, m.files.size() - 1, 0);
        break;
      case map_stop_met:
        label_map_stop(scan, m.stop);
        *stop_before = m.files.size();
        if (!o.json_out && !hold) std::printf("%s\n", map_stop_line(m).c_str());
        break;
    }
  }
  progress_clear();
  return 0;
}

// The digests of an image's files, made side by side from opens of their
// own once the walk (which read no bytes) has found the files, and the
// files printed in tape order as their digests come.  Returns 0, or -1 after
// the reason when the image could not be read again as the walk read it.
int digest_image(const options &o, tape_map &m, size_t stop_before) {
  if (m.stop.met && stop_before == 0 && !o.json_out) std::printf("%s\n", map_stop_line(m).c_str());
  std::vector<digest_span> spans;
  for (const map_file &f : m.files) spans.push_back({f.number, f.blocks});
  m.digest = true;
  progress_size(0);        // the files' digests go at their own pace, not the walk's
  progress_counts counts;  // the files digested so far, for the status line
  int r = image_digests(m.name.c_str(), spans, m.read_size, digest_threads(spans.size()),
                        [&](size_t i, const std::string &sha) {
                          m.files[i].sha256 = sha;
                          progress_clear();
                          print_file(o, m, i, stop_before);
                          counts.file = m.files[i].number;
                          counts.file_blocks = static_cast<uint64_t>(m.files[i].blocks);
                          counts.file_bytes = static_cast<uint64_t>(m.files[i].bytes);
                          counts.blocks += counts.file_blocks;
                          counts.bytes += counts.file_bytes;
                          progress_note(counts);
                        });
  progress_clear();
  if (r < 0) {
    std::fprintf(stderr, "reelmap: %s: the image could not be read again for its digests: %s\n",
                 shell_word(m.name.c_str()).c_str(), std::strerror(errno));
  }
  return r;
}

// A listing that cannot be finished: its JSON document closed all the same,
// with the reason, so that it stays one whole document.  The exit status.
int cut_short(const options &o, const char *why) {
  if (o.json_out) {
    json j;
    j["error"] = why;
    j["status"] = status_stopped;
    std::printf("],%s\n", map_json_line(j).substr(1).c_str());
  }
  return status_stopped;
}

// The page of tape number n (from 1) of the command line: FILE itself for
// one tape, else FILE with -n before its extension ("map.html" makes
// "map-2.html"; "map" makes "map-2").
std::string page_path(const options &o, int n) {
  const std::string f = o.html;
  if (o.tapes == 1) return f;
  const size_t slash = f.rfind('/');
  const size_t dot = f.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  const std::string tag = "-" + std::to_string(n);
  return ext ? f.substr(0, dot) + tag + f.substr(dot) : f + tag;
}

// The page of the tape, with what the walk noted in x, the data sets of its
// labels and what the drive said.  Returns 0, or -1 after the reason.
int write_page(const options &o, int n, const tape_map &m, const tape_scan &scan, report_extras &x) {
  x.tool = "reelmap";
  x.version = REELTOOLS_VERSION;
  x.date = report_date_now();
  for (const label_map_name &l : label_map_names(scan)) x.labels.push_back({l.file, l.name, l.kind});
  const std::string path = page_path(o, n);
  if (report_write(path.c_str(), report_html(m, x)) == 0) return 0;
  std::fprintf(stderr, "reelmap: cannot write the page %s: %s\n", shell_word(path.c_str()).c_str(),
               std::strerror(errno));
  return -1;
}

// Lists one tape, number n (from 1) of the command line; returns its exit
// status.
int map_one(const char *name, const options &o, int n) {
  tape_map m;
  m.name = name;
  m.digest = o.digest;
  // "-" is standard input, read as it comes.
  const bool from_stdin = std::strcmp(name, "-") == 0;
  int fd = tape_open(from_stdin ? "/dev/stdin" : name, O_RDONLY);
  if (fd < 0) return refuse(o, name, false, errno);
  m.image = tape_kind(fd) == tape_image;
  progress_size(progress_image_size(fd));
  m.format = tape_format_name(fd, &m.compression);
  if (walk_drive_open(fd, "reelmap:", name, o.fixed_block) < 0) {
    const char *why = tape_reason();
    (void)tape_close(fd);  // never read; the drive's refusal is the news
    return refused(o, name, why ? why : "the drive refused variable blocks");
  }
  // An image's files are digested side by side after a walk that reads
  // their sizes alone (each open of an image file starts at its load
  // point); a drive, a pipe and a compressed image are one stream each,
  // digested as it is read.
  // A pipe given by its path (a FIFO, /dev/stdin, <(...)) is read once, as
  // "-" is: only a file can be opened again.
  struct stat sb {};
  const bool a_file = !from_stdin && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  const bool side_by_side = o.digest && m.image && a_file && !m.compression;
  if (side_by_side) m.digest = false;
  walk_opts wo;
  wo.read_size = o.read_size;
  wo.retry = o.retry;
  wo.stop_on_alert = o.stop_on_alert;
  wo.tag = "reelmap:";
  wo.name = name;
  walker w;
  if (walk_start(w, fd, wo) < 0) {
    int e = errno;
    (void)tape_close(fd);  // it was never read; the failed query is the news
    return refuse(o, name, true, e);
  }
  if (w.start_block > 0) {
    std::fprintf(stderr,
                 "reelmap: %s stands at block %" PRId64 " of file %" PRId64 ": that file is listed from there\n", name,
                 w.start_block, w.start_file);
  }
  map_builder map(m, w);
  tape_scan scan(w.start_file);
  if (o.json_out) std::printf("%s", map_json_head(m).c_str());
  size_t stop_before = 0;
  report_extras x;
  int r = list_tape(o, w, map, scan, m, &x, side_by_side, &stop_before);
  if (!walk_complete(m.end)) {
    if (const char *why = tape_reason()) m.damage_why = why;  // what the format's reader said of it
  }
  m.format = tape_format_name(fd, &m.compression);  // what the reading showed (HET records after AWS ones)
  // Nothing was written to the tape: its close has nothing left to fail.
  (void)tape_close(fd);
  drive_facts drive;
  const bool a_drive = walk_drive_closed("reelmap:", name, &drive);
  if (r == 0 && side_by_side && digest_image(o, m, stop_before) < 0)
    return cut_short(o, "the image could not be read again for its digests");
  if (r < 0) {
    // A digest that cannot be made is never printed as if it had been.
    std::fprintf(stderr, "reelmap: OpenSSL's SHA-256 failed\n");
    return cut_short(o, "OpenSSL's SHA-256 failed");
  }
  // A data set whose trailer does not count the blocks read, or that has
  // none, is the tape's own word that data is missing, as a bad block is.
  label_map_tail(scan, m);
  if (a_drive) {
    m.more["drive"] = drive_json(drive);
    if (o.html) report_drive(x, drive);
  }
  const std::vector<std::string> faults = label_map_faults(scan, walk_complete(m.end));
  int status = map_status(m);
  if (o.json_out) {
    std::printf("%s\n", map_json_tail(m, status).c_str());
  } else {
    std::printf("%s\n%s\n", map_end_line(m).c_str(), map_total_line(m).c_str());
    // A plain SIMH image, the tools' own, is listed as it always was.
    if (m.image && m.format && (std::strcmp(m.format, "simh") != 0 || m.compression))
      std::printf("format: %s%s%s\n", m.format, m.compression ? ", " : "", m.compression ? m.compression : "");
  }
  if (status != status_ok) explain(m);
  for (const std::string &f : faults) std::fprintf(stderr, "reelmap: %s: %s\n", name, f.c_str());
  if (o.html && write_page(o, n, m, scan, x) < 0 && status < status_usage) status = status_usage;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // A listing reaches a pipe or a file line by line, as each file is read.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);  // before any output: cannot fail
  // The termination signals set a drive's block size back on the way out.
  if (progress_setup("reelmap:") != 0 || tape_signals_setup() != 0) {
    std::fprintf(stderr, "reelmap: signal handlers: %s\n", std::strerror(errno));
    return status_usage;
  }
  options o;
  const cli::program prog{"reelmap", print_help};
  enum { opt_json = 256, opt_skip, opt_format, opt_html, opt_fixed, opt_stop_alert };
  // clang-format off
  static const struct option longs[] = {
      {"json", no_argument, nullptr, opt_json},
      {"skip-bad-stretch", no_argument, nullptr, opt_skip},
      {"format", required_argument, nullptr, opt_format},
      {"html", required_argument, nullptr, opt_html},
      {"fixed-block", no_argument, nullptr, opt_fixed},
      {"stop-on-alert", no_argument, nullptr, opt_stop_alert},
      cli::help_option,
      cli::version_option,
      {nullptr, 0, nullptr, 0},
  };
  // clang-format on
  for (int c; (c = cli::next_option(argc, argv, ":b:cr:", longs)) != -1;) {
    switch (c) {
      case 'b':
        if (cli::read_size_option(prog, optarg, o.read_size) < 0) return cli::usage_error(prog);
        break;
      case 'c': o.digest = true; break;
      case 'r':
        if (cli::rereads_option(prog, optarg, o.retry.rereads) < 0) return cli::usage_error(prog);
        break;
      case opt_skip: o.retry.skip_bad_stretch = true; break;
      case opt_format:
        if (tape_set_format(optarg) < 0) {
          std::fprintf(stderr, "reelmap: %s\n", tape_reason());
          return cli::usage_error(prog);
        }
        break;
      case opt_json: o.json_out = true; break;
      case opt_html: o.html = optarg; break;
      case opt_fixed: o.fixed_block = true; break;
      case opt_stop_alert: o.stop_on_alert = true; break;
      default: return cli::option_end(prog, c, argv);
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "reelmap: no tape given\n");
    return cli::usage_error(prog);
  }
  int status = status_ok;
  o.tapes = argc - optind;
  const bool several = o.tapes > 1;
  for (int i = optind; i < argc; ++i) {
    // The name as the shell reads it back, on its one line whatever it holds.
    if (several && !o.json_out) {
      std::printf("%stape: %s\n", i > optind ? "\n" : "", shell_word_line(argv[i], shell_also_plain).c_str());
    }
    int s = map_one(argv[i], o, i - optind + 1);
    if (s > status) status = s;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelmap: cannot write the listing: %s\n", std::strerror(errno));
    return status > status_usage ? status : status_usage;
  }
  return status;
}
