// The run state and the fixed texts of a tape run.
#include <ctime>

#include "core/tcore.h"

int32_t i_file;
int32_t o_file;
int32_t OUTPUT;
int32_t APPEND;
int32_t num_files;
int32_t tot_num_blks;
uint32_t tot_num_byt;
int32_t fil_num_blks;
uint32_t fil_num_byt;
int32_t irecords;
struct mtop mt_command;
struct mtget mt_status;

const char *const version_text = "version 2.0";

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


// ctime text: 24 characters and a newline, in storage the next call reuses.
char *datim() {
  time_t now = time(nullptr);
  return ctime(&now);
}

int t_ioctl(int fd, int op, int count) {
  struct mtop cmd {};
  cmd.mt_op = static_cast<short>(op);
  cmd.mt_count = count;
  return tape_ioctl(fd, MTIOCTOP, &cmd);
}
