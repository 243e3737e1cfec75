// What the drives of a run say: a drive in fixed-block mode switched to
// variable blocks for the run, its TapeAlert flags read at every file mark
// of the input, and what its counters show at the end.  All of it on
// standard error, in the words of tape/drive_say.h; an image has none of it.
#include <cerrno>
#include <cstdio>

#include "core/tcore.h"
#include "tape/drive.h"
#include "tape/drive_say.h"
#include "tape/formats.h"
#include "lib/progress.h"

int t_drive_variable(int fd, const char *path, bool say) {
  if (FIXED_BLOCK || tape_kind(fd) != tape_device) return 0;
  int32_t was = 0;
  if (tape_variable_blocks(fd, prog_tag, &was) != 0) {
    drive_say_refused(prog_tag, path);
    return -1;
  }
  if (was != 0 && say) drive_say_switched(prog_tag, path, was);
  return 0;
}

int t_drive_open(int fd, const char *path) {
  if (tape_kind(fd) != tape_device) return 0;
  if (t_drive_variable(fd, path, true) != 0) return -1;
  if (tape_drive_begin(fd) != 0) return 0;  // no drive after all: nothing to tell
  drive_facts f;
  if (tape_drive_facts(fd, &f) == 0 && !f.alerts.empty())
    drive_say_alarms(prog_tag, path, f.alerts.back().flags, "at the open");
  return 0;
}

void t_drive_mark() {
  uint64_t flags = 0;
  if (tape_kind(i_file) != tape_device || tape_drive_alerts(i_file, &flags) != 0) return;
  char where[64];
  std::snprintf(where, sizeof where, "at the file mark after file %d", num_files - 1);
  drive_say_alarms(prog_tag, i_path, flags, where);
  if (!STOP_ON_ALERT || !drive_alarming(flags)) return;
  drive_say_stop(prog_tag, i_path);
  errno = 0;  // no read failed: the reason is told
  t_exit(T_READ);
}

void t_drive_notes() {
  for (const auto &f : tape_drives_closed()) drive_say_counted(prog_tag, f);
}
