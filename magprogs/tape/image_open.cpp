// The open of an image: its byte source (the file, a pipe, a decompressor),
// which format it holds (its contents, --format, its name), and its tape.
#include "tape/image_open.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tape/format_table.h"
#include "tape/image_tape.h"
#include "tape/reason.h"
#include "tape/source.h"

namespace {

constexpr off_t probe_bytes = 1 << 20;  // the first records looked at go at most this far
constexpr int probe_objects = 8;
// Every open of an image reads its first records through a window of this
// size, to tell its format, and a program may open an image on several
// threads at once: the window stays small.
constexpr size_t probe_window = 128 << 10;

// A file source for the reading of a tape in format f.
std::unique_ptr<byte_source> source_for(const tape_format &f, int fd, int64_t size) {
  return file_source(fd, size, f.reads_ahead ? 0 : probe_window);
}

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

// How the first records of src read in one format.
struct trial {
  bool fits = false;
  const tape_format *seen = nullptr;  // the format they read as (AWS with compressed records: HET)
  int objects = 0;                    // whole objects before the damage
  std::string why;                    // the damage
  int err = 0;                        // the source failed
};

// With `whole`, a file is read to its end, and a stream fits only when its
// first megabyte is all it holds.
trial try_format(const tape_format &f, byte_source &src, bool whole = false) {
  trial t;
  auto c = f.make(src, f.name, format_opts{});
  auto seen = [&] { return format_named(c->format_name()); };
  off_t pos = 0;
  uint32_t tail = 0;
  for (;;) {
    if (whole && !src.seekable() && pos >= probe_bytes) return t;  // not known to read whole
    if (!whole && (t.objects >= probe_objects || pos >= probe_bytes)) break;
    tape_object o;
    if (c->look(pos, tail, o, nullptr, 0) < 0) {
      // A stream that fails after whole objects (a compressed image cut
      // off) is what it holds up to there; the reading reports the fault.
      if (t.objects > 0) break;
      t.err = errno;
      return t;
    }
    if (o.kind == tape_object::end) break;
    // A record longer than a stream keeps, or one framed soundly whose
    // contents cannot be taken, is the format's all the same: the reading
    // says what is wrong with it.
    if (o.kind == tape_object::too_long || (o.kind == tape_object::damage && o.framed)) {
      if (whole) return t;  // not read whole
      ++t.objects;
      break;
    }
    if (o.kind == tape_object::damage) {
      t.why = o.why;
      t.seen = seen();
      return t;
    }
    if (o.kind != tape_object::skip) ++t.objects;
    pos = o.next;
    tail = o.tail;
  }
  t.fits = true;
  t.seen = seen();
  return t;
}

void note(const char *path, const std::string &what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, path, what.c_str());
}

// A format that takes almost any bytes (P7B: a record is whatever runs up
// to the next byte with bit 7 set) gives way to contents that read whole,
// without damage, as a format told from contents or by name: that format,
// or nullptr.
const tape_format *reads_whole_as(byte_source &src) {
  for (const tape_format *f : tape_formats()) {
    if (f->takes_any || !(f->probed || f->by_name)) continue;
    trial t = try_format(*f, src, true);
    if (t.fits && t.objects > 0) return t.seen;
  }
  return nullptr;
}

// The note that `given` (a format that takes almost any bytes), named by
// `by`, gives way to what the contents read whole as.
void note_gives_way(const char *path, const tape_format &other, const tape_format &given, const char *by) {
  note(path, std::string("read as ") + other.name + ", as its contents are (they read whole as " + other.title +
                 "; " + by + " " + given.title + ", which takes almost any bytes)");
}

