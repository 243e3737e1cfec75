// The status line of a tape run, from the run state.
#include "core/tcore.h"
#include "tape/progress.h"

namespace {

// The run's counters wrap at 2^32 like the words they are printed as; the
// status line counts on past that, from what each step added.
progress_counts counts;
bool begun;
int32_t start_file;     // the input's file number when the copy began
int32_t seen_files;     // num_files at the last step
uint32_t seen_blocks;   // tot_num_blks at the last step
uint32_t seen_bytes;    // tot_num_byt at the last step
uint32_t seen_fil_byt;  // fil_num_byt at the last step

}  // namespace

void t_progress() {
  if (!begun) {
    // The first step comes after the first position was fetched.
    begun = true;
    start_file = mt_status.mt_fileno < 0 ? 0 : mt_status.mt_fileno;
  }
  if (num_files != seen_files) {
    seen_files = num_files;
    counts.file_blocks = 0;
    counts.file_bytes = 0;
    seen_fil_byt = 0;
  }
  const auto blocks = static_cast<uint32_t>(tot_num_blks);
  counts.blocks += blocks - seen_blocks;
  counts.bytes += tot_num_byt - seen_bytes;
  counts.file_blocks += blocks - seen_blocks;
  counts.file_bytes += fil_num_byt - seen_fil_byt;
  seen_blocks = blocks;
  seen_bytes = tot_num_byt;
  seen_fil_byt = fil_num_byt;
  if (!progress_due()) return;
  counts.file = int64_t{start_file} + num_files;
  progress_show(counts);
}
