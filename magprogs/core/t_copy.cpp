// The block copy engine: one block per read (a scan passes over runs of an
// image's blocks at once), header blocks passed through, the rest cut into
// output blocks, written many at a time where the output allows, file marks,
// retries and limits.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/core_seam.h"
#include "core/tcore.h"
#include "labels/labels.h"
#include "lib/progress.h"
#include "tape/signals.h"

bool t_one_write_per_block;

namespace {

// The block buffer.  It begins with the output written but not yet passed
// to the system (waiting_bytes, see below), then come the held bytes, fewer
// than one output block; a read lands right after them.  A whole input block
// always fits behind the held bytes once the waiting output is written, so
// nothing is allocated during a run.
alignas(4096) unsigned char ibuffer[2 * static_cast<size_t>(max_blksize)];
int32_t waiting_bytes;  // bytes of output waiting at the start of ibuffer; the held bytes follow
int32_t cibuffer;       // bytes held in ibuffer; every read lands at waiting_bytes + cibuffer
int32_t n_read;         // result of the last read: bytes, 0 at a file mark, <0 failed
int32_t n_eof;          // file marks read since the last block
int32_t n_err;          // failed reads since the last block
bool told_too_long;     // the hint for a block larger than the read size is given once
int32_t cut_files;      // files given up at a long bad stretch (--skip-bad-stretch)

// Output writes wait, so that many go to the system in one call, but only
// where that cannot be told from one call per write: every write that waits
// is remembered with its code and the counters as they stood when it was
// asked for, and when the system fails one of them, the run ends at that
// write exactly as it would have ended had it been made at once.  The
// writes wait no longer than the next report, message or end of the run,
// so the lines printed before the failure are the same.  They wait past
// further reads only when the input is an image, whose position at the end
// of a run matters to nobody; a drive is never read ahead of the output,
// and a device output still takes one write per block.
struct waiting_write {
  int32_t code;  // the run's end when this write fails
  int32_t tot_num_blks;
  uint32_t tot_num_byt;
  int32_t fil_num_blks;
  uint32_t fil_num_byt;
  uint64_t tot_bytes_full;
  uint64_t fil_bytes_full;
};
constexpr size_t max_waiting = 4096;  // a batch of blocks under 256 bytes is cut by their count: the table stays small
constexpr int32_t batch_bytes = 1 << 20;                  // written once this much is waiting
constexpr int64_t write_behind_bytes = int64_t{8} << 20;  // the disc is set to work this often
uint32_t waiting_len[max_waiting];
waiting_write waiting[max_waiting];
size_t n_waiting;
bool read_ahead;         // writes may wait past further reads
int64_t written_behind;  // bytes written since the disc was last set to work
// SIGINT and its kind wait while writes wait for further reads, so that
// they end the run only once everything read before them is written.
std::optional<tape_signal_hold> held_signals;

// The blocks of the current file while they may be labels: 80 bytes each,
// at most a label group's worth.  At two file marks in a row they tell
// whether the marks close an empty data set of a labelled volume: the file
// before them a data set's header labels, its data file the empty one.
unsigned char label_blocks[label_group_most][label_size];
int32_t n_label_blocks;        // blocks kept of file labels_file
int32_t labels_file = -1;      // the file (num_files) they belong to
bool labels_possible = true;   // every block of labels_file so far is kept

// The current file's kept blocks begin again when the file is a new one.
void labels_in_this_file() {
  if (labels_file == num_files) return;
  labels_file = num_files;
  n_label_blocks = 0;
  labels_possible = true;
}

// Whether the bytes of the current file's next block are wanted as a label.
bool labels_wanted() {
  return labels_file != num_files || (labels_possible && n_label_blocks < static_cast<int32_t>(label_group_most));
}

// A good block of the current file as read (before any swap); p nullptr:
// its bytes were not read.  A failed read is one too: its file holds no
// label group.
void keep_label_block(const unsigned char *p, int32_t n) {
  labels_in_this_file();
  if (!labels_possible) return;
  if (!p || n != static_cast<int32_t>(label_size) || n_label_blocks == static_cast<int32_t>(label_group_most)) {
    labels_possible = false;
    return;
  }
  std::memcpy(label_blocks[n_label_blocks++], p, label_size);
}

// Whether the two marks after file `before` close an empty data set: that
// file's kept blocks its header labels, read as the label reader reads a
// volume.  Its name (HDR1's file id, perhaps blank) goes to `name`.  Only
// for the warning of a run that ends there.
bool empty_data_set(int32_t before, char (&name)[label_size + 1]) {
  if (labels_file != before || !labels_possible || n_label_blocks == 0) return false;
  label_volume v;
  label_reader r(v, before);
  for (int32_t i = 0; i < n_label_blocks; ++i) r.block(label_blocks[i], label_size);
  r.file_end();  // the header labels
  const label_set *s = label_empty_set_after(v, before);
  if (!s) return false;
  (void)std::snprintf(name, sizeof name, "%s", s->name.c_str());  // a file id is 17 characters
  return true;
}

// Exchanges the bytes of each pair of the block just read; an odd last byte
// stays where it is.
void swapbytes() {
  unsigned char *p = ibuffer + waiting_bytes + cibuffer;
  for (int32_t i = 0; i + 1 < n_read; i += 2) std::swap(p[i], p[i + 1]);
}

// Writes what waits, in as few calls as the output takes, and moves the held
// bytes to the start of the buffer.  When a write fails, the counters go back
// to what they were when it was asked for and the run ends with its code.
void write_waiting() {
  if (n_waiting > 0) {
    errno = 0;  // a write that comes back short sets none
    size_t done = tape_write_blocks(o_file, ibuffer, waiting_len, n_waiting);
    if (done < n_waiting) {
      const waiting_write &w = waiting[done];
      tot_num_blks = w.tot_num_blks;
      tot_num_byt = w.tot_num_byt;
      fil_num_blks = w.fil_num_blks;
      fil_num_byt = w.fil_num_byt;
      tot_bytes_full = w.tot_bytes_full;
      fil_bytes_full = w.fil_bytes_full;
      t_why_write(w.code, errno);
      held_signals.reset();  // a signal that came meanwhile ends the run first, as it would have
      t_exit(w.code);
    }
    n_waiting = 0;
    held_signals.reset();
    written_behind += waiting_bytes;
    if (written_behind >= write_behind_bytes) {
      tape_write_behind(o_file);
      written_behind = 0;
    }
  }
  if (waiting_bytes > 0 && cibuffer > 0) std::memmove(ibuffer, ibuffer + waiting_bytes, static_cast<size_t>(cibuffer));
  waiting_bytes = 0;
}

// One output write of n bytes, the next ones after the waiting output, made
// now or later by write_waiting(); code ends the run when it fails.
void write_out(int32_t n, int code) {
  if (t_output_block) t_output_block(ibuffer + waiting_bytes, n);
  if (t_one_write_per_block) {
    errno = 0;  // a write that comes back short sets none
    if (tape_write(o_file, ibuffer + waiting_bytes, static_cast<size_t>(n)) != n) {
      t_why_write(code, errno);
      t_exit(code);
    }
    waiting_bytes += n;  // written: write_waiting() moves the held bytes down
    return;
  }
  if (n_waiting == max_waiting) write_waiting();
  if (n_waiting == 0 && read_ahead) held_signals.emplace();
  waiting_len[n_waiting] = static_cast<uint32_t>(n);
  waiting[n_waiting] = {code, tot_num_blks, tot_num_byt, fil_num_blks, fil_num_byt, tot_bytes_full, fil_bytes_full};
  ++n_waiting;
  waiting_bytes += n;
}

// MTNOP brings the drive's status up to date for the MTIOCGET that follows.
// The count is left as the record last held it.
int query_position() {
  mt_command.mt_op = MTNOP;
  if (t_request(i_file, MTIOCTOP, &mt_command) == -1) return -1;
  if (t_request(i_file, MTIOCGET, &mt_status) == -1) return -1;
  return 0;
}

// A block larger than the read size fails every retry alike and ends the run
// with a read error; the user is told once which -b reads it.  An image
// knows the block's size, a drive only that it is larger (ENOMEM).
void hint_too_long(int32_t in_blksize) {
  tape_met met;
  if (told_too_long || tape_last(i_file, &met) != 0 || met.kind != tape_met::too_long) return;
  told_too_long = true;
  progress_clear();
  if (met.length < 0)
    std::fprintf(stderr, "%s a block is larger than the read size %d: a larger -b reads it (at most %d)\n", prog_tag,
                 in_blksize, max_blksize);
  else if (met.length <= max_blksize)
    std::fprintf(stderr, "%s a block of %lld bytes is larger than the read size %d: -b %lld reads it\n", prog_tag,
                 static_cast<long long>(met.length), in_blksize, static_cast<long long>(met.length));
  else
    std::fprintf(stderr, "%s a block of %lld bytes is larger than the read size %d and than the largest -b, %d\n",
                 prog_tag, static_cast<long long>(met.length), in_blksize, max_blksize);
}

[[noreturn]] void end_run(int code);

bool at_limit(const copy_opts &o) {
  return (o.max_files_set && num_files >= o.max_files) || (o.max_blks_set && tot_num_blks >= o.max_blks);
}

void count_block() {
  // The counters wrap like the unsigned words they are printed as.
  tot_num_blks = static_cast<int32_t>(static_cast<uint32_t>(tot_num_blks) + 1);
  tot_num_byt += static_cast<uint32_t>(n_read);
  // The file's block count is printed nowhere and decides only whether a
  // block is a header block.  It stops at INT32_MAX, past every -h value:
  // wrapped, it would take the blocks after 2^31 for header blocks again.
  if (fil_num_blks < INT32_MAX) ++fil_num_blks;
  fil_num_byt += static_cast<uint32_t>(n_read);
  tot_bytes_full += static_cast<uint64_t>(n_read);
  fil_bytes_full += static_cast<uint64_t>(n_read);
}

// Without an output nothing but the counts depends on a block, and without
// reblocking nothing stays held: an image passes over a run of good blocks
// in one call, counted as that many reads would have counted them, never
// past the block limit.  A drive passes none, and each of its blocks is one
// read.  Returns whether any block was passed.
bool pass_blocks(const copy_opts &o) {
  const int64_t room = o.max_blks_set ? int64_t{o.max_blks} - tot_num_blks : INT64_MAX;
  uint64_t bytes = 0;
  const size_t k = tape_pass_blocks(i_file, static_cast<size_t>(o.in_blksize), static_cast<size_t>(room), &bytes);
  if (k == 0) return false;
  n_eof = 0;
  n_err = 0;
  tot_num_blks = static_cast<int32_t>(static_cast<uint32_t>(tot_num_blks) + static_cast<uint32_t>(k));
  tot_num_byt += static_cast<uint32_t>(bytes);
  fil_num_blks = static_cast<int32_t>(std::min<int64_t>(int64_t{fil_num_blks} + static_cast<int64_t>(k), INT32_MAX));
  fil_num_byt += static_cast<uint32_t>(bytes);
  tot_bytes_full += bytes;
  fil_bytes_full += bytes;
  return true;
}

// One block passed through as read (a header block, or any block when no
// reblocking is in force).  Nothing is held before it while an output is
// open, so it is the whole of the held bytes.
void pass_through() {
  if (OUTPUT) write_out(n_read, T_HDRWRITE);
  cibuffer -= n_read;
}

// Cuts the held bytes into output blocks; what is left is held.  Without an
// output the bytes are not even there (tape_pass), only their count.
void cut_blocks(int32_t out_blksize) {
  while (cibuffer >= out_blksize) {
    if (OUTPUT) write_out(out_blksize, T_DATAWRITE);
    cibuffer -= out_blksize;
  }
}

// What follows two file marks in a row, for the warning of a run that ends
// there: on an image how much, on a drive only what kind of object.
void warn_what_follows(const tape_ahead &a, bool failures_between) {
  char what[160];
  bool one = true;  // what follows is one thing: "follows", "reads it"
  if (a.blocks > 0 || a.bad_blocks > 0) {
    int k = 0;
    if (a.blocks > 0)
      k = std::snprintf(what, sizeof what, "%lld block%s (%lld bytes)", static_cast<long long>(a.blocks),
                        a.blocks == 1 ? "" : "s", static_cast<long long>(a.bytes));
    if (a.bad_blocks > 0)
      (void)std::snprintf(what + k, sizeof what - static_cast<size_t>(k), "%s%lld bad block%s", k > 0 ? " and " : "",
                          static_cast<long long>(a.bad_blocks), a.bad_blocks == 1 ? "" : "s");
    one = a.blocks + a.bad_blocks == 1;
  } else if (a.marks > 0) {
    (void)std::snprintf(what, sizeof what, "%lld more file mark%s and no data", static_cast<long long>(a.marks),
                        a.marks == 1 ? "" : "s");
    one = a.marks == 1;
  } else {
    const char *kind = a.next == tape_ahead::block    ? "data"
                       : a.next == tape_ahead::bad    ? "a bad block"
                       : a.next == tape_ahead::mark   ? "a file mark"
                       : a.next == tape_ahead::damage ? "damage"
                                                      : "something unreadable";
    (void)std::snprintf(what, sizeof what, "%s", kind);
  }
  const bool readable = a.next != tape_ahead::damage && a.next != tape_ahead::unknown;
  char set[label_size + 1];
  if (!failures_between && empty_data_set(num_files - 1, set)) {
    // The marks lie inside a labelled volume: its trailer labels and
    // whatever the volume holds after them follow.
    if (set[0])
      std::fprintf(stderr, "%s %s follow%s: the two file marks after file %d close the empty data set %s; -E reads on\n",
                   prog_tag, what, one ? "s" : "", num_files - 1, set);
    else
      std::fprintf(stderr, "%s %s follow%s: the two file marks after file %d close an empty data set; -E reads on\n",
                   prog_tag, what, one ? "s" : "", num_files - 1);
    return;
  }
  std::fprintf(stderr, "%s %s follow%s the two file marks after file %d%s; -E reads %s\n", prog_tag, what,
               one ? "s" : "", num_files - 1, failures_between ? " (only failed reads between them)" : "",
               !readable ? "on"
               : one     ? "it"
                         : "them");
}

// A run that ends at two marks has read all it will of an image read
// through a decompressor, whose check covers the whole stream: a fault
// anywhere in it may have changed the blocks already read, so the rest is
// read and checked before the run is called complete.  A stream that fails
// ends the run with the read error.
void check_stream_at_marks() {
  if (tape_check_stream(i_file) == 0) return;
  t_exit(T_READ);  // with errno of the check, and its reason
}

// A file mark right after another (failed reads between them included)
// ends the recorded data, unless -E is given and the tape holds anything
// after it: then it ends an empty file like any other mark.  A run that
// ends here with data after the marks says so.  Called at every mark.
bool ends_at_marks() {
  static int32_t err_at_mark;  // n_err at the mark before
  const bool failures_between = n_err > err_at_mark;
  err_at_mark = n_err;
  if (n_eof < 2) return false;
  tape_ahead ahead;
  if (tape_look_ahead(i_file, &ahead, tape_kind(i_file) == tape_image) != 0) {
    check_stream_at_marks();
    std::fprintf(stderr, "%s %s: what follows the two file marks after file %d cannot be told: %s\n", prog_tag, i_path,
                 num_files - 1, std::strerror(errno));
    return true;
  }
  if (ahead.next == tape_ahead::end) {
    check_stream_at_marks();
    return true;
  }
  if (WHOLE_TAPE) return false;
  check_stream_at_marks();
  warn_what_follows(ahead, failures_between);
  left_after_marks = ahead.blocks >= 0 ? ahead.blocks + std::max<int64_t>(ahead.bad_blocks, 0) : -1;
  return true;
}

// The exact size of a file whose byte count has wrapped, with its report.
void note_wrapped_file() {
  if (fil_bytes_full > UINT32_MAX)
    std::fprintf(stderr, "%s file %d holds %llu bytes; its report line counts them modulo 2^32\n", prog_tag, num_files,
                 static_cast<unsigned long long>(fil_bytes_full));
}

// A failed read that met a bad block: named, and in a copy onto an image
// kept there as a bad record, with what the input recovered of it, after
// everything written so far (held bytes stay held).  The read landed at `at`.
void note_bad_block(const unsigned char *at) {
  static int32_t counted_file = -1;  // the file whose bad blocks are counted
  static int64_t file_bad;           // bad blocks passed in it
  static bool told_no_record;        // the note that the output cannot keep them, once
  tape_met met;
  if (tape_last(i_file, &met) != 0 || met.kind != tape_met::bad) return;
  progress_clear();
  if (counted_file != num_files) {
    counted_file = num_files;
    file_bad = 0;
  }
  const long long block = static_cast<long long>(fil_num_blks) + file_bad++;
  ++bad_blks;
  if (OUTPUT && tape_kind(o_file) == tape_none)
    std::fprintf(stderr, "%s bad block passed: file %d, block %lld; %s lacks it at byte %llu\n", prog_tag, num_files,
                 block, o_path, static_cast<unsigned long long>(fil_bytes_full));
  else std::fprintf(stderr, "%s bad block passed: file %d, block %lld\n", prog_tag, num_files, block);
  if (!OUTPUT || tape_kind(o_file) == tape_none) return;
  const size_t n = met.recovered && met.length > 0 ? static_cast<size_t>(met.length) : 0;
  if (tape_write_bad(o_file, at, n) == static_cast<ssize_t>(n)) return;
  if (errno != ENOTSUP) {
    t_why(o_file, "write of a bad block", errno);
    t_exit(T_HDRWRITE);
  }
  if (!told_no_record)
    std::fprintf(stderr, "%s %s cannot record a bad block: the copy goes on without them\n", prog_tag, o_path);
  told_no_record = true;
}

// A read returned 0: a file mark.  -1 when a tape request failed.  A file
// cut short at a long bad stretch ends here too (cut): MTFSF 1 then looks
// for its mark, and a stretch it cannot pass either ends the run with the
// read error.
int file_mark(bool cut = false) {
  progress_clear();
  ++n_eof;
  if (ends_at_marks()) end_run(T_EOM);
  if (OUTPUT) {
    // The held bytes, also none: a write of 0 bytes writes nothing.
    if (cibuffer > 0) write_out(cibuffer, T_FLUSH);
    cibuffer = 0;
    write_waiting();
    // The mark or the disc file's end puts everything on the disc.
    written_behind = 0;
    if (t_endfile() == -1) return -1;
  }
  if (query_position() == -1) return -1;
  // The driver's block number over four, as the reports have always shown it.
  irecords = mt_status.mt_blkno / 4;
  std::printf("%s File %3d completed, %10u bytes (%d records)\n", prog_tag, num_files, fil_num_byt, irecords);
  note_wrapped_file();
  // At the mark the status still describes the file just read.
  t_position(mt_status.mt_fileno + 1);
  mt_command.mt_op = MTFSF;
  mt_command.mt_count = 1;
  if (t_request(i_file, MTIOCTOP, &mt_command) == -1) {
    if (cut) t_exit(T_READ);
    return -1;
  }
  fil_num_byt = 0;
  fil_bytes_full = 0;
  fil_num_blks = 0;
  ++num_files;
  t_drive_mark();
  return 0;
}

// A read that tried a bad block again (-r): every try named on standard
// error, where the tape stands as the layer counts it (the file from the
// load point, the block from the start of that file).
void tell_tries(const copy_opts &o) {
  tape_met met;
  if (o.retry.rereads == 0 || tape_last(i_file, &met) != 0 || met.tries == 0) return;
  struct mtget st {};
  if (tape_ioctl(i_file, MTIOCGET, &st) != 0) st.mt_fileno = st.mt_blkno = -1;  // named as not known
  const int block = st.mt_blkno < 0 ? -1 : st.mt_blkno - (met.kind == tape_met::too_long ? 0 : 1);
  for (int t = 1; t <= met.tries; ++t) {
    if (t < met.tries || !met.reread)
      std::fprintf(stderr, "%s tape file %d block %d: try %d of %d failed\n", prog_tag, static_cast<int>(st.mt_fileno),
                   block, t, o.retry.rereads);
    else
      std::fprintf(stderr, "%s tape file %d block %d: try %d of %d read %lld bytes\n", prog_tag,
                   static_cast<int>(st.mt_fileno), block, t, o.retry.rereads, static_cast<long long>(met.length));
  }
}

// Where the run ends at the end of the data or a limit: a run that gave up
// part of a file at a long bad stretch says that not all was read.
[[noreturn]] void end_run(int code) {
  if (cut_files > 0) {
    std::fprintf(stderr, "%s %d file%s cut short at a long bad stretch: not all the data was read\n", prog_tag,
                 cut_files, cut_files == 1 ? "" : "s");
    code = T_READ;
    errno = 0;  // no read failed here: the stretches are told already
  }
  t_exit(code);
}

// The 11th failed read in a row with --skip-bad-stretch: the rest of the file
// is given up, and the run goes on at the next one, the file ended as at a
// mark (its report, the next disc file, MTFSF 1 past its mark).  -1 when a
// tape request failed.
int skip_stretch() {
  std::fprintf(stderr,
               "%s file %d cut short after %d blocks read: %d failed reads in a row; the rest of the file, up to its "
               "mark, is not read\n",
               prog_tag, num_files, fil_num_blks, errors_survived + 1);
  ++cut_files;
  n_err = 0;
  n_eof = 0;  // the mark MTFSF passes is the file's one
  return file_mark(true);
}

}  // namespace

