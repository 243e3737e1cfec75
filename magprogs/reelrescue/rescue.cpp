// The rescue of a reel's bad blocks (rescue.h): IMAGE's layout, the pass over
// TAPE, and OUT written from IMAGE with what TAPE gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reelrescue/rescue.h"
#include "lib/progress.h"
#include "report/report.h"
#include "tape/drive.h"
#include "tape/formats.h"
#include "tape/retry.h"
#include "tape/signals.h"
#include "tape/tape.h"
#include "walk/drive_run.h"
#include "walk/map.h"
#include "walk/resume.h"
#include "walk/walk.h"

namespace {

// IMAGE as the passes over TAPE need it: the blocks of each file (a file
// mark ends all but the last).  Its bad blocks are in the rescue list; the
// sizes of its good blocks are walked again where they are compared, so
// that nothing here grows with the blocks of a reel.
struct image_layout {
  std::vector<int64_t> blocks{0};
  walk_ending end;
};

// A bad block of IMAGE and what became of it.
struct rescued {
  int64_t file = 0, block = 0;
  int reads = 0;  // on a drive, the reads of it made, the first and the tries, over every pass and run
  enum outcome_t { bad, recovered, mismatch, not_reached } outcome = bad;
  int64_t bytes = 0;  // recovered: the block's size
};

const char *outcome_name(rescued::outcome_t o) {
  switch (o) {
    case rescued::recovered: return "recovered";
    case rescued::mismatch: return "layout differs";
    case rescued::not_reached: return "not reached";
    default: return "bad";
  }
}

walk_opts capture_walk(const rescue_opts &o, walk_reading_t reading) {
  walk_opts wo;
  wo.read_size = o.read_size;
  wo.reading = reading;
  wo.every_bad_record = true;  // a capture's bad records are what it holds
  return wo;
}

// IMAGE's layout and its bad blocks, in tape order, walked from its load
// point.  Returns 0, or -1 with errno when it is no tape.
int read_image(int fd, const rescue_opts &o, image_layout &lay, std::vector<rescued> &list) {
  walker w;
  if (walk_start(w, fd, capture_walk(o, walk_sizes)) < 0) return -1;
  progress_size(progress_image_size(fd));
  progress_counts counts;
  walk_event ev;
  while (walk_next(w, ev)) {
    walk_progress(counts, ev, fd);
    switch (ev.kind) {
      case walk_event::block: ++lay.blocks.back(); break;
      case walk_event::bad: {
        rescued r;
        r.file = static_cast<int64_t>(lay.blocks.size() - 1);
        r.block = lay.blocks.back()++;
        list.push_back(r);
        break;
      }
      case walk_event::file_end: lay.blocks.push_back(0); break;
      default: break;
    }
  }
  lay.end = w.end;
  return 0;
}

// A capture walked for its layout, one file at a time beside the other.
struct layout_walk {
  walker w;
  int64_t file = 0;   // the file it stands in: the marks passed
  bool over = false;  // the walk has ended, in `file`: w.end says how
};

// The next block, good or bad, of file f where the walk stands in it: true
// with it in ev; false once the file is over (its mark passed, or the walk
// ended in it or before it).
bool next_in_file(layout_walk &l, int64_t f, walk_event &ev) {
  while (!l.over && l.file == f) {
    if (!walk_next(l.w, ev) || ev.kind == walk_event::end) {
      l.over = true;
      break;
    }
    if (ev.kind == walk_event::block || ev.kind == walk_event::bad) return true;
    if (ev.kind == walk_event::file_end) ++l.file;
  }
  return false;
}

// Whether TAPE's file f has IMAGE's layout; the reason when not.  Both walks
// stand at the start of file f (TAPE's may have ended before it) and are
// taken to its end.
bool same_layout(layout_walk &img, layout_walk &tape, size_t f, std::string &why) {
  const int64_t file = static_cast<int64_t>(f);
  size_t on_img = 0, on_tape = 0;
  bool sizes_differ = false;
  size_t at = 0;
  int64_t img_size = 0, tape_size = 0;
  walk_event a, b;
  for (;;) {
    const bool in_img = next_in_file(img, file, a);
    const bool in_tape = next_in_file(tape, file, b);
    if (!in_img && !in_tape) break;
    // Only the first difference is named, and only when the counts agree.
    if (in_img && in_tape && !sizes_differ && a.kind == walk_event::block && b.kind == walk_event::block &&
        a.length != b.length) {
      sizes_differ = true;
      at = on_img;
      img_size = a.length;
      tape_size = b.length;
    }
    on_img += in_img ? 1 : 0;
    on_tape += in_tape ? 1 : 0;
  }
  char t[200];
  if (tape.file < file) {
    std::snprintf(t, sizeof t, "file %zu is not on TAPE, which holds %zu files", f, static_cast<size_t>(tape.file + 1));
    why = t;
    return false;
  }
  if (tape.over && tape.file == file && !walk_complete(tape.w.end)) {
    why = "TAPE cannot be read past file " + std::to_string(f) + ": " + walk_ending_text(tape.w.end, ending_for::rescue);
    return false;
  }
  if (on_img != on_tape) {
    std::snprintf(t, sizeof t, "file %zu holds %zu blocks on IMAGE, %zu on TAPE", f, on_img, on_tape);
    why = t;
    return false;
  }
  if (sizes_differ) {
    std::snprintf(t, sizeof t, "file %zu block %zu is %" PRId64 " bytes on IMAGE, %" PRId64 " on TAPE", f, at, img_size,
                  tape_size);
    why = t;
    return false;
  }
  return true;
}

void tell_mismatch(const char *tape, int64_t file, const std::string &why) {
  progress_clear();
  std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " taken from IMAGE alone: %s\n", tape, file, why.c_str());
}

// ---------------------------------------------------------------------------
// Writing OUT: IMAGE walked again with its bytes, each bad record replaced
// by what TAPE gave for it.

// TAPE as a capture, walked along with IMAGE.
struct capture_cursor {
  walker w;
  walk_event ev;
  bool have = false;
  bool done = false;
};

// The block or bad block TAPE holds at (file, block), or nullptr; the cursor
// moves forward to it and no further.
const walk_event *capture_at(capture_cursor &c, int64_t file, int64_t block) {
  for (;;) {
    if (!c.have) {
      if (c.done || !walk_next(c.w, c.ev)) {
        c.done = true;
        return nullptr;
      }
      c.have = true;
    }
    const walk_event &e = c.ev;
    if (e.kind == walk_event::end) {
      c.done = true;
      return nullptr;
    }
    if (e.kind != walk_event::block && e.kind != walk_event::bad) {
      c.have = false;
      continue;
    }
    if (e.fileno > file || (e.fileno == file && e.blkno > block)) return nullptr;
    c.have = false;
    if (e.fileno == file && e.blkno == block) return &e;
  }
}

struct writer {
  int out = -1;
  const char *path = "";
  bool failed = false;

