// The contents recogniser: archives made by Debian's tar, cpio and dump and
// compressed by gzip, bzip2, xz and zstd, written as tape files, read back
// by a walk and recognised from their first blocks, each kind agreeing with
// what file(1) (libmagic) says of the disc file reeldump writes for it;
// headers made here for the kinds no Debian tool writes on this machine;
// IBM variable records and the labels' record format; no kind in random
// blocks.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "labels/codes.h"
#include "labels/contents.h"
#include "labels/labels_json.h"
#include "labels/scan.h"
#include "support/labelbuild.h"
#include "support/scan_image.h"
#include "support/run.h"
#include "support/tapebuild.h"

namespace {

e2e::run_result sh(const std::string &dir, const std::string &cmd) {
  e2e::run_opts o;
  o.dir = dir;
  return e2e::run("/bin/sh", {"-c", cmd}, o);
}

bool have(const char *prog) {
  return sh("/", std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + prog + " >/dev/null").status == 0;
}

// A tape description of these bytes in blocks of `size` (the last one
// shorter), one tape file.
std::string blocked(const std::string &bytes, size_t size) {
  std::string d;
  for (size_t at = 0; at < bytes.size(); at += size) d += lb::token(bytes.substr(at, size)) + " ";
  return d + "FM FM";
}

// What the tape's first file holds, as a scan of its walk tells it.
std::string recognised_on(const std::string &image) {
  const scanned s = scan_image(image);
  return s.contents.empty() ? "no file" : contents_text(s.contents[0]);
}

contents_head head_of_blocks(const std::vector<std::string> &blocks) {
  contents_head h;
  for (const auto &b : blocks) h.add(reinterpret_cast<const unsigned char *>(b.data()), b.size());
  return h;
}

std::string recognised(const contents_head &h, const contents_hint &hint = {}) {
  return contents_text(contents_recognise(h, hint));
}

// ---------------------------------------------------------------------------
// Archives made by Debian's tools, written as tape files.

TEST(Contents, ArchivesOfDebianToolsAgreeWithFile) {
  for (const char *p : {"tar", "cpio", "gzip", "bzip2", "xz", "zstd", "file", "iconv"}) {
    if (!have(p)) GTEST_SKIP() << p << " is not installed: run tests/run-all.sh, which installs it";
  }
  const std::string dir = e2e::scratch_dir();
  ASSERT_EQ(sh(dir, "mkdir -p src/sub && printf 'the first member\\n' > src/a.txt && "
                    "head -c 5000 /dev/zero | tr '\\0' x > src/sub/b.dat && : > src/empty")
                .status,
            0);
  struct {
    const char *name;
    const char *make;  // writes `a` in the scratch directory
    size_t block;      // the tape's block size
    const char *ours;
    const char *file;  // the start of what file -b says
  } cases[] = {
      {"tar v7", "tar --format=v7 -cf a -C src .", 10240, "tar archive (v7)", "tar archive"},
      {"tar ustar", "tar --format=ustar -cf a -C src .", 10240, "tar archive (ustar)", "POSIX tar archive"},
      {"tar pax", "tar --format=posix -cf a -C src .", 10240, "tar archive (ustar)", "POSIX tar archive"},
      {"tar gnu", "tar --format=gnu -cf a -C src .", 10240, "tar archive (GNU)", "POSIX tar archive (GNU)"},
      {"tar in blocks of 512", "tar --format=gnu -b 1 -cf a -C src .", 512, "tar archive (GNU)",
       "POSIX tar archive (GNU)"},
      {"cpio binary", "cd src && find . | cpio -o -H bin > ../a 2>/dev/null", 512,
       "cpio archive (binary, little-endian)", "cpio archive"},
      // As a big-endian machine writes it: the first header's words swapped.
      {"cpio binary big-endian",
       "cd src && find . | cpio -o -H bin > ../le 2>/dev/null && cd .. && "
       "{ head -c 26 le | dd conv=swab 2>/dev/null; tail -c +27 le; } > a",
       512, "cpio archive (binary, big-endian)", "byte-swapped cpio archive"},
      {"cpio odc", "cd src && find . | cpio -o -H odc > ../a 2>/dev/null", 512, "cpio archive (odc)",
       "ASCII cpio archive (pre-SVR4 or odc)"},
      {"cpio newc", "cd src && find . | cpio -o -H newc > ../a 2>/dev/null", 5120, "cpio archive (newc)",
       "ASCII cpio archive (SVR4 with no CRC)"},
      {"cpio crc", "cd src && find . | cpio -o -H crc > ../a 2>/dev/null", 512, "cpio archive (crc)",
       "ASCII cpio archive (SVR4 with CRC)"},
      {"gzip", "tar -cf - -C src . | gzip -9 > a", 10240, "gzip data", "gzip compressed data"},
      {"bzip2", "tar -cf - -C src . | bzip2 > a", 10240, "bzip2 data", "bzip2 compressed data"},
      {"xz", "tar -cf - -C src . | xz > a", 10240, "xz data", "XZ compressed data"},
      {"zstd", "tar -cf - -C src . | zstd -q > a", 10240, "zstd data", "Zstandard compressed data"},
      {"ASCII text", "for i in $(seq 200); do echo \"line $i of a text\"; done > a", 800, "ASCII text", "ASCII text"},
      // libmagic takes EBCDIC text for text of another 8-bit code.
      {"EBCDIC text", "for i in $(seq 200); do echo \"Line $i of a text\"; done | iconv -t IBM037 > a", 800,
       "EBCDIC text", "Non-ISO extended-ASCII text"},
      {"dump", nullptr, 10240, "dump archive (new file system, little-endian)", "new-fs dump file (little endian)"},
  };
  const bool can_dump = have("dump") && have("mke2fs") && have("losetup") && geteuid() == 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string make = c.make ? c.make : "";
    if (!c.make) {
      // dump reads a file system from its device: an ext2 image made from
      // the files, on a loop device for the time of the dump.
      if (!can_dump) {
        std::printf("dump left out: it needs dump, mke2fs, losetup and root\n");
        continue;
      }
      make = "PATH=$PATH:/usr/sbin:/sbin; mke2fs -q -F -t ext2 -d src fs.img 1M && L=$(losetup -f --show fs.img) && "
             "{ dump -0 -q -f a \"$L\" >/dev/null 2>&1; rc=$?; losetup -d \"$L\"; exit $rc; }";
    }
    ASSERT_EQ(sh(dir, "rm -f a file_0 t.tap && " + make).status, 0) << make;
    const std::string archive = e2e::read_file(dir + "/a");
    e2e::write_file(dir + "/t.tap", tb::build(blocked(archive, c.block)));
    // The disc file reeldump writes for the tape file is the archive.
    const e2e::run_result dumped = sh(dir, "'" + e2e::bin("reeldump") + "' t.tap >/dev/null 2>&1");
    ASSERT_EQ(dumped.status, 0);
    ASSERT_EQ(e2e::read_file(dir + "/file_0"), archive);
    const std::string file = sh(dir, "file -b file_0").out;
    EXPECT_EQ(file.substr(0, std::strlen(c.file)), c.file) << file;
    EXPECT_EQ(recognised_on(dir + "/t.tap"), c.ours);
  }
}

