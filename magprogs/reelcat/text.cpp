// Records as text, through iconv (text.h).
#include "reelcat/text.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

text_code::~text_code() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) (void)iconv_close(cd_);  // only freed: nothing depends on it
}

int text_code::open(const char *name) {
  cd_ = iconv_open("UTF-8", name);
  return cd_ == reinterpret_cast<iconv_t>(-1) ? -1 : 0;
}

void text_code::convert(std::string_view record, std::string &out) {
  (void)iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // to the initial shift state: cannot fail
  char *in = const_cast<char *>(record.data());          // iconv's interface; it does not write there
  size_t in_left = record.size();
  // UTF-8 takes at most 4 bytes for a character, and no code fewer than
  // one byte for one: room enough but for a stateful code's sequences.
  size_t used = out.size();
  out.resize(used + 4 * record.size() + 16);
  char *o = out.data() + used;
  size_t o_left = out.size() - used;
  const auto grow = [&](size_t more) {
    used = static_cast<size_t>(o - out.data());
    out.resize(out.size() + more);
    o = out.data() + used;
    o_left = out.size() - used;
  };
  while (in_left > 0) {
    if (iconv(cd_, &in, &in_left, &o, &o_left) != static_cast<size_t>(-1)) continue;
    const int e = errno;
    if (e == E2BIG) {
      grow(out.size());
      continue;
    }
    // A byte it cannot map (EILSEQ), or the record ends inside a sequence
    // (EINVAL): one U+FFFD for each byte passed.
    const size_t skip = e == EINVAL ? in_left : 1;
    for (size_t i = 0; i < skip; ++i) {
      if (o_left < replacement.size()) grow(out.size() + replacement.size());
      replacement.copy(o, replacement.size());
      o += replacement.size();
      o_left -= replacement.size();
    }
    unmapped_ += static_cast<int64_t>(skip);
    in += skip;
    in_left -= skip;
  }
  // The sequence that ends a stateful code's shift, if any.
  while (iconv(cd_, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1) && errno == E2BIG) grow(out.size());
  out.resize(static_cast<size_t>(o - out.data()));
}

bool text_ebcdic_known() {
  iconv_t cd = iconv_open("UTF-8", "IBM037");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  (void)iconv_close(cd);  // only asked
  return true;
}

void text_tell_no_ebcdic() {
  std::fprintf(stderr,
               "reelcat: this system's iconv knows no EBCDIC code page: the C library's gconv modules, which a "
               "statically linked reelcat loads, are missing\n");
}

void text_tell_unknown(const char *name) {
  std::fprintf(stderr, "reelcat: iconv knows no code %s (iconv -l lists those it knows)\n", name);
  if (!text_ebcdic_known()) text_tell_no_ebcdic();
}
