// What a run that goes on where an earlier one stopped needs (reelbag
// --resume, reelrescue --resume): the journal the earlier run left, read
// back, and a drive spaced over files whose lengths are known.  The reel is
// loaded again and stands at its load point, and the files already taken are
// spaced over, each one checked on the way for the block count the earlier
// run found, so that a reel that is not the one of the earlier run is told
// before anything of it is read.  Spacing reads no data: a worn reel makes no
// pass of reads over what is already safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// A journal (or another small file of a run) read whole into text: a
// regular file (no link followed, nothing that would wait) of at most
// `most` bytes.  Returns 0, or -1 with errno set
// (EINVAL for anything else).
int read_small_file(const std::string &path, size_t most, std::string &text);

// Spaces over file `file` of a drive from its start: its `blocks` blocks
// (-1: a length not known, the whole file up to its mark), and the mark
// that must come right after them.  Returns 0 with the tape at the start of
// the next file, or -1 with the reason in why ("file 2 holds more blocks
// than 5"), the tape left where the check stopped.
int space_over_file(int fd, int64_t file, int64_t blocks, std::string &why);

// From the load point of a drive to the start of file start_file +
// blocks.size(): over the files before start_file and the start_block
// blocks of that file before the run began, unchecked, then over the files
// the run took whole, blocks[i] the blocks of file start_file + i (as
// space_over_file() takes them).  Returns 0, or -1 with the reason in why
// and the tape left where the check stopped.
int space_to_file(int fd, int64_t start_file, int64_t start_block, std::span<const int64_t> blocks, std::string &why);

// The file number a tape's status gives, -1 when it gives none.
int64_t status_fileno(int fd);