  void block(const void *p, size_t n) {
    if (!failed && tape_write(out, p, n) != static_cast<ssize_t>(n)) fail("a write");
  }
  void bad(const void *p, size_t n) {
    if (!failed && tape_write_bad(out, p, n) != static_cast<ssize_t>(n)) fail("a write of a bad record");
  }
  void mark() {
    if (!failed && tape_op(out, MTWEOF, 1) != 0) fail("a write of a file mark");
  }
  void fail(const char *what) {
    progress_clear();
    std::fprintf(stderr, "reelrescue: %s: %s failed: %s\n", path, what, std::strerror(errno));
    failed = true;
  }
};

// Writes OUT from IMAGE and the capture for TAPE, whose blocks are compared
// as they come.  Returns the conflicts named.
int64_t write_out(int img_fd, const rescue_opts &o, std::vector<rescued> &list, const std::vector<bool> &trusted,
                  capture_cursor *tape, writer &w) {
  walker iw;
  int64_t conflicts = 0;
  if (walk_start(iw, img_fd, capture_walk(o, walk_bytes)) < 0) {
    w.fail("the walk of IMAGE");
    return 0;
  }
  size_t next_bad = 0;
  progress_size(progress_image_size(img_fd));
  progress_counts counts;
  walk_event ev;
  while (walk_next(iw, ev) && !w.failed) {
    walk_progress(counts, ev, img_fd);
    const size_t f = static_cast<size_t>(ev.fileno);
    const bool trust = tape && f < trusted.size() && trusted[f];
    switch (ev.kind) {
      case walk_event::block: {
        const walk_event *t = trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
        if (t && t->kind == walk_event::block && rescue_conflict(*t, ev)) {
          ++conflicts;
          progress_clear();
          std::fprintf(stderr,
                       "reelrescue: file %" PRId64 " block %" PRId64
                       ": the two captures read it with other bytes; "
                       "IMAGE's kept\n",
                       ev.fileno, ev.blkno);
        }
        w.block(ev.data, static_cast<size_t>(ev.length));
        break;
      }
      case walk_event::bad: {
        rescued *r = next_bad < list.size() ? &list[next_bad++] : nullptr;
        // A block the other capture read goes to OUT as it comes: only its
        // size is kept, for the table.
        const walk_event *t = tape && r && trust ? capture_at(*tape, ev.fileno, ev.blkno) : nullptr;
        if (t && t->kind == walk_event::block) {
          r->outcome = rescued::recovered;
          r->bytes = t->length;
          w.block(t->data, static_cast<size_t>(t->length));
        } else {
          w.bad(ev.recovered ? ev.data : nullptr, ev.recovered ? static_cast<size_t>(ev.length) : 0);
        }
        break;
      }
      case walk_event::file_end: w.mark(); break;
      default: break;
    }
  }
  // Two marks end the data: the second has no event of its own.
  if (iw.end.kind == walk_ending::marks) w.mark();
  return conflicts;
}

// The tries made at a bad block: its reads but the first.
int tries_of(const rescued &r) { return r.reads > 0 ? r.reads - 1 : 0; }

// The table of IMAGE's bad blocks and the closing line; the exit status.
int report(const std::vector<rescued> &list, int64_t conflicts) {
  std::printf("%6s %8s %6s  %s\n", "file", "block", "tries", "outcome");
  int64_t recovered = 0;
  for (const rescued &r : list) {
    if (r.outcome == rescued::recovered) {
      ++recovered;
      std::printf("%6" PRId64 " %8" PRId64 " %6d  recovered, %zu bytes\n", r.file, r.block, tries_of(r),
                  static_cast<size_t>(r.bytes));
    } else {
      std::printf("%6" PRId64 " %8" PRId64 " %6d  %s\n", r.file, r.block, tries_of(r), outcome_name(r.outcome));
    }
  }
  const int64_t left = static_cast<int64_t>(list.size()) - recovered;
  std::printf("bad blocks: %zu in IMAGE, %" PRId64 " recovered, %" PRId64 " remain%s\n", list.size(), recovered, left,
              conflicts > 0 ? "; conflicts named on standard error" : "");
  return left > 0 ? status_bad : status_ok;
}

// The page of OUT (--html): OUT drawn as reelmap -c --html draws a tape,
// the blocks the rescue recovered as marks of their own, and what the rescue
// changed; of a drive, what it said.  Returns 0, or -1 after the reason.
int write_page(const char *image, const char *tape, const rescue_opts &o, const std::vector<rescued> &list,
               int64_t conflicts, const drive_facts *drive) {
  tape_map m;
  m.name = o.out;
  m.digest = true;
  const int fd = tape_open(o.out, O_RDONLY);
  walker w;
  if (fd < 0 || walk_start(w, fd, capture_walk(o, walk_bytes)) < 0) {
    std::fprintf(stderr, "reelrescue: cannot read %s for its page: %s\n", o.out, std::strerror(errno));
    if (fd >= 0) (void)tape_close(fd);  // only opened
    return -1;
  }
  m.image = true;
  m.format = tape_format_name(fd, &m.compression);
  map_builder mb(m, w);
  walk_event ev;
  bool hashed = true;
  while (walk_next(w, ev)) hashed = hashed && mb.add(ev) != map_failed;
  (void)tape_close(fd);  // only read
  if (!hashed) {
    std::fprintf(stderr, "reelrescue: OpenSSL's SHA-256 failed\n");
    return -1;
  }
  report_extras x;
  x.tool = "reelrescue";
  x.version = REELTOOLS_VERSION;
  x.date = report_date_now();
  x.recovered = true;
  int64_t recovered = 0;
  for (const rescued &r : list) {
    if (r.outcome != rescued::recovered) continue;
    x.reread.push_back({r.file, r.block});
    ++recovered;
  }
  const int64_t bad = static_cast<int64_t>(list.size());
  x.facts.emplace_back("Rescued from", image);
  x.facts.emplace_back("Read again from", tape);
  x.facts.emplace_back("Bad blocks of the capture", std::to_string(bad));
  x.facts.emplace_back("Recovered by the rescue", std::to_string(recovered));
  x.facts.emplace_back("Still bad", std::to_string(bad - recovered));
  if (conflicts > 0) x.facts.emplace_back("Blocks read differently, the capture's bytes kept", std::to_string(conflicts));
  if (drive) report_drive(x, *drive);
  if (report_write(o.html, report_html(m, x)) == 0) return 0;
  std::fprintf(stderr, "reelrescue: cannot write the page %s: %s\n", o.html, std::strerror(errno));
  return -1;
}

// The table, and the page of OUT with --html: the exit status.
int finish(const char *image, const char *tape, const rescue_opts &o, const std::vector<rescued> &list,
           int64_t conflicts, const drive_facts *drive = nullptr) {
  int status = report(list, conflicts);
  if (o.html && write_page(image, tape, o, list, conflicts, drive) < 0 && status < status_usage) status = status_usage;
  return status;
}

