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

#include <openssl/evp.h>

#include <cctype>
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
#include "tape/formats.h"
#include "tape/tape.h"

namespace {

using json = nlohmann::ordered_json;

// Exit statuses; with several tapes the highest of them.
enum : int {
  S_OK = 0,       // read to the end of the recorded data
  S_USAGE = 1,    // usage, open and output failures
  S_BAD = 2,      // the tape holds bad blocks
  S_STOPPED = 3,  // damage, a block too long or a read that could not go on
};

struct options {
  size_t read_size = max_blksize;
  bool digest = false;
  bool json_out = false;
};

// Blocks of one kind and size in a row: the run-length form of a file.
struct block_run {
  enum kind_t { good, bad, too_long } kind = good;
  int64_t size = -1;  // good: its bytes; bad: bytes recovered; too_long: its size; -1: not known
  int64_t count = 0;
};

// One tape file, as far as it was read.
struct tape_file {
  int64_t number = 0;
  int64_t blocks = 0;  // good and bad
  int64_t bytes = 0;   // of the good blocks only
  int64_t bad = 0;
  std::vector<block_run> runs;
};

// How the reading of a tape ended.
struct ending {
  enum kind_t {
    marks,     // two file marks in a row
    end,       // the end of the recorded data
    eom,       // an image's end-of-medium word
    damage,    // an image where no object can be made out
    too_long,  // a block larger than the read size; the tape stays before it
    failed,    // a read failed otherwise
    position,  // the file mark could not be passed
    errors,    // the 11th failed read in a row, where the copying tools end too
  } kind = end;
  bool after_mark = false;  // end, eom: a file mark came right before
  int64_t offset = -1;      // damage: where on the image
  int64_t size = -1;        // damage: the image's size; too_long: the block's, -1 not known
  int error = 0;            // failed, position: errno
};

// The tape being listed.
struct tape_map {
  const char *name = nullptr;
  bool image = false;
  const char *format = nullptr;                       // an image's format ("simh", "aws", ...)
  const char *compression = nullptr;                  // what it is read through ("gzip"), or none
  std::string damage_why;                             // what the format's reader says of damage
  int64_t files = 0, blocks = 0, bytes = 0, bad = 0;  // totals
  int64_t marks = 0;                                  // file marks read
  int64_t at_file = 0;                                // the file being read
  ending end;
};

const char *const json_end_kind[] = {"marks", "end", "eom", "damage", "too_long", "failed", "position", "errors"};

// Failed reads in a row that are read over, as reeldump and reelcopy read
// them over: the next ends the listing.  On a drive it is also what ends a
// listing at an unreadable stretch, which fails every read where it stands
// and reads just like a row of bad blocks.
constexpr int errors_survived = 10;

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
      "List what is on each TAPE, a tape image (SIMH, AWS, HET, TPC, P7B, compressed\n"
      "or not; - is standard input) or a tape drive: one line per\n"
      "tape file with its blocks, its bytes and its block sizes in tape order, the\n"
      "bad blocks where they are, then how the recorded data ends and the totals.\n"
      "A tape is read from where it stands and never rewound.\n"
      "\n"
      "  -b SIZE    bytes asked for by each read, 1 to %d (default %d);\n"
      "             a longer block is reported with its size and ends the listing\n"
      "  -c         a SHA-256 of each file's data bytes, equal to sha256sum of the\n"
      "             disc file that reeldump writes for it without -s and -B\n"
      "  --json     one JSON document per tape, one line each\n"
      "  --format NAME  read each TAPE as an image of this format (simh, aws,\n"
      "             het, tpc, p7b) in place of what its contents tell\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Exit status: 0 when the tape was read to the end of its data, 1 for usage,\n"
      "open and output failures, 2 when it holds bad blocks, 3 for damage or a read\n"
      "that could not go on (eleven failed reads in a row end a listing, as they end\n"
      "a copy); with several tapes the highest of them.\n",
      max_blksize, max_blksize);
}

// A digest that cannot be made is never printed as if it had been.
[[noreturn]] void digest_failed() {
  std::fprintf(stderr, "reelmap: OpenSSL's SHA-256 failed\n");
  std::exit(S_STOPPED);
}

