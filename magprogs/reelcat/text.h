// Records as text: their bytes in a code that the system's iconv knows (an
// EBCDIC code page as IBM systems wrote them, ASCII, or any other) turned
// into UTF-8, each record on its own.  A byte, or a sequence, that the code
// does not map becomes U+FFFD and is counted.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

class text_code {
 public:
  text_code() = default;
  ~text_code();
  text_code(const text_code &) = delete;
  text_code &operator=(const text_code &) = delete;

  // The code by its name in iconv ("cp037", "IBM500", "ascii"): 0, or -1
  // with errno set (EINVAL: iconv knows no such code).
  int open(const char *name);
  // Appends one record's text, in UTF-8, to out; the code's shift state
  // starts afresh with every record.
  void convert(std::string_view record, std::string &out);
  // Bytes turned into U+FFFD so far.
  int64_t unmapped() const { return unmapped_; }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  int64_t unmapped_ = 0;
};

// Whether the system's iconv knows the EBCDIC code pages at all: a statically
// linked program finds them only where the C library's gconv modules are
// installed, and without them no EBCDIC can be read.
bool text_ebcdic_known();

// On standard error: iconv knows no code `name` (and why, when it knows no
// EBCDIC at all); that it knows no EBCDIC.
void text_tell_unknown(const char *name);
void text_tell_no_ebcdic();
