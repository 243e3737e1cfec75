// The tables of single-byte codes, from iconv (codes.h).
#include "labels/codes.h"

#include <iconv.h>

#include <cerrno>

int code_table_of(const char *name, code_table &t) {
  iconv_t cd = iconv_open("UTF-32LE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  // Byte by byte, so that one the code does not map leaves the others.
  for (unsigned b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8];
    char *ip = &in, *op = reinterpret_cast<char *>(out);
    size_t il = 1, ol = sizeof out;
    t[b] = code_unmapped;
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 && ol == sizeof out - 4) {
      t[b] = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    }
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a stateless code: only a reset after a failure
  }
  const int saved = errno;
  (void)iconv_close(cd);  // a failure to free the descriptor changes nothing of the table
  errno = saved;
  return 0;
}

const code_table *code_cp037() {
  // Made once; the static's initialisation is safe between threads.
  static const struct holder {
    code_table t{};
    bool ok = code_table_of("IBM037", t) == 0;
  } h;
  return h.ok ? &h.t : nullptr;
}

std::string code_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) {
    s += digits[static_cast<unsigned char>(c) >> 4];
    s += digits[c & 15];
  }
  return s;
}