// The SHA-256 of one file's data bytes.
class file_digest {
 public:
  file_digest() : ctx_(EVP_MD_CTX_new()) {}
  ~file_digest() { EVP_MD_CTX_free(ctx_); }
  file_digest(const file_digest &) = delete;
  file_digest &operator=(const file_digest &) = delete;
  void start() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digest_failed();
  }
  void add(const void *p, size_t n) {
    if (EVP_DigestUpdate(ctx_, p, n) != 1) digest_failed();
  }
  // The digest in hex.
  std::string finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) digest_failed();
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", md[i]);
      hex += two;
    }
    return hex;
  }

 private:
  EVP_MD_CTX *ctx_;
};

void add_block(tape_file &f, block_run::kind_t kind, int64_t size) {
  if (!f.runs.empty() && f.runs.back().kind == kind && f.runs.back().size == size) {
    ++f.runs.back().count;
  } else {
    f.runs.push_back({kind, size, 1});
  }
}

// The run-length form: "800x3 1024 BAD:500 BADx2 LONG:2000000".
std::string sizes_text(const tape_file &f) {
  std::string s;
  for (const auto &r : f.runs) {
    if (!s.empty()) s += ' ';
    if (r.kind == block_run::bad) s += "BAD";
    if (r.kind == block_run::too_long) s += "LONG";
    if (r.kind != block_run::good && r.size >= 0) s += ':';
    if (r.size >= 0) s += std::to_string(r.size);
    if (r.count > 1) s += 'x' + std::to_string(r.count);
  }
  return s;
}

json sizes_json(const tape_file &f) {
  json a = json::array();
  for (const auto &r : f.runs) {
    json o = json::object();
    if (r.kind == block_run::good) {
      o["size"] = r.size;
    } else if (r.kind == block_run::bad) {
      o["bad"] = true;
      if (r.size >= 0) o["recovered"] = r.size;
    } else {
      o["too_long"] = true;
      if (r.size >= 0) o["size"] = r.size;
    }
    o["count"] = r.count;
    a.push_back(std::move(o));
  }
  return a;
}

