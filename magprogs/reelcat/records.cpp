// Records cut from blocks (records.h).
#include "reelcat/records.h"

#include <strings.h>

#include <array>
#include <cstdio>

namespace {

// In the order of recfm_t: recfm_name indexes this table by the enum's value and recfm_parse casts
// the index back, so a new format goes at the same place in both.
constexpr std::array<const char *, 7> names = {"U", "F", "FB", "V", "VB", "VBS", "D"};

// Through unsigned char, so that a byte of 0x80 or more does not turn negative and spoil the
// shifts and comparisons below.
unsigned byte_at(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
// High byte first: 07 6C is 1900. Neither this nor be32 checks bounds; the caller makes sure the
// bytes are there.
size_t be16(std::string_view b, size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }
size_t be32(std::string_view b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

// Both arguments arrive as long long, so `fmt` may hold just ll conversions, two at most. Text
// past the buffer is cut off.
std::string words(const char *fmt, long long a, long long b = 0) {
  char s[160];
  std::snprintf(s, sizeof s, fmt, a, b);
  return s;
}

// ANSI's record control word: four decimal digits, else -1.
long long rcw_length(std::string_view w) {
  long long n = 0;
  for (char c : w) {
    // A sign or a blank is refused too: "0084" gives 84, "  84" gives -1.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

const char *recfm_name(recfm_t r) { return names[r]; }

int recfm_parse(const char *s, recfm_t &r) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (strcasecmp(s, names[i]) == 0) {
      r = static_cast<recfm_t>(i);
      return 0;
    }
  }
  // `r` is left as it was.
  return -1;
}

void record_cutter::block(std::string_view b, std::vector<record_misfit> &misfits) {
  if (l_.blksize > 0 && static_cast<int64_t>(b.size()) > l_.blksize) {
    misfits.push_back(
        {0, words("the block's %lld bytes are more than BLKSIZE %lld", static_cast<long long>(b.size()), l_.blksize)});
  }
  switch (l_.recfm) {
    case recfm_u: emit_(b); break;
    case recfm_f:
    case recfm_fb: fixed(b, misfits); break;
    case recfm_v:
    case recfm_vb:
    case recfm_vbs: variable(b, misfits); break;
    case recfm_d: ansi_variable(b, misfits); break;
  }
}

void record_cutter::fixed(std::string_view b, std::vector<record_misfit> &misfits) {
  // LRECL must be above zero here, being both the divisor and the step. With 80, a block of 800
  // bytes gives ten records and one of 810 is a misfit; an empty block gives none.
  const size_t n = static_cast<size_t>(l_.lrecl);
  if (b.size() % n != 0) {
    misfits.push_back(
        {0,
         words("its %lld bytes are no whole number of %lld-byte records", static_cast<long long>(b.size()), l_.lrecl),
         true});
    emit_(b);
    return;
  }
  for (size_t at = 0; at < b.size(); at += n) emit_(b.substr(at, n));
}

// Walks the descriptor words without emitting anything, so that variable() can still give the
// block whole; a misfit found after some records had gone out would write those twice.
bool record_cutter::records_fit(std::string_view b, std::vector<record_misfit> &misfits) const {
  for (size_t at = 4; at < b.size();) {
    const auto misfit = [&](std::string what) {
      misfits.push_back({static_cast<int64_t>(at), std::move(what), true});
      return false;
    };
    // The reads below reach at + 3, so four bytes must be left.
    if (b.size() - at < 4) {
      return misfit(words("%lld bytes after the last record, too few for a record descriptor word",
                          static_cast<long long>(b.size() - at)));
    }
    const size_t len = be16(b, at);
    // A length of 0 would keep this loop in place, and one below 4 would wrap the data length
    // variable() takes from it.
    if (len < 4) return misfit(words("a record descriptor word says %lld bytes, fewer than its own 4", len));
    if (len > b.size() - at) {
      return misfit(words("a record descriptor word says %lld bytes, %lld are left in the block", len,
                          static_cast<long long>(b.size() - at)));
    }
    const unsigned code = byte_at(b, at + 2);
    if (byte_at(b, at + 3) != 0 || code > 3 || (code != 0 && l_.recfm != recfm_vbs)) {
      return misfit(words(l_.recfm == recfm_vbs ? "a record descriptor word ends in %02llx %02llx, no segment code"
                                                : "a record descriptor word ends in %02llx %02llx, not in zeros",
                          code, byte_at(b, at + 3)));
    }
    at += len;
  }
  return true;
}

void record_cutter::variable(std::string_view b, std::vector<record_misfit> &misfits) {
  bool named = false;
  const auto misfit = [&](std::string what) {
    misfits.push_back({0, std::move(what), true});
    named = true;
  };
  size_t len = 0;
  if (b.size() < 4) {
    misfit(words("its %lld bytes are too few for a block descriptor word", static_cast<long long>(b.size())));
  } else if (byte_at(b, 0) & 0x80) {
    // All four bytes hold the length in this form, so the last two are not tested for zeros: 80 01
    // 00 00 is 65536.
    len = be32(b, 0) & 0x7fffffff;  // a large block's
  } else if (be16(b, 2) != 0) {
    misfit(words("the block descriptor word ends in %04llx, not in zeros", be16(b, 2)));
  } else {
    len = be16(b, 0);
  }
  if (!named && len != b.size()) {
    misfit(words("the block descriptor word says %lld bytes, the block holds %lld", len,
                 static_cast<long long>(b.size())));
  } else if (!named && records_fit(b, misfits)) {
    // The same walk again, unchecked because records_fit passed every length. An RDW of 8 at byte
    // 4 gives the 4 data bytes from byte 8 and moves on to 12.
    for (size_t at = 4; at < b.size(); at += be16(b, at)) {
      segment(byte_at(b, at + 2), b.substr(at + 4, be16(b, at) - 4), static_cast<int64_t>(at), misfits);
    }
    // Cleared after the whole block is cut, since segment() reads it to tell whether a missing
    // first segment is expected.
    after_gap_ = false;
    return;
  }
  // The unfinished record came earlier on the tape, so it goes out before this block.
  flush_joined();
  emit_(b);
  after_gap_ = true;
}

// Codes 1, 3, 2 carrying "AB", "CD", "EF" emit one record, "ABCDEF", even from three blocks.
void record_cutter::segment(unsigned code, std::string_view data, int64_t offset, std::vector<record_misfit> &misfits) {
  const bool first = code == 0 || code == 1, last = code == 0 || code == 2;
  if (first && joining_) {
    misfits.push_back({offset,
                       "a record begins where the segments of another have not ended; that one is given as "
                       "far as it came"});
    flush_joined();
  }
  if (!first && !joining_) {
    // After a gap the first segment was probably in the lost block, so nothing is named. Either
    // way joining starts here, and later segments are added to this one.
    if (!after_gap_) {
      misfits.push_back({offset, std::string(last ? "a last" : "a middle") +
                                     " segment with no first before it; given as a record of its own"});
    }
    joining_ = true;
  }
  if (first && last) {
    emit_(data);
    return;
  }
  joined_.append(data);
  joining_ = true;
  if (last) flush_joined();
}

void record_cutter::flush_joined() {
  // Tested by the flag, not by joined_ being empty, so a spanned record of no bytes is still
  // emitted.
  if (!joining_) return;
  emit_(joined_);
  joined_.clear();
  joining_ = false;
}

void record_cutter::ansi_variable(std::string_view b, std::vector<record_misfit> &misfits) {
  size_t at = static_cast<size_t>(l_.buffer_offset);
  // Held back until the whole block has passed, for the same reason as in records_fit: a misfit
  // emits the block whole, buffer offset included.
  std::vector<std::string_view> records;
  const auto misfit = [&](std::string what) {
    misfits.push_back({static_cast<int64_t>(at), std::move(what), true});
    emit_(b);
  };
  if (at > b.size())
    return misfit(words("its %lld bytes are fewer than the buffer offset %lld", static_cast<long long>(b.size()),
                        l_.buffer_offset));
  // A '^' where a length would start ends the records; one inside a record's data is stepped over
  // with it.
  while (at < b.size() && b[at] != '^') {
    if (b.size() - at < 4) {
      return misfit(words("%lld bytes after the last record, too few for a record control word",
                          static_cast<long long>(b.size() - at)));
    }
    const long long len = rcw_length(b.substr(at, 4));
    if (len < 0) return misfit("a record control word holds no four digits");
    if (len < 4) return misfit(words("a record control word says %lld bytes, fewer than its own 4", len));
    if (static_cast<size_t>(len) > b.size() - at) {
      return misfit(words("a record control word says %lld bytes, %lld are left in the block", len,
                          static_cast<long long>(b.size() - at)));
    }
    records.push_back(b.substr(at + 4, static_cast<size_t>(len) - 4));
    at += static_cast<size_t>(len);
  }
  if (b.find_first_not_of('^', at) != std::string_view::npos) {
    // Moved so that misfit, which captures `at` by reference, reports the stray byte and not the
    // start of the filler.
    at = b.find_first_not_of('^', at);
    return misfit("a record control word after the '^' that fill the block");
  }
  for (auto r : records) emit_(r);
}

void record_cutter::gap() {
  flush_joined();
  after_gap_ = true;
}

void record_cutter::end(std::vector<record_misfit> &misfits) {
  if (!joining_) return;
  // The offset is -1 because no block is at hand to point into.
  misfits.push_back({-1, "the file ends before the last segment of a record; it is given as far as it came"});
  flush_joined();
}
