// Why a run ended with a write or a read error: the system's reason, or what
// the reads met, on standard error next to the status line of the report.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/shell_word.h"
#include "core/tcore.h"
#include "tape/formats.h"
#include "lib/progress.h"
#include "tape/retry.h"

namespace {

// A write that came back short has no errno: what stopped it is found where
// it stopped, a file at its size limit or a disc without a free block.
int short_write_reason() {
  struct rlimit rl {};
  struct stat sb {};
  if (fstat(o_file, &sb) == 0 && getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(sb.st_size) >= rl.rlim_cur)
    return EFBIG;
  struct statvfs vfs {};
  if (fstatvfs(o_file, &vfs) == 0 && vfs.f_bavail == 0) return ENOSPC;
  return 0;
}

}  // namespace

void t_why_write(int code, int err) {
  progress_clear();
  if (err == 0) err = short_write_reason();
  const char *what = code == T_HDRWRITE    ? "a block written as read"
                     : code == T_DATAWRITE ? "an output block"
                                           : "the bytes held at the file mark";
  if (err != 0) {
    std::fprintf(stderr, "%s %s: the write of %s failed: %s\n", prog_tag, o_path, what, std::strerror(err));
    if (const char *why = tape_reason()) std::fprintf(stderr, "%s %s\n", prog_tag, why);  // the format's own
  } else
    std::fprintf(stderr,
                 "%s %s: the write of %s came back short, with no reason from the system"
                 " (a full disc or a file size limit does that)\n",
                 prog_tag, o_path, what);
}

void t_why_read(int err) {
  progress_clear();
  tape_met met;
  if (tape_last(i_file, &met) != 0) return;
  // The reader's reason, taken now so that no later message tells it as its
  // own; only a failure of another kind than these says it.
  const char *reason = tape_reason();
  const std::string why = reason ? reason : "";
  // Where the reads stand now, past the marks of the files completed.
  struct mtget at {};
  const int32_t file = tape_ioctl(i_file, MTIOCGET, &at) == 0 && at.mt_fileno >= 0 ? at.mt_fileno : num_files;
  switch (met.kind) {
    case tape_met::bad:
      std::fprintf(stderr, "%s %s: %d reads in a row failed, the last at a bad block: the run ends in file %d\n",
                   prog_tag, i_path, errors_survived + 1, file);
      break;
    case tape_met::damage: {
      // Everything before the damage is whole objects: an image cut there
      // is a sound tape whose last file at most lacks its closing mark.
      const int64_t cut = met.cut >= 0 ? met.cut : met.offset;
      if (tot_num_blks == 0 && num_files == 0 && cut == 0) {
        std::fprintf(stderr, "%s %s: no SIMH tape image: no block or file mark before the damage at byte %" PRId64 "\n",
                     prog_tag, i_path, met.offset);
        break;
      }
      std::fprintf(stderr,
                   "%s %s: damage at byte %" PRId64 " of %" PRId64
                   ": the whole objects end there\n"
                   "%s %s: to keep them and drop the %" PRId64
                   " bytes after, cut the image there:\n"
                   "  truncate -s %" PRId64 " %s\n",
                   prog_tag, i_path, met.offset, met.size, prog_tag, i_path, met.size - cut, cut,
                   shell_word(i_path).c_str());
      break;
    }
    case tape_met::too_long: break;  // told at its first read, with the -b that reads it
    default:
      if (err != 0) std::fprintf(stderr, "%s %s: the reads failed: %s\n", prog_tag, i_path, std::strerror(err));
      // What the image's reader said (a compressed image's damage).
      if (!why.empty()) std::fprintf(stderr, "%s %s\n", prog_tag, why.c_str());
      break;
  }
}
