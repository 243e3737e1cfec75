// The programs' words about a drive (drive_say.h).
#include "tape/drive_say.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tape/formats.h"
#include "lib/progress.h"

namespace {

// Takes the first entry that matches both page and key, since "corrected" names a counter on page
// 0x02 and on page 0x03 alike. A counter that is not in the list gives 0, so the caller's tests
// above zero treat it like one that did not move.
int64_t difference(const std::vector<drive_difference> &diffs, uint8_t page, const char *key) {
  for (const auto &d : diffs)
    if (d.page == page && std::string(d.key) == key) return d.difference;
  return 0;
}

}  // namespace

void drive_say_switched(const char *tag, const char *path, int32_t was) {
  std::fprintf(stderr,
               "%s %s: the drive was set to fixed blocks of %d bytes: it reads variable blocks for this run, and is "
               "set to %d again at the end (--fixed-block keeps the mode)\n",
               tag, path, was, was);
}

void drive_say_refused(const char *tag, const char *path) {
  // The reason may be null, and a null must not reach the %s below, hence the general words in its
  // place.
  const char *why = tape_reason();
  std::fprintf(stderr, "%s %s: %s\n", tag, path, why ? why : "the drive refused variable blocks");
  std::fprintf(stderr, "%s --fixed-block reads the tape in the mode the drive is set to\n", tag);
}

bool drive_alarming(uint64_t flags) {
  // Flag n sits at bit n - 1, as tapealert_flags() packs it: TapeAlert 20 is bit 19.
  for (int n = 1; n <= 64; ++n)
    if ((flags >> (n - 1) & 1) && tapealert_alarming(n)) return true;
  return false;
}

void drive_say_alarms(const char *tag, const char *path, uint64_t flags, const char *where) {
  for (int n = 1; n <= 64; ++n) {
    if (!(flags >> (n - 1) & 1) || !tapealert_alarming(n)) continue;
    // Reached only once there is a line to print, so flags with no alarming one among them leave
    // the progress display alone.
    progress_clear();
    std::fprintf(stderr, "%s %s: the drive raised TapeAlert %d, %s, %s\n", tag, path, n, tapealert_name(n), where);
  }
}

void drive_say_stop(const char *tag, const char *path) {
  progress_clear();
  std::fprintf(stderr, "%s %s: --stop-on-alert: the run ends at this mark, the tape standing after it\n", tag, path);
}

void drive_say_counted(const char *tag, const drive_facts &f) {
  const char *path = f.path.c_str();
  const auto diffs = drive_differences(f);
  const int64_t read_fixed = difference(diffs, 0x03, "corrected");
  const int64_t write_fixed = difference(diffs, 0x02, "corrected");
  // Page 0 stands here for the count from st's mt_erreg, which is no log page counter.
  const int64_t recovered = difference(diffs, 0, "recovered");
  if (read_fixed > 0)
    std::fprintf(stderr, "%s %s: the drive corrected %" PRId64 " read error%s on this tape (SCSI error counters)\n", tag,
                 path, read_fixed, read_fixed == 1 ? "" : "s");
  if (write_fixed > 0)
    std::fprintf(stderr, "%s %s: the drive corrected %" PRId64 " write error%s on this tape (SCSI error counters)\n",
                 tag, path, write_fixed, write_fixed == 1 ? "" : "s");
  if (recovered > 0)
    std::fprintf(stderr, "%s %s: st reported %" PRId64 " recovered error%s (mt_erreg)\n", tag, path, recovered,
                 recovered == 1 ? "" : "s");
  // Unlike drive_say_alarms(), this lists flags whether alarming or not: an entry with flags
  // 0x80008 has bits 3 and 19 set and adds "4 Media, 20 Cleaning required".
  std::string raised;
  for (const auto &a : f.alerts)
    for (int n = 1; n <= 64; ++n) {
      if (!(a.flags >> (n - 1) & 1)) continue;
      if (!raised.empty()) raised += ", ";
      raised += std::to_string(n) + " " + tapealert_name(n);
    }
  if (!raised.empty()) std::fprintf(stderr, "%s %s: TapeAlert flags of this run: %s\n", tag, path, raised.c_str());
}
