// Label blocks for the tests (labelbuild.h).
#include "support/labelbuild.h"

#include <iconv.h>

#include <cstdio>
#include <stdexcept>

namespace lb {

// Code page 037 has one byte per character, so the output is sized like the input, and input left
// over or output unfilled counts as a failure just as an iconv error does.
std::string in_ebcdic(std::string_view s) {
  iconv_t cd = iconv_open("IBM037", "ISO-8859-1");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv knows no IBM037");
  std::string out(s.size(), '\0');
  std::string in(s);
  char *ip = in.data(), *op = out.data();
  size_t il = s.size(), ol = out.size();
  const size_t n = iconv(cd, &ip, &il, &op, &ol);
  (void)iconv_close(cd);  // the conversion is done
  if (n == static_cast<size_t>(-1) || il != 0 || ol != 0) throw std::runtime_error("not convertible to IBM037");
  return out;
}

// The label is laid out in Latin-1 and converted whole at the end, so offsets hold in both codes
// and the padding becomes EBCDIC blanks too. Fields are written in the order given, a later one
// overwriting what an earlier one ran into.
std::string label(code_t code, std::string_view id, std::initializer_list<std::pair<int, std::string_view>> fields) {
  std::string s(80, ' ');
  s.replace(0, id.size(), id);
  for (const auto &[offset, text] : fields) {
    // Past this point replace would lengthen the string beyond 80 bytes.
    if (offset + text.size() > 80) throw std::invalid_argument("a field past the label's end");
    s.replace(static_cast<size_t>(offset), text.size(), text);
  }
  return code == ebcdic ? in_ebcdic(s) : s;
}

std::string vol1(code_t code, std::string_view volume, std::string_view owner) {
  if (code == ebcdic) return label(code, "VOL1", {{4, volume}, {10, "0"}, {41, owner}});
  return label(code, "VOL1", {{4, volume}, {24, "REELTOOLS"}, {37, owner}, {79, "4"}});
}

// The block count is split: 1234567 gives "234567" at 54 and, in EBCDIC only, "0001" at 76, which
// stays blank below a million. A name of more than 17 characters runs into offset 21, where the
// volume then overwrites it.
std::string hdr1(code_t code, std::string_view id, std::string_view name, std::string_view volume, int sequence,
                 long blocks, std::string_view created) {
  char seq[16], count[16], high[16];
  std::snprintf(seq, sizeof seq, "%04d", sequence);
  std::snprintf(count, sizeof count, "%06ld", blocks % 1000000);
  std::snprintf(high, sizeof high, "%04ld", blocks / 1000000 % 10000);
  const std::string_view system = code == ebcdic ? "IBM OS/VS 370" : "DECFILE11A";
  return label(code, id,
               {{4, name}, {21, volume}, {27, "0001"}, {31, seq}, {35, "0001"}, {39, "00"}, {41, created},
                {47, " 00000"}, {53, code == ebcdic ? "0" : " "}, {54, count}, {60, system},
                {76, code == ebcdic && blocks >= 1000000 ? std::string_view(high) : ""}});
}

// 'F', 800, 80 becomes "F0080000080" at offset 4. The attribute goes into the EBCDIC label only.
std::string hdr2(code_t code, std::string_view id, char recfm, int blksize, int lrecl, char attribute) {
  char lengths[16];
  std::snprintf(lengths, sizeof lengths, "%c%05d%05d", recfm, blksize, lrecl);
  const std::string_view attr(&attribute, 1);
  if (code == ebcdic) return label(code, id, {{4, lengths}, {15, "3"}, {16, "0"}, {17, "JOB1/STEP1"}, {38, attr}});
  return label(code, id, {{4, lengths}, {36, "M"}, {50, "00"}});
}

std::string token(std::string_view bytes) {
  std::string t = "\"";
  char hex[8];
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would sign-extend to eight digits without the
    // cast.
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    t += hex;
  }
  return t + "\"";
}

std::string t(std::string_view label) { return token(label) + " "; }

// HDR1 counts 0 blocks and EOF1 holds count, which is not checked against data. The volume in both
// comes from the code, so it is there even without a VOL1. The text ends in one mark and a blank,
// so that sets can be appended to each other.
std::string data_set(code_t code, std::string_view name, int sequence, const set_format &f, std::string_view data,
                     long count, std::string_view volume, std::string_view system) {
  const std::string set = code == ebcdic ? "VOL001" : "SAVE01";
  std::string d = volume.empty() ? "" : t(vol1(code, volume, "OWNER"));
  d += t(hdr1(code, "HDR1", name, set, sequence, 0)) + t(hdr2(code, "HDR2", f.recfm, f.blksize, f.lrecl, f.attribute));
  if (!system.empty()) d += t(label(code, "HDR3", {{4, system}}));
  d += "FM ";
  if (!data.empty()) d += std::string(data) + " ";
  d += "FM " + t(hdr1(code, "EOF1", name, set, sequence, count)) +
       t(hdr2(code, "EOF2", f.recfm, f.blksize, f.lrecl, f.attribute));
  if (!system.empty()) d += t(label(code, "EOF3", {{4, system}}));
  return d + "FM ";
}

std::string ibm_set(std::string_view name, int seq, std::string_view data, long count, bool vol) {
  return data_set(ebcdic, name, seq, {'F', 800, 80, 'B'}, data, count, vol ? "VOL001" : "");
}

std::string ansi_set(std::string_view name, int seq, std::string_view data, long count, bool vol) {
  return data_set(ascii, name, seq, {'F', 2048, 512}, data, count, vol ? "SAVE01" : "", "VMS");
}

}  // namespace lb