// Bytes of a name that are no UTF-8 are replaced in JSON, never refused.
std::string json_line(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A file is complete: its line of the listing.
void print_file(const options &o, const tape_file &f, const std::string &sha, bool first) {
  if (o.json_out) {
    json j;
    j["file"] = f.number;
    j["blocks"] = f.blocks;
    j["bytes"] = f.bytes;
    j["bad"] = f.bad;
    if (o.digest) j["sha256"] = sha;
    j["sizes"] = sizes_json(f);
    std::printf("%s%s", first ? "" : ",", json_line(j).c_str());
    return;
  }
  std::printf("file %" PRId64 ": %" PRId64 " blocks, %" PRId64 " bytes", f.number, f.blocks, f.bytes);
  if (o.digest) std::printf(", sha256 %s", sha.c_str());
  std::string s = sizes_text(f);
  std::printf("%s%s\n", s.empty() ? "" : ": ", s.c_str());
}

// The line that says how the data ends.
std::string ending_text(const tape_map &m, size_t read_size) {
  const ending &e = m.end;
  char buf[256];
  switch (e.kind) {
    case ending::marks: return "two file marks";
    case ending::end:
    case ending::eom: {
      std::string t = e.kind == ending::eom ? "an end-of-medium marker" : "the end of the data";
      if (e.after_mark) t += " after a file mark";
      else if (m.files > 0) t += ", no file mark after the last block";
      return t;
    }
    case ending::damage:
      // A stream (a pipe, a compressed image) has no size to tell.
      if (e.size < 0) std::snprintf(buf, sizeof buf, "damage at byte %" PRId64, e.offset);
      else std::snprintf(buf, sizeof buf, "damage at byte %" PRId64 " of %" PRId64, e.offset, e.size);
      return buf;
    case ending::too_long:
      if (e.size >= 0) {
        std::snprintf(buf, sizeof buf, "a block of %" PRId64 " bytes, longer than the read size %zu", e.size,
                      read_size);
      } else {
        std::snprintf(buf, sizeof buf, "a block longer than the read size %zu", read_size);
      }
      return buf;
    case ending::failed: return std::string("a read failed: ") + std::strerror(e.error);
    case ending::position: return std::string("the file mark could not be passed: ") + std::strerror(e.error);
    case ending::errors: return std::to_string(errors_survived + 1) + " failed reads in a row";
  }
  return {};
}

json ending_json(const tape_map &m, size_t read_size) {
  const ending &e = m.end;
  json j;
  j["kind"] = json_end_kind[e.kind];
  switch (e.kind) {
    case ending::marks: break;
    case ending::end:
    case ending::eom: j["after_mark"] = e.after_mark; break;
    case ending::damage:
      j["offset"] = e.offset;
      j["image_size"] = e.size >= 0 ? json(e.size) : json(nullptr);
      break;
    case ending::too_long:
      j["size"] = e.size >= 0 ? json(e.size) : json(nullptr);
      j["read_size"] = read_size;
      break;
    case ending::failed:
    case ending::position: j["error"] = std::strerror(e.error); break;
    case ending::errors: break;
  }
  return j;
}

int status_of(const tape_map &m) {
  switch (m.end.kind) {
    case ending::marks:
    case ending::end:
    case ending::eom: return m.bad > 0 ? S_BAD : S_OK;
    default: return S_STOPPED;
  }
}

// What a non-zero status means for this tape, on standard error.
void explain(const tape_map &m, size_t read_size) {
  const ending &e = m.end;
  const char *name = m.name;
  if (m.bad > 0) {
    std::fprintf(stderr, "reelmap: %s: %" PRId64 " bad block%s; %s bytes are in no total and no checksum\n", name,
                 m.bad, m.bad == 1 ? "" : "s", m.bad == 1 ? "its" : "their");
  }
  switch (e.kind) {
    case ending::damage:
      if (m.marks + m.blocks > 0 && e.size < 0) {
        // Read as a stream: the cut is made on the image once it is a file.
        std::fprintf(stderr,
                     "reelmap: %s: damage at byte %" PRId64
                     " of the image read %s: the whole objects end there\n"
                     "reelmap: %s: to keep them, %s and cut that file at byte %" PRId64 "\n",
                     name, e.offset, m.compression ? "through its decompressor" : "from the pipe", name,
                     m.compression ? "decompress the image" : "save the image to a file", e.offset);
      } else if (m.marks + m.blocks > 0) {
        // Everything before the damage is whole objects: an image cut there
        // is a sound tape whose last file at most lacks its closing mark.
        std::fprintf(stderr,
                     "reelmap: %s: damage at byte %" PRId64 " of %" PRId64
                     ": the whole objects end there\n"
                     "reelmap: %s: to keep them and drop the %" PRId64
                     " bytes after, cut the image there:\n"
                     "  truncate -s %" PRId64 " %s\n",
                     name, e.offset, e.size, name, e.size - e.offset, e.offset,
                     shell_word(name, shell_also_plain).c_str());
      } else {
        std::string f = m.format ? m.format : "simh";
        for (auto &c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::fprintf(stderr,
                     "reelmap: %s: no %s tape image: no block or file mark before the damage at byte %" PRId64 "\n",
                     name, f.c_str(), e.offset);
      }
      if (!m.damage_why.empty()) std::fprintf(stderr, "reelmap: %s: %s\n", name, m.damage_why.c_str());
      break;
    case ending::too_long:
      if (e.size > max_blksize) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block of %" PRId64
                     " bytes, longer than the tools read (%d)\n",
                     name, m.at_file, e.size, max_blksize);
      } else if (e.size >= 0) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block of %" PRId64
                     " bytes, longer than the read size %zu; read it with -b %" PRId64 "\n",
                     name, m.at_file, e.size, read_size, e.size);
      } else if (read_size < static_cast<size_t>(max_blksize)) {
        std::fprintf(stderr,
                     "reelmap: %s: file %" PRId64 " holds a block longer than the read size %zu; read it with -b %d\n",
                     name, m.at_file, read_size, max_blksize);
      } else {
        std::fprintf(stderr, "reelmap: %s: file %" PRId64 " holds a block longer than the tools read (%d)\n", name,
                     m.at_file, max_blksize);
      }
      break;
    case ending::failed:
      std::fprintf(stderr, "reelmap: %s: a read in file %" PRId64 " failed: %s\n", name, m.at_file,
                   std::strerror(e.error));
      if (!m.damage_why.empty()) std::fprintf(stderr, "reelmap: %s: %s\n", name, m.damage_why.c_str());
      break;
    case ending::position:
      std::fprintf(stderr, "reelmap: %s: the mark after file %" PRId64 " could not be passed: %s\n", name, m.at_file,
                   std::strerror(e.error));
      break;
    case ending::errors:
      std::fprintf(stderr,
                   "reelmap: %s: %d reads in a row failed in file %" PRId64
                   ": reeldump and reelcopy end there with a read error, and nothing after is listed\n",
                   name, errors_survived + 1, m.at_file);
      break;
    default: break;
  }
}

