// tapeio: the drive harness's own small tape tool, independent of the tape
// layer under test.
//
//   tapeio mk OUT DESC...   write a SIMH image: N = a record of N bytes of
//                           the pattern of the test tool mktape (the same
//                           bytes), FM = file mark, EOM = end-of-medium word,
//                           BAD = a bad record (class 8, 64 bytes recovered),
//                           UNREAD = a bad record holding the unreadable mark,
//                           MARGINAL:K:N = a bad record of N >= 16 bytes
//                           holding a marginal block that fails K reads (the
//                           marginal mark and K, then the pattern);
//                           ALERT:F:N = a record of N >= 15 bytes that makes
//                           the emulated drive raise TapeAlert flag F when it
//                           is read (the alert mark and F, then the pattern);
//                           TOKENxK = K of them; T:TEXT = a record
//                           holding TEXT (a label, a line), never repeated
//   tapeio put IMAGE DEV    record an image on a drive as it is: one write()
//                           per record, MTWEOF per mark; a bad record becomes
//                           a block the emulated drive fails to read (see
//                           tgt-ssc.patch): one holding the unreadable mark an
//                           unreadable stretch, one holding the marginal mark a
//                           marginal block, any other a bad block.  An
//                           image whose last record has no mark after it
//                           leaves the drive's data ending in that record
//   tapeio from IMAGE N OUT the objects of an image from the N-th on (from 0):
//                           the tape a run sees that starts there
//   tapeio heal IMAGE K OUT the image a copy from a drive with K tries at a bad
//                           block makes of IMAGE: each marginal block that
//                           fails no more than K reads a good record, every
//                           other bad record one with nothing recovered
//   tapeio get SRC OUT      read a drive (from where it stands) or an image
//                           to the end of its recorded data and write what was
//                           found as a plain image (records and marks only);
//                           prints the layout, e.g. "800x3 FM 512 FM FM"
//   tapeio pos DEV          print the driver's file and block numbers
//   tapeio mode DEV         print the driver's block size: "block size 512"
//   tapeio ops DEV OP[:N]...
//                           issue tape operations in one open (OP: fsf, bsf,
//                           fsr, bsr, bsfm, weof, eom, rew, or fast / slow for
//                           the driver's fast end-of-medium option on / off;
//                           N: the count, 1 when left out) and print each
//                           with its result and the driver's numbers after it
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the emulated drive reads as damage: a block whose first 16 bytes are
// one of these.
const std::string bad_mark("TGT-MEDIUM-ERROR", 16);
const std::string unreadable_mark("TGT-UNREADABLE\0\0", 16);
// A marginal block: this, four decimal digits k, then anything; it fails its
// first k reads.
const std::string marginal_mark("TGT-MARGINAL", 12);
// A block that raises a TapeAlert flag: this and the flag's two digits.
const std::string alert_mark("TGT-TAPEALERT", 13);

struct object {
  enum kind_t { record, mark, bad } kind;
  std::vector<unsigned char> data;
};

[[noreturn]] void die(const char *what, const char *name) {
  std::fprintf(stderr, "tapeio: %s %s: %s\n", what, name, std::strerror(errno));
  std::exit(2);
}

void put_word(std::string &out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
}

void put_object(std::string &out, const object &o) {
  if (o.kind == object::mark) {
    put_word(out, 0);
    return;
  }
  uint32_t n = static_cast<uint32_t>(o.data.size());
  uint32_t w = n | (o.kind == object::bad ? 0x80000000u : 0);
  put_word(out, w);
  out.append(reinterpret_cast<const char *>(o.data.data()), n);
  if (n & 1) out.push_back('\0');
  put_word(out, w);
}

// Record k of an image: bytes that differ from record to record and within
// every byte pair, so that swapping and reblocking faults show.
std::vector<unsigned char> pattern(size_t n, unsigned k) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((k * 37 + i * 7 + 11) % 251);
  return v;
}

void write_file(const char *name, const std::string &s) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) die("cannot create", name);
  if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) die("cannot write", name);
  ::close(fd);
}

std::string read_file(const char *name) {
  int fd = ::open(name, O_RDONLY);
  if (fd < 0) die("cannot open", name);
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

uint32_t word_at(const std::string &s, size_t p) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(s[p + i]);
  return w;
}

