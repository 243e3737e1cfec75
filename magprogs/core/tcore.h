// The tape copy core shared by reeldump and reelcopy: the run state, the
// termination of a run, the tape requests, the option parser and the block
// copy engine t_copy.
//
// Each program supplies its own prog_tag, msg1, t_help and the four program
// steps t_endfile, t_position, t_endrun and t_finish, one definition of each,
// bound when the program is linked.
#pragma once

#include <cstdint>
#include <span>

#include "tape/formats.h"
#include "tape/limits.h"
#include "tape/retry.h"
#include "tape/tape.h"

// Run options, filled by the command line, read by t_copy.
struct copy_opts {
  int32_t in_blksize;     // bytes asked for by every read; 0 stands for 32768
  int32_t out_blksize;    // output block size when reblocking; 0 stands for 32768
  int32_t num_hdr_blks;   // blocks at the start of each tape file passed through unchanged
  int32_t swap;           // nonzero: swap the byte pairs of every block read
  int32_t max_files_set;  // nonzero: a file limit was given
  int32_t max_files;      // tape files to copy
  int32_t max_blks_set;   // nonzero: a block limit was given
  int32_t max_blks;       // input blocks to read in the whole run
  int32_t reblock;        // set by t_copy when it resolves the sizes
  retry_policy retry;     // -r, --skip-bad-stretch: bad blocks read again, long bad stretches passed
};

// Largest -b and -B accepted (max_blksize); the engine's buffer holds one
// of each.
constexpr int32_t default_blksize = 32768;

// Termination codes, the index into t_text.
enum : int {
  T_COMPLETE = 0,   // a file or block limit stopped the copy
  T_EOM = 1,        // two file marks in a row: the end of the recorded data
  T_HDRWRITE = 2,   // a block written as read was not written whole
  T_DATAWRITE = 3,  // a reblocked output block was not written whole
  T_FLUSH = 4,      // the held bytes at a file mark were not written whole
  T_EOFWRITE = 5,   // raised by neither program
  T_READ = 6,       // reads failed too many times in a row
  T_EOMWRITE = 7,   // never raised through t_exit: reelcopy prints it when its closing mark fails
  T_POSITION = 8,   // the output tape could not be positioned for appending
};

// Run state: one per process, all zero at start.
extern int32_t i_file;  // the input tape, read-only
extern int32_t o_file;  // reeldump: the current disc file; reelcopy: the output tape
extern int32_t OUTPUT;  // nonzero while an output receives the copied blocks
extern int32_t APPEND;  // reelcopy -a: leave the output tape ready for appending
// -E: two file marks in a row end the run only where the recorded data ends
// after them; where anything follows, the second mark ends an empty tape
// file like any other mark, and the run reads on.
extern int32_t WHOLE_TAPE;
// --fixed-block: a drive is read (and written) in the block size it is set
// to; without it, one in fixed-block mode is switched to variable blocks
// for the run.
extern int32_t FIXED_BLOCK;
// --stop-on-alert: the run ends at a file mark where the input drive raises
// a TapeAlert flag of danger to the reel or the drive (code 6).
extern int32_t STOP_ON_ALERT;
// --format: the image format the run takes its tapes for; FORMAT.format
// nullptr: what their contents (or an empty output's name) tell.
extern tape_format_choice FORMAT;
extern int32_t num_files;        // tape files completed in this run
extern int32_t tot_num_blks;     // blocks read in this run (printed unsigned)
extern uint32_t tot_num_byt;     // bytes read in this run, modulo 2^32
extern int32_t fil_num_blks;     // blocks read in the current tape file
extern uint32_t fil_num_byt;     // bytes read in the current tape file, modulo 2^32
extern uint64_t tot_bytes_full;  // tot_num_byt in full, for the note when it wraps
extern uint64_t fil_bytes_full;  // fil_num_byt in full
extern int64_t bad_blks;         // bad blocks the run passed, for its closing note
// A run that ended at two file marks in a row with recorded data after them
// (no -E): the blocks after them, bad ones included, -1 where a drive cannot
// tell; -2 when the run did not end so.
extern int64_t left_after_marks;
extern int32_t irecords;         // records of the file just ended: mt_blkno / 4
extern struct mtop mt_command;   // operations issued directly on a tape
extern struct mtget mt_status;   // status last fetched with MTIOCGET
// The paths the tapes were opened under, for the reasons on standard error.
extern const char *i_path;  // the input tape
extern const char *o_path;  // reelcopy: the output tape; reeldump: the current disc file
// reelcopy -V: shown the bytes of every output block as the engine asks for
// its write, so that the output can be checked against them afterwards;
// null otherwise.
extern void (*t_output_block)(const unsigned char *p, int32_t n);
extern int32_t t_end_code;  // the termination code t_exit is ending the run with

extern const char *const version_text;
extern const char *const t_text[9];

// Supplied by each program.
extern const char prog_tag[];  // "reeldump:" or "reelcopy:"
extern char msg1[1024];        // text in front of the file number in position lines
[[noreturn]] void t_help(int kind);
int t_endfile();
void t_position(int fileno);
void t_endrun();
void t_finish();