int t_copy(copy_opts opts) {
  opts.reblock = opts.out_blksize != 0 && opts.out_blksize != opts.in_blksize;
  if (opts.in_blksize == 0) opts.in_blksize = default_blksize;
  if (opts.out_blksize == 0) opts.out_blksize = default_blksize;

  // An image's bad record is what it is: tries change nothing there.
  if (opts.retry.rereads > 0) (void)tape_rereads(i_file, opts.retry.rereads);  // fails only on no tape of the layer
  std::printf("%s %s started %s", prog_tag, version_text, datim());
  if (query_position() == -1) return -1;
  t_position(mt_status.mt_fileno);
  read_ahead = OUTPUT && tape_kind(i_file) == tape_image && tape_kind(o_file) != tape_device;

  while (!at_limit(opts)) {
    t_progress();
    if (!OUTPUT && !opts.reblock && !labels_wanted() && pass_blocks(opts)) {
      keep_label_block(nullptr, 0);
      continue;
    }
    if (waiting_bytes + cibuffer + opts.in_blksize > static_cast<int32_t>(sizeof ibuffer)) write_waiting();
    unsigned char *at = ibuffer + waiting_bytes + cibuffer;
    const size_t want = static_cast<size_t>(opts.in_blksize);
    // Without an output nothing but a label looks at the bytes: an image
    // need not copy them.
    const bool bytes = OUTPUT || labels_wanted();
    n_read = static_cast<int32_t>(bytes ? tape_read(i_file, at, want) : tape_pass(i_file, at, want));
    if (n_read != 0) tell_tries(opts);
    if (n_read > 0) {
      keep_label_block(bytes ? at : nullptr, n_read);
      if (opts.swap && OUTPUT) swapbytes();
      cibuffer += n_read;
      n_eof = 0;
      n_err = 0;
      if (fil_num_blks < opts.num_hdr_blks || !opts.reblock) pass_through();
      else cut_blocks(opts.out_blksize);
      if (OUTPUT && (!read_ahead || waiting_bytes >= batch_bytes)) write_waiting();
      count_block();
    } else if (n_read < 0) {
      // Failed reads are retried without a word on the report; the 11th in
      // a row ends the run.  What waits is written first, as it would have
      // been before this read.
      write_waiting();
      keep_label_block(nullptr, 0);
      note_bad_block(at);
      hint_too_long(opts.in_blksize);
      t_bad_unheld();
      if (n_err++ < errors_survived) continue;
      if (!opts.retry.skip_bad_stretch) t_exit(T_READ);
      if (skip_stretch() == -1) return -1;
    } else if (file_mark() == -1) {
      return -1;
    }
  }
  write_waiting();
  if (opts.max_blks_set && OUTPUT) t_endrun();
  end_run(T_COMPLETE);
}