// OUT is made under a temporary name in its directory, empty (a blank
// tape), with the mode a plain create gives it (0666 less the umask), as it
// keeps when renamed.
int make_temporary(const char *out, std::string &tmp) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char r[6];
    if (getentropy(r, sizeof r) != 0) return -1;
    tmp = std::string(out) + ".part";
    for (unsigned char c : r) tmp += letters[c % (sizeof letters - 1)];
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    (void)close(fd);  // only made; the tape layer opens it again
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// The temporary image becomes OUT, never over a file that took that name
// meanwhile: renameat2 refuses to replace one, and where the file system
// cannot do that, a hard link does, and the temporary name is removed.
int put_in_place(const char *tmp, const char *out) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, out, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(tmp, out) != 0) return -1;
  (void)unlink(tmp);  // OUT is in place; a name left over would only be untidy
  return 0;
}

// Writes OUT from IMAGE and the capture for TAPE under its temporary name,
// then renames it; 0, or -1 after the reason, with nothing left behind.
int write_image(const char *image, const char *tape, const rescue_opts &o, std::vector<rescued> &list,
                const std::vector<bool> &trusted, capture_cursor &cur, int64_t &conflicts) {
  // From here to the rename or the removal a termination signal waits, so
  // that no temporary image is left behind: it takes what reading IMAGE
  // again takes, and nothing of the reel.
  tape_signal_hold hold;
  std::string tmp;
  if (make_temporary(o.out, tmp) < 0) {
    std::fprintf(stderr, "reelrescue: cannot make %s.part...: %s\n", o.out, std::strerror(errno));
    return -1;
  }
  writer w;
  w.path = tmp.c_str();
  w.out = tape_open(tmp.c_str(), O_WRONLY);
  const int img2 = tape_open(image, O_RDONLY);
  const int tape2 = tape_open(tape, O_RDONLY);
  if (tape2 < 0 || walk_start(cur.w, tape2, capture_walk(o, walk_bytes)) < 0) cur.done = true;
  if (w.out < 0 || img2 < 0) w.fail("an open");
  else conflicts = write_out(img2, o, list, trusted, &cur, w);
  if (img2 >= 0) (void)tape_close(img2);  // only read
  if (tape2 >= 0) (void)tape_close(tape2);
  if (w.out >= 0 && tape_close(w.out) != 0 && !w.failed) w.fail("the close");
  if (!w.failed && put_in_place(tmp.c_str(), o.out) != 0) w.fail("the rename to OUT");
  if (w.failed) {
    (void)unlink(tmp.c_str());  // an image cut short is no image of the reel
    std::fprintf(stderr, "reelrescue: %s is not written\n", o.out);
    return -1;
  }
  return 0;
}

// TAPE as a capture: which files of IMAGE it holds with their layout, the
// others named and their bad blocks left to IMAGE.  TAPE and IMAGE are
// walked again side by side, one file at a time.  Returns 0 or the exit
// status after the reason.
int compare_layouts(int t, const char *image, const char *tape, const rescue_opts &o, const image_layout &il,
                    std::vector<bool> &trusted, std::vector<rescued> &list) {
  layout_walk tw, iw;
  if (walk_start(tw.w, t, capture_walk(o, walk_sizes)) < 0) {
    walk_refusal("reelrescue:", tape, true, errno);
    return status_usage;
  }
  const int img = tape_open(image, O_RDONLY);
  if (img < 0 || walk_start(iw.w, img, capture_walk(o, walk_sizes)) < 0) {
    std::fprintf(stderr, "reelrescue: cannot open %s: %s\n", image, std::strerror(errno));
    if (img >= 0) (void)tape_close(img);  // only opened
    return status_usage;
  }
  size_t next_bad = 0;
  for (size_t f = 0; f < il.blocks.size(); ++f) {
    std::string why;
    trusted[f] = same_layout(iw, tw, f, why);
    if (!trusted[f] && il.blocks[f] != 0) tell_mismatch(tape, static_cast<int64_t>(f), why);
    for (; next_bad < list.size() && list[next_bad].file == static_cast<int64_t>(f); ++next_bad)
      if (!trusted[f]) list[next_bad].outcome = rescued::mismatch;
  }
  (void)tape_close(img);  // only read
  return 0;
}

// ---------------------------------------------------------------------------
// TAPE on a drive: the bad blocks read again, everything else spaced over,
// in passes over the reel.  Each pass writes its OUT as it goes, and a
// journal beside OUT keeps every read of a bad block that fails and every
// outcome, so that a run cut off (a signal, a power cut, a full disc) goes
// on with --resume at the first bad block not yet tried, its tries counted.

// The journal, OUT.journal, one line for each event, each outcome on the
// disc before the run goes on; a line cut off by a crash is no line:
//   reelrescue journal 1 SIZE MTIME READ-SIZE   IMAGE when the rescue began (its bytes,
//                                               its modification time in ns) and -b
//   pass P SRC DEST      pass P begins: SRC ("-": IMAGE; else the last pass's OUT)
//                        copied into DEST, with what the drive gives; the
//                        temporary OUTs named by what follows "OUT.part"
//   try F B N            read N of bad block (F, B) failed: 0 the read that met it,
//                        then its tries, counted over every pass and run
//   done F B OUTCOME READS BYTES SIZE START
//                        (F, B) done in this pass: recovered (BYTES its size) or
//                        bad, after READS reads in all; DEST holds SIZE bytes
//                        after it, file F begins at byte START of it
//   differs F SIZE       file F's layout differs on the drive: DEST holds it as
//                        SRC has it, SIZE bytes with its mark
//   passend P            DEST holds the whole tape
constexpr const char *journal_head = "reelrescue journal 1";

std::string journal_path(const char *out) { return std::string(out) + ".journal"; }

// The most bytes of a journal read back: a line a read, some millions of
// tries.
constexpr size_t journal_most = size_t{64} << 20;
std::string temporary_path(const char *out, const std::string &suffix) {
  return std::string(out) + ".part" + suffix;
}

// What a journal says: of IMAGE, of the pass going on, and (in the list) of
// every bad block.
struct journal_state {
  int64_t image_size = -1, image_mtime = 0;
  size_t read_size = 0;
  int pass = 0;               // the last pass begun; 0: none
  std::string src = "-", dest;  // its temporaries' suffixes; "-": IMAGE
  bool pass_over = false;     // it ended: dest holds the whole tape
  // Where the pass stands: after bad block (file, block), or at the start
  // of file `file` when block is -1; DEST's bytes there, and where file
  // `file` begins in it.
  int64_t file = 0, block = -1;
  off_t size = 0, file_start = 0;
};

int64_t mtime_ns(const struct stat &st) { return st.st_mtim.tv_sec * int64_t{1000000000} + st.st_mtim.tv_nsec; }

// The bad block (file, block) of the list, or nullptr.
rescued *find_bad(std::vector<rescued> &list, int64_t file, int64_t block) {
  auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(file, block),
                             [](const rescued &r, const std::pair<int64_t, int64_t> &at) {
                               return std::make_pair(r.file, r.block) < at;
                             });
  return it != list.end() && it->file == file && it->block == block ? &*it : nullptr;
}

// The six characters of a temporary's name after "OUT.part", or "-".
bool suffix_ok(const std::string &s) {
  return s == "-" || (s.size() == 6 && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos);
}

