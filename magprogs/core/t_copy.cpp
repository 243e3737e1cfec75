// The block copy engine: one block per read, header blocks passed through,
// the rest cut into output blocks, file marks, retries and limits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/tcore.h"

namespace {

// The block buffer.  The held bytes always begin at its first byte and are
// fewer than one output block, so a read of a whole input block at offset
// cibuffer always fits: nothing is allocated during a run.
alignas(4096) unsigned char ibuffer[2 * static_cast<size_t>(max_blksize)];
int32_t cibuffer;  // bytes held in ibuffer; every read lands at this offset
int32_t n_read;    // result of the last read: bytes, 0 at a file mark, <0 failed
int32_t n_eof;     // file marks read since the last block
int32_t n_err;     // failed reads since the last block
bool told_too_long; // the hint for a block larger than the read size is given once

// Exchanges the bytes of each pair of the block just read; an odd last byte
// stays where it is.
void swapbytes() {
  unsigned char *p = ibuffer + cibuffer;
  for (int32_t i = 0; i + 1 < n_read; i += 2) std::swap(p[i], p[i + 1]);
}

// MTNOP brings the drive's status up to date for the MTIOCGET that follows.
// The count is left as the record last held it.
int query_position() {
  mt_command.mt_op = MTNOP;
  if (t_request(i_file, MTIOCTOP, &mt_command) == -1) return -1;
  if (t_request(i_file, MTIOCGET, &mt_status) == -1) return -1;
  return 0;
}

// A block larger than the read size fails every retry alike and ends the run
// with a read error; the user is told once which -b reads it.  An image
// knows the block's size, a drive only that it is larger (ENOMEM).
void hint_too_long(int32_t in_blksize) {
  tape_met met;
  if (told_too_long || tape_last(i_file, &met) != 0 || met.kind != tape_met::too_long) return;
  told_too_long = true;
  if (met.length < 0)
    std::fprintf(stderr, "%s a block is larger than the read size %d: a larger -b reads it (at most %d)\n",
                 prog_tag, in_blksize, max_blksize);
  else if (met.length <= max_blksize)
    std::fprintf(stderr, "%s a block of %lld bytes is larger than the read size %d: -b %lld reads it\n", prog_tag,
                 static_cast<long long>(met.length), in_blksize, static_cast<long long>(met.length));
  else
    std::fprintf(stderr, "%s a block of %lld bytes is larger than the read size %d and than the largest -b, %d\n",
                 prog_tag, static_cast<long long>(met.length), in_blksize, max_blksize);
}

bool at_limit(const copy_opts &o) {
  return (o.max_files_set && num_files >= o.max_files) ||
         (o.max_blks_set && tot_num_blks >= o.max_blks);
}

void count_block() {
  // The counters wrap like the unsigned words they are printed as.
  tot_num_blks = static_cast<int32_t>(static_cast<uint32_t>(tot_num_blks) + 1);
  tot_num_byt += static_cast<uint32_t>(n_read);
  // The file's block count is printed nowhere and decides only whether a
  // block is a header block.  It stops at INT32_MAX, past every -h value:
  // wrapped, it would take the blocks after 2^31 for header blocks again.
  if (fil_num_blks < INT32_MAX) ++fil_num_blks;
  fil_num_byt += static_cast<uint32_t>(n_read);
}

// One block passed through as read (a header block, or any block when no
// reblocking is in force).
void pass_block() {
  if (OUTPUT && tape_write(o_file, ibuffer, static_cast<size_t>(n_read)) != n_read) t_exit(T_HDRWRITE);
  cibuffer -= n_read;
}

// Cuts the held bytes into output blocks; what is left moves to the start.
void cut_blocks(int32_t out_blksize) {
  int32_t done = 0;
  while (cibuffer >= out_blksize) {
    if (OUTPUT && tape_write(o_file, ibuffer + done, static_cast<size_t>(out_blksize)) != out_blksize)
      t_exit(T_DATAWRITE);
    done += out_blksize;
    cibuffer -= out_blksize;
  }
  if (done > 0 && cibuffer > 0) std::memmove(ibuffer, ibuffer + done, static_cast<size_t>(cibuffer));
}

// A read returned 0: a file mark.  -1 when a tape request failed.
int file_mark() {
  if (++n_eof == 2) t_exit(T_EOM);
  if (OUTPUT) {
    if (tape_write(o_file, ibuffer, static_cast<size_t>(cibuffer)) != cibuffer) t_exit(T_FLUSH);
    cibuffer = 0;
    if (t_endfile() == -1) return -1;
  }
  if (query_position() == -1) return -1;
  // The driver's block number over four, as the reports have always shown it.
  irecords = mt_status.mt_blkno / 4;
  std::printf("%s File %3d completed, %10u bytes (%d records)\n", prog_tag, num_files, fil_num_byt, irecords);
  // At the mark the status still describes the file just read.
  t_position(mt_status.mt_fileno + 1);
  mt_command.mt_op = MTFSF;
  mt_command.mt_count = 1;
  if (t_request(i_file, MTIOCTOP, &mt_command) == -1) return -1;
  fil_num_byt = 0;
  fil_num_blks = 0;
  ++num_files;
  return 0;
}

}  // namespace

int t_copy(copy_opts opts) {
  opts.reblock = opts.out_blksize != 0 && opts.out_blksize != opts.in_blksize;
  if (opts.in_blksize == 0) opts.in_blksize = default_blksize;
  if (opts.out_blksize == 0) opts.out_blksize = default_blksize;

  std::printf("%s %s started %s", prog_tag, version_text, datim());
  if (query_position() == -1) return -1;
  t_position(mt_status.mt_fileno);

  while (!at_limit(opts)) {
    n_read = static_cast<int32_t>(tape_read(i_file, ibuffer + cibuffer, static_cast<size_t>(opts.in_blksize)));
    if (n_read > 0) {
      if (opts.swap) swapbytes();
      cibuffer += n_read;
      n_eof = 0;
      n_err = 0;
      if (fil_num_blks < opts.num_hdr_blks || !opts.reblock) pass_block();
      else cut_blocks(opts.out_blksize);
      count_block();
    } else if (n_read < 0) {
      // Failed reads are retried without a word on the report; the 11th in
      // a row ends the run.
      hint_too_long(opts.in_blksize);
      if (n_err++ >= 10) t_exit(T_READ);
    } else if (file_mark() == -1) {
      return -1;
    }
  }
  if (opts.max_blks_set && OUTPUT) t_endrun();
  t_exit(T_COMPLETE);
}