void print_start(const options &o, const tape_map &m, int64_t file, int64_t block) {
  if (!o.json_out) return;
  json j;
  j["tape"] = m.name;
  j["kind"] = m.image ? "image" : "device";
  if (m.image) {
    j["format"] = m.format;
    j["compression"] = m.compression ? json(m.compression) : json(nullptr);
  }
  j["read_size"] = o.read_size;
  j["start"] = {{"file", file}, {"block", block}};
  // The files follow as they are read: the document is closed by print_end.
  std::string head = json_line(j);
  head.pop_back();
  std::printf("%s,\"files\":[", head.c_str());
}

void print_end(const options &o, const tape_map &m, int status) {
  if (o.json_out) {
    json j;
    j["end"] = ending_json(m, o.read_size);
    j["total"] = {{"files", m.files}, {"blocks", m.blocks}, {"bytes", m.bytes}, {"bad", m.bad}};
    j["status"] = status;
    std::printf("],%s\n", json_line(j).c_str() + 1);
    return;
  }
  std::printf("end: %s\n", ending_text(m, o.read_size).c_str());
  std::printf("total: %" PRId64 " files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks\n", m.files,
              m.blocks, m.bytes, m.bad);
  // A plain SIMH image, the tools' own, is listed as it always was.
  if (m.image && (std::strcmp(m.format, "simh") != 0 || m.compression))
    std::printf("format: %s%s%s\n", m.format, m.compression ? ", " : "", m.compression ? m.compression : "");
}

// A tape that cannot be listed at all: the reason on standard error, and in
// an inventory a line that says so.
int refuse(const options &o, const char *name, bool opened, int err) {
  if (opened) std::fprintf(stderr, "reelmap: %s: not a tape: %s\n", name, std::strerror(err));
  else std::fprintf(stderr, "reelmap: cannot open %s: %s\n", name, std::strerror(err));
  if (o.json_out) {
    json j;
    j["tape"] = name;
    j["error"] = std::string(opened ? "not a tape: " : "cannot open: ") + std::strerror(err);
    j["status"] = S_USAGE;
    std::printf("%s\n", json_line(j).c_str());
  }
  return S_USAGE;
}

