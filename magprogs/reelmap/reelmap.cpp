// reelmap: what is on a tape, file by file: its blocks, its bytes, the block
// sizes in tape order, the bad blocks where they are and how the data ends;
// with -c a SHA-256 of each file's data bytes.
//
// A tape is read from where it stands, forward only, through the same tape
// layer as the copying tools, so that a drive is never rewound and a listing
// shows what reeldump and reelcopy would meet.  A file's bytes are those of
// its good blocks: exactly what reeldump writes to its disc file for it, so
// the digest of -c equals sha256sum of that disc file.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell_word.h"
#include "core/tcore.h"  // max_blksize: the largest block the tools accept
#include "tape/retry.h"
#include "tape/tape.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace {

using json = nlohmann::ordered_json;

// Exit statuses; with several tapes the highest of them.
enum : int {
  S_OK = map_ok,            // read to the end of the recorded data
  S_USAGE = 1,              // usage, open and output failures
  S_BAD = map_bad,          // the tape holds bad blocks
  S_STOPPED = map_stopped,  // damage, a block too long or a read that could not go on
};

struct options {
  size_t read_size = max_blksize;
  bool digest = false;
  bool json_out = false;
};

// The cut suggested for a damaged image leaves these unquoted in its name
// as well, which no shell takes for anything but themselves in an argument.
constexpr const char *shell_also_plain = "=:,@%";

// A command line that cannot be run, after its reason: the hint, and the
// exit status.
int usage_error() {
  std::fprintf(stderr, "Try 'reelmap --help' for more information.\n");
  return S_USAGE;
}

// The end of --help and --version: 0, or 1 when standard output did not
// take the text.
int text_printed() { return std::fflush(stdout) == 0 ? S_OK : S_USAGE; }

void print_help() {
  std::printf(
      "Usage: reelmap [-c] [-b SIZE] [--json] TAPE...\n"
      "List what is on each TAPE, a SIMH tape image or a tape drive: one line per\n"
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
      "  --json     one JSON document per tape, one line each\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Exit status: 0 when the tape was read to the end of its data, 1 for usage,\n"
      "open and output failures, 2 when it holds bad blocks, 3 for damage or a read\n"
      "that could not go on (eleven failed reads in a row end a listing, as they end\n"
      "a copy); with several tapes the highest of them.\n",
      max_blksize, max_blksize);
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
      if (m.marks + m.blocks > 0) {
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
        std::fprintf(stderr,
                     "reelmap: %s: no SIMH tape image: no block or file mark before the damage at byte %" PRId64 "\n",
                     name, e.offset);
      }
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
int refuse(const options &o, const char *name, bool opened, int err) {
  if (opened) std::fprintf(stderr, "reelmap: %s: not a tape: %s\n", name, std::strerror(err));
  else std::fprintf(stderr, "reelmap: cannot open %s: %s\n", name, std::strerror(err));
  if (o.json_out) {
    json j;
    j["version"] = map_json_version;
    j["tape"] = name;
    j["error"] = std::string(opened ? "not a tape: " : "cannot open: ") + std::strerror(err);
    j["files"] = json::array();
    j["status"] = S_USAGE;
    std::printf("%s\n", map_json_line(j).c_str());
  }
  return S_USAGE;
}

// Walks the tape to the end of its data, or to where it cannot go on,
// printing each file as it is complete.  Returns 0, or -1 when a digest
// failed.
int list_tape(const options &o, walker &w, map_builder &map, tape_map &m) {
  walk_event ev;
  while (walk_next(w, ev)) {
    switch (map.add(ev)) {
      case map_nothing: break;
      case map_failed: return -1;
      case map_file_done:
        if (o.json_out) std::printf("%s%s", m.files.size() > 1 ? "," : "", map_file_json(m, m.files.back()).c_str());
        else std::printf("%s\n", map_file_line(m, m.files.back()).c_str());
        break;
      case map_stop_met:
        if (!o.json_out) std::printf("%s\n", map_stop_line(m).c_str());
        break;
    }
  }
  return 0;
}

// Lists one tape; returns its exit status.
int map_one(const char *name, const options &o) {
  tape_map m;
  m.name = name;
  m.digest = o.digest;
  int fd = tape_open(name, O_RDONLY);
  if (fd < 0) return refuse(o, name, false, errno);
  m.image = tape_kind(fd) == tape_image;
  walk_opts wo;
  wo.read_size = o.read_size;
  // Without a digest nothing looks at the bytes: an image need not copy them.
  wo.reading = o.digest ? walk_bytes : walk_sizes;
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
  if (o.json_out) std::printf("%s", map_json_head(m).c_str());
  int r = list_tape(o, w, map, m);
  // Nothing was written to the tape: its close has nothing left to fail.
  (void)tape_close(fd);
  if (r < 0) {
    // A digest that cannot be made is never printed as if it had been.
    std::fprintf(stderr, "reelmap: OpenSSL's SHA-256 failed\n");
    std::exit(S_STOPPED);
  }
  int status = map_status(m);
  if (o.json_out) {
    std::printf("%s\n", map_json_tail(m, status).c_str());
  } else {
    std::printf("%s\n%s\n", map_end_line(m).c_str(), map_total_line(m).c_str());
  }
  if (status != S_OK) explain(m);
  return status;
}

int read_size_arg(const char *s, size_t &size) {
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 0 || v > max_blksize) return -1;
  size = v == 0 ? static_cast<size_t>(max_blksize) : static_cast<size_t>(v);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  enum { opt_json = 256, opt_help, opt_version };
  static const struct option longs[] = {
      {"json", no_argument, nullptr, opt_json},
      {"help", no_argument, nullptr, opt_help},
      {"version", no_argument, nullptr, opt_version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below say it in this program's words
  for (int c; (c = getopt_long(argc, argv, ":b:c", longs, nullptr)) != -1;) {
    switch (c) {
      case 'b':
        if (read_size_arg(optarg, o.read_size) < 0) {
          std::fprintf(stderr, "reelmap: read size %s out of range (1 to %d)\n", optarg, max_blksize);
          return usage_error();
        }
        break;
      case 'c': o.digest = true; break;
      case opt_json: o.json_out = true; break;
      case opt_help: print_help(); return text_printed();
      case opt_version: std::printf("reelmap (reeltools) %s\n", REELTOOLS_VERSION); return text_printed();
      case ':': std::fprintf(stderr, "reelmap: option -%c needs a value\n", optopt); return usage_error();
      default:
        if (optopt) std::fprintf(stderr, "reelmap: unknown option -%c\n", optopt);
        else std::fprintf(stderr, "reelmap: unknown option %s\n", argv[optind - 1]);
        return usage_error();
    }
  }
  if (optind >= argc) {
    std::fprintf(stderr, "reelmap: no tape given\n");
    return usage_error();
  }
  int status = S_OK;
  const bool several = argc - optind > 1;
  for (int i = optind; i < argc; ++i) {
    // The name as the shell reads it back, on its one line whatever it holds.
    if (several && !o.json_out) {
      std::printf("%stape: %s\n", i > optind ? "\n" : "", shell_word_line(argv[i], shell_also_plain).c_str());
    }
    int s = map_one(argv[i], o);
    if (s > status) status = s;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelmap: cannot write the listing: %s\n", std::strerror(errno));
    return status > S_USAGE ? status : S_USAGE;
  }
  return status;
}