// The format of src's contents, or nullptr with the reason set.  Two
// formats are told from their contents, SIMH (with E11) and AWS (with HET):
// an image that fits both is told by --format.
const tape_format *detect(byte_source &src, const char *path, int &err) {
  err = 0;
  const std::string ext = extension(path);
  const tape_format *named = format_of_extension(ext);
  if (named && named->takes_any) {
    if (const tape_format *other = reads_whole_as(src)) {
      note_gives_way(path, *other, *named, "its name says");
      return other;
    }
  }
  if (named && named->by_name) {
    trial t = try_format(*named, src);
    if (t.err) {
      err = t.err;
      return nullptr;
    }
    if (t.fits) {
      note(path, std::string("read as ") + named->title + ", as its name says (its first records fit; " +
                     named->title + " cannot be told from its contents alone)");
      return named;
    }
  }
  const tape_format &simh_row = *format_named("simh"), &aws_row = *format_named("aws");
  trial simh = try_format(simh_row, src);
  trial aws = try_format(aws_row, src);
  if (simh.err || aws.err) {
    err = simh.err ? simh.err : aws.err;
    return nullptr;
  }
  const tape_format &chunked = aws.seen ? *aws.seen : aws_row;  // AWS, or HET when its records are compressed
  if (simh.fits && aws.fits && simh.objects == 0 && aws.objects == 0) {
    // Nothing at all: a blank tape, as an empty image file is (a pipe that
    // nothing was written into reads so).
    size_t got = 0;
    if (src.at(0, 1, got) != nullptr && got == 0) return &simh_row;
  }
  if (simh.fits && aws.fits) {
    tape_refuse(EMEDIUMTYPE, std::string(path) + ": its first records fit both SIMH and " + chunked.title +
                                 ": --format simh or --format " + chunked.name + " tells which it is");
    err = EMEDIUMTYPE;
    return nullptr;
  }
  if (simh.fits) return &simh_row;
  if (aws.fits) return &chunked;
  // Damaged early: the format that makes out more whole objects before its
  // damage is read up to there, where the reading shows the damage.
  if (simh.objects > aws.objects) return &simh_row;
  if (aws.objects > simh.objects) return &chunked;
  // An image whose first object is already damaged is read as the SIMH
  // image its name says it is, so that the reading shows where the damage is.
  if (named == &simh_row) return &simh_row;
  // Nothing fits: say what it looks like, and what would take it.
  std::string r =
      std::string(path) + ": no tape image format fits its contents (SIMH: " + simh.why + "; AWS/HET: " + aws.why + ")";
  if (simh.objects > 0) {
    r += std::string("; it looks like a SIMH or an ") + chunked.title + " image damaged after " +
         std::to_string(simh.objects) + " objects: --format simh or --format " + chunked.name +
         " reads it up to the damage";
  } else {
    const tape_format *fits = nullptr;
    for (const tape_format *f : tape_formats())
      if (!fits && f->by_name && try_format(*f, src).fits) fits = f;
    if (fits)
      r += std::string("; its first records fit ") + fits->title +
           ", which only its name or --format tells: --format " + fits->name + " reads it as one";
    else r += "; it looks like no tape image: --format " + format_name_list(" or ") + " reads it as one all the same";
  }
  tape_refuse(EMEDIUMTYPE, r);
  err = EMEDIUMTYPE;
  return nullptr;
}

// The format that the contents alone tell, or nullptr: no guess by name, no
// note.
const tape_format *detect_quiet(byte_source &src, int &err) {
  err = 0;
  trial simh = try_format(*format_named("simh"), src);
  trial aws = try_format(*format_named("aws"), src);
  if (simh.err || aws.err) {
    err = simh.err ? simh.err : aws.err;
    return nullptr;
  }
  if (simh.fits == aws.fits) return nullptr;
  return simh.fits ? simh.seen : aws.seen;
}

// The format a blank output is written in when --format names none: its
// extension's, when that is a format written, else the first.
const tape_format &by_extension(const char *path) {
  const tape_format *f = format_of_extension(extension(path));
  return f && f->writes ? *f : format_default();
}

// An output whose name says a compression is refused: images are written
// uncompressed, and a .gz of plain SIMH is what gunzip refuses.  One whose
// extension says another format than the one written gets a note.
int check_output_name(const char *path, const tape_format &f, const format_opts &o) {
  const std::string base = base_name(path);
  if (const char *z = packed_by_name(base)) {
    return tape_refuse(ENOTSUP, std::string(path) + ": its name says " + z +
                                    "-compressed, and images are written uncompressed only: write it under a name " +
                                    "without the extension, and compress it afterwards");
  }
  const tape_format *says = format_of_extension(extension(path));
  if (!says) return 0;
  // HET readers take AWS chunks, and a HET image of stored records is AWS.
  const std::string written = std::strcmp(f.name, "het") == 0 && o.method == 0 ? "aws" : f.name;
  if (written == says->name || (std::strcmp(says->name, "het") == 0 && written == "aws")) return 0;
  note(path, std::string("written as ") + f.title + ", though its name says " + says->title);
  return 0;
}

