// SCSI answers for the fake driver (scsi_answers.h).
#include "support/scsi_answers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace scsi {

bytes page(uint8_t code, const std::vector<param> &params) {
  bytes p = {code, 0, 0, 0};
  for (const auto &q : params) {
    p.push_back(static_cast<uint8_t>(q.code >> 8));
    p.push_back(static_cast<uint8_t>(q.code));
    p.push_back(q.control);
    // The length field is one byte, so a value may have at most 255 bytes.
    p.push_back(static_cast<uint8_t>(q.value.size()));
    p.insert(p.end(), q.value.begin(), q.value.end());
  }
  // The length can be filled in only now, and it leaves out the four header bytes: one parameter
  // with an 8-byte value makes a page of 16 bytes and a length of 12.
  p[2] = static_cast<uint8_t>((p.size() - 4) >> 8);
  p[3] = static_cast<uint8_t>(p.size() - 4);
  return p;
}

bytes be(uint64_t v, int n) {
  bytes b(static_cast<size_t>(n));
  // Filled from the last byte back, so be(1000, 2) is 03 e8; high bytes that do not fit in n are
  // dropped.
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return b;
}

bytes read_errors(std::vector<uint64_t> c) {
  std::vector<param> ps;
  // The position in c is the parameter code. The counter of code 5 is 8 bytes wide, the others 4.
  for (uint16_t i = 0; i < c.size(); ++i) ps.push_back({i, 0x60, be(c[i], i == 5 ? 8 : 4)});
  return page(0x03, ps);
}

bytes alerts(std::vector<int> set) {
  std::vector<param> ps;
  // All 64 flags are in the page, the clear ones with value 0; a number in set outside 1 to 64 has
  // no effect.
  for (uint16_t n = 1; n <= 64; ++n)
    ps.push_back({n, 0x03, {static_cast<uint8_t>(std::count(set.begin(), set.end(), n) ? 1 : 0)}});
  return page(0x2e, ps);
}

int answers::operator()(sg_io_hdr_t &h) {
  const uint8_t *c = h.cmdp;
  // For INQUIRY the low bit of byte 1 tells a VPD page from the standard data. For the sense
  // commands the mask drops the two page control bits, so 0x6e is looked up as 0x2e.
  std::pair<int, int> key{c[0], c[0] == 0x12 ? (c[1] & 1 ? c[2] : -1) : c[0] == 0x05 ? 0 : c[2] & 0x3f};
  asked.push_back(key);
  h.status = 0;
  h.host_status = h.driver_status = 0;
  h.sb_len_wr = 0;
  // Looking with count first keeps by[key] below from adding an empty answer for an unknown
  // command.
  if (std::find(refused.begin(), refused.end(), key) != refused.end() || !by.count(key)) {
    const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
    std::memcpy(h.sbp, sense, std::min<size_t>(h.mx_sb_len, sizeof sense));
    h.sb_len_wr = sizeof sense;
    h.status = 0x02;
    // Nothing was transferred, so the whole length is left over. The return value stays 0: the
    // request itself went through, and the refusal is in the status and the sense data.
    h.resid = static_cast<int>(h.dxfer_len);
    return 0;
  }
  const bytes &b = by[key];
  // A short buffer gets the front of the answer; a long one is told the shortfall, as 6 bytes into
  // 32 leave a resid of 26.
  const size_t n = std::min<size_t>(b.size(), h.dxfer_len);
  std::memcpy(h.dxferp, b.data(), n);
  h.resid = static_cast<int>(h.dxfer_len - n);
  return 0;
}

answers a_drive() {
  answers a;
  bytes inq(96, 0);
  const std::string text = "ACME    REEL-9  1600/6250 12AB";
  std::copy(text.begin(), text.begin() + 28, inq.begin() + 8);
  a.by[{0x12, -1}] = inq;
  a.by[{0x12, 0x80}] = {0x01, 0x80, 0x00, 0x0c, 'S', 'N', '0', '4', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  a.by[{0x05, 0}] = {0x00, 0x00, 0xff, 0xff, 0x00, 0x01};
  a.by[{0x1a, 0x0f}] = {0x1b, 0, 0x10, 8, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0x0e, 0x00, 0, 0, 0};
  // The list of supported log pages, itself included; each page named here has its entry in the
  // table, and the two must be changed together.
  a.by[{0x4d, 0x00}] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x03, 0x0c, 0x2e};
  a.by[{0x4d, 0x02}] = page(0x02, {{5, 0x60, be(0, 8)}});
  a.by[{0x4d, 0x03}] = read_errors({0, 10, 40, 10, 10, 1000, 2});
  a.by[{0x4d, 0x0c}] = page(0x0c, {{2, 0x40, be(1000, 8)}});
  a.by[{0x4d, 0x2e}] = alerts({});
  return a;
}

}  // namespace scsi