// Reads the journal's lines into st and the list: 0, or -1 with the reason.
int read_journal(const std::string &text, journal_state &st, std::vector<rescued> &list, std::string &why) {
  size_t pos = 0, lineno = 0;
  while (why.empty()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // none, or one a crash cut off
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    char word[16] = {}, a[16] = {}, b[16] = {}, outcome[16] = {};
    long long f = 0, blk = 0, n = 0, bytes = 0, size = 0, start = 0;
    unsigned long long rs = 0;
    int used = 0;
    bool ok = false;
    if (lineno == 1) {
      ok = line.rfind(journal_head, 0) == 0 &&
           std::sscanf(line.c_str() + std::strlen(journal_head), " %lld %lld %llu%n", &size, &start, &rs, &used) == 3 &&
           used == static_cast<int>(line.size() - std::strlen(journal_head));
      st.image_size = size;
      st.image_mtime = start;
      st.read_size = static_cast<size_t>(rs);
    } else if (std::sscanf(line.c_str(), "%15s", word) != 1) {
      ok = false;
    } else if (std::strcmp(word, "pass") == 0) {
      ok = std::sscanf(line.c_str(), "pass %lld %15s %15s%n", &n, a, b, &used) == 3 &&
           used == static_cast<int>(line.size()) && n == st.pass + 1 && suffix_ok(a) && suffix_ok(b) &&
           std::strcmp(b, "-") != 0;
      st = journal_state{st.image_size, st.image_mtime, st.read_size, static_cast<int>(n), a, b};
    } else if (std::strcmp(word, "try") == 0) {
      rescued *r = nullptr;
      ok = st.pass > 0 && !st.pass_over && std::sscanf(line.c_str(), "try %lld %lld %lld%n", &f, &blk, &n, &used) == 3 &&
           used == static_cast<int>(line.size()) && n >= 0 && n <= most_rereads && (r = find_bad(list, f, blk));
      if (ok) r->reads = std::max(r->reads, static_cast<int>(n) + 1);
    } else if (std::strcmp(word, "done") == 0) {
      rescued *r = nullptr;
      ok = st.pass > 0 && !st.pass_over &&
           std::sscanf(line.c_str(), "done %lld %lld %15s %lld %lld %lld %lld%n", &f, &blk, outcome, &n, &bytes, &size,
                       &start, &used) == 7 &&
           used == static_cast<int>(line.size()) && n >= 0 && n <= most_rereads + 1 && size >= start && start >= 0 &&
           (r = find_bad(list, f, blk)) &&
           (std::strcmp(outcome, "recovered") == 0 || std::strcmp(outcome, "bad") == 0);
      if (ok) {
        r->reads = static_cast<int>(n);
        r->outcome = outcome[0] == 'r' ? rescued::recovered : rescued::bad;
        r->bytes = bytes;
        st.file = f;
        st.block = blk;
        st.size = size;
        st.file_start = start;
      }
    } else if (std::strcmp(word, "differs") == 0) {
      ok = st.pass > 0 && !st.pass_over && std::sscanf(line.c_str(), "differs %lld %lld%n", &f, &size, &used) == 2 &&
           used == static_cast<int>(line.size()) && f >= 0 && size >= 0;
      if (ok) {
        for (rescued &r : list)
          if (r.file == f) r.outcome = rescued::mismatch;
        st.file = f + 1;
        st.block = -1;
        st.size = st.file_start = size;
      }
    } else if (std::strcmp(word, "passend") == 0) {
      ok = std::sscanf(line.c_str(), "passend %lld%n", &n, &used) == 1 && used == static_cast<int>(line.size()) &&
           n == st.pass && !st.pass_over;
      st.pass_over = true;
    }
    if (!ok) why = "line " + std::to_string(lineno) + " is not a line of a journal: " + line;
  }
  if (why.empty() && lineno == 0) why = "it is empty";
  return why.empty() ? 0 : -1;
}

