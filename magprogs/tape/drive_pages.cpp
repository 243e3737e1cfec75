// The bytes of the SCSI answers a drive gives about itself, decoded: log
// pages, the TapeAlert flags, the density codes, INQUIRY and its unit
// serial number page, READ BLOCK LIMITS and MODE SENSE.
#include <array>
#include <cstdio>
#include <cstring>

#include "tape/drive_impl.h"

uint64_t drive_log_param::number() const {
  uint64_t v = 0;
  for (size_t i = value.size() > 8 ? value.size() - 8 : 0; i < value.size(); ++i) v = v << 8 | value[i];
  return v;
}

const drive_log_param *drive_log_page::find(uint16_t c) const {
  for (const auto &p : params)
    if (p.code == c) return &p;
  return nullptr;
}

// A page: its code in the low 6 bits of byte 0 (DS and SPF above), the
// subpage, the length of what follows the header in bytes 2 and 3.  Each
// parameter: a 2-byte code, the control byte, the length of its value, the
// value.
int drive_log_decode(const uint8_t *raw, size_t n, drive_log_page &page) {
  page.raw.assign(raw, raw + n);
  page.params.clear();
  page.cut_short = false;
  if (n < 4) {
    page.cut_short = true;
    return -1;
  }
  page.code = raw[0] & 0x3f;
  const size_t length = static_cast<size_t>(raw[2]) << 8 | raw[3];
  size_t end = 4 + length;
  if (end > n) {
    page.cut_short = true;
    end = n;
  }
  size_t at = 4;
  while (at < end) {
    if (at + 4 > end || at + 4 + raw[at + 3] > end) {
      page.cut_short = true;
      break;
    }
    drive_log_param p;
    p.code = static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]);
    p.control = raw[at + 2];
    p.value.assign(raw + at + 4, raw + at + 4 + raw[at + 3]);
    at += 4 + raw[at + 3];
    page.params.push_back(std::move(p));
  }
  return 0;
}

