// The end of every tape run that reaches the copy.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/tcore.h"
#include "lib/progress.h"

int32_t run_status;

int t_print(int code) { return std::printf("%s %s\n", prog_tag, t_text[code]); }

void t_exit(int code) {
  const int err = errno;  // of the read that ended the run, for code 6
  progress_end();
  if (code == T_READ) t_why_read(err);
  int status = code;
  if (code == T_EOM) {
    (void)t_print(T_EOM);
    (void)t_print(T_COMPLETE);
    status = 0;
  } else {
    (void)t_print(code);
  }
  std::printf("%s number of files  = %10d\n", prog_tag, num_files);
  std::printf("%s number of blocks = %10u\n", prog_tag, static_cast<uint32_t>(tot_num_blks));
  std::printf("%s number of bytes  = %10u\n", prog_tag, tot_num_byt);
  t_note_totals();
  run_status = status;
  t_end_code = code;
  t_finish();
  // Everything the run wrote has already been reported; a failing close
  // changes nothing that could still be told.  A program step that has
  // closed its output already left -1, so that no descriptor opened since
  // is closed by mistake.
  (void)tape_close(i_file);
  if (o_file >= 0) (void)tape_close(o_file);
  t_drive_notes();
  t_quit(status);
}

void t_note_totals() {
  if (tot_bytes_full > UINT32_MAX)
    std::fprintf(stderr, "%s the run read %llu bytes; the number of bytes counts them modulo 2^32\n", prog_tag,
                 static_cast<unsigned long long>(tot_bytes_full));
  if (bad_blks > 0)
    // A bad block is a block of the tape, as the suite's listings count it,
    // but no block read, which is what the report counts.
    std::fprintf(stderr, "%s %lld bad block%s passed in this run: not in the number of blocks, which counts blocks read\n",
                 prog_tag, static_cast<long long>(bad_blks), bad_blks == 1 ? "" : "s");
}

void t_quit(int status) { std::exit(t_stdout(status)); }

int t_stdout(int status) {
  // An error of an earlier write stays marked on the stream, with nothing
  // left to flush.
  bool failed = std::fflush(stdout) == EOF;
  int e = stdout_errno != 0 ? stdout_errno : errno;
  if (!failed && !std::ferror(stdout)) return status;
  if (failed || stdout_errno != 0) std::fprintf(stderr, "%s standard output: %s\n", prog_tag, std::strerror(e));
  else std::fprintf(stderr, "%s standard output: a write failed\n", prog_tag);
  return status == 0 ? 1 : status;
}