// Appends a line to the journal, on the disc before it returns unless it
// is a try's (sync false): a crash may lose the last tries, which are then
// made again, but never an outcome.  0, or -1 with errno set.  A
// termination signal waits for it.
int journal_line(int fd, bool sync, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int journal_line(int fd, bool sync, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0 || n >= static_cast<int>(sizeof line) - 1) {
    errno = EOVERFLOW;
    return -1;
  }
  line[n] = '\n';
  tape_signal_hold hold;
  for (size_t done = 0; done < static_cast<size_t>(n) + 1;) {
    const ssize_t w = ::write(fd, line + done, static_cast<size_t>(n) + 1 - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return sync ? ::fsync(fd) : 0;
}

// The OUT of one pass: SRC (IMAGE, or the last pass's OUT) walked with its
// bytes and copied into DEST as the pass goes, each bad block the pass tries
// put there as the drive gave it.
class pass_out {
 public:
  explicit pass_out(const rescue_opts &o) : o_(o) {}
  ~pass_out() {
    for (int fd : {src_fd_, dest_fd_})
      if (fd >= 0) (void)tape_close(fd);  // a pass given up: what was written stands as the journal has it
    if (sync_fd_ >= 0) (void)::close(sync_fd_);
  }
  pass_out(const pass_out &) = delete;
  pass_out &operator=(const pass_out &) = delete;

  // Opens SRC, and DEST where the pass stands (st): cut back to st.size,
  // SRC walked past what it holds.  0, or -1 with the reason.
  int open(const std::string &src, const std::string &dest, const journal_state &st) {
    src_ = src;
    dest_ = dest;
    if ((src_fd_ = tape_open(src.c_str(), O_RDONLY)) < 0 || walk_start(sw_, src_fd_, capture_walk(o_, walk_bytes)) < 0)
      return fail("an open of " + src);
    if (::truncate(dest.c_str(), st.size) < 0 || (dest_fd_ = tape_open(dest.c_str(), O_WRONLY)) < 0 ||
        (sync_fd_ = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
      return fail("an open of " + dest);
    file_start_ = st.file_start;
    // DEST stands at its end: past the marks of the files before, then over
    // the blocks written of the file it stands in.
    std::string why;
    if (space_to_file(dest_fd_, st.file, 0, {}, why) < 0) return fail(dest + ": " + why);
    std::vector<unsigned char> buf(o_.read_size);
    for (;;) {
      const ssize_t r = tape_pass(dest_fd_, buf.data(), buf.size());
      tape_met met;
      (void)tape_last(dest_fd_, &met);  // an image always tells
      if (r > 0 || met.kind == tape_met::bad) continue;
      if (r == 0 && met.kind == tape_met::end) break;
      errno = EIO;
      return fail(dest + " does not end where its journal says");
    }
    // SRC to the same place.
    if (st.block < 0) {
      while (have_or_next() && !(ev_.kind == walk_event::end || ev_.fileno >= st.file)) have_ = false;
    } else {
      while (have_or_next() && ev_.kind != walk_event::end &&
             !(ev_.kind == walk_event::bad && ev_.fileno == st.file && ev_.blkno == st.block))
        have_ = false;
      if (!have_ || ev_.kind == walk_event::end) {
        errno = EIO;
        return fail(src + " holds no bad block " + std::to_string(st.block) + " in file " + std::to_string(st.file));
      }
      have_ = false;
    }
    progress_size(progress_image_size(src_fd_));
    return 0;
  }

  // Copies SRC up to the bad block (file, block), and takes it: its event,
  // with its recovered bytes, until the next call.
  const walk_event *copy_to(int64_t file, int64_t block) {
    while (!failed_ && have_or_next() && ev_.kind != walk_event::end) {
      if (ev_.kind == walk_event::bad && ev_.fileno == file && ev_.blkno == block) {
        have_ = false;
        return &ev_;
      }
      copy_event(ev_);
      have_ = false;
    }
    if (!failed_) {
      errno = EIO;
      fail(src_ + " holds no bad block " + std::to_string(block) + " in file " + std::to_string(file));
    }
    return nullptr;
  }
  void put_good(const unsigned char *p, size_t n) {
    if (!failed_ && tape_write(dest_fd_, p, n) != static_cast<ssize_t>(n)) fail("a write");
  }
  void put_bad(const walk_event &ev) {
    const size_t n = ev.recovered ? static_cast<size_t>(ev.length) : 0;
    if (!failed_ && tape_write_bad(dest_fd_, ev.recovered ? ev.data : nullptr, n) != static_cast<ssize_t>(n))
      fail("a write of a bad record");
  }

  // File `file` taken from SRC alone: DEST cut back to where the file
  // begins and the file copied from a walk of its own, the walk of the pass
  // taken past it.
  void redo_file(int64_t file) {
    if (failed_) return;
    (void)tape_close(dest_fd_);  // cut back just below: what was written of the file goes
    dest_fd_ = -1;
    std::string why;
    if (::truncate(dest_.c_str(), file_start_) < 0 || (dest_fd_ = tape_open(dest_.c_str(), O_WRONLY)) < 0 ||
        space_to_file(dest_fd_, file, 0, {}, why) < 0) {
      fail("a cut of " + dest_ + (why.empty() ? "" : ": " + why));
      return;
    }
    walker again;
    const int fd = tape_open(src_.c_str(), O_RDONLY);
    walk_event e;
    if (fd < 0 || space_to_file(fd, file, 0, {}, why) < 0 || walk_start(again, fd, capture_walk(o_, walk_bytes)) < 0) {
      fail("a walk of " + src_ + "'s file " + std::to_string(file));
    } else {
      again.file = file;
      while (!failed_ && walk_next(again, e) && e.kind != walk_event::end) {
        copy_event(e);
        if (e.kind == walk_event::file_end) break;
      }
    }
    if (fd >= 0) (void)tape_close(fd);  // only read
    while (have_or_next() && ev_.kind != walk_event::end && ev_.fileno == file) {
      const bool mark = ev_.kind == walk_event::file_end;
      have_ = false;
      if (mark) break;
    }
  }

  // The rest of SRC, the closing mark of two, and DEST closed: on the disc.
  void finish() {
    while (!failed_ && have_or_next() && ev_.kind != walk_event::end) {
      copy_event(ev_);
      have_ = false;
    }
    // Two marks end the data: the second has no event of its own.
    if (!failed_ && sw_.end.kind == walk_ending::marks && tape_op(dest_fd_, MTWEOF, 1) != 0) fail("a write of a file mark");
    const int fd = dest_fd_;
    dest_fd_ = -1;
    if (tape_close(fd) != 0 && !failed_) fail("the close");
  }

  // DEST's bytes, on the disc; -1 when they cannot be told.
  off_t size() {
    struct stat sb {};
    if (failed_ || ::fsync(sync_fd_) < 0 || ::fstat(sync_fd_, &sb) < 0) {
      if (!failed_) fail("a sync");
      return -1;
    }
    return sb.st_size;
  }
  off_t file_start() const { return file_start_; }
  bool failed() const { return failed_; }
  const std::string &why() const { return why_; }

 private:
  bool have_or_next() {
    if (!have_) have_ = walk_next(sw_, ev_);
    return have_;
  }
  void copy_event(const walk_event &e) {
    walk_progress(counts_, e, src_fd_);
    switch (e.kind) {
      case walk_event::block: put_good(e.data, static_cast<size_t>(e.length)); break;
      case walk_event::bad: put_bad(e); break;
      case walk_event::file_end: {
        if (!failed_ && tape_op(dest_fd_, MTWEOF, 1) != 0) fail("a write of a file mark");
        struct stat sb {};
        if (!failed_ && ::fstat(sync_fd_, &sb) == 0) file_start_ = sb.st_size;
        break;
      }
      default: break;
    }
  }
  int fail(const std::string &what) {
    if (failed_) return -1;
    failed_ = true;
    why_ = what + ": " + std::strerror(errno);
    return -1;
  }

  const rescue_opts &o_;
  std::string src_, dest_;
  int src_fd_ = -1, dest_fd_ = -1, sync_fd_ = -1;
  walker sw_;
  walk_event ev_;
  bool have_ = false;      // ev_ is taken from the walk and not yet copied
  off_t file_start_ = 0;   // where in DEST the file being copied begins
  progress_counts counts_;  // of the status line
  bool failed_ = false;
  std::string why_;
};

// The budget of reads of a bad block, the first and its tries, over every
// pass and run: one that is still bad with some left is tried in a pass.
int reads_left(const rescued &r, int rereads) { return 1 + rereads - r.reads; }
bool to_try(const rescued &r, int rereads) {
  return (r.outcome == rescued::bad || r.outcome == rescued::not_reached) && reads_left(r, rereads) > 0;
}

// The reads of a bad block that fail while the layer tries it again, as
// they fail: each in the journal and named on standard error.
struct try_teller {
  int journal = -1;
  const char *name = "";
  int rereads = 0;  // -r
  const rescued *r = nullptr;
  int base = 0;   // the block's reads before this one
  int told = 0;   // reads told of this one
  int error = 0;  // errno of a journal line that could not be written
};

void tell_try(try_teller &t, int n) {
  const int g = t.base + n;
  ++t.told;
  if (t.journal >= 0 && t.error == 0 && journal_line(t.journal, false, "try %" PRId64 " %" PRId64 " %d", t.r->file, t.r->block, g) < 0)
    t.error = errno;
  if (g < 1) return;
  progress_clear();
  std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " block %" PRId64 ": try %d of %d failed\n", t.name, t.r->file,
               t.r->block, g, t.rereads);
}

void on_try(void *ctx, int n) { tell_try(*static_cast<try_teller *>(ctx), n); }

// One pass over the reel, from where it stands: each bad block it tries
// read again where it stands, everything else spaced over, and DEST
// written as it goes.
class drive_pass {
 public:
  drive_pass(int fd, const char *name, const rescue_opts &o, const image_layout &img, pass_out &out, int journal,
             int passes_left)
      : fd_(fd), name_(name), rereads_(o.rereads), img_(img), buf_(o.read_size), out_(out), journal_(journal),
        passes_left_(passes_left) {
    teller_.journal = journal;
    teller_.name = name;
    teller_.rereads = o.rereads;
  }

  // From the load point to where the pass goes on: after bad block (file,
  // block), or at the start of file `file` when block is -1.  False, with
  // the reason, when the reel cannot be brought there.
  bool start_at(int64_t file, int64_t block, std::string &why) {
    if (block >= 0) inside_ = file;
    if (file > 0) (void)to_file(file);  // a failure loses the drive
    if (!lost_ && block >= 0 && !over_blocks(block + 1)) lose("file " + std::to_string(file) + " ends before block " + std::to_string(block + 1));
    if (lost_) why = lost_why_;
    return !lost_;
  }

  // The pass over the bad blocks list[from..] still to try, in tape order.
  // False when DEST or the journal could not be written.
  // The file the pass went on in is checked to its end first, what of it
  // was tried before the cut-off included.
  bool run(std::vector<rescued> &list, size_t from) {
    if (inside_ >= 0 && (from == list.size() || list[from].file != inside_)) one_file(list, inside_, {});
    for (size_t i = from; i < list.size() && !stopped();) {
      size_t j = i;
      while (j < list.size() && list[j].file == list[i].file) ++j;
      std::vector<size_t> mine;
      for (size_t k = i; k < j; ++k)
        if (to_try(list[k], rereads_)) mine.push_back(k);
      if (!mine.empty() || list[i].file == inside_) one_file(list, list[i].file, mine);
      i = j;
    }
    return !stopped();
  }

  bool stopped() const { return out_.failed() || error_ != 0; }
  int error() const { return error_ != 0 ? error_ : EIO; }

 private:
  // The file the drive stands in, as its status tells it.
  int64_t status_file() {
    struct mtget st {};
    return tape_ioctl(fd_, MTIOCGET, &st) == 0 ? st.mt_fileno : -1;
  }

  // The drive stands at the start of file f, or the drive is lost.
  bool to_file(int64_t f) {
    if (f > file_ && tape_op(fd_, MTFSF, static_cast<int>(f - file_)) < 0) {
      lose("it cannot be spaced to file " + std::to_string(f) + ": " + std::strerror(errno));
      return false;
    }
    if (f > file_ && status_file() != f) {
      // Spacing stops at the end of the data, where the layer takes it for
      // done.
      lose("it holds fewer files than IMAGE: file " + std::to_string(f) + " is not there");
      return false;
    }
    if (f > file_) block_ = 0;
    file_ = f;
    return true;
  }

  // Forward over n blocks of the current file; false when a mark or the end
  // came first: then the drive stands at the start of the next file.
  bool over_blocks(int64_t n) {
    if (n <= 0) return true;
    if (tape_op(fd_, MTFSR, static_cast<int>(n)) == 0) {
      block_ += n;
      return true;
    }
    after_mark();
    return false;
  }

  // Spacing met a mark and crossed it, or met the end of the data.
  void after_mark() {
    if (status_file() == file_ + 1) {
      ++file_;
      block_ = 0;
    } else {
      lose("the position after file " + std::to_string(file_) + " is not known");
    }
  }

  // Where the drive stands is no longer known: no further block is looked
  // for in this pass, which is told when one is left for it.
  void lose(const std::string &why) {
    if (lost_) return;
    lost_ = true;
    lost_why_ = why;
  }
  void tell_lost() {
    if (told_lost_) return;
    told_lost_ = true;
    progress_clear();
    std::fprintf(stderr, "reelrescue: %s: no further bad block is looked for: %s\n", name_, lost_why_.c_str());
  }

  // The bad blocks list[mine...] of one file that this pass tries: each
  // read again where it stands and put in DEST, then the rest of the file
  // spaced over to check its length.  A file whose layout differs keeps none
  // of what was read of it: DEST takes it from SRC alone.
  void one_file(std::vector<rescued> &list, int64_t f, const std::vector<size_t> &mine) {
    if (stopped()) return;
    const int64_t blocks = img_.blocks[static_cast<size_t>(f)];
    if (!lost_) (void)to_file(f);  // a failure loses the drive
    if (lost_) {
      for (size_t k : mine) list[k].outcome = rescued::not_reached;
      tell_lost();
      return;
    }
    std::string why;
    for (size_t k : mine) {
      rescued &r = list[k];
      if (!over_blocks(r.block - block_)) {
        why = "the file ends before block " + std::to_string(r.block) + ", where IMAGE has " + std::to_string(blocks) +
              " blocks";
        break;
      }
      const walk_event *src = out_.copy_to(r.file, r.block);
      if (!src) return;
      const ssize_t n = read_bad(r, why);
      if (!why.empty()) break;
      if (n > 0) out_.put_good(buf_.data(), static_cast<size_t>(n));
      else out_.put_bad(*src);
      const off_t size = out_.size();
      if (size < 0) return;
      if (journal_line(journal_, true, "done %" PRId64 " %" PRId64 " %s %d %" PRId64 " %lld %lld", r.file, r.block,
                       r.outcome == rescued::recovered ? "recovered" : "bad", r.reads, r.bytes,
                       static_cast<long long>(size), static_cast<long long>(out_.file_start())) < 0) {
        error_ = errno;
        return;
      }
      if (lost_) break;
    }
    if (why.empty() && !lost_) check_length(blocks, why);
    if (why.empty()) return;
    for (rescued &r : list)
      if (r.file == f) r.outcome = rescued::mismatch;
    out_.redo_file(f);
    const off_t size = out_.size();
    if (size < 0) return;
    if (journal_line(journal_, true, "differs %" PRId64 " %lld", f, static_cast<long long>(size)) < 0) {
      error_ = errno;
      return;
    }
    tell_mismatch(name_, f, why);
    if (!lost_ && file_ == f && tape_op(fd_, MTFSF, 1) == 0) {
      file_ = f + 1;
      block_ = 0;
    } else if (file_ == f) {
      lose("it cannot be spaced past file " + std::to_string(f));
    }
  }

  // The drive stands before the bad block r: read it, with its share of
  // the reads it has left.  The block's bytes, or 0 or -1 as tape_read().
  ssize_t read_bad(rescued &r, std::string &why) {
    // Its share of the reads it has left: an equal part in each pass to come.
    const int share = (reads_left(r, rereads_) + passes_left_ - 1) / passes_left_;
    teller_.r = &r;
    teller_.base = r.reads;
    teller_.told = 0;
    if (tape_rereads(fd_, share - 1) < 0 || tape_on_try(fd_, on_try, &teller_) < 0) {
      error_ = errno;
      return -1;
    }
    const ssize_t n = tape_read(fd_, buf_.data(), buf_.size());
    const int err = errno;
    (void)tape_on_try(fd_, nullptr, nullptr);  // the tape is the layer's: cannot fail
    if (teller_.error != 0) error_ = teller_.error;
    tape_met met;
    if (tape_last(fd_, &met) != 0) met.kind = n > 0 ? tape_met::block : tape_met::failed;
    if (n == 0) {
      why = std::string(met.kind == tape_met::mark ? "a file mark" : "the end of the data") + " stands at block " +
            std::to_string(r.block) + ", a bad block on IMAGE";
      if (met.kind != tape_met::mark) lose("the data ends in file " + std::to_string(r.file));
      return 0;
    }
    const int last = r.reads + met.tries;  // the number of the last read made
    r.reads = last + 1;
    if (n < 0 && teller_.told == 0) tell_try(teller_, 0);  // no try of the layer's told it
    if (n > 0) {
      if (last >= 1) {
        progress_clear();
        std::fprintf(stderr, "reelrescue: %s: file %" PRId64 " block %" PRId64 ": try %d of %d read\n", name_, r.file,
                     r.block, last, rereads_);
      }
      r.outcome = rescued::recovered;
      r.bytes = n;
      ++block_;
      return n;
    }
    r.outcome = rescued::bad;
    if (met.kind == tape_met::bad) {
      ++block_;
    } else if (met.kind != tape_met::too_long) {
      lose(std::string("a read failed: ") + std::strerror(err));
    }
    return -1;
  }

  // After the last bad block of file f: the rest of the file is spaced over,
  // and a mark (or the end of the data) must follow right after.
  void check_length(int64_t blocks, std::string &why) {
    if (!over_blocks(blocks - block_)) {
      why = "it holds fewer blocks than IMAGE's " + std::to_string(blocks);
      return;
    }
    if (tape_op(fd_, MTFSR, 1) == 0) {
      why = "it holds more blocks than IMAGE's " + std::to_string(blocks);
      ++block_;
      return;
    }
    after_mark();
  }

  int fd_;
  const char *name_;
  int rereads_;
  const image_layout &img_;
  std::vector<unsigned char> buf_;
  pass_out &out_;
  int journal_;
  int passes_left_;  // this pass and those after it: the share of a block's reads
  try_teller teller_;
  int64_t file_ = 0, block_ = 0;  // where the drive stands, from the load point
  bool lost_ = false;             // where it stands is not known any more
  std::string lost_why_;          // why, told when a bad block is left for it
  bool told_lost_ = false;
  int64_t inside_ = -1;  // the file the pass goes on in, after a cut-off; -1: at a file's start
  int error_ = 0;        // errno of a journal line that could not be written
};

// The rescue from a drive on t, which stands at its load point: pass after
// pass, up to --max-passes over the whole rescue, each from the load point
// (the reel rewound between them), a run that goes on taking the pass where
// it stopped; OUT then named.  0, or -1 after the reason, the temporary OUT
// and the journal left for --resume.
int rescue_from_drive(const char *image, int t, const char *tape, const rescue_opts &o, const image_layout &il,
                      std::vector<rescued> &list, journal_state &st, int journal) {
  const auto cut_off = [&](const std::string &why) {
    progress_clear();
    std::fprintf(stderr, "reelrescue: %s\n", why.c_str());
    std::fprintf(stderr,
                 "reelrescue: %s is not written; the rescue goes on where it stopped with the same command and "
                 "--resume\n",
                 o.out);
    return -1;
  };
  bool rewound = true;  // the drive stands at its load point
  for (;;) {
    if (st.pass == 0 || st.pass_over) {
      const bool pending = std::any_of(list.begin(), list.end(), [&](const rescued &r) { return to_try(r, o.rereads); });
      if (st.pass > 0 && (!pending || st.pass >= o.max_passes)) break;
      std::string dest;
      if (make_temporary(o.out, dest) < 0) return cut_off(std::string("cannot make ") + o.out + ".part...: " + std::strerror(errno));
      const std::string suffix = dest.substr(std::strlen(o.out) + 5);
      if (journal_line(journal, true, "pass %d %s %s", st.pass + 1, st.pass == 0 ? "-" : st.dest.c_str(), suffix.c_str()) < 0)
        return cut_off(std::string("writing ") + journal_path(o.out) + ": " + std::strerror(errno));
      st = journal_state{st.image_size, st.image_mtime, st.read_size, st.pass + 1, st.pass == 0 ? "-" : st.dest, suffix};
      if (st.pass > 1) {
        progress_clear();
        std::fprintf(stderr, "reelrescue: %s: pass %d of %d\n", tape, st.pass, o.max_passes);
      }
    }
    if (!rewound && tape_op(t, MTREW, 1) < 0) return cut_off(std::string(tape) + ": it cannot be rewound: " + std::strerror(errno));
    rewound = false;
    pass_out out(o);
    const std::string src = st.src == "-" ? std::string(image) : temporary_path(o.out, st.src);
    const std::string dest = temporary_path(o.out, st.dest);
    drive_pass pass(t, tape, o, il, out, journal, o.max_passes - st.pass + 1);
    std::string why;
    if (!pass.start_at(st.file, st.block, why))
      return cut_off(std::string(tape) + ": it cannot be brought to where the pass stopped: " + why);
    if (out.open(src, dest, st) < 0) return cut_off(out.why());
    // The bad blocks after where the pass stands.
    size_t from = 0;
    while (from < list.size() && (list[from].file < st.file || (list[from].file == st.file && list[from].block <= st.block)))
      ++from;
    if (!pass.run(list, from)) return cut_off(out.failed() ? out.why() : std::string("writing ") + journal_path(o.out) + ": " + std::strerror(pass.error()));
    out.finish();
    if (out.failed()) return cut_off(out.why());
    if (journal_line(journal, true, "passend %d", st.pass) < 0)
      return cut_off(std::string("writing ") + journal_path(o.out) + ": " + std::strerror(errno));
    st.pass_over = true;
    if (st.src != "-") (void)::unlink(src.c_str());  // the last pass's OUT, which this one holds with more
  }
  // OUT in place, then no journal.
  if (put_in_place(temporary_path(o.out, st.dest).c_str(), o.out) != 0)
    return cut_off(std::string("the rename to ") + o.out + " failed: " + std::strerror(errno));
  (void)::unlink(journal_path(o.out).c_str());  // OUT is whole; a journal left over says so too
  return 0;
}

}  // namespace

bool rescue_conflict(const walk_event &a, const walk_event &b) {
  // The lengths first: the bytes of the shorter block end where it does.
  return a.length != b.length || std::memcmp(a.data, b.data, static_cast<size_t>(a.length)) != 0;
}

int rescue_run(const char *image, const char *tape, int tape_fd, const rescue_opts &o) {
  // A TAPE given open is closed on every way out, as one opened here is.
  auto refuse = [tape_fd](int status) {
    if (tape_fd >= 0) (void)tape_close(tape_fd);  // never read
    return status;
  };
  // Both captures are read more than once, and only a file can be opened
  // again: a pipe is refused before anything is read or written.
  struct stat st {};
  if (stat(image, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    std::fprintf(stderr,
                 "reelrescue: %s is %s: IMAGE is read more than once (for its layout, then into OUT); "
                 "save it to a file and give that\n",
                 image, S_ISFIFO(st.st_mode) ? "a pipe" : "no file");
    return refuse(status_usage);
  }
  if (tape_fd < 0 && stat(tape, &st) == 0 && S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr,
                 "reelrescue: %s is a pipe: TAPE, a capture, is read twice (for its layout beside IMAGE, then for "
                 "its blocks); save it to a file and give that\n",
                 tape);
    return refuse(status_usage);
  }
  // The journal of a rescue of OUT from a drive that was cut off: --resume
  // goes on with it, a new rescue of OUT leaves it alone.
  const std::string jpath = journal_path(o.out);
  std::string jtext;
  if (o.resume) {
    if (read_small_file(jpath, journal_most, jtext) < 0) {
      if (errno == ENOENT)
        std::fprintf(stderr,
                     "reelrescue: %s is not there: no rescue of %s from a drive was cut off (a rescue from a capture "
                     "makes no tries: run it again)\n",
                     jpath.c_str(), o.out);
      else std::fprintf(stderr, "reelrescue: cannot read %s: %s\n", jpath.c_str(), std::strerror(errno));
      return refuse(status_usage);
    }
  } else if (lstat(jpath.c_str(), &st) == 0) {
    std::fprintf(stderr,
                 "reelrescue: %s is there: a rescue of %s was cut off; go on with it (the same command with "
                 "--resume), or remove it and the %s.part... beside it\n",
                 jpath.c_str(), o.out, o.out);
    return refuse(status_usage);
  }
  const bool out_there = lstat(o.out, &st) == 0 || errno != ENOENT;
  if (out_there && !o.resume) {
    std::fprintf(stderr, "reelrescue: %s exists: OUT must be a new name\n", o.out);
    return refuse(status_usage);
  }
  struct stat image_st {};
  if (stat(image, &image_st) != 0) image_st = {};
  const int img = tape_open(image, O_RDONLY);
  if (img < 0) {
    walk_refusal("reelrescue:", image, false, errno);
    return refuse(status_usage);
  }
  if (tape_kind(img) != tape_image) {
    std::fprintf(stderr, "reelrescue: %s is no image: IMAGE is a capture of the reel\n", image);
    (void)tape_close(img);  // only opened
    return refuse(status_usage);
  }
  image_layout il;
  std::vector<rescued> list;
  if (read_image(img, o, il, list) < 0 || !walk_complete(il.end)) {
    std::fprintf(stderr, "reelrescue: %s cannot be read whole: %s\n", image, walk_ending_text(il.end, ending_for::rescue).c_str());
    (void)tape_close(img);  // only read
    return refuse(status_stopped);
  }
  (void)tape_close(img);  // only read; it is opened afresh to be copied

  journal_state js;
  if (o.resume) {
    std::string why;
    if (read_journal(jtext, js, list, why) < 0) {
      std::fprintf(stderr, "reelrescue: %s: %s: the rescue cannot go on\n", jpath.c_str(), why.c_str());
      return refuse(status_usage);
    }
    if (js.image_size != image_st.st_size || js.image_mtime != mtime_ns(image_st)) {
      std::fprintf(stderr,
                   "reelrescue: %s changed since the rescue of %s began (its size or its time): the rescue cannot go "
                   "on with it\n",
                   image, o.out);
      return refuse(status_usage);
    }
    if (js.read_size != o.read_size) {
      std::fprintf(stderr, "reelrescue: -b %zu: the rescue of %s began with -b %zu, which it goes on with\n",
                   o.read_size, o.out, js.read_size);
      return refuse(status_usage);
    }
    if (out_there) {
      // Cut off as OUT took its name: it is complete.
      if (js.pass_over && lstat(temporary_path(o.out, js.dest).c_str(), &st) != 0) {
        (void)unlink(jpath.c_str());  // its work is done; a journal left over would refuse the next rescue of OUT
        return refuse(finish(image, tape, o, list, 0));
      }
      std::fprintf(stderr, "reelrescue: %s exists: OUT must be a new name\n", o.out);
      return refuse(status_usage);
    }
  }

  const int t = tape_fd >= 0 ? tape_fd : tape_open(tape, O_RDONLY);
  if (t < 0) {
    walk_refusal("reelrescue:", tape, false, errno);
    return status_usage;
  }
  const bool drive = tape_kind(t) == tape_device;
  std::vector<bool> trusted(il.blocks.size(), false);
  capture_cursor cur;
  if (drive) {
    struct mtget s {};
    if (tape_ioctl(t, MTIOCGET, &s) != 0) {
      walk_refusal("reelrescue:", tape, true, errno);
      (void)tape_close(t);  // nothing was read
      return status_usage;
    }
    if (s.mt_fileno != 0 || s.mt_blkno != 0) {
      std::fprintf(stderr, "reelrescue: %s does not stand at its load point: rewind it first (mt -f %s rewind)\n", tape,
                   tape);
      (void)tape_close(t);  // nothing was read
      return status_usage;
    }
    if (walk_drive_open(t, "reelrescue:", tape, o.fixed_block) < 0) {
      (void)tape_close(t);  // nothing was read; the drive's refusal is the news
      return status_usage;
    }
    if (tape_rereads(t, 0) != 0) {
      std::fprintf(stderr, "reelrescue: %s: tries cannot be set: %s\n", tape, std::strerror(errno));
      (void)tape_close(t);  // nothing was read
      return status_usage;
    }
    const int journal =
        ::open(jpath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (o.resume ? 0 : O_CREAT | O_EXCL), 0666);
    if (journal < 0 || (!o.resume && journal_line(journal, true, "%s %lld %lld %zu", journal_head,
                                                  static_cast<long long>(image_st.st_size),
                                                  static_cast<long long>(mtime_ns(image_st)), o.read_size) < 0)) {
      std::fprintf(stderr, "reelrescue: cannot write %s: %s\n", jpath.c_str(), std::strerror(errno));
      if (journal >= 0) {
        (void)::close(journal);  // the failure is the news
        if (!o.resume) (void)unlink(jpath.c_str());  // nothing was read
      }
      (void)tape_close(t);  // nothing was read
      return status_usage;
    }
    const int r = rescue_from_drive(image, t, tape, o, il, list, js, journal);
    (void)::close(journal);  // every line is on the disc already
    (void)tape_close(t);     // only read
    drive_facts d;
    const bool a_drive = walk_drive_closed("reelrescue:", tape, &d);
    return r == 0 ? finish(image, tape, o, list, 0, a_drive ? &d : nullptr) : status_usage;
  }
  if (o.resume) {
    std::fprintf(stderr, "reelrescue: %s is no drive, and the rescue of %s that was cut off was from one\n", tape,
                 o.out);
    (void)tape_close(t);  // nothing was read
    return status_usage;
  }
  const int status = compare_layouts(t, image, tape, o, il, trusted, list);
  (void)tape_close(t);  // only read; opened afresh for its bytes
  if (status != 0) return status;
  int64_t conflicts = 0;
  if (write_image(image, tape, o, list, trusted, cur, conflicts) != 0) return status_usage;
  return finish(image, tape, o, list, conflicts);
}
