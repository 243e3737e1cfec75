// Which format an image holds, and the --format of the programs.
#include "tape/formats.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tape/fmt_tape.h"

const char tape_format_names[] =
    "simh, aws[:CHUNK][:strict], het[:zlib|bzip2|none[:LEVEL[:CHUNK]]][:strict], tpc, p7b";

namespace {

std::string forced;  // the format of tape_set_format(), or empty
write_opts forced_opts;
// The reason of the last refusal, the thread's own: several threads open
// images at once (the digests side by side).
thread_local std::string reason;
thread_local bool reason_set = false;

constexpr off_t probe_bytes = 1 << 20;  // the first records looked at go at most this far
constexpr int probe_objects = 8;

bool writable(const std::string &f) { return f == "simh" || f == "aws" || f == "het"; }

// The extensions of the compressions an image is read through.
constexpr const char *packed_ext[][2] = {{".gz", "gzip"}, {".bz2", "bzip2"}, {".xz", "xz"}, {".zst", "zstd"}};

// The name's last part, in lower case.
std::string base_name(const char *path) {
  std::string s(path);
  auto slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The compression the name's extension says (".gz": "gzip"), or nullptr.
const char *packed_by_name(const std::string &base) {
  for (const auto &z : packed_ext) {
    size_t k = std::strlen(z[0]);
    if (base.size() > k && base.compare(base.size() - k, k, z[0]) == 0) return z[1];
  }
  return nullptr;
}

// The name's extension, after that of a compression, in lower case.
std::string extension(const char *path) {
  std::string s = base_name(path);
  for (const auto &z : packed_ext) {
    size_t k = std::strlen(z[0]);
    if (s.size() > k && s.compare(s.size() - k, k, z[0]) == 0) {
      s.erase(s.size() - k);
      break;
    }
  }
  auto dot = s.rfind('.');
  return dot == std::string::npos ? std::string() : s.substr(dot + 1);
}

std::string upper(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// How the first records of src read in one format.
struct trial {
  bool fits = false;
  bool packed = false;  // AWS: compressed records met (HET)
  int objects = 0;      // whole objects before the damage
  std::string why;      // the damage
  int err = 0;          // the source failed
};

// With `whole`, a file is read to its end, and a stream fits only when its
// first megabyte is all it holds.
trial try_format(const std::string &f, byte_source &src, bool whole = false) {
  trial t;
  auto c = make_codec(f, src, write_opts{});
  off_t pos = 0;
  uint32_t tail = 0;
  for (;;) {
    if (whole && !src.seekable() && pos >= probe_bytes) return t;  // not known to read whole
    if (!whole && (t.objects >= probe_objects || pos >= probe_bytes)) break;
    fobj o;
    if (c->look(pos, tail, o, nullptr, 0) < 0) {
      // A stream that fails after whole objects (a compressed image cut
      // off) is what it holds up to there; the reading reports the fault.
      if (t.objects > 0) break;
      t.err = errno;
      return t;
    }
    if (o.kind == fobj::end) break;
    // A record longer than a stream keeps, or one framed soundly whose
    // contents cannot be taken, is the format's all the same: the reading
    // says what is wrong with it.
    if (o.kind == fobj::too_long || (o.kind == fobj::damage && o.framed)) {
      if (whole) return t;  // not read whole
      ++t.objects;
      break;
    }
    if (o.kind == fobj::damage) {
      t.why = o.why;
      t.packed = c->compressed_seen();
      return t;
    }
    if (o.kind != fobj::skip) ++t.objects;
    pos = o.next;
    tail = o.tail;
  }
  t.fits = true;
  t.packed = c->compressed_seen();
  return t;
}

void note(const char *path, const std::string &what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, path, what.c_str());
}

// P7B takes almost any bytes: a record is whatever runs up to the next byte
// with bit 7 set.  Contents that read whole, without damage, as SIMH,
// AWS/HET or TPC are that format: its name, or empty.
std::string reads_whole_as(byte_source &src) {
  for (const char *f : {"simh", "aws", "tpc"}) {
    trial t = try_format(f, src, true);
    if (t.fits && t.objects > 0) return std::string(f) == "aws" && t.packed ? "het" : f;
  }
  return {};
}

// The note that P7B, named by `given`, gives way to what the contents read
// whole as.
void note_not_p7b(const char *path, const std::string &other, const char *given) {
  note(path, "read as " + other + ", as its contents are (they read whole as " + upper(other) + "; " + given +
                 " P7B, which takes almost any bytes)");
}

// The format of src's contents, or empty with the reason set.
std::string detect(byte_source &src, const char *path, int &err) {
  err = 0;
  const std::string ext = extension(path);
  if (ext == "p7b") {
    const std::string other = reads_whole_as(src);
    if (!other.empty()) {
      note_not_p7b(path, other, "its name says");
      return other;
    }
  }
  for (const char *guess : {"tpc", "p7b"}) {
    if (ext != guess) continue;
    trial t = try_format(guess, src);
    if (t.err) {
      err = t.err;
      return {};
    }
    if (t.fits) {
      note(path, std::string("read as ") + (ext == "tpc" ? "TPC" : "P7B") +
                     ", as its name says (its first records fit; " + (ext == "tpc" ? "TPC" : "P7B") +
                     " cannot be told from its contents alone)");
      return guess;
    }
  }
  trial simh = try_format("simh", src);
  trial aws = try_format("aws", src);
  if (simh.err || aws.err) {
    err = simh.err ? simh.err : aws.err;
    return {};
  }
  const std::string chunked = aws.packed ? "het" : "aws";
  const std::string chunked_up = aws.packed ? "HET" : "AWS";
  if (simh.fits && aws.fits && simh.objects == 0 && aws.objects == 0) {
    // Nothing at all: a blank tape, as an empty image file is (a pipe that
    // nothing was written into reads so).
    size_t got = 0;
    if (src.at(0, 1, got) != nullptr && got == 0) return "simh";
  }
  if (simh.fits && aws.fits) {
    reason = std::string(path) + ": its first records fit both SIMH and " + chunked_up +
             ": --format simh or --format " + chunked + " tells which it is";
    reason_set = true;
    err = EMEDIUMTYPE;
    return {};
  }
  if (simh.fits) return "simh";
  if (aws.fits) return chunked;
  // Damaged early: the format that makes out more whole objects before its
  // damage is read up to there, where the reading shows the damage.
  if (simh.objects > aws.objects) return "simh";
  if (aws.objects > simh.objects) return chunked;
  // A .tap whose first object is already damaged is read as the SIMH image
  // its name says it is, so that the reading shows where the damage is.
  if (ext == "tap") return "simh";
  // Nothing fits: say what it looks like, and what would take it.
  std::string r =
      std::string(path) + ": no tape image format fits its contents (SIMH: " + simh.why + "; AWS/HET: " + aws.why + ")";
  trial tpc = try_format("tpc", src), p7b = try_format("p7b", src);
  if (simh.objects > 0)
    r += "; it looks like a SIMH or an " + chunked_up + " image damaged after " + std::to_string(simh.objects) +
         " objects: --format simh or --format " + chunked + " reads it up to the damage";
  else if (tpc.fits)
    r += "; its first records fit TPC, which only its name or --format tells: --format tpc reads it as one";
  else if (p7b.fits)
    r += "; its first records fit P7B, which only its name or --format tells: --format p7b reads it as one";
  else r += "; it looks like no tape image: --format simh, aws, het, tpc or p7b reads it as one all the same";
  reason = r;
  reason_set = true;
  err = EMEDIUMTYPE;
  return {};
}

// The format that the contents alone tell, or empty: no guess by name, no note.
std::string detect_quiet(byte_source &src, const char * /*path*/, int &err) {
  err = 0;
  trial simh = try_format("simh", src);
  trial aws = try_format("aws", src);
  if (simh.err || aws.err) {
    err = simh.err ? simh.err : aws.err;
    return {};
  }
  if (simh.fits == aws.fits) return {};
  if (simh.fits) return "simh";
  return aws.packed ? "het" : "aws";
}

std::string by_extension(const char *path) {
  const std::string ext = extension(path);
  if (ext == "aws") return "aws";
  if (ext == "het") return "het";
  return "simh";
}

int refuse(int err, const std::string &why) {
  reason = why;
  reason_set = true;
  errno = err;
  return -1;
}

// An output whose name says a compression is refused: images are written
// uncompressed, and a .gz of plain SIMH is what gunzip refuses.  One whose
// extension says another format than the one written gets a note.
int check_output_name(const char *path, const std::string &f, const write_opts &w) {
  const std::string base = base_name(path);
  if (const char *z = packed_by_name(base)) {
    return refuse(ENOTSUP, std::string(path) + ": its name says " + z +
                               "-compressed, and images are written uncompressed only: write it under a name " +
                               "without the extension, and compress it afterwards");
  }
  const std::string ext = extension(path);
  std::string says = ext == "tap" ? "simh" : ext;
  if (says != "simh" && says != "aws" && says != "het" && says != "tpc" && says != "p7b") return 0;
  // HET readers take AWS chunks, and a HET image of stored records is AWS.
  const std::string written = f == "het" && w.method == 0 ? "aws" : f;
  if (says == written || (says == "het" && written == "aws")) return 0;
  note(path, "written as " + upper(f) + ", though its name says " + upper(says));
  return 0;
}

}  // namespace

void tape_set_reason(const char *why) {
  reason_set = why != nullptr;
  reason = why ? why : "";
}

const char *tape_reason() {
  if (!reason_set) return nullptr;
  reason_set = false;
  return reason.c_str();
}

int tape_set_format(const char *name) {
  forced.clear();
  forced_opts = write_opts{};
  if (!name) return 0;
  std::string s(name);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t c = s.find(':', at);
    parts.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  for (auto &c : parts[0]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts[0] == "e11") parts[0] = "simh";  // read the same way
  const std::string &f = parts[0];
  auto number = [&](const std::string &t, long lo, long hi, long &v) {
    char *end = nullptr;
    errno = 0;
    v = std::strtol(t.c_str(), &end, 10);
    return errno == 0 && end != t.c_str() && *end == '\0' && v >= lo && v <= hi;
  };
  write_opts w;
  long v = 0;
  // :strict last, for AWS and HET: no block over 65,535 bytes is written.
  if ((f == "het" || f == "aws") && parts.size() > 1 && parts.back() == "strict") {
    w.strict = true;
    parts.pop_back();
  }
  if (f == "het") {
    if (parts.size() > 4) return refuse(EINVAL, std::string("--format ") + name + ": too many parts");
    if (parts.size() > 1) {
      if (parts[1] == "zlib") w.method = 1;
      else if (parts[1] == "bzip2") w.method = 2;
      else if (parts[1] == "none") w.method = 0;
      else return refuse(EINVAL, std::string("--format ") + name + ": the compression is zlib, bzip2 or none");
    }
    if (parts.size() > 2) {
      if (!number(parts[2], 1, 9, v)) return refuse(EINVAL, std::string("--format ") + name + ": the level is 1 to 9");
      w.level = static_cast<int>(v);
    }
    if (parts.size() > 3) {
      if (!number(parts[3], 1, 65535, v))
        return refuse(EINVAL, std::string("--format ") + name + ": the chunk size is 1 to 65535");
      w.chunk = static_cast<size_t>(v);
    }
  } else if (f == "aws") {
    if (parts.size() > 2) return refuse(EINVAL, std::string("--format ") + name + ": too many parts");
    if (parts.size() > 1) {
      if (!number(parts[1], 1, 65535, v))
        return refuse(EINVAL, std::string("--format ") + name + ": the chunk size is 1 to 65535");
      w.chunk = static_cast<size_t>(v);
    }
  } else if (f == "simh" || f == "tpc" || f == "p7b") {
    if (parts.size() > 1) return refuse(EINVAL, std::string("--format ") + name + ": " + f + " takes no options");
  } else {
    return refuse(EINVAL,
                  std::string("--format ") + name + ": no such format (the formats: " + tape_format_names + ")");
  }
  forced = f;
  forced_opts = w;
  return 0;
}

std::unique_ptr<codec> make_codec(const std::string &format, byte_source &src, const write_opts &w) {
  if (format == "simh") return simh_make(src);
  if (format == "aws") return aws_make(src, false, w);
  if (format == "het") return aws_make(src, true, w);
  if (format == "tpc") return tpc_make(src);
  if (format == "p7b") return p7b_make(src);
  return nullptr;
}

std::unique_ptr<tape_dev> format_open(int fd, const char *path, bool writing, bool stream) {
  tape_set_reason(nullptr);
  std::unique_ptr<byte_source> src;
  const char *comp = nullptr;
  if (stream) {
    if (writing) {
      refuse(ESPIPE, std::string(path) + " is a pipe: a tape is written onto an image file or a drive");
      return nullptr;
    }
    std::vector<unsigned char> head(8);
    size_t have = 0;
    while (have < head.size()) {
      ssize_t r = ::read(fd, head.data() + have, head.size() - have);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return nullptr;
      if (r == 0) break;
      have += static_cast<size_t>(r);
    }
    head.resize(have);
    comp = compression_magic(head.data(), head.size());
    auto s = open_stream(fd, std::move(head), comp);
    if (!s) return nullptr;
    src = stream_source(std::move(s));
  } else {
    if (::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
      if (errno == EWOULDBLOCK) errno = EBUSY;  // in use, like a busy drive
      return nullptr;
    }
    struct stat sb {};
    if (::fstat(fd, &sb) < 0) return nullptr;
    if (sb.st_size == 0) {
      // A blank tape: its format is what it is to be written in.
      std::string f = !forced.empty() && (!writing || writable(forced)) ? forced
                      : writing                                         ? by_extension(path)
                                                                        : std::string("simh");
      if (writing && check_output_name(path, f, forced_opts) < 0) return nullptr;
      if (f == "simh") return image_open(fd, writing);
      return fmt_tape_open(fd, writing, file_source(fd, 0), f, forced_opts, path);
    }
    unsigned char head[8];
    ssize_t r = ::pread(fd, head, sizeof head, 0);
    if (r < 0) return nullptr;
    comp = compression_magic(head, static_cast<size_t>(r));
    if (comp && writing) {
      refuse(EROFS, std::string(path) + " is " + comp + "-compressed: it is read as a stream, and written to never (" +
                        "decompress it first to write to it)");
      return nullptr;
    }
    if (comp) {
      auto s = open_stream(fd, {}, comp);
      if (!s) return nullptr;
      src = stream_source(std::move(s));
    } else {
      src = file_source(fd, sb.st_size);
    }
  }
  std::string f = forced;
  // --format takes an image whose first records fit it, or that fits no
  // format of its own (a damaged or an unknown one).  An image that plainly
  // is another format is read as that: in a conversion --format names the
  // output's format, and the input is what it is.
  if (f == "p7b") {
    const std::string other = reads_whole_as(*src);
    if (!other.empty()) {
      note_not_p7b(path, other, "--format names");
      f = other;
    }
  }
  if (!f.empty()) {
    trial t = try_format(f, *src);
    if (!t.fits && !t.err) {
      std::string seen;
      int err = 0;
      const bool had_reason = reason_set;
      seen = detect_quiet(*src, path, err);
      if (!had_reason) tape_set_reason(nullptr);  // detect's refusal is no news here
      if (!seen.empty() && seen != f && !(f == "het" && seen == "aws") && !(f == "aws" && seen == "het")) {
        note(path, "read as " + seen + ", as its contents are (they do not fit --format " + f + ")");
        f = seen;
      }
    }
  }
  if (f.empty()) {
    int err = 0;
    f = detect(*src, path, err);
    if (f.empty()) {
      errno = err;
      return nullptr;
    }
  }
  if (writing && !writable(f)) {
    refuse(EROFS, std::string(path) + ": " + f + " images are read only here");
    return nullptr;
  }
  if (writing && check_output_name(path, f, forced_opts) < 0) return nullptr;
  if (f == "simh" && !comp && !stream) return image_open(fd, writing);
  return fmt_tape_open(fd, writing, std::move(src), f, forced_opts, path);
}