// The pieces of the full help that both programs print: the lines of the
// options they share, and the closing line naming the host the build is
// meant for and the person who built it, with the blank line after it.
void t_help_options();
void t_help_built();

// --version: "<program> (reeltools) <version>" and exit status 0.
[[noreturn]] void t_version();

// First thing in main: descriptors 0 to 2 open (on /dev/null where they
// were closed), SIGXFSZ ignored, the termination signals held during image
// writes.  Returns 0, or -1 after a message on standard error.
int t_startup();
// The errno of the first write of the report that failed (t_startup puts
// the report's stream in place); 0: none failed.
extern int stdout_errno;

// Termination: status lines, totals, t_finish, closes, exit.
[[noreturn]] void t_exit(int code);
// The notes on standard error that go with the totals: the exact byte count
// of a run that passed 2^32 bytes, and the bad blocks it passed.
void t_note_totals();
// The exit status t_exit took from its code, set before t_finish: the run's
// first failure.  A failure of the finishing step is still reported, but
// ends the run with this status when it is not 0.
extern int32_t run_status;
// Every other end of the process, after what it had to say: standard output
// flushed (t_stdout), then exit with status.  The help and the usage, a block
// size out of range, a tape that cannot be opened, no free disc file, a mark
// after the copy that fails.
[[noreturn]] void t_quit(int status);
int t_print(int code);
char *datim();
int t_ioctl(int fd, int op, int count);

// Standard output is flushed before every exit: a report that could not be
// written fails the run.  The reason goes to standard error, and the status
// to exit with is returned: 1 where the run would have ended with 0, any
// other status unchanged.
int t_stdout(int status);

// Reasons and hints go to standard error, after the program tag, so that
// standard output stays the report that scripts read.
//
// A tape request that failed (its name: "MTNOP", "MTIOCGET", ...), with the
// errno of the failure: "reeldump: /dev/nst0: MTFSF: Input/output error".
void t_why(int fd, const char *request, int err);
// The name of a tape operation of MTIOCTOP.
const char *t_op_name(int op);
// A tape request whose failure ends the run (exit status 255): tape_ioctl,
// and on failure which request it was and why.
int t_request(int fd, unsigned long request, void *arg);
// A path that could not be opened, with the errno of the open.  For an
// output image that does not exist, also how to make a blank one.
void t_why_open(const char *path, int err, bool output);
// The options every tape of the run is opened with (--format).
tape_open_opts t_open_opts();
// Opens a tape of the run with tape_open_with(): the descriptor, or -1 after
// "cannot open" with the path on standard output and the reason on
// standard error.
int t_open_tape(const char *path, int flags);

// The drives of a run (core/t_drive.cpp), on standard error.  At the open
// of a drive: switched to variable blocks for the run unless --fixed-block
// (said when it was in fixed-block mode), its facts read; -1 after the
// reason when the drive refuses the switch, the tape still open.
int t_drive_open(int fd, const char *path);
// The switch alone, for a drive opened again during the run; said only
// with say.  0, or -1 after the reason.
int t_drive_variable(int fd, const char *path, bool say);
// At every file mark of the input: its TapeAlert flags, the alarming ones
// said; with --stop-on-alert one of them ends the run there with code 6.
void t_drive_mark();
// After the tapes are closed: what the counters of each drive show.
void t_drive_notes();

// Why the run ends with a write error (codes 2, 3, 4), with the errno of the
// failed write (0: it came back short), and why with a read error (code 6):
// what the last read met.  On standard error.
void t_why_write(int code, int err);
void t_why_read(int err);

// One step of the copy: the status line of the run, when it is due
// (lib/progress.h).
void t_progress();

// The copy loop; returns only -1, after a failed tape request.
int t_copy(copy_opts opts);

// After a failed read: a bad block that the output's image format cannot
// hold (AWS, HET) is named on standard error.
void t_bad_unheld();

// Numbers on the command line: leading white space, an optional sign, digits
// up to the first other character; no digits read as 0.  Values beyond the
// 32-bit range stop at its ends.  *end, when asked for, is the first
// character after the digits, or s itself when there are none.
int32_t t_number(const char *s, const char **end = nullptr);

// The value of an option letter as t_number reads it.  A value it does not
// read whole ("8k", "two", "0x1000") is still taken as read, with a warning
// on standard error that the rest was ignored.
int32_t t_value(char letter, const char *text);

// A block size (-b, -B): as t_value, and a number followed by k or M alone
// counts units of 1024 or 1048576 bytes ("8k" is 8192, "1M" 1048576).
int32_t t_size(char letter, const char *text);

// A letter of an option group that sets a flag (reelcopy's -a and -A).
struct flag_letter {
  char letter;
  int32_t *flag;
};

// Reads the option groups into opts and the flags; ends the process on -H
// and --help (t_help 0), on --version, and on a block size out of range
// (exit status 1).  Returns the count of arguments left; *operands is then
// the first of them.
int t_options(int argc, char **argv, copy_opts &opts, std::span<const flag_letter> flags, char **&operands);
