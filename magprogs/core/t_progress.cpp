// The status line of a tape run, from the run state.
#include "core/tcore.h"
#include "lib/progress.h"

namespace {

int32_t start_file = -1;  // the input's file number when the copy began; -1 until then

}  // namespace

// Nothing is counted here: the counts are the run state's, the bytes the
// counts in full that the engine keeps beside the wrapping ones, noted for
// the line's thread at every step.
void t_progress() {
  // The first step comes after the first position was fetched; then the
  // size of an image read from its start.
  if (start_file < 0) {
    start_file = mt_status.mt_fileno < 0 ? 0 : mt_status.mt_fileno;
    progress_size(progress_image_size(i_file));
  }
  progress_counts counts;
  counts.file = int64_t{start_file} + num_files;
  counts.file_blocks = static_cast<uint64_t>(fil_num_blks);
  counts.file_bytes = fil_bytes_full;
  counts.blocks = static_cast<uint32_t>(tot_num_blks);
  counts.bytes = tot_bytes_full;
  if (progress_due()) counts.offset = progress_image_offset(i_file);
  progress_note(counts);
}
