// What the tape layer keeps of a drive beyond tape/drive.h: the decoders
// of the SCSI answers, which tests reach, and the state that the Linux st
// adaptation holds for each drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mtio.h>

#include "tape/drive.h"
#include "tape/st_ops.h"

// Decoders of what the drive answered, each on the bytes it sent: 0, or -1
// where they are too few to hold the answer.
int drive_parse_inquiry(const uint8_t *p, size_t n, drive_facts &f);       // vendor, product, revision
int drive_parse_serial(const uint8_t *p, size_t n, std::string &serial);   // VPD page 0x80
int drive_parse_block_limits(const uint8_t *p, size_t n, drive_facts &f);  // READ BLOCK LIMITS
int drive_parse_compression(const uint8_t *p, size_t n, drive_facts &f);   // MODE SENSE(6), page 0x0F
// What sense data says: "ILLEGAL REQUEST, invalid command operation code".
std::string drive_sense_text(const uint8_t *s, size_t n);

// The drive behind one open st device.  Its commands go through the
// descriptor's st_ops, so that a fake driver can answer them; `recovered`
// is the sum of mt_erreg over every MTIOCGET the layer makes on it, here
// and in the adaptation.
class drive_state {
 public:
  drive_state(int fd, const st_ops &ops, std::string path, uint64_t &recovered);
  ~drive_state();
  drive_state(const drive_state &) = delete;
  drive_state &operator=(const drive_state &) = delete;

  int variable_blocks(const char *tag, int32_t *was);
  void begin();
  uint64_t alerts(int file);
  void end();
  // At the close of the tape: the reading at the end where the facts were
  // begun, kept among the drives closed; then the block size set again.
  void at_close();
  const drive_facts &facts() const { return facts_; }

 private:
  int status(struct mtget &d);
  int scsi_in(const uint8_t *cdb, size_t cdb_len, uint8_t *buf, size_t n, size_t *got, std::string &why);
  int scsi_on(int fd, int (*ioctl)(int, unsigned long, void *), const uint8_t *cdb, size_t cdb_len, uint8_t *buf,
              size_t n, size_t *got, std::string &why);
  void log_page(uint8_t code, drive_log_page &page);
  void read_counters(drive_reading &r);
  void refused(const char *what, const std::string &why);

  int fd_;
  st_ops ops_;
  uint64_t &recovered_;
  drive_facts facts_;
  bool begun_ = false;
  bool ended_ = false;
  // LOG SENSE page 0x00 as read at the open: which pages to ask for; a
  // refusal of it is the answer for all of them.
  bool pages_known_ = false;
  std::string pages_refused_;
  std::string supported_pages_;
  // The sg node sysfs names for the drive, where SG_IO on the tape's node
  // failed; "" when none was looked for, "-" when there is none.
  std::string sg_node_;
  bool use_sg_ = false;
};

// At a termination signal, from its handler: every drive switched to
// variable blocks gets its old size again (async-signal-safe).
void tape_drive_modes_restore();