// A tar header whose checksum does not match is no tar header.
TEST(Contents, TarChecksumVerified) {
  if (!have("tar")) GTEST_SKIP() << "tar is not installed";
  const std::string dir = e2e::scratch_dir();
  ASSERT_EQ(sh(dir, "echo x > m && tar --format=ustar -cf a m").status, 0);
  std::string a = e2e::read_file(dir + "/a");
  EXPECT_EQ(recognised(head_of_blocks({a})), "tar archive (ustar)");
  a[0] ^= 1;  // the name changed, the checksum not
  EXPECT_NE(recognised(head_of_blocks({a})).substr(0, 3), "tar");
}

// ---------------------------------------------------------------------------
// Headers made here: dump of both byte orders and each file system,
// compress, VMS BACKUP.

void put32(std::string &b, size_t at, uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (little ? 8 * i : 24 - 8 * i));
}

// The first record of a dump: TS_TAPE, the magic, the checksum that makes
// its words sum to 84446.
std::string dump_header(uint32_t magic, bool little) {
  std::string b(1024, '\0');
  put32(b, 0, 1, little);           // TS_TAPE
  put32(b, 4, 1700000000, little);  // the date
  put32(b, 24, magic, little);
  uint32_t sum = 0;
  for (size_t i = 0; i < 1024; i += 4) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= static_cast<uint32_t>(static_cast<unsigned char>(b[i + k])) << (little ? 8 * k : 24 - 8 * k);
    sum += w;
  }
  put32(b, 28, 84446 - sum, little);
  return b;
}

