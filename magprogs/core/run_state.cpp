// The run state and the fixed texts of a tape run, and the tape requests
// with the reasons of their failures.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/shell_word.h"
#include "core/tcore.h"
#include "tape/formats.h"
#include "tape/why_not.h"

int32_t i_file;
int32_t o_file;
int32_t OUTPUT;
int32_t APPEND;
int32_t WHOLE_TAPE;
int32_t FIXED_BLOCK;
int32_t STOP_ON_ALERT;
tape_format_choice FORMAT;
int32_t num_files;
int32_t tot_num_blks;
uint32_t tot_num_byt;
int32_t fil_num_blks;
uint32_t fil_num_byt;
uint64_t tot_bytes_full;
uint64_t fil_bytes_full;
int64_t bad_blks;
int64_t left_after_marks = -2;
int32_t irecords;
struct mtop mt_command;
struct mtget mt_status;
void (*t_output_block)(const unsigned char *p, int32_t n);
int32_t t_end_code;
const char *i_path = "";
const char *o_path = "";

const char *const version_text = "version " REELTOOLS_VERSION;

// clang-format off
const char *const t_text[9] = {
    "complete",
    "EOM encountered",
    "header block write error",
    "data block write error",
    "flush write error",
    "EOF write error",
    "read error",
    "EOM write error",
    "tape positioning error",
};
// clang-format on

// ctime text: 24 characters and a newline, in storage the next call reuses.
char *datim() {
  time_t now = time(nullptr);
  return ctime(&now);
}

int t_ioctl(int fd, int op, int count) { return tape_op(fd, op, count); }

const char *t_op_name(int op) {
  switch (op) {
    case MTNOP: return "MTNOP";
    case MTFSF: return "MTFSF";
    case MTWEOF: return "MTWEOF";
    case MTEOM: return "MTEOM";
    case MTNBSF: return "MTNBSF";
    default: return "MTIOCTOP";
  }
}

void t_why(int fd, const char *request, int err) {
  const char *path = fd == i_file ? i_path : o_path;
  // A path that answers no tape request at all is named for what it is.
  if (err == ENOTTY) {
    if (const std::string what = tape_why_not(path); !what.empty()) {
      std::fprintf(stderr, "%s %s: %s\n", prog_tag, path, what.c_str());
      return;
    }
  }
  std::fprintf(stderr, "%s %s: %s: %s\n", prog_tag, path, request, std::strerror(err));
  if (const char *why = tape_reason()) std::fprintf(stderr, "%s %s\n", prog_tag, why);
}

int t_request(int fd, unsigned long request, void *arg) {
  if (tape_ioctl(fd, request, arg) == 0) return 0;
  const char *name = request == MTIOCGET ? "MTIOCGET" : t_op_name(static_cast<struct mtop *>(arg)->mt_op);
  t_why(fd, name, errno);
  return -1;
}

void t_why_open(const char *path, int err, bool output) {
  const char *refused = err == ENODEV ? tape_refusal(path) : nullptr;
  if (refused) {
    std::fprintf(stderr, "%s %s: %s\n", prog_tag, path, refused);
    return;
  }
  std::fprintf(stderr, "%s %s: %s\n", prog_tag, path, std::strerror(err));
  if (const char *why = tape_reason()) std::fprintf(stderr, "%s %s\n", prog_tag, why);
  // A word that begins with - was meant as an option, which only the
  // arguments before the tapes are.
  if (err == ENOENT && path[0] == '-') {
    std::fprintf(stderr, "%s %s is taken for a tape: options come before the tapes\n", prog_tag,
                 shell_word(path).c_str());
    return;
  }
  // Tapes are never created, so a new image is made first; a device that
  // does not exist is no image to be made.
  if (output && err == ENOENT && std::strncmp(path, "/dev/", 5) != 0)
    std::fprintf(stderr, "%s an output image must exist; an empty file is a blank tape: : > %s\n", prog_tag,
                 shell_word(path).c_str());
}

tape_open_opts t_open_opts() {
  tape_open_opts o;
  o.format = FORMAT.format ? &FORMAT : nullptr;
  return o;
}

int t_open_tape(const char *path, int flags) {
  int fd = tape_open_with(path, flags, t_open_opts());
  if (fd >= 0 && t_drive_open(fd, path) != 0) {
    (void)tape_close(fd);  // neither read nor written
    return -1;
  }
  if (fd >= 0) return fd;
  int e = errno;
  std::printf("%s cannot open %s\n", prog_tag, path);
  t_why_open(path, e, flags == O_WRONLY);
  return -1;
}