// Reads the tape on fd from where it stands to the end of its data, or to
// where it cannot go on, printing each file as it is complete.
void read_tape(int fd, const options &o, unsigned char *buf, tape_map &m, int64_t fileno) {
  file_digest sum;
  std::string sha;
  tape_file f;
  f.number = fileno;
  bool passed_mark = false;  // the current file began at a mark passed in this run
  int n_err = 0;             // failed reads since the last block; a mark does not reset it
  bool listed_any = false;
  if (o.digest) sum.start();
  auto finish_file = [&] {
    if (o.digest) sha = sum.finish();
    print_file(o, f, sha, !listed_any);
    listed_any = true;
    ++m.files;
    m.blocks += f.blocks;
    m.bytes += f.bytes;
    m.bad += f.bad;
  };
  for (;;) {
    // Without a digest nothing looks at the bytes: an image need not copy them.
    ssize_t r = o.digest ? tape_read(fd, buf, o.read_size) : tape_pass(fd, buf, o.read_size);
    int err = errno;
    tape_met met;
    if (tape_last(fd, &met) < 0) met.kind = r > 0 ? tape_met::block : tape_met::failed;
    if (r > 0) {
      n_err = 0;
      ++f.blocks;
      f.bytes += r;
      add_block(f, block_run::good, r);
      if (o.digest) sum.add(buf, static_cast<size_t>(r));
      continue;
    }
    m.at_file = f.number;
    if (r < 0 && met.kind == tape_met::bad) {
      // The tape has moved past it; its bytes, if any, are not to be trusted.
      ++f.blocks;
      ++f.bad;
      add_block(f, block_run::bad, met.length);
      if (n_err++ < errors_survived) continue;
      m.end.kind = ending::errors;
      finish_file();
      return;
    }
    if (r == 0 && met.kind != tape_met::end && met.kind != tape_met::eom) {
      // A file mark.  An empty file entered over a mark makes two in a row.
      ++m.marks;
      if (passed_mark && f.blocks == 0) {
        m.end.kind = ending::marks;
        return;
      }
      finish_file();
      if (tape_op(fd, MTFSF, 1) < 0) {
        m.end.kind = ending::position;
        m.end.error = errno;
        return;
      }
      f = tape_file{};
      f.number = m.at_file + 1;
      passed_mark = true;
      if (o.digest) sum.start();
      continue;
    }
    if (r == 0) {
      m.end.kind = met.kind == tape_met::eom ? ending::eom : ending::end;
      m.end.after_mark = passed_mark && f.blocks == 0;
      if (f.blocks > 0) finish_file();  // a blank tape, or an empty file at the end, lists none
      return;
    }
    // The reading cannot go on here; what the file held so far is listed.
    if (met.kind == tape_met::too_long) {
      add_block(f, block_run::too_long, met.length);
      m.end.kind = ending::too_long;
      m.end.size = met.length;
    } else if (met.kind == tape_met::damage) {
      m.end.kind = ending::damage;
      m.end.offset = met.offset;
      m.end.size = met.size;
      if (const char *why = tape_reason()) m.damage_why = why;
    } else {
      m.end.kind = ending::failed;
      m.end.error = err;
      if (const char *why = tape_reason()) m.damage_why = why;
    }
    if (f.blocks > 0 || !f.runs.empty()) finish_file();
    return;
  }
}

// Lists one tape; returns its exit status.
int map_one(const char *name, const options &o, unsigned char *buf) {
  tape_map m;
  m.name = name;
  // "-" is standard input, read as it comes.
  int fd = tape_open(std::strcmp(name, "-") == 0 ? "/dev/stdin" : name, O_RDONLY);
  if (fd < 0) {
    const int e = errno;
    if (const char *why = tape_reason()) std::fprintf(stderr, "reelmap: %s\n", why);
    return refuse(o, name, false, e);
  }
  m.image = tape_kind(fd) == tape_image;
  m.format = tape_format_name(fd, &m.compression);
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) {
    int e = errno;
    (void)tape_close(fd);  // it was never read; the failed query is the news
    return refuse(o, name, true, e);
  }
  if (st.mt_blkno > 0) {
    std::fprintf(stderr, "reelmap: %s stands at block %d of file %d: that file is listed from there\n", name,
                 st.mt_blkno, st.mt_fileno);
  }
  print_start(o, m, st.mt_fileno, st.mt_blkno > 0 ? st.mt_blkno : 0);
  read_tape(fd, o, buf, m, st.mt_fileno);
  m.format = tape_format_name(fd, &m.compression);  // what the reading showed (HET records after AWS ones)
  // Nothing was written to the tape: its close has nothing left to fail.
  (void)tape_close(fd);
  int status = status_of(m);
  print_end(o, m, status);
  if (status != S_OK) explain(m, o.read_size);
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
  enum { opt_json = 256, opt_help, opt_version, opt_format };
  static const struct option longs[] = {
      {"json", no_argument, nullptr, opt_json},
      {"format", required_argument, nullptr, opt_format},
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
      case opt_format:
        if (tape_set_format(optarg) < 0) {
          std::fprintf(stderr, "reelmap: %s\n", tape_reason());
          return usage_error();
        }
        break;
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
  // One buffer for every tape: a read of the full size always fits.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[o.read_size]);
  int status = S_OK;
  const bool several = argc - optind > 1;
  for (int i = optind; i < argc; ++i) {
    if (several && !o.json_out) std::printf("%stape: %s\n", i > optind ? "\n" : "", argv[i]);
    int s = map_one(argv[i], o, buf.get());
    if (s > status) status = s;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "reelmap: cannot write the listing: %s\n", std::strerror(errno));
    return status > S_USAGE ? status : S_USAGE;
  }
  return status;
}