TEST(Contents, HeadersMadeHere) {
  std::string vms(2048, '\0');
  vms[0] = 0;  // the header's size, 256
  vms[1] = 1;
  vms[8] = 1;  // block 1
  vms[32] = 1;  // structure level 1.1
  vms[33] = 1;
  vms[40] = 0;  // the block size, 2048
  vms[41] = 8;
  std::string vms_wrong_size = vms;
  vms_wrong_size[41] = 4;
  struct {
    const char *name;
    std::string block;
    const char *ours;
    const char *file;  // the start of what file -b says, nullptr: file knows no such kind
  } cases[] = {
      {"dump new LE", dump_header(60012, true), "dump archive (new file system, little-endian)",
       "new-fs dump file (little endian)"},
      {"dump new BE", dump_header(60012, false), "dump archive (new file system, big-endian)",
       "new-fs dump file (big endian)"},
      {"dump old LE", dump_header(60011, true), "dump archive (old file system, little-endian)",
       "old-fs dump file (little endian)"},
      {"dump old BE", dump_header(60011, false), "dump archive (old file system, big-endian)",
       "old-fs dump file (big endian)"},
      {"dump UFS2 LE", dump_header(0x19540119, true), "dump archive (UFS2, little-endian)",
       "new-fs dump file (ufs2, little endian)"},
      {"dump UFS2 BE", dump_header(0x19540119, false), "dump archive (UFS2, big-endian)",
       "new-fs dump file (ufs2, big endian)"},
      {"compress", std::string("\x1f\x9d\x90", 3) + std::string(500, 'q'), "compress data", "compress'd data 16 bits"},
      {"VMS BACKUP", vms, "VMS BACKUP saveset", nullptr},
      {"VMS BACKUP header of another block size", vms_wrong_size, "unknown", nullptr},
  };
  // A dump header whose checksum is off is none.
  std::string off = dump_header(60012, true);
  off[100] = 1;
  EXPECT_EQ(recognised(head_of_blocks({off})), "unknown");
  const bool file = have("file");
  const std::string dir = e2e::scratch_dir();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognised(head_of_blocks({c.block})), c.ours);
    if (!file || !c.file) continue;
    e2e::write_file(dir + "/h", c.block);
    const std::string said = sh(dir, "file -b h").out;
    EXPECT_EQ(said.substr(0, std::strlen(c.file)), c.file) << said;
  }
  const contents_result r = contents_recognise(head_of_blocks({dump_header(60012, false)}), {});
  EXPECT_EQ(r.offset, 24);
  EXPECT_EQ(code_hex(r.evidence), "0000ea6c");
  EXPECT_EQ(contents_json(r).dump(),
            "{\"kind\":\"dump\",\"variant\":\"new\",\"byte_order\":\"big-endian\",\"records\":null,"
            "\"evidence\":{\"offset\":24,\"bytes\":\"0000ea6c\"},\"why\":\"header magic, its checksum verified\","
            "\"labels\":null}");
}