// The objects of an image up to its end of medium; false on damage.
bool parse_image(const std::string &s, std::vector<object> &objs) {
  size_t p = 0;
  while (p + 4 <= s.size()) {
    uint32_t w = word_at(s, p);
    if (w == 0) {
      objs.push_back({object::mark, {}});
      p += 4;
      continue;
    }
    if (w == 0xffffffffu) return true;
    if (w == 0xfffffffeu) {
      p += 4;
      continue;
    }
    uint32_t cls = w >> 28, n = w & 0x0fffffffu;
    if (cls != 0 && cls != 8) return false;
    size_t len = 8 + n + (n & 1);
    if (p + len > s.size() || word_at(s, p + 4 + n + (n & 1)) != w) return false;
    object o{cls ? object::bad : object::record, std::vector<unsigned char>(s.begin() + static_cast<long>(p + 4),
                                                                            s.begin() + static_cast<long>(p + 4 + n))};
    objs.push_back(std::move(o));
    p += len;
  }
  return p == s.size();
}

std::string layout(const std::vector<object> &objs) {
  std::string out;
  for (size_t i = 0; i < objs.size();) {
    const object &o = objs[i];
    std::string tok = o.kind == object::mark ? "FM" : (o.kind == object::bad ? "BAD" : std::to_string(o.data.size()));
    size_t j = i + 1;
    while (o.kind == object::record && j < objs.size() && objs[j].kind == object::record &&
           objs[j].data.size() == o.data.size())
      ++j;
    if (j - i > 1) tok += "x" + std::to_string(j - i);
    out += (out.empty() ? "" : " ") + tok;
    i = j;
  }
  return out.empty() ? "(blank)" : out;
}

int mtop(int fd, short op, int count) {
  struct mtop m {};
  m.mt_op = op;
  m.mt_count = count;
  return ::ioctl(fd, MTIOCTOP, &m);
}

int cmd_mk(int argc, char **argv) {
  std::string out;
  unsigned k = 0;
  for (int i = 3; i < argc; ++i) {
    std::string t = argv[i];
    if (t.rfind("T:", 0) == 0) {  // a record of the text after T:, as it stands
      put_object(out, {object::record, {t.begin() + 2, t.end()}});
      continue;
    }
    size_t x = t.find('x');
    int rep = x == std::string::npos ? 1 : std::atoi(t.c_str() + x + 1);
    t = t.substr(0, x);
    for (int r = 0; r < rep; ++r) {
      if (t == "FM") put_object(out, {object::mark, {}});
      else if (t == "EOM") put_word(out, 0xffffffffu);
      else if (t == "BAD") put_object(out, {object::bad, pattern(64, k)});
      else if (t == "UNREAD") put_object(out, {object::bad, {unreadable_mark.begin(), unreadable_mark.end()}});
      else if (t.rfind("MARGINAL:", 0) == 0) {
        const int fails = std::atoi(t.c_str() + 9);
        const size_t n = std::strtoul(t.c_str() + t.rfind(':') + 1, nullptr, 10);
        char head[17];
        std::snprintf(head, sizeof head, "%s%04d", marginal_mark.c_str(), fails);
        std::vector<unsigned char> data(head, head + 16), rest = pattern(n < 16 ? 0 : n - 16, k++);
        data.insert(data.end(), rest.begin(), rest.end());
        put_object(out, {object::bad, data});
      } else if (t.rfind("ALERT:", 0) == 0) {
        const int flag = std::atoi(t.c_str() + 6);
        const size_t n = std::strtoul(t.c_str() + t.rfind(':') + 1, nullptr, 10);
        char head[16];
        std::snprintf(head, sizeof head, "%s%02d", alert_mark.c_str(), flag);
        std::vector<unsigned char> data(head, head + 15), rest = pattern(n < 15 ? 0 : n - 15, k++);
        data.insert(data.end(), rest.begin(), rest.end());
        put_object(out, {object::record, data});
      } else put_object(out, {object::record, pattern(std::strtoul(t.c_str(), nullptr, 10), k++)});
    }
  }
  write_file(argv[2], out);
  return 0;
}

