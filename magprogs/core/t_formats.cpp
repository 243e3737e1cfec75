// What the output tape's image format cannot hold, said where the copy
// meets it.
#include <cstdio>
#include <cstring>

#include "core/tcore.h"
#include "tape/formats.h"

void t_bad_unheld() {
  tape_met met;
  if (!OUTPUT || tape_last(i_file, &met) != 0 || met.kind != tape_met::bad) return;
  // A SIMH image records a bad block; AWS and HET have no way to.
  const char *f = tape_format_name(o_file, nullptr);
  if (!f || (std::strcmp(f, "aws") != 0 && std::strcmp(f, "het") != 0)) return;
  struct mtget st {};
  if (tape_ioctl(i_file, MTIOCGET, &st) != 0) return;  // the position is only for the words
  std::fprintf(stderr,
               "%s %s: block %d of file %d of %s is bad, and %s has no way to record a bad block: it is left out\n",
               prog_tag, o_path, st.mt_blkno - 1, st.mt_fileno, i_path, f);
}