// ---------------------------------------------------------------------------
// IBM variable records, and the records the labels describe.

std::string ebcdic(const std::string &s) { return lb::in_ebcdic(s); }

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A record descriptor word and its data; seg: the segment code of VBS.
std::string rdw(const std::string &data, int seg = 0) {
  return be16(data.size() + 4) + static_cast<char>(seg) + '\0' + data;
}
std::string bdw(const std::string &records) { return be16(records.size() + 4) + std::string(2, '\0') + records; }

TEST(Contents, IbmVariableRecords) {
  const std::string r1 = ebcdic("FIRST RECORD OF SOME TEXT" + std::string(100, ' ')),
                    r2 = ebcdic("THE SECOND ONE, A LITTLE LONGER" + std::string(200, '.'));
  std::string lying = bdw(rdw(r1) + rdw(r2));
  lying[5] += 1;  // the first record says one byte more than it holds
  const contents_hint vb = {true, label_ebcdic, 'V', 'B', 1918, 137};
  const contents_hint fb = {true, label_ebcdic, 'F', 'B', 800, 80};
  struct {
    const char *name;
    std::vector<std::string> blocks;
    contents_hint hint;
    const char *ours;
  } cases[] = {
      {"V", {bdw(rdw(r1)), bdw(rdw(r2))}, {}, "IBM variable records (V) of EBCDIC text"},
      {"VB", {bdw(rdw(r1) + rdw(r2)), bdw(rdw(r2))}, {}, "IBM variable records (VB) of EBCDIC text"},
      {"VB as the labels say", {bdw(rdw(r1) + rdw(r2))}, vb,
       "IBM variable records (VB) of EBCDIC text; labels: RECFM VB, LRECL 137"},
      {"VBS", {bdw(rdw(r1, 1) + rdw(r2, 3)), bdw(rdw(r1, 2))}, {}, "IBM variable records (VBS) of EBCDIC text"},
      {"records of binary data", {bdw(rdw(std::string(40, '\x01')))}, {}, "IBM variable records (V)"},
      {"ASCII records", {bdw(rdw("a record in ASCII, for once"))}, {}, "IBM variable records (V) of ASCII text"},
      {"a descriptor that lies", {lying}, {}, "EBCDIC text"},
      {"a block descriptor of another length", {bdw(rdw(r1)) + ebcdic("    ")}, {}, "EBCDIC text"},
      {"fixed records of EBCDIC text", {ebcdic(std::string(800, 'A'))}, fb,
       "EBCDIC text; labels: RECFM FB, LRECL 80"},
      {"the labels say V, the data is no such thing", {std::string(800, '\xff')}, vb,
       "unknown; labels: RECFM VB, LRECL 137"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognised(head_of_blocks(c.blocks), c.hint), c.ours);
  }
  const contents_result f = contents_recognise(head_of_blocks({ebcdic(std::string(800, 'A'))}), fb);
  EXPECT_EQ(f.records, contents_ebcdic_text);
}

// No kind in random data: 10,000 random blocks of random sizes, one at a
// time and in heads of four.
TEST(Contents, RandomBlocksAreUnknown) {
  std::mt19937 g(32);
  std::vector<std::string> four;
  int known = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string b(1 + g() % 4096, '\0');
    for (size_t k = 0; k < b.size(); k += 4) {
      const uint32_t w = g();
      std::memcpy(&b[k], &w, std::min<size_t>(4, b.size() - k));
    }
    const contents_result r = contents_recognise(head_of_blocks({b}), {});
    if (r.kind != contents_unknown) {
      ++known;
      ADD_FAILURE() << contents_text(r) << " in a random block of " << b.size();
    }
    four.push_back(std::move(b));
    if (four.size() == 4) {
      known += contents_recognise(head_of_blocks(four), {}).kind != contents_unknown;
      four.clear();
    }
  }
  EXPECT_EQ(known, 0);
}

}  // namespace