int cmd_put(char **argv) {
  std::vector<object> objs;
  if (!parse_image(read_file(argv[2]), objs)) {
    std::fprintf(stderr, "tapeio: damaged image\n");
    return 2;
  }
  int fd = ::open(argv[3], O_WRONLY);
  if (fd < 0) die("cannot open", argv[3]);
  for (const object &o : objs) {
    if (o.kind == object::mark) {
      if (mtop(fd, MTWEOF, 1) < 0) die("MTWEOF on", argv[3]);
      continue;
    }
    std::string block(o.data.begin(), o.data.end());
    if (o.kind == object::bad && block.compare(0, unreadable_mark.size(), unreadable_mark) != 0 &&
        block.compare(0, marginal_mark.size(), marginal_mark) != 0)
      block = bad_mark + block;
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("cannot write", argv[3]);
  }
  if (!objs.empty() && objs.back().kind != object::mark) {
    // st writes a mark at close() when the last operation was a write.
    // Spacing back over the last block ends the writing without one;
    // the block stays recorded, followed by the end of data.
    if (mtop(fd, MTBSR, 1) < 0) die("MTBSR on", argv[3]);
  }
  if (::close(fd) < 0) die("cannot close", argv[3]);
  return 0;
}

int cmd_from(char **argv) {
  std::vector<object> objs;
  if (!parse_image(read_file(argv[2]), objs)) {
    std::fprintf(stderr, "tapeio: damaged image\n");
    return 2;
  }
  std::string out;
  for (size_t i = std::strtoul(argv[3], nullptr, 10); i < objs.size(); ++i) put_object(out, objs[i]);
  write_file(argv[4], out);
  return 0;
}

int cmd_heal(char **argv) {
  std::vector<object> objs;
  if (!parse_image(read_file(argv[2]), objs)) {
    std::fprintf(stderr, "tapeio: damaged image\n");
    return 2;
  }
  const int tries = std::atoi(argv[3]);
  std::string out;
  for (object o : objs) {
    if (o.kind == object::bad) {
      const std::string head(o.data.begin(), o.data.begin() + static_cast<long>(std::min<size_t>(16, o.data.size())));
      if (head.size() == 16 && head.compare(0, marginal_mark.size(), marginal_mark) == 0 &&
          std::atoi(head.c_str() + marginal_mark.size()) <= tries)
        o.kind = object::record;
      else o.data.clear();
    }
    put_object(out, o);
  }
  write_file(argv[4], out);
  return 0;
}

int cmd_get(char **argv) {
  std::vector<object> objs;
  struct stat st {};
  int rc = 0;
  if (::stat(argv[2], &st) == 0 && S_ISREG(st.st_mode)) {
    if (!parse_image(read_file(argv[2]), objs)) {
      std::fprintf(stderr, "tapeio: damaged image\n");
      rc = 1;
    }
  } else {
    int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0) die("cannot open", argv[2]);
    static unsigned char buf[1 << 18];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0 && (total += static_cast<size_t>(n)) > (8u << 20)) {
        // the test tapes are small: a drive that goes on giving
        // blocks past the end of its data is at fault
        std::fprintf(stderr, "tapeio: more than 8 MiB on %s\n", argv[2]);
        rc = 1;
        break;
      }
      if (n > 0) {
        objs.push_back({object::record, std::vector<unsigned char>(buf, buf + n)});
        continue;
      }
      int err = errno;
      struct mtget g {};
      if (::ioctl(fd, MTIOCGET, &g) < 0) die("MTIOCGET on", argv[2]);
      if (GMT_EOD(g.mt_gstat)) break;
      if (n == 0) {
        objs.push_back({object::mark, {}});
        continue;
      }
      // st fails a read at the end of data that follows a block, or a
      // blank tape, with EIO and no EOD in the status. The tapes read
      // here hold no bad blocks (the tools never write one), so that
      // is where the data ends.
      if (err == EIO && g.mt_blkno == -1) break;
      std::fprintf(stderr, "tapeio: read error on %s after %s: %s\n", argv[2], layout(objs).c_str(),
                   std::strerror(err));
      rc = 1;
      break;
    }
    ::close(fd);
  }
  std::string out;
  for (const object &o : objs) put_object(out, o);
  write_file(argv[3], out);
  std::printf("%s\n", layout(objs).c_str());
  return rc;
}

