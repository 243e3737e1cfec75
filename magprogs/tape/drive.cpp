// What a drive says: its block-size mode switched for a run and set back,
// its identity and its counters read through SCSI commands that move no
// tape, the st driver's statistics from sysfs.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tape/drive_impl.h"
#include "tape/reason.h"
#include "tape/registry.h"

namespace {

// --- the block sizes to set again --------------------------------------------
//
// A fixed table, so that a signal handler can go through it: no allocation,
// each entry made whole before it is marked in use.
struct mode_entry {
  volatile sig_atomic_t used;
  int fd;
  int32_t size;
  int (*ioctl)(int, unsigned long, void *);
  pid_t pid;         // a child that inherited the table leaves the drive alone
  char failed[768];  // the line said when the size cannot be set again
  size_t failed_len;
};
constexpr int max_modes = 8;
mode_entry modes[max_modes];

void restore_entry(mode_entry &e) {
  if (!e.used) return;
  e.used = 0;
  if (e.pid != getpid()) return;
  struct mtop m {};
  m.mt_op = MTSETBLK;
  m.mt_count = e.size;
  if (e.ioctl(e.fd, MTIOCTOP, &m) >= 0) return;
  // Nothing else can be done for it on the way out; the line may be lost.
  (void)!write(STDERR_FILENO, e.failed, e.failed_len);
}

void restore_at_exit() { tape_drive_modes_restore(); }

// The drives closed since the process began, their facts complete.
std::mutex closed_lock;
std::vector<drive_facts> &closed() {
  static std::vector<drive_facts> list;
  return list;
}

constexpr unsigned scsi_timeout_ms = 30000;

// The command and the answer of a SG_IO that failed on the tape's node
// because that node takes none: another node may.
bool no_sg_io(int e) { return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

int sys_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

// The driver's statistics, in this order.
constexpr const char *st_stat_names[] = {"read_cnt", "read_byte_cnt", "read_ns",   "write_cnt", "write_byte_cnt",
                                         "write_ns", "other_cnt",     "resid_cnt", "io_ns"};

// The sysfs directory of a character device: /sys/dev/char/MAJOR:MINOR.
std::string sysfs_dir(int fd) {
  struct stat sb {};
  if (fstat(fd, &sb) != 0 || !S_ISCHR(sb.st_mode)) return "";
  return "/sys/dev/char/" + std::to_string(major(sb.st_rdev)) + ":" + std::to_string(minor(sb.st_rdev));
}

bool read_number(const std::string &path, uint64_t &v) {
  FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  unsigned long long n = 0;
  const bool ok = std::fscanf(f, "%llu", &n) == 1;
  (void)std::fclose(f);  // only read
  v = n;
  return ok;
}

}  // namespace

void tape_drive_modes_restore() {
  for (auto &e : modes) restore_entry(e);
}

drive_state::drive_state(int fd, const st_ops &ops, std::string path, uint64_t &recovered)
    : fd_(fd), ops_(ops), recovered_(recovered) {
  facts_.path = std::move(path);
}

drive_state::~drive_state() = default;

int drive_state::status(struct mtget &d) {
  if (ops_.ioctl(fd_, MTIOCGET, &d) < 0) return -1;
  recovered_ += static_cast<uint64_t>((d.mt_erreg & MT_ST_SOFTERR_MASK) >> MT_ST_SOFTERR_SHIFT);
  return 0;
}

int drive_state::variable_blocks(const char *tag, int32_t *was) {
  *was = 0;
  struct mtget d {};
  if (status(d) != 0) return 0;  // no status: the first tape operation fails instead
  const auto size = static_cast<int32_t>((d.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
  facts_.block_size = size;
  *was = size;
  if (size == 0) return 0;
  struct mtop m {};
  m.mt_op = MTSETBLK;
  m.mt_count = 0;
  int e = 0;
  if (ops_.ioctl(fd_, MTIOCTOP, &m) < 0) e = errno;
  else if (status(d) == 0 && (d.mt_dsreg & MT_ST_BLKSIZE_MASK) != 0) e = EIO;  // took it, and stayed fixed
  const char *path = facts_.path.c_str();
  if (e != 0) {
    char why[512];
    std::snprintf(why, sizeof why,
                  "the drive is in fixed-block mode (%d-byte blocks) and refused variable blocks (MTSETBLK 0: %s); "
                  "mt -f %s setblk 0 sets them",
                  size, std::strerror(e), path);
    tape_set_reason(why);
    errno = e;
    return -1;
  }
  facts_.variable_for_run = true;
  static bool at_exit = false;
  if (!at_exit) at_exit = std::atexit(restore_at_exit) == 0;
  for (auto &entry : modes) {
    if (entry.used) continue;
    entry.fd = fd_;
    entry.size = size;
    entry.ioctl = ops_.ioctl;
    entry.pid = getpid();
    const int n = std::snprintf(entry.failed, sizeof entry.failed,
                                "%s %s: the drive's block size could not be set back to %d bytes: mt -f %s setblk %d "
                                "sets it\n",
                                tag, path, size, path, size);
    entry.failed_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof entry.failed - 1);
    entry.used = 1;
    break;
  }
  return 0;
}

// One SCSI command that reads n bytes at most into buf, on fd through
// ioctl.  0: done, *got bytes; 1: the drive refused it, why says how; -1:
// SG_IO failed, errno and why set.
int drive_state::scsi_on(int fd, int (*ioctl)(int, unsigned long, void *), const uint8_t *cdb, size_t cdb_len,
                         uint8_t *buf, size_t n, size_t *got, std::string &why) {
  sg_io_hdr_t h{};
  uint8_t sense[64] = {};
  uint8_t command[16] = {};
  std::memcpy(command, cdb, std::min(cdb_len, sizeof command));
  h.interface_id = 'S';
  h.cmd_len = static_cast<unsigned char>(cdb_len);
  h.cmdp = command;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.dxferp = buf;
  h.dxfer_len = static_cast<unsigned>(n);
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.timeout = scsi_timeout_ms;
  if (ioctl(fd, SG_IO, &h) < 0) {
    const int e = errno;
    why = std::string("SG_IO: ") + std::strerror(e);
    errno = e;
    return -1;
  }
  if ((h.status & 0x7e) == 0x02 || h.sb_len_wr > 0) {  // CHECK CONDITION
    why = drive_sense_text(sense, h.sb_len_wr);
    // Sense data that only notes a recovered error goes with an answer.
    if ((sense[0] & 0x7e) != 0x70 || (sense[2] & 0x0f) != 0x01) return 1;
  } else if (h.status != 0 || h.host_status != 0 || h.driver_status != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "status 0x%02x, host status 0x%02x, driver status 0x%02x", h.status, h.host_status,
                  h.driver_status);
    why = text;
    return 1;
  }
  const int resid = h.resid < 0 ? 0 : h.resid;
  *got = n > static_cast<size_t>(resid) ? n - static_cast<size_t>(resid) : 0;
  return 0;
}

// The command on the tape's own node, or where that takes no SG_IO, on the
// sg node that sysfs names for the drive.
int drive_state::scsi_in(const uint8_t *cdb, size_t cdb_len, uint8_t *buf, size_t n, size_t *got, std::string &why) {
  if (!use_sg_) {
    int r = scsi_on(fd_, ops_.ioctl, cdb, cdb_len, buf, n, got, why);
    if (r >= 0 || !no_sg_io(errno)) return r;
    if (sg_node_.empty()) {
      sg_node_ = "-";
      const std::string dir = sysfs_dir(fd_);
      DIR *d = dir.empty() ? nullptr : opendir((dir + "/device/scsi_generic").c_str());
      if (d) {
        while (const struct dirent *ent = readdir(d))
          if (std::strncmp(ent->d_name, "sg", 2) == 0) sg_node_ = std::string("/dev/") + ent->d_name;
        (void)closedir(d);  // only read
      }
    }
    if (sg_node_ == "-") return r;
    use_sg_ = true;
  }
  int sg = ::open(sg_node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (sg < 0) sg = ::open(sg_node_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (sg < 0) {
    why = sg_node_ + ": " + std::strerror(errno);
    return -1;
  }
  int r = scsi_on(sg, sys_ioctl, cdb, cdb_len, buf, n, got, why);
  (void)::close(sg);  // only asked
  return r;
}

void drive_state::refused(const char *what, const std::string &why) {
  facts_.unsupported.push_back(std::string(what) + ": " + why);
}

void drive_state::log_page(uint8_t code, drive_log_page &page) {
  page = drive_log_page{};
  page.code = code;
  if (pages_known_ && !pages_refused_.empty()) {
    page.refused = pages_refused_;
    return;
  }
  if (pages_known_ && supported_pages_.find(static_cast<char>(code)) == std::string::npos) {
    page.refused = "not among the log pages the drive lists";
    return;
  }
  constexpr size_t room = 8192;
  uint8_t buf[room] = {};
  const uint8_t cdb[10] = {0x4d, 0, static_cast<uint8_t>(0x40 | code), 0, 0, 0, 0, room >> 8, room & 0xff, 0};
  size_t got = 0;
  std::string why;
  if (scsi_in(cdb, sizeof cdb, buf, room, &got, why) != 0) {
    page.refused = why;
    return;
  }
  if (drive_log_decode(buf, got, page) != 0 || page.code != code) {
    page.refused = "an answer that is not the page asked for";
    page.params.clear();
    return;
  }
  if (code == 0x00) {  // a list of page codes, no parameters
    page.params.clear();
    page.cut_short = got < size_t{4} + (size_t{buf[2]} << 8 | buf[3]);
  }
  page.supported = true;
}

void drive_state::read_counters(drive_reading &r) {
  r = drive_reading{};
  log_page(0x02, r.write_errors);
  log_page(0x03, r.read_errors);
  log_page(0x0c, r.sequential);
  log_page(0x2e, r.tapealert);
  const std::string dir = sysfs_dir(fd_);
  for (const char *name : st_stat_names) {
    uint64_t v = 0;
    if (!dir.empty() && read_number(dir + "/stats/" + name, v)) r.st_stats.emplace_back(name, v);
  }
  struct mtget d {};
  (void)status(d);  // only for what mt_erreg holds now: none is none
  r.recovered = recovered_;
  r.taken = true;
}

void drive_state::begin() {
  if (begun_) return;
  begun_ = true;
  struct mtget d {};
  if (status(d) == 0) {
    if (facts_.block_size < 0)
      facts_.block_size = static_cast<int32_t>((d.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
    facts_.density = static_cast<int>((d.mt_dsreg & MT_ST_DENSITY_MASK) >> MT_ST_DENSITY_SHIFT);
  }
  uint8_t buf[256] = {};
  size_t got = 0;
  std::string why;
  const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  if (scsi_in(inquiry, sizeof inquiry, buf, 96, &got, why) == 0) (void)drive_parse_inquiry(buf, got, facts_);
  else refused("INQUIRY", why);
  const uint8_t serial[6] = {0x12, 1, 0x80, 0, 252, 0};
  if (scsi_in(serial, sizeof serial, buf, 252, &got, why) == 0) (void)drive_parse_serial(buf, got, facts_.serial);
  else refused("INQUIRY page 0x80", why);
  const uint8_t limits[6] = {0x05, 0, 0, 0, 0, 0};
  if (scsi_in(limits, sizeof limits, buf, 6, &got, why) == 0) (void)drive_parse_block_limits(buf, got, facts_);
  else refused("READ BLOCK LIMITS", why);
  const uint8_t mode[6] = {0x1a, 0, 0x0f, 0, 255, 0};
  if (scsi_in(mode, sizeof mode, buf, 255, &got, why) == 0) (void)drive_parse_compression(buf, got, facts_);
  else refused("MODE SENSE page 0x0f", why);
  // The pages the drive has, once: a drive that refuses this refuses them all.
  drive_log_page list;
  log_page(0x00, list);
  pages_known_ = true;
  if (!list.supported) {
    pages_refused_ = list.refused;
    refused("LOG SENSE", list.refused);
  } else {
    const size_t end = std::min(list.raw.size(), size_t{4} + (size_t{list.raw[2]} << 8 | list.raw[3]));
    for (size_t i = 4; i < end; ++i) supported_pages_.push_back(static_cast<char>(list.raw[i] & 0x3f));
    for (uint8_t code : {0x02, 0x03, 0x0c, 0x2e}) {
      if (supported_pages_.find(static_cast<char>(code)) != std::string::npos) continue;
      char what[32];
      std::snprintf(what, sizeof what, "LOG SENSE page 0x%02x", code);
      refused(what, "not among the log pages the drive lists");
    }
  }
  read_counters(facts_.at_open);
  drive_alert_reading a;
  a.when = drive_alert_reading::open;
  a.supported = facts_.at_open.tapealert.supported;
  a.flags = tapealert_flags(facts_.at_open.tapealert);
  a.page = facts_.at_open.tapealert;
  facts_.alerts.push_back(a);
}

uint64_t drive_state::alerts(int file) {
  drive_alert_reading a;
  a.when = drive_alert_reading::mark;
  a.file = file;
  log_page(0x2e, a.page);
  a.supported = a.page.supported;
  a.flags = tapealert_flags(a.page);
  facts_.alerts.push_back(a);
  return a.flags;
}

void drive_state::end() {
  if (!begun_ || ended_) return;
  ended_ = true;
  read_counters(facts_.at_end);
  drive_alert_reading a;
  a.when = drive_alert_reading::end;
  a.supported = facts_.at_end.tapealert.supported;
  a.flags = tapealert_flags(facts_.at_end.tapealert);
  a.page = facts_.at_end.tapealert;
  facts_.alerts.push_back(a);
}

void drive_state::at_close() {
  if (begun_) {
    end();
    std::lock_guard<std::mutex> hold(closed_lock);
    closed().push_back(facts_);
  }
  for (auto &e : modes)
    if (e.used && e.fd == fd_ && e.ioctl == ops_.ioctl) restore_entry(e);
}

std::vector<drive_facts> tape_drives_closed() {
  std::lock_guard<std::mutex> hold(closed_lock);
  return closed();
}

namespace {

drive_state *drive_of(int fd) {
  tape_dev *t = tape_find(fd);
  drive_state *d = t ? t->drive() : nullptr;
  if (!d) errno = ENOTTY;
  return d;
}

}  // namespace

int tape_variable_blocks(int fd, const char *tag, int32_t *was) {
  *was = 0;
  tape_dev *t = tape_find(fd);
  drive_state *d = t ? t->drive() : nullptr;
  return d ? d->variable_blocks(tag, was) : 0;
}

int tape_drive_begin(int fd) {
  drive_state *d = drive_of(fd);
  if (!d) return -1;
  d->begin();
  return 0;
}

int tape_drive_alerts(int fd, uint64_t *flags) {
  *flags = 0;
  tape_dev *t = tape_find(fd);
  drive_state *d = t ? t->drive() : nullptr;
  if (!d) {
    errno = ENOTTY;
    return -1;
  }
  struct mtget st {};
  const int file = t->status(st) == 0 ? st.mt_fileno : -1;  // at a pending mark: the file it ends
  *flags = d->alerts(file);
  return 0;
}

int tape_drive_end(int fd) {
  drive_state *d = drive_of(fd);
  if (!d) return -1;
  d->end();
  return 0;
}

int tape_drive_facts(int fd, drive_facts *facts) {
  drive_state *d = drive_of(fd);
  if (!d) return -1;
  *facts = d->facts();
  return 0;
}

std::vector<drive_difference> drive_differences(const drive_facts &f) {
  std::vector<drive_difference> out;
  if (!f.at_open.taken || !f.at_end.taken) return out;
  auto page_of = [](const drive_reading &r, uint8_t code) -> const drive_log_page & {
    return code == 0x02 ? r.write_errors : code == 0x03 ? r.read_errors : r.sequential;
  };
  for (const auto &c : drive_counter_names()) {
    const drive_log_param *a = page_of(f.at_open, c.page).find(c.code);
    const drive_log_param *b = page_of(f.at_end, c.page).find(c.code);
    if (!a || !b) continue;
    out.push_back({c.key, c.text, c.page, a->number(), b->number(), static_cast<int64_t>(b->number() - a->number())});
  }
  auto stat_of = [](const drive_reading &r, const char *name, uint64_t &v) {
    for (const auto &[n, value] : r.st_stats)
      if (n == name) {
        v = value;
        return true;
      }
    return false;
  };
  for (const char *name : st_stat_names) {
    uint64_t before = 0, after = 0;
    if (stat_of(f.at_open, name, before) && stat_of(f.at_end, name, after))
      out.push_back({name, name, 0, before, after, static_cast<int64_t>(after - before)});
  }
  out.push_back({"recovered", "mt_erreg", 0, f.at_open.recovered, f.at_end.recovered,
                 static_cast<int64_t>(f.at_end.recovered - f.at_open.recovered)});
  return out;
}
