// One tape file's data (cat.h): the walk to it, which reads only the blocks
// that may be labels and spaces over everything else, then its blocks cut
// into records and written out.
#include "reelcat/cat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tape/limits.h"  // max_blksize: the largest block the tools accept
#include "labels/codes.h"
#include "labels/contents.h"
#include "labels/labels.h"
#include "labels/scan.h"
#include "reelcat/text.h"
#include "tape/formats.h"
#include "tape/tape.h"
#include "walk/drive_run.h"
#include "walk/walk.h"

namespace {

// Of the blocks of a file that do not fit its record format, this many are
// named one by one, the others counted: a wrong --recfm would otherwise name
// every block of the file.
constexpr int64_t misfits_named = 10;

// The output is written in pieces of this size.
constexpr size_t output_piece = 1 << 16;

// FILE: digits alone are a file number, anything else a data set's name.
struct target {
  bool by_name = false;
  int64_t number = -1;
  std::string name;
};

void target_of(const char *s, target &t) {
  t.name = s;
  t.by_name = *s == '\0' || std::strspn(s, "0123456789") != std::strlen(s);
  if (!t.by_name) t.number = std::strtoll(s, nullptr, 10);
  if (t.number == LLONG_MAX) t.by_name = true;  // more digits than a file number has
}

// ---------------------------------------------------------------------------
// The output: standard output, or OUT under a temporary name beside it until
// it is whole, then renamed to OUT.

struct output {
  int fd = STDOUT_FILENO;
  std::string partial;  // OUT's temporary name; "" for standard output
  std::string buf;      // bytes given and not yet written
  int64_t offset = 0;   // bytes given so far: where the next byte goes
  int error = 0;        // errno of the first write that failed
};

// OUT's temporary name while it is written, for the handler of the
// termination signals, which removes it: a handler reaches nothing else,
// so this one name lives outside the program's structs.
char partial_path[PATH_MAX];
volatile sig_atomic_t partial_live = 0;

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// The handlers they had before (the tape layer's, which sets a drive's
// block size back), called once the temporary is gone.
void (*handled_before[std::size(termination_signals)])(int);

void remove_partial(int sig) {
  if (partial_live) (void)unlink(partial_path);  // async-signal-safe; nothing to do if it fails
  for (size_t i = 0; i < std::size(termination_signals); ++i) {
    if (termination_signals[i] != sig || handled_before[i] == SIG_DFL || handled_before[i] == SIG_IGN) continue;
    handled_before[i](sig);  // which ends the process, or holds the signal until a write is whole
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(sig, &sa, nullptr);  // cannot fail for these signals
  (void)raise(sig);                    // ends the process by the signal's own action
}

// Catches the termination signals that the process was not started with
// ignored, so that a run stopped by one leaves no temporary behind.
int catch_termination() {
  struct sigaction sa {};
  sa.sa_handler = remove_partial;
  sigemptyset(&sa.sa_mask);
  for (int sig : termination_signals) sigaddset(&sa.sa_mask, sig);
  for (size_t i = 0; i < std::size(termination_signals); ++i) {
    const int sig = termination_signals[i];
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler == SIG_IGN || old.sa_handler == remove_partial) continue;
    handled_before[i] = (old.sa_flags & SA_SIGINFO) ? SIG_DFL : old.sa_handler;
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

// Writes what is held: 0, or -1 with out.error set.
int drain(output &out) {
  size_t done = 0;
  while (out.error == 0 && done < out.buf.size()) {
    const ssize_t n = write(out.fd, out.buf.data() + done, out.buf.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) out.error = errno;
    else if (n == 0) out.error = EIO;
  }
  out.buf.clear();
  return out.error == 0 ? 0 : -1;
}

void put(output &out, std::string_view s) {
  out.buf.append(s);
  out.offset += static_cast<int64_t>(s.size());
  if (out.buf.size() >= output_piece) (void)drain(out);  // a failure stays in out.error, told at the end
}

// OUT's temporary, made exclusively beside it with the permissions a new
// file gets.  Returns 0, or -1 after the reason.
int open_output(const cat_opts &o, output &out) {
  if (!o.out) return 0;
  std::string tmp = std::string(o.out) + ".partXXXXXX";
  if (tmp.size() >= sizeof partial_path) {
    std::fprintf(stderr, "reelcat: cannot make %s: %s\n", tmp.c_str(), std::strerror(ENAMETOOLONG));
    return -1;
  }
  if (catch_termination() != 0) {
    std::fprintf(stderr, "reelcat: cannot catch the termination signals: %s\n", std::strerror(errno));
    return -1;
  }
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "reelcat: cannot make %s: %s\n", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  std::memcpy(partial_path, tmp.c_str(), tmp.size() + 1);
  partial_live = 1;
  // mkostemp makes the file for its owner alone; OUT gets what any new file
  // gets (0666 less the umask).
  const mode_t mask = umask(0);
  (void)umask(mask);               // only read: it is put back as it was
  (void)fchmod(fd, 0666 & ~mask);  // a failure leaves the file private, which loses nothing
  out.fd = fd;
  out.partial = tmp;
  return 0;
}

// OUT's temporary goes, and OUT with it.
void drop_output(const cat_opts &o, output &out) {
  if (out.partial.empty()) return;
  (void)close(out.fd);                // nothing of it is kept
  (void)unlink(out.partial.c_str());  // a temporary that cannot be removed is named by the line below
  partial_live = 0;
  std::fprintf(stderr, "reelcat: %s is not written\n", o.out);
}

// OUT made from its temporary: over an existing OUT only with --force.
int rename_output(const cat_opts &o, const output &out) {
  if (o.force) return std::rename(out.partial.c_str(), o.out);
  if (renameat2(AT_FDCWD, out.partial.c_str(), AT_FDCWD, o.out, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot rename without replacing: a link, which
  // fails where the name is taken, then the temporary name removed.
  if (link(out.partial.c_str(), o.out) != 0) return -1;
  (void)unlink(out.partial.c_str());  // OUT is made; a second name left over holds the same bytes
  return 0;
}

// The end of the output: what is held written, and OUT made.  Returns 0, or
// -1 after the reason.
int close_output(const cat_opts &o, output &out) {
  if (drain(out) == 0 && !out.partial.empty()) {
    // On the disc before it has its name, so that OUT is never a part.
    if (fsync(out.fd) != 0) out.error = errno;
    if (close(out.fd) != 0 && out.error == 0) out.error = errno;
    out.fd = -1;
    if (out.error == 0 && rename_output(o, out) != 0) out.error = errno;
  }
  if (out.error == 0) {
    partial_live = 0;
    return 0;
  }
  if (out.partial.empty()) {
    std::fprintf(stderr, "reelcat: cannot write the output: %s\n", std::strerror(out.error));
    return -1;
  }
  std::fprintf(stderr, "reelcat: cannot write %s: %s\n", o.out, std::strerror(out.error));
  if (out.fd >= 0) (void)close(out.fd);  // given up
  out.fd = -1;
  (void)unlink(out.partial.c_str());  // a part of the file is no copy of it
  partial_live = 0;
  std::fprintf(stderr, "reelcat: %s is not written\n", o.out);
  return -1;
}

// ---------------------------------------------------------------------------
// The tape.

// A tape given open (a test's drive) is taken as it is.
int open_tape(const char *tape, const cat_opts &o, int &fd) {
  if (fd >= 0) return 0;
  const bool from_stdin = std::strcmp(tape, "-") == 0;
  fd = tape_open(from_stdin ? "/dev/stdin" : tape, O_RDONLY);
  if (fd >= 0 && walk_drive_open(fd, "reelcat:", tape, o.fixed_block) < 0) {
    (void)tape_close(fd);  // never read; the drive's refusal is the news
    fd = -1;
    return -1;
  }
  if (fd >= 0) return 0;
  const int e = errno;
  if (const char *why = tape_reason()) std::fprintf(stderr, "reelcat: %s\n", why);
  const char *refused = e == ENODEV ? tape_refusal(tape) : nullptr;  // a FIFO, a socket ...
  std::fprintf(stderr, "reelcat: cannot open %s: %s\n", tape, refused ? refused : std::strerror(e));
  return -1;
}

// After the close of a drive: what it counted, said.
void drive_counted(const char *tape) {
  drive_facts f;
  (void)walk_drive_closed("reelcat:", tape, &f);  // said; the facts are not kept
}

int start_walk(const char *tape, int fd, const cat_opts &o, walker &w) {
  walk_opts wo;
  wo.read_size = max_blksize;
  wo.retry = o.retry;
  wo.tag = "reelcat:";
  wo.name = tape;
  if (walk_start(w, fd, wo) == 0) return 0;
  std::fprintf(stderr, "reelcat: %s: not a tape: %s\n", tape, std::strerror(errno));
  return -1;
}

// Why the walk ended before the end of the recorded data.
void tell_stop(const char *tape, const walk_ending &e) {
  switch (e.kind) {
    case walk_ending::damage:
      if (e.size >= 0) {
        std::fprintf(stderr,
                     "reelcat: %s: damage at byte %" PRId64 " of %" PRId64 ", in file %" PRId64
                     ": the reading stops there\n",
                     tape, e.offset, e.size, e.file);
      } else {
        std::fprintf(stderr,
                     "reelcat: %s: damage at byte %" PRId64 " of the image read as a stream, in file %" PRId64
                     ": the reading stops there\n",
                     tape, e.offset, e.file);
      }
      if (const char *why = tape_reason()) std::fprintf(stderr, "reelcat: %s: %s\n", tape, why);
      break;
    case walk_ending::too_long:
      std::fprintf(stderr,
                   "reelcat: %s: file %" PRId64 " block %" PRId64
                   " is longer than the tools read (%d bytes): the reading stops there\n",
                   tape, e.file, e.block, max_blksize);
      break;
    case walk_ending::failed:
      std::fprintf(stderr, "reelcat: %s: a read in file %" PRId64 " failed: %s\n", tape, e.file,
                   std::strerror(e.error));
      if (const char *why = tape_reason()) std::fprintf(stderr, "reelcat: %s: %s\n", tape, why);
      break;
    case walk_ending::position:
      std::fprintf(stderr, "reelcat: %s: the mark after file %" PRId64 " could not be passed: %s\n", tape, e.file,
                   std::strerror(e.error));
      break;
    case walk_ending::errors:
      std::fprintf(stderr, "reelcat: %s: %d reads in a row failed in file %" PRId64 ": the reading stops there\n", tape,
                   errors_survived + 1, e.file);
      break;
    default: break;
  }
}

// The tries at a bad block (-r), as they happen.
void tell_tries(const char *tape, const cat_opts &o, const walk_event &ev) {
  for (int t = 1; t <= ev.tries; ++t) {
    const bool read = t == ev.tries && ev.read_ok;
    std::fprintf(stderr, "reelcat: %s: file %" PRId64 " block %" PRId64 ": try %d of %d %s\n", tape, ev.fileno,
                 ev.blkno, t, o.retry.rereads, read ? "read" : "failed");
  }
}

// What passing a file before FILE came to.
enum pass_t : int { pass_next, pass_end, pass_failed };

// Passes the current file: its blocks read while the labels want their
// bytes, the rest of it spaced over unread.  At the next file, at the end of
// the recorded data, or failed after the reason.
pass_t pass_file(const char *tape, const cat_opts &o, walker &w, tape_scan &scan) {
  walk_event ev;
  for (;;) {
    if (!w.over && walk_between_steps(w) && !scan.labels_want_bytes()) {
      const int r = walk_space_file(w);
      if (r < 0) {
        std::fprintf(stderr, "reelcat: %s: file %" PRId64 " could not be spaced over: %s\n", tape, w.file,
                     std::strerror(errno));
        return pass_failed;
      }
      scan.file_skipped();
      if (r == 1) return pass_next;
      // The recorded data ends in this file: the walk tells its end.
    }
    w.opts.reading = walk_bytes;
    if (!walk_next(w, ev)) return pass_end;
    if (ev.kind == walk_event::reread) tell_tries(tape, o, ev);
    scan.add(ev, w);
    if (ev.kind == walk_event::file_end) return pass_next;
    if (ev.kind == walk_event::end) {
      if (walk_complete(w.end)) return pass_end;
      tell_stop(tape, w.end);
      return pass_failed;
    }
  }
}

void no_file(const char *tape, int64_t n) {
  std::fprintf(stderr, "reelcat: %s: no file %" PRId64 ": the recorded data ends before it\n", tape, n);
}

// The data set whose header labels are the file just before `file`, with
// nothing between: the one whose data `file` is.
const label_set *header_before(const label_volume &v, int64_t file) {
  if (v.files.empty()) return nullptr;
  const label_file &f = v.files.back();
  if (f.file != file - 1 || f.role != role_header || f.set < 0) return nullptr;
  return &v.sets[static_cast<size_t>(f.set)];
}

// Brings the walk to the start of file n: every file before it spaced over,
// but for the one right before, whose header labels, if it holds them, are
// read.  Returns 0, or the exit status after the reason.
int seek_number(const char *tape, const cat_opts &o, walker &w, std::unique_ptr<tape_scan> &scan, int64_t n) {
  if (n < w.file) {
    std::fprintf(stderr,
                 "reelcat: %s stands at file %" PRId64 ", after file %" PRId64 ": rewind it first (mt -f %s rewind)\n",
                 tape, w.file, n, tape);
    return status_usage;
  }
  while (w.file < n - 1) {
    const int r = walk_space_file(w);
    if (r < 0) {
      std::fprintf(stderr, "reelcat: %s: file %" PRId64 " could not be spaced over: %s\n", tape, w.file,
                   std::strerror(errno));
      return status_stopped;
    }
    if (r == 0) {
      no_file(tape, n);
      return status_usage;
    }
  }
  scan = std::make_unique<tape_scan>(w.file);
  if (w.file < n) {
    const pass_t p = pass_file(tape, o, w, *scan);
    if (p == pass_failed) return status_stopped;
    if (p == pass_end) {
      no_file(tape, n);
      return status_usage;
    }
  }
  return 0;
}

// Brings the walk to the start of the data of the data set named `name`:
// of every file before it, only the blocks that may be labels are read.
// Returns 0, or the exit status after the reason.
int seek_name(const char *tape, const cat_opts &o, walker &w, std::unique_ptr<tape_scan> &scan,
              const std::string &name) {
  scan = std::make_unique<tape_scan>(w.file);
  for (;;) {
    const label_set *s = header_before(scan->volume(), w.file);
    if (s && s->name == name) return 0;
    const pass_t p = pass_file(tape, o, w, *scan);
    if (p == pass_failed) return status_stopped;
    if (p == pass_end) break;
  }
  const label_volume &v = scan->volume();
  if (!v.labelled) {
    std::fprintf(stderr, "reelcat: %s: no data set %s: the tape holds no labels%s\n", tape, name.c_str(),
                 code_cp037() ? "" : " that can be read here (iconv knows no IBM037, the code of IBM labels)");
    return status_usage;
  }
  std::string names;
  for (const auto &s : v.sets) names += (names.empty() ? "" : ", ") + s.name;
  std::fprintf(stderr, "reelcat: %s: no data set %s; the tape holds %s\n", tape, name.c_str(),
               names.empty() ? "none" : names.c_str());
  return status_usage;
}

// ---------------------------------------------------------------------------
// The file's records.

// The record format of a data set's labels, as reelcat names it; `note`
// says why a format of the labels is not followed.
record_layout labels_layout(const label_set &s, std::string &note) {
  record_layout l;
  const char a = s.block_attribute;
  switch (s.record_format) {
    case 'F': l.recfm = a == 'B' || a == 'R' ? recfm_fb : recfm_f; break;
    case 'V': l.recfm = a == 'B' ? recfm_vb : a == 'S' || a == 'R' ? recfm_vbs : recfm_v; break;
    case 'D': l.recfm = recfm_d; break;
    case 'S': note = "its labels' record format S (ANSI spanned records) is not cut: each block is a record"; break;
    default: break;  // U
  }
  l.lrecl = s.record_length > 0 ? s.record_length : -1;
  l.blksize = s.block_length > 0 ? s.block_length : -1;
  for (const auto &h : s.headers) {
    if (h.kind != label_hdr || h.number != 2) continue;
    // IBM's large block length, ANSI's buffer offset.
    if (const int64_t large = h.number_of("large_block_length"); large > 0) l.blksize = large;
    if (const int64_t off = h.number_of("buffer_offset"); off > 0) l.buffer_offset = static_cast<int>(off);
  }
  return l;
}

// The code of the file's text, told from its first blocks: "" when they are
// no text.
const char *code_from_contents(const contents_result &r) {
  const contents_kind_t k = r.kind == contents_ibm_variable ? r.records : r.kind;
  if (k == contents_ebcdic_text) return "cp037";
  if (k == contents_ascii_text) return "ascii";
  return "";
}

// The reading of the file, as it goes.
struct reading {
  const char *tape = nullptr;
  const cat_opts *o = nullptr;
  output *out = nullptr;
  int64_t file = 0;
  record_layout layout;
  std::unique_ptr<record_cutter> cutter;  // not with --raw
  text_code code;                         // with --text and --code
  const char *code_name = nullptr;        // its name; nullptr: the records' bytes as they are
  std::string line;                       // a record's text
  std::vector<record_misfit> misfits;     // of the block in hand
  bool any = false;                       // the file was met: a block, or its mark
  bool ended = false;                     // the walk ended in the file
  int64_t bad = 0;                        // bad blocks met
  int64_t misfit_blocks = 0;              // blocks that did not fit
  bool misfit_end = false;                // the file ended inside a spanned record
};

void emit(reading &rd, std::string_view record) {
  if (!rd.code_name) {
    put(*rd.out, record);
    return;
  }
  rd.line.clear();
  rd.code.convert(record, rd.line);
  if (rd.o->strip) {
    while (!rd.line.empty() && rd.line.back() == ' ') rd.line.pop_back();
  }
  if (rd.o->text) rd.line += '\n';
  put(*rd.out, rd.line);
}

void tell_misfits(reading &rd, int64_t blkno) {
  if (rd.misfits.empty()) return;
  ++rd.misfit_blocks;
  if (rd.misfit_blocks == misfits_named + 1) {
    std::fprintf(stderr, "reelcat: %s: file %" PRId64 ": more blocks do not fit; they are counted, not named\n",
                 rd.tape, rd.file);
  }
  if (rd.misfit_blocks > misfits_named) return;
  for (const auto &m : rd.misfits) {
    std::fprintf(stderr, "reelcat: %s: file %" PRId64 " block %" PRId64 " byte %" PRId64 ": %s%s\n", rd.tape, rd.file,
                 blkno, m.offset, m.what.c_str(), m.whole ? "; the block is written whole" : "");
  }
}

void take_block(reading &rd, int64_t blkno, const unsigned char *data, int64_t length) {
  const std::string_view b(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
  if (!rd.cutter) {
    put(*rd.out, b);
    return;
  }
  rd.misfits.clear();
  rd.cutter->block(b, rd.misfits);
  tell_misfits(rd, blkno);
}

void take_bad(reading &rd, const walk_event &ev) {
  ++rd.bad;
  const bool bytes = ev.recovered && ev.length > 0;
  const bool written = bytes && rd.o->with_bad;
  // A spanned record that the block left out cuts short is given before
  // the block is named, so that the offset is where the block would go.
  if (!written && rd.cutter) rd.cutter->gap();
  const char *head = "reelcat: %s: file %" PRId64 " block %" PRId64 " is bad, at output byte %" PRId64 ": ";
  std::fprintf(stderr, head, rd.tape, rd.file, ev.blkno, rd.out->offset);
  if (!bytes) std::fprintf(stderr, "nothing of it was recovered\n");
  else if (written) std::fprintf(stderr, "its %" PRId64 " recovered bytes are written\n", ev.length);
  else std::fprintf(stderr, "its %" PRId64 " recovered bytes are not written (--with-bad writes them)\n", ev.length);
  if (written) take_block(rd, ev.blkno, ev.data, ev.length);
}

// One event of the walk in the file: false once the file is over.
bool take_event(reading &rd, const walk_event &ev) {
  switch (ev.kind) {
    case walk_event::block:
      rd.any = true;
      take_block(rd, ev.blkno, ev.data, ev.length);
      return true;
    case walk_event::bad:
      rd.any = true;
      take_bad(rd, ev);
      return true;
    case walk_event::reread: tell_tries(rd.tape, *rd.o, ev); return true;
    case walk_event::file_end: rd.any = true; return false;
    case walk_event::end: rd.ended = true; return false;
    case walk_event::stop_point:
    case walk_event::skipped: return true;
  }
  return true;
}

// A walk event held with its bytes, while the first blocks tell the code.
struct held_event {
  walk_event ev;
  std::string bytes;
};

// Reads the first blocks of the file, as many as tell what they hold, into
// `held`; the code of their text.  False once the file is over.
bool first_blocks(walker &w, std::vector<held_event> &held, const char *&code, std::string &kind) {
  contents_head head;
  walk_event ev;
  bool more = true;
  while (head.wants_bytes()) {
    if (!walk_next(w, ev)) {
      more = false;
      break;
    }
    held_event h{ev, {}};
    if (ev.data) h.bytes.assign(reinterpret_cast<const char *>(ev.data), static_cast<size_t>(ev.length));
    if (ev.kind == walk_event::block) head.add(ev.data, static_cast<size_t>(ev.length));
    held.push_back(std::move(h));
    if (ev.kind == walk_event::file_end || ev.kind == walk_event::end) {
      more = false;
      break;
    }
  }
  contents_result r = contents_recognise(head, {});
  code = code_from_contents(r);
  kind = head.blocks().empty() ? "no blocks" : contents_text(r);
  return more;
}

// The layout of the file's records: the labels', over which the options go.
// Returns 0, or the exit status after the reason.
int choose_layout(const char *tape, const cat_opts &o, const label_set *s, reading &rd) {
  std::string note;
  if (s) rd.layout = labels_layout(*s, note);
  if (o.recfm_given) rd.layout.recfm = o.recfm;
  else if (!note.empty()) std::fprintf(stderr, "reelcat: %s: file %" PRId64 ": %s\n", tape, rd.file, note.c_str());
  if (o.lrecl > 0) rd.layout.lrecl = o.lrecl;
  if (o.blksize > 0) rd.layout.blksize = o.blksize;
  const bool fixed = rd.layout.recfm == recfm_f || rd.layout.recfm == recfm_fb;
  if (fixed && rd.layout.lrecl <= 0) rd.layout.lrecl = rd.layout.blksize;
  if (fixed && rd.layout.lrecl <= 0) {
    std::fprintf(stderr, "reelcat: record format %s needs the records' length: --lrecl N\n",
                 recfm_name(rd.layout.recfm));
    return status_usage;
  }
  return 0;
}

// Writes the file the walk stands at the start of; returns the exit status.
int write_file(const char *tape, const cat_opts &o, walker &w, const label_volume &v, output &out) {
  reading rd;
  rd.tape = tape;
  rd.o = &o;
  rd.out = &out;
  rd.file = w.file;
  const label_set *s = header_before(v, w.file);
  if (!o.raw) {
    if (int r = choose_layout(tape, o, s, rd); r != 0) return r;
    rd.cutter = std::make_unique<record_cutter>(rd.layout, [&rd](std::string_view r) { emit(rd, r); });
  }
  w.opts.reading = walk_bytes;
  if (w.start_block > 0 && w.file == w.start_file) {
    std::fprintf(stderr,
                 "reelcat: %s stands at block %" PRId64 " of file %" PRId64 ": that file is written from there\n", tape,
                 w.start_block, w.start_file);
  }
  std::vector<held_event> held;
  bool more = true;
  rd.code_name = o.code;
  if (o.text && !o.code) {
    if (s) {
      rd.code_name = v.code == label_ebcdic ? "cp037" : "ascii";
    } else if (!text_ebcdic_known()) {
      // EBCDIC text cannot be told from ASCII here, nor EBCDIC labels read.
      std::fprintf(stderr, "reelcat: %s: file %" PRId64 ": its code cannot be told: --code names it\n", tape, rd.file);
      text_tell_no_ebcdic();
      return status_usage;
    } else {
      std::string kind;
      more = first_blocks(w, held, rd.code_name, kind);
      if (!*rd.code_name && !held.empty() && (held.size() > 1 || held[0].ev.kind != walk_event::end)) {
        std::fprintf(stderr,
                     "reelcat: %s: file %" PRId64
                     " is no text that its first blocks tell (%s): "
                     "taken as ASCII; --code names its code\n",
                     tape, rd.file, kind.c_str());
      }
      if (!*rd.code_name) rd.code_name = "ascii";
    }
  }
  if (rd.code_name && rd.code.open(rd.code_name) != 0) {
    text_tell_unknown(rd.code_name);
    return status_usage;
  }
  for (auto &h : held) {
    if (!h.bytes.empty()) h.ev.data = reinterpret_cast<const unsigned char *>(h.bytes.data());
    if (!take_event(rd, h.ev)) break;
  }
  walk_event ev;
  // A write that failed ends the reading: the output is lost either way.
  while (more && out.error == 0 && walk_next(w, ev)) more = take_event(rd, ev);
  if (rd.cutter) {
    rd.misfits.clear();
    rd.cutter->end(rd.misfits);
    for (const auto &m : rd.misfits) {
      std::fprintf(stderr, "reelcat: %s: file %" PRId64 ": %s\n", tape, rd.file, m.what.c_str());
      rd.misfit_end = true;
    }
  }
  if (!rd.any && (!rd.ended || walk_complete(w.end))) {
    no_file(tape, rd.file);
    return status_usage;
  }
  if (rd.misfit_blocks > misfits_named) {
    std::fprintf(stderr, "reelcat: %s: file %" PRId64 ": %" PRId64 " blocks do not fit the record format %s\n", tape,
                 rd.file, rd.misfit_blocks, recfm_name(rd.layout.recfm));
  }
  if (rd.code.unmapped() > 0) {
    std::fprintf(stderr,
                 "reelcat: %s: file %" PRId64 ": %" PRId64 " bytes that %s does not map are written as U+FFFD\n", tape,
                 rd.file, rd.code.unmapped(), rd.code_name);
  }
  if (rd.ended && !walk_complete(w.end)) {
    tell_stop(tape, w.end);
    return status_stopped;
  }
  if (rd.misfit_blocks > 0 || rd.misfit_end) return status_stopped;
  return rd.bad > 0 ? status_bad : status_ok;
}

}  // namespace

int cat_run(const char *tape, int fd, const cat_opts &o) {
  target t;
  target_of(o.file, t);
  struct stat st {};
  if (o.out && !o.force && lstat(o.out, &st) == 0) {
    std::fprintf(stderr, "reelcat: %s exists: --force writes over it\n", o.out);
    if (fd >= 0) (void)tape_close(fd);  // never read
    return status_usage;
  }
  if (open_tape(tape, o, fd) < 0) return status_usage;
  walker w;
  int status = start_walk(tape, fd, o, w) < 0 ? status_usage : 0;
  std::unique_ptr<tape_scan> scan;
  if (status == 0) status = t.by_name ? seek_name(tape, o, w, scan, t.name) : seek_number(tape, o, w, scan, t.number);
  output out;
  if (status == 0 && open_output(o, out) < 0) status = status_usage;
  if (status == 0) {
    status = write_file(tape, o, w, scan->volume(), out);
    // A file that could not be read to its end leaves no OUT; standard
    // output has had what was read.
    const bool whole = status != status_usage && (!w.over || walk_complete(w.end));
    if (!whole && !out.partial.empty()) drop_output(o, out);
    else if (close_output(o, out) < 0 && status < status_usage) status = status_usage;
  }
  (void)tape_close(fd);  // only read: its close has nothing left to fail
  drive_counted(tape);
  return status;
}

int cat_list(const char *tape, int fd, const cat_opts &o) {
  if (open_tape(tape, o, fd) < 0) return status_usage;
  walker w;
  if (start_walk(tape, fd, o, w) < 0) {
    (void)tape_close(fd);  // never read
    return status_usage;
  }
  // The blocks of each file, good and bad, from the first one walked.
  std::vector<int64_t> blocks;
  int64_t bad = 0;
  tape_scan scan(w.start_file);
  walk_event ev;
  for (;;) {
    w.opts.reading = scan.wants_bytes() ? walk_bytes : walk_sizes;
    if (!walk_next(w, ev)) break;
    if (ev.kind == walk_event::reread) tell_tries(tape, o, ev);
    if (ev.kind == walk_event::block || ev.kind == walk_event::bad) {
      const size_t i = static_cast<size_t>(ev.fileno - w.start_file);
      if (blocks.size() <= i) blocks.resize(i + 1);
      blocks[i] += ev.count > 0 ? ev.count : 1;
      bad += ev.kind == walk_event::bad;
    }
    scan.add(ev, w);
  }
  (void)tape_close(fd);  // only read
  drive_counted(tape);
  const label_volume &v = scan.volume();
  std::printf("%4s  %-17s  %-5s  %5s  %7s  %6s  %s\n", "file", "data set", "recfm", "lrecl", "blksize", "blocks",
              "kind");
  for (size_t i = 0; i < v.files.size(); ++i) {
    const label_file &f = v.files[i];
    if (f.role != role_data && f.role != role_unlabelled) continue;
    const size_t k = static_cast<size_t>(f.file - w.start_file);
    const int64_t n = k < blocks.size() ? blocks[k] : 0;
    contents_result r = scan.contents()[i];
    r.labels.clear();  // the labels' own columns say it
    const std::string kind = n == 0 ? "empty" : contents_text(r);
    if (f.role == role_data) {
      const label_set &s = v.sets[static_cast<size_t>(f.set)];
      const std::string recfm = label_recfm(s);
      const std::string lrecl = s.record_length >= 0 ? std::to_string(s.record_length) : "-";
      const std::string blksize = s.block_length >= 0 ? std::to_string(s.block_length) : "-";
      std::printf("%4" PRId64 "  %-17s  %-5s  %5s  %7s  %6" PRId64 "  %s\n", f.file, s.name.c_str(),
                  recfm.empty() ? "-" : recfm.c_str(), lrecl.c_str(), blksize.c_str(), n, kind.c_str());
    } else {
      std::printf("%4" PRId64 "  %-17s  %-5s  %5s  %7s  %6" PRId64 "  %s\n", f.file, "-", "-", "-", "-", n,
                  kind.c_str());
    }
  }
  int status = status_ok;
  if (bad > 0) {
    std::fprintf(stderr, "reelcat: %s: %" PRId64 " bad block%s\n", tape, bad, bad == 1 ? "" : "s");
    status = status_bad;
  }
  if (!walk_complete(w.end)) {
    tell_stop(tape, w.end);
    status = status_stopped;
  }
  return status;
}