// The first bytes of a pipe, which tell its compression.
int read_head(int fd, std::vector<unsigned char> &head) {
  size_t have = 0;
  while (have < head.size()) {
    ssize_t r = ::read(fd, head.data() + have, head.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  head.resize(have);
  return 0;
}

}  // namespace

std::unique_ptr<tape_dev> image_open(int fd, const char *path, bool writing, bool stream,
                                     const tape_format_choice *choice) {
  tape_set_reason(nullptr);
  const format_opts opts = choice ? choice->opts : format_opts{};
  std::unique_ptr<byte_source> src;
  if (stream) {
    if (writing) {
      tape_refuse(ESPIPE, std::string(path) + " is a pipe: a tape is written onto an image file or a drive");
      return nullptr;
    }
    std::vector<unsigned char> head(8);
    if (read_head(fd, head) < 0) return nullptr;
    const char *comp = compression_magic(head.data(), head.size());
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
      const tape_format &f = choice && (!writing || choice->format->writes) ? *choice->format
                             : writing                                       ? by_extension(path)
                                                                             : format_default();
      if (writing && check_output_name(path, f, opts) < 0) return nullptr;
      return image_tape_open(fd, writing, source_for(f, fd, 0), f, opts, path);
    }
    unsigned char head[8];
    ssize_t r = ::pread(fd, head, sizeof head, 0);
    if (r < 0) return nullptr;
    const char *comp = compression_magic(head, static_cast<size_t>(r));
    if (comp && writing) {
      tape_refuse(EROFS, std::string(path) + " is " + comp +
                             "-compressed: it is read as a stream, and written to never (" +
                             "decompress it first to write to it)");
      return nullptr;
    }
    if (comp) {
      auto s = open_stream(fd, {}, comp);
      if (!s) return nullptr;
      src = stream_source(std::move(s));
    } else {
      src = file_source(fd, sb.st_size, probe_window);
    }
  }
  const tape_format *f = choice ? choice->format : nullptr;
  // --format takes an image whose first records fit it, or that fits no
  // format of its own (a damaged or an unknown one).  An image that plainly
  // is another format is read as that: in a conversion --format names the
  // output's format, and the input is what it is.
  if (f && f->takes_any) {
    if (const tape_format *other = reads_whole_as(*src)) {
      note_gives_way(path, *other, *f, "--format names");
      f = other;
    }
  }
  if (f) {
    trial t = try_format(*f, *src);
    if (!t.fits && !t.err) {
      int err = 0;
      const bool had_reason = tape_reason_pending();
      const tape_format *seen = detect_quiet(*src, err);
      if (!had_reason) tape_set_reason(nullptr);  // detect's refusal is no news here
      // HET readers take AWS chunks: AWS and HET are one family.
      auto family = [](const tape_format *x) {
        return std::strcmp(x->name, "het") == 0 ? format_named("aws") : x;
      };
      if (seen && family(seen) != family(f)) {
        note(path, std::string("read as ") + seen->name + ", as its contents are (they do not fit --format " +
                       f->name + ")");
        f = seen;
      }
    }
  }
  if (!f) {
    int err = 0;
    f = detect(*src, path, err);
    if (!f) {
      errno = err;
      return nullptr;
    }
  }
  if (writing && !f->writes) {
    tape_refuse(EROFS, std::string(path) + ": " + f->name + " images are read only here");
    return nullptr;
  }
  if (writing && check_output_name(path, *f, opts) < 0) return nullptr;
  // A format read ahead through the image's window starts it afresh.
  if (f->reads_ahead && src->seekable()) src = source_for(*f, fd, src->size());
  return image_tape_open(fd, writing, std::move(src), *f, opts, path);
}
