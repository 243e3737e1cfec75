// Fuzzing the Linux st adaptation on the fake driver: any tape of blocks,
// marks, bad blocks and unreadable stretches, ending with or without marks,
// read through the layer as the engine reads it from any place and with the
// driver's counters known or not, must keep the rules of a damaged tape
// (tests/support/st_rules.h); a broken rule aborts.
//
// Input: byte 0 tells which counters the driver knows (bit 0: the file
// number, bit 1: the block number), the size of every read (bits 2-3) and
// whether the run reads on past two marks as -E does (bit 4, with the file
// number known; every run looks ahead at two marks);
// byte 1 the object the tape stands before (modulo their count + 1); every
// further byte one object of the tape, at most 64 of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/st_rules.h"

namespace {

constexpr size_t read_sizes[] = {32768, 32768, 500, 64};
constexpr size_t most_objects = 64;

// One object of the tape: mostly blocks (some longer than a small read, one
// kind longer than any), marks and bad blocks, now and then a stretch.
std::string object_of(uint8_t b) {
  switch (b % 8) {
    case 3: return "FM";
    case 4:
    case 5: return "BAD";
    case 6: return b & 0x80 ? "UNREAD" : "FM";
    case 7: return b & 0x80 ? "40000" : "BAD:" + std::to_string(1 + (b >> 3));
    default: return std::to_string(1 + (b >> 3) * 24);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool file_known = data[0] & 1, block_known = data[0] & 2;
  const size_t read_size = read_sizes[(data[0] >> 2) & 3];
  const bool whole = (data[0] & 0x10) && file_known;
  std::string desc;
  size_t objects = 0;
  for (size_t i = 2; i < size && objects < most_objects; ++i, ++objects)
    desc += (desc.empty() ? "" : " ") + object_of(data[i]);
  const size_t at = data[1] % (objects + 1);
  fst::reading r = fst::read_through(desc, at, file_known, block_known, read_size, whole);
  if (r.broken.empty()) return 0;
  std::fprintf(stderr, "tape \"%s\" from object %zu, file %s, block %s, reads of %zu bytes%s\n", desc.c_str(), at,
               file_known ? "known" : "-1", block_known ? "known" : "-1", read_size, whole ? ", -E" : "");
  for (const auto &why : r.broken) std::fprintf(stderr, "  %s\n", why.c_str());
  std::fprintf(stderr, "  got:      %s\n  expected: %s\n", r.got.c_str(), r.expected.c_str());
  abort();
}
