// reelcopy: a tape to a second tape, file for file, with a file mark after
// each; with one tape it only reads it and reports every file's size.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "core/tcore.h"
#ifdef REELTOOLS_VERIFY
#include "reelcopy/verify.h"
#endif

const char prog_tag[] = "reelcopy:";
char msg1[1024] = "Start at  File: ";

namespace {

int32_t pos_first;      // -A: move the output tape to where appending begins, before the copy
int32_t position_lost;  // t_seekend failed: the output tape stands where nothing may be written
int32_t verify;         // -V: the output read back after the copy and checked

// Before the copy: to where the next write begins a new file after those
// already recorded.  MTNBSF is the fallback of a failed MTEOM, which is told
// only when the fallback fails as well.
void t_seekend() {
  if (t_ioctl(o_file, MTEOM, 1) == 0) {
    if (tape_end_hidden(o_file) == 1)
      std::fprintf(stderr,
                   "%s %s: the output holds data after two file marks in a row; reeldump and reelcopy reach the "
                   "files appended after it only with -E\n",
                   prog_tag, o_path);
    return;
  }
  int eom_failed = errno;
  if (t_ioctl(o_file, MTNBSF, 1) == 0) return;
  int nbsf_failed = errno;
  t_why(o_file, "MTEOM", eom_failed);
  t_why(o_file, "MTNBSF", nbsf_failed);
  position_lost = 1;
  t_exit(T_POSITION);
}

// A mark or a move of the output tape after the copy failed: the message,
// the reason, exit status 1, unless the run had already failed: its first
// failure decides the status.
[[noreturn]] void output_failed(const char *message, int op) {
  int e = errno;
  std::printf("%s %s\n", prog_tag, message);
  t_why(o_file, t_op_name(op), e);
  t_quit(run_status != 0 ? run_status : 1);
}

// -V, where the build has OpenSSL's libcrypto.
#ifdef REELTOOLS_VERIFY
void verify_file_end() {
  if (verify) t_verify_file_end();
}
// A copy that wrote what it read, up to its end, is read back; one whose
// write failed is not.  True when it was (the reading back leaves the
// output where -a wants it); ends the process when a file differs.
bool verify_output() {
  if (!verify || (t_end_code != T_COMPLETE && t_end_code != T_EOM && t_end_code != T_READ)) return false;
  int differ = t_verify_output(APPEND != 0);
  if (differ != 0) t_quit(differ > 0 ? verify_differs : 1);
  return true;
}
#else
void verify_file_end() {}
bool verify_output() { return false; }
#endif

void start_verify([[maybe_unused]] bool swapped) {
  if (!OUTPUT) {
    verify = 0;  // nothing is written: nothing to read back
    return;
  }
#ifdef REELTOOLS_VERIFY
  if (t_verify_setup(swapped) != 0) {
    std::printf("%s -V: OpenSSL's SHA-256 cannot be used\n", prog_tag);
    t_quit(1);
  }
  t_verify_start();
#else
  std::printf("%s -V: this build has no digests (OpenSSL's libcrypto)\n", prog_tag);
  t_quit(1);
#endif
}

// The mark that closes the last file copied.
void closing_mark() {
  if (t_ioctl(o_file, MTWEOF, 1) != 0) output_failed(t_text[T_EOMWRITE], MTWEOF);
}

// An image is written from its load point, as a tape is, and its first
// write ends it there: what it held is lost.  Said before the copy, while
// the user can still tell whether -A was meant.
void tell_written_over() {
  struct stat sb {};
  if (tape_kind(o_file) != tape_image || fstat(o_file, &sb) != 0 || sb.st_size == 0) return;
  tape_ahead held;
  if (tape_look_ahead(o_file, &held, true) == 0 && held.blocks >= 0 && held.marks >= 0) {
    std::fprintf(stderr,
                 "%s %s holds %lld blocks and %lld file marks (%lld bytes): it is written over from its start,"
                 " as a tape is (-A appends after them)\n",
                 prog_tag, o_path, static_cast<long long>(held.blocks + std::max<int64_t>(held.bad_blocks, 0)),
                 static_cast<long long>(held.marks), static_cast<long long>(sb.st_size));
    return;
  }
  std::fprintf(stderr,
               "%s %s holds %lld bytes: it is written over from its start, as a tape is (-A appends after them)\n",
               prog_tag, o_path, static_cast<long long>(sb.st_size));
}

}  // namespace

void t_help(int kind) {
  std::printf("\nusage: reelcopy [-aAEHsV] [-b x] [-B x] [-f x] [-h x] [-n x]");
  std::printf(" [-r x] [--skip-bad-stretch] [--format x] [--fixed-block] [--stop-on-alert]");
  std::printf(" intape [outtape]\n");
  if (kind) {
    std::printf("type   reelcopy -H for help\n\n");
    t_quit(kind);
  }
  std::printf("\n -a   at the end of the current operation, -a leaves the");
  std::printf(" output tape at a\n\t position suitable for appending further");
  std::printf(" files default=FALSE\n");
  std::printf(" -A   position output tape for appending prior to any");
  std::printf(" writes default=FALSE\n");
  std::printf(" -V   reads the copy back and checks it against what was");
  std::printf(" written default=FALSE\n");
  t_help_options();
  std::printf(" if no outtape is specified reelcopy reads input, and");
  std::printf(" reports file number and sizes\n\n");
  std::printf(" *************************************************\n");
  std::printf(" For use with Vesk tapes, write simply:\n");
  std::printf(" reelcopy /dev/rmt/0 /dev/rmt/1 (or whatever numbers suit)\n");
  t_help_built();
  t_quit(0);
}

int t_endfile() {
  mt_command.mt_op = MTWEOF;
  mt_command.mt_count = 1;
  if (t_request(o_file, MTIOCTOP, &mt_command) == -1) return -1;
  verify_file_end();
  return 0;
}

void t_position(int fileno) { std::printf("%s %s%d\n", prog_tag, msg1, fileno); }

void t_endrun() { closing_mark(); }

void t_finish() {
  // After a failed positioning the tape stands at a place nobody can tell,
  // possibly inside recorded data: nothing is written or moved there.
  if (!OUTPUT || position_lost) return;
  closing_mark();
  if (verify_output()) return;
  if (APPEND && t_ioctl(o_file, MTNBSF, 1) != 0) output_failed("positioning error", MTNBSF);
}

int main(int argc, char **argv) {
  if (t_startup() != 0) t_quit(1);
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  const std::array<flag_letter, 4> flags{{{'a', &APPEND}, {'A', &pos_first}, {'E', &WHOLE_TAPE}, {'V', &verify}}};
  char **operands = nullptr;
  int left = t_options(argc, argv, opts, flags, operands);
  if (left != 1 && left != 2) t_help(1);
  if (left == 2) {
    OUTPUT = 1;
    o_path = operands[1];
    o_file = t_open_tape(o_path, O_WRONLY);
    if (o_file < 0) t_quit(1);
  }
  i_path = operands[0];
  i_file = t_open_tape(i_path, O_RDONLY);
  if (i_file < 0) {
    if (OUTPUT) (void)tape_close(o_file);  // nothing was written to it
    t_quit(1);
  }
  if (OUTPUT && pos_first) t_seekend();
  if (OUTPUT && !pos_first) tell_written_over();
  if (verify) start_verify(opts.swap != 0);
  // Back only after a failed tape request: -1, exit status 255.
  return t_stdout(t_copy(opts));
}
