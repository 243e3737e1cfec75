// The records of a tape file, cut from its blocks as its record format says:
//   U       a block is a record;
//   F, FB   each block cut into records of LRECL bytes;
//   V, VB   IBM variable records: each block begins with a block descriptor
//           word (BDW: its length, then two zero bytes; with the top bit
//           set, a large block's length in 31 bits), each record with a
//           record descriptor word (RDW: its length with the RDW, then two
//           zero bytes), the records filling the block exactly;
//   VBS     the same, the RDW's third byte a segment code (0 a whole record,
//           1 its first segment, 3 a middle one, 2 the last), the segments
//           of a record joined, across blocks;
//   D       ANSI variable records: each record begins with its length, the
//           four ASCII digits included, a block ending in '^' filler, every
//           block after the labels' buffer offset.
// A block that does not fit (a descriptor whose length does not add up, an
// F block that is no whole number of records) is named and given whole, as
// one record, so that nothing of it is lost; a block longer than BLKSIZE is
// named and cut as any other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum recfm_t : int { recfm_u, recfm_f, recfm_fb, recfm_v, recfm_vb, recfm_vbs, recfm_d };

// "U", "F", "FB", "V", "VB", "VBS", "D".
const char *recfm_name(recfm_t r);
// A record format by its name, upper or lower case: 0, or -1 for none.
int recfm_parse(const char *s, recfm_t &r);

struct record_layout {
  recfm_t recfm = recfm_u;
  int64_t lrecl = -1;     // F, FB: the length of every record; -1 not known
  int64_t blksize = -1;   // the longest block the format allows; -1 not known
  int buffer_offset = 0;  // D: the bytes before the records of every block
};

// What did not fit, at a byte of the block.
struct record_misfit {
  int64_t offset = 0;
  std::string what;    // in words, "the block descriptor word says 1900 bytes, the block holds 1785"
  bool whole = false;  // the block was given whole, as one record
};

class record_cutter {
 public:
  using emit_fn = std::function<void(std::string_view record)>;
  record_cutter(const record_layout &l, emit_fn emit) : l_(l), emit_(std::move(emit)) {}
  // The next block of the file; what did not fit is added to `misfits`.
  void block(std::string_view b, std::vector<record_misfit> &misfits);
  // A block is missing here (a bad block left out): a spanned record being
  // joined is given as far as it came, and the segments that go on after the
  // gap are records of their own, unnamed.
  void gap();
  // The file has ended: a spanned record still being joined is given and
  // named.
  void end(std::vector<record_misfit> &misfits);

 private:
  void fixed(std::string_view b, std::vector<record_misfit> &misfits);
  void variable(std::string_view b, std::vector<record_misfit> &misfits);
  void ansi_variable(std::string_view b, std::vector<record_misfit> &misfits);
  // The records of an IBM variable block after its BDW, checked first:
  // false, with the misfit, when one does not fit.
  bool records_fit(std::string_view b, std::vector<record_misfit> &misfits) const;
  void segment(unsigned code, std::string_view data, int64_t offset, std::vector<record_misfit> &misfits);
  void flush_joined();

  record_layout l_;
  emit_fn emit_;
  std::string joined_;      // VBS: the segments of the record being joined
  bool joining_ = false;    // a first segment came, its last has not
  bool after_gap_ = false;  // a block was left out or given whole just before
};
