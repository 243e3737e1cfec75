// What the drives of a run say: a drive in fixed-block mode switched to
// variable blocks for the run, its TapeAlert flags read at every file mark
// of the input, and what its counters show at the end.  All of it on
// standard error; an image has none of it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/tcore.h"
#include "tape/drive.h"
#include "tape/formats.h"
#include "lib/progress.h"

namespace {

// Each alarming flag of a reading, said at once: where names when.
void say_alarms(const char *path, uint64_t flags, const char *where) {
  for (int n = 1; n <= 64; ++n) {
    if (!(flags >> (n - 1) & 1) || !tapealert_alarming(n)) continue;
    progress_clear();
    std::fprintf(stderr, "%s %s: the drive raised TapeAlert %d, %s, %s\n", prog_tag, path, n, tapealert_name(n), where);
  }
}

bool any_alarm(uint64_t flags) {
  for (int n = 1; n <= 64; ++n)
    if ((flags >> (n - 1) & 1) && tapealert_alarming(n)) return true;
  return false;
}

int64_t difference(const std::vector<drive_difference> &diffs, uint8_t page, const char *key) {
  for (const auto &d : diffs)
    if (d.page == page && std::string(d.key) == key) return d.difference;
  return 0;
}

}  // namespace

int t_drive_variable(int fd, const char *path, bool say) {
  if (FIXED_BLOCK || tape_kind(fd) != tape_device) return 0;
  int32_t was = 0;
  if (tape_variable_blocks(fd, prog_tag, &was) != 0) {
    const char *why = tape_reason();
    std::fprintf(stderr, "%s %s: %s\n", prog_tag, path, why ? why : "the drive refused variable blocks");
    std::fprintf(stderr, "%s --fixed-block reads the tape in the mode the drive is set to\n", prog_tag);
    return -1;
  }
  if (was != 0 && say)
    std::fprintf(stderr,
                 "%s %s: the drive was set to fixed blocks of %d bytes: it reads variable blocks for this run, and is "
                 "set to %d again at the end (--fixed-block keeps the mode)\n",
                 prog_tag, path, was, was);
  return 0;
}

int t_drive_open(int fd, const char *path) {
  if (tape_kind(fd) != tape_device) return 0;
  if (t_drive_variable(fd, path, true) != 0) return -1;
  if (tape_drive_begin(fd) != 0) return 0;  // no drive after all: nothing to tell
  drive_facts f;
  if (tape_drive_facts(fd, &f) == 0 && !f.alerts.empty()) say_alarms(path, f.alerts.back().flags, "at the open");
  return 0;
}

void t_drive_mark() {
  uint64_t flags = 0;
  if (tape_kind(i_file) != tape_device || tape_drive_alerts(i_file, &flags) != 0) return;
  char where[64];
  std::snprintf(where, sizeof where, "at the file mark after file %d", num_files - 1);
  say_alarms(i_path, flags, where);
  if (!STOP_ON_ALERT || !any_alarm(flags)) return;
  std::fprintf(stderr, "%s %s: --stop-on-alert: the run ends at this mark, the tape standing after it\n", prog_tag,
               i_path);
  errno = 0;  // no read failed: the reason is told
  t_exit(T_READ);
}

void t_drive_notes() {
  for (const auto &f : tape_drives_closed()) {
    const char *path = f.path.c_str();
    const auto diffs = drive_differences(f);
    const int64_t read_fixed = difference(diffs, 0x03, "corrected");
    const int64_t write_fixed = difference(diffs, 0x02, "corrected");
    const int64_t recovered = difference(diffs, 0, "recovered");
    if (read_fixed > 0)
      std::fprintf(stderr, "%s %s: the drive corrected %" PRId64 " read error%s on this tape (SCSI error counters)\n",
                   prog_tag, path, read_fixed, read_fixed == 1 ? "" : "s");
    if (write_fixed > 0)
      std::fprintf(stderr, "%s %s: the drive corrected %" PRId64 " write error%s on this tape (SCSI error counters)\n",
                   prog_tag, path, write_fixed, write_fixed == 1 ? "" : "s");
    if (recovered > 0)
      std::fprintf(stderr, "%s %s: st reported %" PRId64 " recovered error%s (mt_erreg)\n", prog_tag, path, recovered,
                   recovered == 1 ? "" : "s");
    std::string raised;
    for (const auto &a : f.alerts)
      for (int n = 1; n <= 64; ++n) {
        if (!(a.flags >> (n - 1) & 1)) continue;
        if (!raised.empty()) raised += ", ";
        raised += std::to_string(n) + " " + tapealert_name(n);
      }
    if (!raised.empty())
      std::fprintf(stderr, "%s %s: TapeAlert flags of this run: %s\n", prog_tag, path, raised.c_str());
  }
}
