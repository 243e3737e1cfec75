// SCSI answers for the fake driver (fake_st.h): log pages laid out as SSC-3
// has them, and a drive that answers INQUIRY, its serial number page, READ
// BLOCK LIMITS, MODE SENSE and LOG SENSE from a table a test fills.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace scsi {

using bytes = std::vector<uint8_t>;

// A log page: its code and its parameters, each code, control byte, value.
struct param {
  uint16_t code;
  uint8_t control;
  bytes value;
};
bytes page(uint8_t code, const std::vector<param> &params);
// v as n big-endian bytes.
bytes be(uint64_t v, int n);
// The read error counter page with these seven counters.
bytes read_errors(std::vector<uint64_t> c);
// The TapeAlert page with these flags set.
bytes alerts(std::vector<int> set);

// Answers by command and page: INQUIRY (0x12, -1 standard, else the VPD
// page), READ BLOCK LIMITS (0x05), MODE SENSE(6) and LOG SENSE by page;
// one in `refused`, or not in `by`, gets ILLEGAL REQUEST, invalid command
// operation code.  Every command asked is kept in `asked`.
struct answers {
  std::map<std::pair<int, int>, bytes> by;
  std::vector<std::pair<int, int>> refused;
  std::vector<std::pair<int, int>> asked;
  int operator()(sg_io_hdr_t &h);
};

// A drive that answers all of them: "ACME REEL-9" of serial SN042, blocks
// of 1 to 65535 bytes, density 2, no compression, every log page, no flag.
answers a_drive();

}  // namespace scsi
