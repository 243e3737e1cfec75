// What a data file holds, told from its first blocks only (the blocks a walk
// reads anyway, never a motion more): an archive (tar, cpio, dump, a VMS
// BACKUP saveset), compressed data (gzip, compress, bzip2, xz, zstd), IBM
// variable records whose block and record descriptor words add up, EBCDIC
// or ASCII text, or unknown.  Each kind comes with its evidence: where in
// the file's data it lies and the bytes that decided it.  What a data
// set's labels say (EBCDIC, the record format) is taken into account.
//
//   contents_head h;
//   while (h.wants_bytes()) h.add(block, length);   // the file's first blocks
//   contents_result r = contents_recognise(h, hint);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "labels/labels.h"

// What a data set's labels say of its data.
struct contents_hint {
  bool labelled = false;
  label_code_t code = label_ascii;  // EBCDIC labels: an IBM system wrote the data
  char record_format = 0;           // HDR2's (F V U; ANSI F D S U), 0 none
  char block_attribute = 0;
  int64_t block_length = -1, record_length = -1;
};
contents_hint contents_hint_of(const label_volume &v, const label_set &s);

enum contents_kind_t : int {
  contents_unknown,
  contents_tar,           // variant v7, ustar, gnu
  contents_cpio,          // variant binary (byte_order), odc, newc, crc
  contents_dump,          // dump/restore: variant old, new, ufs2 (byte_order)
  contents_vms_backup,    // a VMS BACKUP saveset
  contents_gzip,
  contents_compress,
  contents_bzip2,
  contents_xz,
  contents_zstd,
  contents_ibm_variable,  // variant V, VB, VBS; `records` what the records hold
  contents_ebcdic_text,
  contents_ascii_text,
};

// The kind's name in the JSON form: "tar", "ibm_variable", "ebcdic_text" ...
const char *contents_kind_name(contents_kind_t k);

struct contents_result {
  contents_kind_t kind = contents_unknown;
  std::string variant;     // see contents_kind_t; "" none
  std::string byte_order;  // "little-endian" or "big-endian" where a format is written in both
  // Of IBM variable records, and of fixed records the labels describe:
  // what the records hold (EBCDIC or ASCII text, or unknown).
  contents_kind_t records = contents_unknown;
  int64_t offset = -1;     // where the evidence lies in the file's data (the first block's byte)
  std::string evidence;    // the bytes that decided it
  std::string why;         // in words: "header checksum 7264 verified"
  std::string labels;      // what the labels said of the records, "RECFM FB, LRECL 80"; "" unlabelled
};

// The first blocks of a data file, as many as the recogniser looks at.
class contents_head {
 public:
  static constexpr size_t most_blocks = 8;
  static constexpr size_t most_bytes = 64 * 1024;  // of each block and in all

  struct block {
    std::string bytes;  // its first bytes (all of it, unless it is longer than most_bytes)
    size_t length = 0;  // its length on the tape
  };
  bool wants_bytes() const { return blocks_.size() < most_blocks && bytes_ < most_bytes; }
  void add(const unsigned char *data, size_t length);
  const std::vector<block> &blocks() const { return blocks_; }

 private:
  std::vector<block> blocks_;
  size_t bytes_ = 0;
};

contents_result contents_recognise(const contents_head &head, const contents_hint &hint);

// A few words: "tar archive (ustar)", "IBM variable records (VB): EBCDIC
// text", "EBCDIC text; RECFM FB, LRECL 80", "unknown".
std::string contents_text(const contents_result &r);
