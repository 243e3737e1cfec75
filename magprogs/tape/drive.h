// What a drive says of itself and of the reel it reads: its block-size
// mode, its identity, its error counters and its TapeAlert flags.
//
// All of it comes from commands that move no tape: MTIOCGET and MTSETBLK
// of the st driver, SCSI INQUIRY, MODE SENSE, READ BLOCK LIMITS and LOG
// SENSE sent with SG_IO on the tape's own descriptor (or on the sg node
// that sysfs names for it, where the tape's node takes no SG_IO), and the
// driver's statistics in sysfs.  A command or a page the drive refuses is
// recorded as unsupported, with what the drive or the system answered: it
// is never a failure of the run.  An image has none of this: the calls
// below answer -1 with errno ENOTTY for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// --- block-size mode --------------------------------------------------------

// A drive whose st block size (mt_dsreg) is not 0 reads a reel of variable
// blocks in pieces of that size, or not at all.  Switches it to variable
// blocks (MTSETBLK 0) for the run: the size it had is set again when the
// tape is closed, when the process exits, and when one of the termination
// signals of tape/signals.h ends it.  A size that cannot be set again is
// said on standard error, after tag, with the mt command that sets it.
// *was: the size found, 0 when the drive was in variable mode already (and
// nothing was done) or fd is no drive.  Returns 0; -1 when the drive
// refused the switch, with errno and a reason (tape_reason()) that names
// the mode and the mt command that sets variable blocks.
int tape_variable_blocks(int fd, const char *tag, int32_t *was);

// --- log pages ---------------------------------------------------------------

// One parameter of a log page: its code, its control byte and its value.
struct drive_log_param {
  uint16_t code = 0;
  uint8_t control = 0;
  std::vector<uint8_t> value;
  // The value as a big-endian unsigned number (of its last 8 bytes).
  uint64_t number() const;
};

// A log page as LOG SENSE gave it, kept raw and decoded.
struct drive_log_page {
  uint8_t code = 0;
  bool supported = false;    // false: refused; `refused` tells how
  std::string refused;       // "ILLEGAL REQUEST, invalid command operation code", "SG_IO: ..."
  std::vector<uint8_t> raw;  // the bytes the drive sent, the 4-byte header included
  std::vector<drive_log_param> params;
  bool cut_short = false;  // the bytes end before the page's length, or inside a parameter
  // The parameter of that code; nullptr where the page has none.
  const drive_log_param *find(uint16_t code) const;
};

// Decodes the n bytes of a LOG SENSE answer into page: the page code, the
// parameters whole in the bytes and within the page length (a parameter
// cut off is left out, and cut_short set), the raw bytes.  Returns 0; -1
// when the bytes do not hold the 4-byte header.
int drive_log_decode(const uint8_t *raw, size_t n, drive_log_page &page);

// The counters the drive keeps: the error counter pages (0x02 writing, 0x03
// reading) and the sequential-access device page (0x0C: bytes, capacities
// in megabytes, whether cleaning is required), by the names SSC-3 gives
// them.
struct drive_counter_name {
  uint8_t page;
  uint16_t code;
  const char *key;   // for the JSON form: "uncorrected"
  const char *text;  // SSC-3's name: "Total uncorrected errors"
};
std::span<const drive_counter_name> drive_counter_names();

// The TapeAlert flags (page 0x2E) as a set: bit n - 1 for flag n.
uint64_t tapealert_flags(const drive_log_page &page);
// The SSC-3 name of flag n (1 to 64): "Media", "Read failure"; the
// obsolete and reserved ones are "Obsolete (28h)", "Reserved (2Fh)".
const char *tapealert_name(int n);
// A flag that says the reel or the drive is in danger at once: media (4),
// read failure (5), clean now (20, "Cleaning required"), hardware (30, 31).
bool tapealert_alarming(int n);

// The name of a density code (MODE SENSE, mt_dsreg); nullptr for a code
// the table does not hold.
const char *density_name(int code);

// --- facts -------------------------------------------------------------------

// The drive's counters at one moment.
struct drive_reading {
  bool taken = false;
  drive_log_page write_errors;  // 0x02
  drive_log_page read_errors;   // 0x03
  drive_log_page sequential;    // 0x0C
  drive_log_page tapealert;     // 0x2E (reading it clears the flags)
  // The st driver's statistics (/sys/class/scsi_tape/nstN/stats): name and
  // value, empty where sysfs has none for this drive.
  std::vector<std::pair<std::string, uint64_t>> st_stats;
  // The recovered errors st reported in mt_erreg since the open (each
  // MTIOCGET reports those since the one before).
  uint64_t recovered = 0;
};

// One reading of the TapeAlert flags.
struct drive_alert_reading {
  enum when_t : int { open, mark, end } when = open;
  int file = -1;           // mark: the file the mark ends, as the layer counts (-1: not known)
  bool supported = false;  // false: the page was refused
  uint64_t flags = 0;
  drive_log_page page;  // page 0x2E as read
};

struct drive_facts {
  std::string path;
  // INQUIRY; empty where refused (see `unsupported`).
  std::string vendor, product, revision;
  std::string serial;                      // VPD page 0x80, without the blanks around it
  int density = -1;                        // the density code (MODE SENSE, else mt_dsreg); -1: not known
  int compression = -1;                    // the data compression page (0x0F): 1 on, 0 off, -1 not known
  int64_t block_min = -1, block_max = -1;  // READ BLOCK LIMITS; -1: not known
  int granularity = -1;
  int32_t block_size = -1;        // st's block size at the open (mt_dsreg); 0: variable
  bool variable_for_run = false;  // switched to variable blocks for the run (tape_variable_blocks)
  // What the drive or the system refused: "LOG SENSE: ILLEGAL REQUEST, ...".
  std::vector<std::string> unsupported;
  drive_reading at_open, at_end;
  std::vector<drive_alert_reading> alerts;  // every TapeAlert reading, in order
};

// The identity and the mode of the drive and its counters, read now,
// before the run reads: the reading at the open.  Returns 0; -1 with errno
// ENOTTY for what is no drive.
int tape_drive_begin(int fd);

// A TapeAlert reading now (at a file mark), kept with the facts; *flags:
// the flags raised since the reading before (0 where the page is
// refused).  Returns 0; -1 with errno ENOTTY for what is no drive.
int tape_drive_alerts(int fd, uint64_t *flags);

// The reading at the end, taken now (once, and only after
// tape_drive_begin(); tape_close() takes it when nothing did before).
// Returns 0; -1 as tape_drive_begin().
int tape_drive_end(int fd);

// The facts of the drive on fd as far as they are read.  Returns 0; -1 as
// tape_drive_begin().
int tape_drive_facts(int fd, drive_facts *facts);

// The facts of the drives closed since the process began, begun with
// tape_drive_begin(), in the order they were closed, each with its reading
// at the end.
std::vector<drive_facts> tape_drives_closed();

// One counter from the reading at the open to the reading at the end.
struct drive_difference {
  const char *key;   // "uncorrected", "read_cnt", "recovered"
  const char *text;  // "Total uncorrected errors", "st read_cnt", "mt_erreg"
  uint8_t page;      // 0x02, 0x03, 0x0C; 0 for st's statistics and mt_erreg
  uint64_t before, after;
  int64_t difference;
};
// The counters found in both readings, in the order of the pages and then
// st's statistics and mt_erreg.
std::vector<drive_difference> drive_differences(const drive_facts &facts);