int cmd_pos(char **argv) {
  int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0) die("cannot open", argv[2]);
  struct mtget g {};
  if (::ioctl(fd, MTIOCGET, &g) < 0) die("MTIOCGET on", argv[2]);
  std::printf("file %d block %d gstat %#lx%s%s%s\n", g.mt_fileno, g.mt_blkno, static_cast<unsigned long>(g.mt_gstat),
              GMT_BOT(g.mt_gstat) ? " BOT" : "", GMT_EOF(g.mt_gstat) ? " EOF" : "", GMT_EOD(g.mt_gstat) ? " EOD" : "");
  ::close(fd);
  return 0;
}

int cmd_mode(char **argv) {
  int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0) die("cannot open", argv[2]);
  struct mtget g {};
  if (::ioctl(fd, MTIOCGET, &g) < 0) die("MTIOCGET on", argv[2]);
  std::printf("block size %ld\n", (g.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
  ::close(fd);
  return 0;
}

void print_pos(int fd) {
  struct mtget g {};
  if (::ioctl(fd, MTIOCGET, &g) < 0) {
    std::printf("MTIOCGET failed\n");
    return;
  }
  std::printf("file %d block %d%s%s%s\n", g.mt_fileno, g.mt_blkno, GMT_BOT(g.mt_gstat) ? " BOT" : "",
              GMT_EOF(g.mt_gstat) ? " EOF" : "", GMT_EOD(g.mt_gstat) ? " EOD" : "");
}

int cmd_ops(int argc, char **argv) {
  int fd = ::open(argv[2], O_RDWR);
  if (fd < 0) die("cannot open", argv[2]);
  struct op_name {
    const char *name;
    short op;
    int count;  // 0: the operand's count
  };
  // clang-format off
  static const op_name names[] = {
      {"fsf", MTFSF, 0},  {"bsf", MTBSF, 0},   {"fsr", MTFSR, 0},    {"bsr", MTBSR, 0},
      {"bsfm", MTBSFM, 0}, {"weof", MTWEOF, 0}, {"eom", MTEOM, 1},    {"rew", MTREW, 1},
      {"fast", MTSETDRVBUFFER, MT_ST_SETBOOLEANS | MT_ST_FAST_MTEOM},
      {"slow", MTSETDRVBUFFER, MT_ST_CLEARBOOLEANS | MT_ST_FAST_MTEOM},
  };
  // clang-format on
  int rc = 0;
  for (int i = 3; i < argc; ++i) {
    std::string w = argv[i];
    size_t c = w.find(':');
    std::string name = w.substr(0, c);
    int count = c == std::string::npos ? 1 : std::atoi(w.c_str() + c + 1);
    const op_name *n = nullptr;
    for (const auto &k : names)
      if (name == k.name) n = &k;
    if (!n) die("no such operation", w.c_str());
    int r = mtop(fd, n->op, n->count ? n->count : count);
    std::printf("%s: %s, ", w.c_str(), r < 0 ? std::strerror(errno) : "ok");
    print_pos(fd);
    if (r < 0) rc = 1;
  }
  ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::string c = argc > 1 ? argv[1] : "";
  if (c == "mk" && argc >= 3) return cmd_mk(argc, argv);
  if (c == "put" && argc == 4) return cmd_put(argv);
  if (c == "get" && argc == 4) return cmd_get(argv);
  if (c == "from" && argc == 5) return cmd_from(argv);
  if (c == "heal" && argc == 5) return cmd_heal(argv);
  if (c == "pos" && argc == 3) return cmd_pos(argv);
  if (c == "mode" && argc == 3) return cmd_mode(argv);
  if (c == "ops" && argc >= 3) return cmd_ops(argc, argv);
  std::fprintf(stderr,
               "usage: tapeio mk OUT DESC... | put IMAGE DEV | from IMAGE N OUT | heal IMAGE K OUT | get SRC OUT | pos "
               "DEV | mode DEV | ops DEV OP...\n");
  return 2;
}
