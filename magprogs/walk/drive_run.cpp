// A drive under a walk (drive_run.h).
#include "walk/drive_run.h"

#include <cinttypes>
#include <cstdio>

#include "tape/drive_say.h"
#include "tape/formats.h"
#include "tape/tape.h"

int walk_drive_open(int fd, const char *tag, const char *path, bool fixed_block) {
  if (tape_kind(fd) != tape_device) return 0;
  int32_t was = 0;
  if (!fixed_block) {
    if (tape_variable_blocks(fd, tag, &was) != 0) {
      drive_say_refused(tag, path);
      return -1;
    }
    // A nonzero value is the fixed block size in force before the switch; a drive already in
    // variable mode gives 0, and nothing is said.
    if (was != 0) drive_say_switched(tag, path, was);
  }
  if (tape_drive_begin(fd) != 0) return 0;  // no drive after all: nothing to tell
  drive_facts f;
  if (tape_drive_facts(fd, &f) == 0 && !f.alerts.empty())
    drive_say_alarms(tag, path, f.alerts.back().flags, "at the open");
  return 0;
}

bool walk_drive_closed(const char *tag, const char *path, drive_facts *f) {
  const std::vector<drive_facts> closed = tape_drives_closed();
  // Searched from the back, so that of several closed drives with the same path the last in the
  // list is told.
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    if (it->path != path) continue;
    drive_say_counted(tag, *it);
    *f = *it;
    return true;
  }
  return false;
}
