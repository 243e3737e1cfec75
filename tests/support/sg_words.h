// What sg_logs of Debian's sg3-utils prints for a log page, made from the
// tape layer's decoding of it, for the comparison with sg_logs --in=FILE
// --pdt=1 --brief: the lines that begin with two blanks, for the counters
// of the error counter pages (0x02, 0x03) and of the sequential-access
// device page (0x0C), and for each TapeAlert flag that is set (0x2E).
// Header-only: the drive tests' tool has it without the test support.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tape/drive.h"

namespace sgw {

inline std::string text_of(uint8_t page, uint16_t code) {
  for (const auto &c : drive_counter_names())
    if (c.page == page && c.code == code) return c.text;
  return "";
}

inline std::vector<std::string> words(const drive_log_page &p) {
  std::vector<std::string> out;
  char line[160];
  if (p.code == 0x2e) {
    const uint64_t flags = tapealert_flags(p);
    for (int n = 1; n <= 64; ++n) {
      if (!(flags >> (n - 1) & 1)) continue;
      // sg_logs has no name for the last four
      if (n > 60) std::snprintf(line, sizeof line, "  Reserved parameter code 0x%02x, flag: 1", n);
      else std::snprintf(line, sizeof line, "  %s: 1", tapealert_name(n));
      out.push_back(line);
    }
    return out;
  }
  for (const auto &q : p.params) {
    const std::string text = text_of(p.code, q.code);
    if (text.empty()) continue;
    const unsigned long long v = q.number();
    if (p.code != 0x0c) std::snprintf(line, sizeof line, "  %s = %llu", text.c_str(), v);
    else if (q.code <= 3) std::snprintf(line, sizeof line, "  %s: %llu GB", text.c_str(), v / 1000000000ull);
    else if (q.code <= 8) std::snprintf(line, sizeof line, "  %s: %llu MB", text.c_str(), v);
    else
      std::snprintf(line, sizeof line, "  %s",
                    v ? "Cleaning action required" : "Cleaning action not required (or completed)");
    out.push_back(line);
  }
  return out;
}

// The page as sg_logs --in takes it: its bytes in hex, 16 to a line.
inline std::string hex_lines(const std::vector<uint8_t> &raw) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < raw.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", raw[i]);
    s += b;
    s += (i % 16 == 15 || i + 1 == raw.size()) ? '\n' : ' ';
  }
  return s;
}

}  // namespace sgw