namespace {

constexpr drive_counter_name counter_names[] = {
    {0x02, 0x0000, "corrected_without_delay", "Errors corrected without substantial delay"},
    {0x02, 0x0001, "corrected_with_delay", "Errors corrected with possible delays"},
    {0x02, 0x0002, "rewrites", "Total rewrites or rereads"},
    {0x02, 0x0003, "corrected", "Total errors corrected"},
    {0x02, 0x0004, "correction_processed", "Total times correction algorithm processed"},
    {0x02, 0x0005, "bytes_processed", "Total bytes processed"},
    {0x02, 0x0006, "uncorrected", "Total uncorrected errors"},
    {0x03, 0x0000, "corrected_without_delay", "Errors corrected without substantial delay"},
    {0x03, 0x0001, "corrected_with_delay", "Errors corrected with possible delays"},
    {0x03, 0x0002, "rereads", "Total rewrites or rereads"},
    {0x03, 0x0003, "corrected", "Total errors corrected"},
    {0x03, 0x0004, "correction_processed", "Total times correction algorithm processed"},
    {0x03, 0x0005, "bytes_processed", "Total bytes processed"},
    {0x03, 0x0006, "uncorrected", "Total uncorrected errors"},
    {0x0c, 0x0000, "bytes_from_host", "Data bytes received with WRITE commands"},
    {0x0c, 0x0001, "bytes_written", "Data bytes written to media by WRITE commands"},
    {0x0c, 0x0002, "bytes_read", "Data bytes read from media by READ commands"},
    {0x0c, 0x0003, "bytes_to_host", "Data bytes transferred by READ commands"},
    {0x0c, 0x0004, "capacity_to_eod", "Native capacity from BOP to EOD"},
    {0x0c, 0x0005, "capacity_to_ew", "Native capacity from BOP to EW of current partition"},
    {0x0c, 0x0006, "capacity_ew_to_eop", "Minimum native capacity from EW to EOP of current partition"},
    {0x0c, 0x0007, "capacity_to_position", "Native capacity from BOP to current position"},
    {0x0c, 0x0008, "capacity_in_buffer", "Maximum native capacity in device object buffer"},
    {0x0c, 0x0100, "cleaning_required", "Cleaning action required"},
};

// SSC-3's names of the TapeAlert flags, flag n at n - 1.
constexpr std::array<const char *, 64> alert_names = {
    "Read warning",
    "Write warning",
    "Hard error",
    "Media",
    "Read failure",
    "Write failure",
    "Media life",
    "Not data grade",
    "Write protect",
    "No removal",
    "Cleaning media",
    "Unsupported format",
    "Recoverable mechanical cartridge failure",
    "Unrecoverable mechanical cartridge failure",
    "Memory chip in cartridge failure",
    "Forced eject",
    "Read only format",
    "Tape directory corrupted on load",
    "Nearing media life",
    "Cleaning required",
    "Cleaning requested",
    "Expired cleaning media",
    "Invalid cleaning tape",
    "Retension requested",
    "Dual port interface error",
    "Cooling fan failing",
    "Power supply failure",
    "Power consumption",
    "Drive maintenance",
    "Hardware A",
    "Hardware B",
    "Interface",
    "Eject media",
    "Microcode update fail",
    "Drive humidity",
    "Drive temperature",
    "Drive voltage",
    "Predictive failure",
    "Diagnostics required",
    "Obsolete (28h)",
    "Obsolete (29h)",
    "Obsolete (2Ah)",
    "Obsolete (2Bh)",
    "Obsolete (2Ch)",
    "Obsolete (2Dh)",
    "Obsolete (2Eh)",
    "Reserved (2Fh)",
    "Reserved (30h)",
    "Reserved (31h)",
    "Lost statistics",
    "Tape directory invalid at unload",
    "Tape system area write failure",
    "Tape system area read failure",
    "No start of data",
    "Loading failure",
    "Unrecoverable unload failure",
    "Automation interface failure",
    "Firmware failure",
    "WORM medium - integrity check failed",
    "WORM medium - overwrite attempted",
    "Reserved (3Dh)",
    "Reserved (3Eh)",
    "Reserved (3Fh)",
    "Reserved (40h)",
};

// The density codes of SSC-3's table that name one recording each.
struct density_entry {
  int code;
  const char *name;
};
constexpr density_entry densities[] = {
    {0x00, "default"},
    {0x01, "800 bpi NRZI, 9-track reel"},
    {0x02, "1600 bpi PE, 9-track reel"},
    {0x03, "6250 bpi GCR, 9-track reel"},
    {0x05, "QIC-24"},
    {0x0f, "QIC-120"},
    {0x10, "QIC-150"},
    {0x11, "QIC-320"},
    {0x13, "DDS"},
    {0x14, "Exabyte 8200 (8 mm)"},
    {0x15, "Exabyte 8500 (8 mm)"},
    {0x24, "DDS-2"},
    {0x25, "DDS-3"},
    {0x26, "DDS-4"},
    {0x40, "LTO-1"},
    {0x42, "LTO-2"},
    {0x44, "LTO-3"},
    {0x46, "LTO-4"},
    {0x58, "LTO-5"},
    {0x5a, "LTO-6"},
    {0x5c, "LTO-7"},
    {0x5e, "LTO-8"},
    {0x60, "LTO-9"},
};

// The text of a field of fixed width: the blanks (and NULs) around it gone.
std::string trimmed(const uint8_t *p, size_t n) {
  size_t a = 0;
  while (a < n && (p[a] == ' ' || p[a] == '\0')) ++a;
  while (n > a && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(reinterpret_cast<const char *>(p) + a, n - a);
}

}  // namespace

std::span<const drive_counter_name> drive_counter_names() { return counter_names; }

uint64_t tapealert_flags(const drive_log_page &page) {
  uint64_t flags = 0;
  for (const auto &p : page.params)
    if (p.code >= 1 && p.code <= 64 && !p.value.empty() && (p.value.back() & 1)) flags |= uint64_t{1} << (p.code - 1);
  return flags;
}

const char *tapealert_name(int n) { return n >= 1 && n <= 64 ? alert_names[static_cast<size_t>(n - 1)] : "unknown"; }

bool tapealert_alarming(int n) { return n == 4 || n == 5 || n == 20 || n == 30 || n == 31; }

const char *density_name(int code) {
  for (const auto &d : densities)
    if (d.code == code) return d.name;
  return nullptr;
}

int drive_parse_inquiry(const uint8_t *p, size_t n, drive_facts &f) {
  if (n < 36) return -1;
  f.vendor = trimmed(p + 8, 8);
  f.product = trimmed(p + 16, 16);
  f.revision = trimmed(p + 32, 4);
  return 0;
}

// The unit serial number page: the page code 0x80 in byte 1, the length of
// the serial in bytes 2 and 3, the serial, often padded with blanks.
int drive_parse_serial(const uint8_t *p, size_t n, std::string &serial) {
  if (n < 4 || p[1] != 0x80) return -1;
  size_t len = static_cast<size_t>(p[2]) << 8 | p[3];
  if (4 + len > n) len = n - 4;
  serial = trimmed(p + 4, len);
  return 0;
}

// The granularity in the low 5 bits of byte 0, the largest block in bytes
// 1 to 3, the smallest in bytes 4 and 5.
int drive_parse_block_limits(const uint8_t *p, size_t n, drive_facts &f) {
  if (n < 6) return -1;
  f.granularity = p[0] & 0x1f;
  f.block_max = static_cast<int64_t>(p[1]) << 16 | p[2] << 8 | p[3];
  f.block_min = p[4] << 8 | p[5];
  return 0;
}

// MODE SENSE(6) of the data compression page: the 4-byte header (its byte
// 3 the length of the block descriptors), a block descriptor (the density
// code in its byte 0), then the page, code 0x0F, its DCE bit the top bit of
// its byte 2.
int drive_parse_compression(const uint8_t *p, size_t n, drive_facts &f) {
  if (n < 4) return -1;
  const size_t bd = p[3];
  if (bd >= 8 && 4 + bd <= n) f.density = p[4];
  const size_t page = 4 + bd;
  if (page + 4 <= n && (p[page] & 0x3f) == 0x0f) f.compression = p[page + 2] & 0x80 ? 1 : 0;
  return 0;
}

namespace {

constexpr const char *sense_keys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",   "MEDIUM ERROR",    "HARDWARE ERROR", "ILLEGAL REQUEST",
    "UNIT ATTENTION", "DATA PROTECT",    "BLANK CHECK", "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",  "COMPLETED",
};

}  // namespace

std::string drive_sense_text(const uint8_t *s, size_t n) {
  int key = -1, asc = -1, ascq = -1;
  if (n >= 14 && (s[0] & 0x7e) == 0x70) {  // fixed format
    key = s[2] & 0x0f;
    asc = s[12];
    ascq = s[13];
  } else if (n >= 4 && (s[0] & 0x7e) == 0x72) {  // descriptor format
    key = s[1] & 0x0f;
    asc = s[2];
    ascq = s[3];
  }
  if (key < 0) return "CHECK CONDITION without sense data";
  std::string text = sense_keys[key];
  if (asc == 0x20 && ascq == 0) return text + ", invalid command operation code";
  if (asc == 0x24 && ascq == 0) return text + ", invalid field in CDB";
  if (asc == 0x3a) return text + ", medium not present";
  if (asc == 0 && ascq == 0) return text;
  char code[40];
  std::snprintf(code, sizeof code, ", ASC 0x%02x ASCQ 0x%02x", asc, ascq);
  return text + code;
}
