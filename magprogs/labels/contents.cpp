// The contents recogniser (contents.h): each kind's marks, checked where a
// format gives a way to check them (a header checksum, a CRC, lengths that
// add up), so that random data is no kind.
#include "labels/contents.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "labels/codes.h"

namespace {

using bytes = std::string_view;

unsigned u8(bytes b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t le16(bytes b, size_t i) { return u8(b, i) | u8(b, i + 1) << 8; }
uint32_t be16(bytes b, size_t i) { return u8(b, i) << 8 | u8(b, i + 1); }
uint32_t le32(bytes b, size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }
uint32_t be32(bytes b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

bool starts(bytes b, bytes magic) { return b.substr(0, magic.size()) == magic; }

// A kind found: its evidence is `len` bytes at `offset` of the data.
contents_result found(contents_kind_t kind, bytes b, size_t offset, size_t len, std::string why = {}) {
  contents_result r;
  r.kind = kind;
  r.offset = static_cast<int64_t>(offset);
  r.evidence = std::string(b.substr(offset, len));
  r.why = std::move(why);
  return r;
}

// --- Compressed data: the magic and the header bytes that must hold.

bool gzip(bytes b, contents_result &r) {
  // ID1 ID2 CM=8 (deflate), FLG with its reserved bits clear, MTIME, XFL
  // (0, 2 or 4), OS (0-13 or 255, unknown).
  if (b.size() < 10 || !starts(b, "\x1f\x8b\x08") || (u8(b, 3) & 0xe0) != 0) return false;
  if (u8(b, 8) != 0 && u8(b, 8) != 2 && u8(b, 8) != 4) return false;
  if (u8(b, 9) > 13 && u8(b, 9) != 255) return false;
  r = found(contents_gzip, b, 0, 3, "gzip magic, deflate");
  return true;
}

bool compress(bytes b, contents_result &r) {
  // 1F 9D, then the largest code's bits (9-16) with the reserved bits clear.
  if (b.size() < 3 || !starts(b, "\x1f\x9d") || (u8(b, 2) & 0x60) != 0) return false;
  const unsigned bits = u8(b, 2) & 0x1f;
  if (bits < 9 || bits > 16) return false;
  r = found(contents_compress, b, 0, 3, "compress magic, " + std::to_string(bits) + "-bit codes");
  return true;
}

bool bzip2(bytes b, contents_result &r) {
  // "BZh", the block size 1-9, then a block's magic (pi) or the stream's
  // end (sqrt pi) of an empty one.
  if (b.size() < 10 || !starts(b, "BZh") || b[3] < '1' || b[3] > '9') return false;
  const bytes next = b.substr(4, 6);
  if (next != "\x31\x41\x59\x26\x53\x59" && next != "\x17\x72\x45\x38\x50\x90") return false;
  r = found(contents_bzip2, b, 0, 10, "bzip2 magic and block magic");
  return true;
}

bool xz(bytes b, contents_result &r) {
  // The stream header: magic, two bytes of flags and their CRC-32.
  if (b.size() < 12 || !starts(b, bytes("\xfd" "7zXZ\0", 6)) || u8(b, 6) != 0 || u8(b, 7) > 0x0f) return false;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(b.data() + 6), 2);
  if (crc != le32(b, 8)) return false;
  r = found(contents_xz, b, 0, 12, "xz stream header, its CRC-32 verified");
  return true;
}

bool zstd(bytes b, contents_result &r) {
  // A frame's magic and its header descriptor, whose reserved bit is clear.
  if (b.size() < 6 || !starts(b, "\x28\xb5\x2f\xfd") || (u8(b, 4) & 0x08) != 0) return false;
  r = found(contents_zstd, b, 0, 5, "zstd frame magic");
  return true;
}

// --- Archives.

// A field of octal digits, blanks or NULs before and after, as tar and odc
// cpio write them: its value, or -1.
int64_t octal(bytes f, bool whole) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  const size_t first = i;
  int64_t v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '7') v = v * 8 + (f[i++] - '0');
  if (i == first) return -1;
  if (whole && i != f.size()) return -1;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return -1;
  }
  return v;
}

bool tar(bytes b, contents_result &r) {
  if (b.size() < 512) return false;
  const bytes h = b.substr(0, 512);
  // The checksum: the header's bytes summed with its own field as blanks,
  // unsigned (POSIX) or signed (old tars).
  const int64_t sum = octal(h.substr(148, 8), false);
  if (sum < 0) return false;
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < 512; ++i) {
    const bool field = i >= 148 && i < 156;
    u += field ? ' ' : u8(h, i);
    s += field ? ' ' : static_cast<signed char>(h[i]);
  }
  if (sum != u && sum != s) return false;
  if (h[0] == '\0') return false;  // a header names its member
  char why[64];
  std::snprintf(why, sizeof why, "header checksum %llo verified", static_cast<unsigned long long>(sum));
  if (h.substr(257, 8) == bytes("ustar\0" "00", 8)) {
    r = found(contents_tar, b, 257, 8, why);
    r.variant = "ustar";
  } else if (h.substr(257, 8) == bytes("ustar  \0", 8)) {
    r = found(contents_tar, b, 257, 8, why);
    r.variant = "gnu";
  } else {
    // Version 7: no magic where ustar has it, a type of member of its own
    // (or of a later tar's), the numbers octal.
    for (size_t i = 257; i < 265; ++i) {
      if (h[i] != '\0') return false;
    }
    if (h[156] != '\0' && (h[156] < '0' || h[156] > '7')) return false;
    if (octal(h.substr(100, 8), false) < 0 || octal(h.substr(124, 12), false) < 0) return false;
    r = found(contents_tar, b, 148, 8, why);
    r.variant = "v7";
  }
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cpio member's name: `size` bytes at `at`, printable and ended by its
// NUL; within the first block only where it ends there.
bool cpio_name(bytes b, size_t at, uint64_t size) {
  if (size < 2 || size > 4096) return false;
  for (uint64_t i = 0; i + 1 < size; ++i) {
    if (at + i >= b.size()) return true;  // the name goes on past what was read
    if (u8(b, at + i) < 0x20) return false;
  }
  return at + size - 1 >= b.size() || b[at + size - 1] == '\0';
}

// The file types a mode can hold: socket, link, file, block, directory,
// character, FIFO.
bool cpio_mode(uint32_t mode) {
  switch (mode & 0170000) {
    case 0140000: case 0120000: case 0100000: case 060000: case 040000: case 020000: case 010000: return true;
  }
  return false;
}

bool cpio(bytes b, contents_result &r) {
  if (b.size() >= 76 && starts(b, "070707")) {
    // odc: 6 + 70 octal digits in fields; namesize at 59, the name at 76.
    for (size_t i = 6; i < 76; ++i) {
      if (!is_octal(b[i])) return false;
    }
    const int64_t mode = octal(b.substr(18, 6), true);
    if (!cpio_mode(static_cast<uint32_t>(mode)) || !cpio_name(b, 76, octal(b.substr(59, 6), true))) return false;
    r = found(contents_cpio, b, 0, 6, "portable ASCII header");
    r.variant = "odc";
    return true;
  }
  if (b.size() >= 110 && (starts(b, "070701") || starts(b, "070702"))) {
    // newc, crc: 13 fields of 8 hex digits; mode at 14, namesize at 94.
    for (size_t i = 6; i < 110; ++i) {
      if (!is_hex(b[i])) return false;
    }
    const uint32_t mode = static_cast<uint32_t>(std::stoul(std::string(b.substr(14, 8)), nullptr, 16));
    const uint64_t namesize = std::stoul(std::string(b.substr(94, 8)), nullptr, 16);
    if (!cpio_mode(mode) || !cpio_name(b, 110, namesize)) return false;
    r = found(contents_cpio, b, 0, 6, "new ASCII header");
    r.variant = b[5] == '1' ? "newc" : "crc";
    return true;
  }
  if (b.size() >= 26) {
    // Binary: 13 words of the writer's byte order, 070707 first; mode at 6,
    // namesize at 20, the name at 26.
    const bool little = le16(b, 0) == 070707;
    if (!little && be16(b, 0) != 070707) return false;
    const auto word = little ? le16 : be16;
    if (!cpio_mode(word(b, 6)) || !cpio_name(b, 26, word(b, 20))) return false;
    r = found(contents_cpio, b, 0, 2, "binary header, its mode and name fit");
    r.variant = "binary";
    r.byte_order = little ? "little-endian" : "big-endian";
    return true;
  }
  return false;
}

bool dump(bytes b, contents_result &r) {
  // The first record of 1024 bytes: its magic at 24, of the old or new
  // file system or of UFS2, and its 256 words summing to 84446.
  if (b.size() < 1024) return false;
  for (bool little : {true, false}) {
    const auto word = little ? le32 : be32;
    const uint32_t magic = word(b, 24);
    const char *variant = magic == 60011 ? "old" : magic == 60012 ? "new" : magic == 0x19540119 ? "ufs2" : nullptr;
    if (!variant) continue;
    uint32_t sum = 0;
    for (size_t i = 0; i < 1024; i += 4) sum += word(b, i);
    if (sum != 84446) continue;
    r = found(contents_dump, b, 24, 4, "header magic, its checksum verified");
    r.variant = variant;
    r.byte_order = little ? "little-endian" : "big-endian";
    return true;
  }
  return false;
}

bool vms_backup(bytes b, size_t length, contents_result &r) {
  // The block header of a saveset: its own size 256 at 0, structure level
  // 1.1 at 32, and at 40 the block size, which is the tape block's.
  if (b.size() < 256 || le16(b, 0) != 256 || le16(b, 32) != 0x0101 || le32(b, 40) != length) return false;
  if (le32(b, 8) == 0) return false;  // the blocks count from 1
  r = found(contents_vms_backup, b, 0, 2, "block header: size 256, structure level 1.1, block size " +
                                                std::to_string(length));
  return true;
}

// --- Records and text.

// The classes of a byte: a character of ASCII text, of EBCDIC text.  Text
// is printable characters and the controls of lines (tab, line feed,
// carriage return, form feed, and EBCDIC's new line), in ASCII or in cp037.
enum : uint8_t { ascii_text = 1, ebcdic_text = 2 };

struct byte_classes {
  std::array<uint8_t, 256> of{};
  byte_classes() {
    const auto text = [](uint32_t c) {
      return code_printable_ascii(c) || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x85;
    };
    const code_table *t = code_cp037();
    for (unsigned c = 0; c < 256; ++c) {
      if (c != 0x85 && text(c)) of[c] |= ascii_text;
      if (t && text((*t)[c])) of[c] |= ebcdic_text;
    }
  }
};

// The bytes a text is judged on, the first of a run: plenty for the classes
// of its bytes, and a listing of many small files does not classify each
// file's whole head.
constexpr size_t text_sample = 8192;

// The text a run of bytes is, by the classes of its first text_sample
// bytes: nearly every byte of the one code (a text holds few others, a
// stray control or a national letter; random bytes a third of them).
contents_kind_t text_kind(bytes b) {
  static const byte_classes classes;
  b = b.substr(0, text_sample);
  if (b.size() < 16) return contents_unknown;
  const size_t most_other = b.size() / 20;
  size_t not_ascii = 0, not_ebcdic = 0;
  for (char ch : b) {
    const uint8_t c = classes.of[static_cast<unsigned char>(ch)];
    not_ascii += !(c & ascii_text);
    not_ebcdic += !(c & ebcdic_text);
    if (not_ascii > most_other && not_ebcdic > most_other) return contents_unknown;
  }
  if (not_ascii <= most_other && not_ascii <= not_ebcdic) return contents_ascii_text;
  if (not_ebcdic <= most_other) return contents_ebcdic_text;
  return contents_unknown;
}

// IBM variable records: each block a block descriptor word (its length,
// then two zero bytes; a large block's length in 31 bits), then records,
// each with a record descriptor word (its length with it, then a segment
// code and a zero byte), the records filling the block exactly.  Every
// block read whole must fit; the records' data (a segment's included) is
// what text_kind judges.
bool ibm_variable(const contents_head &head, contents_result &r) {
  bool blocked = false, spanned = false;
  std::string data;
  size_t checked = 0;
  for (const auto &blk : head.blocks()) {
    const bytes b = blk.bytes;
    if (b.size() != blk.length) break;  // cut short: not to be checked
    if (b.size() < 8) return false;
    size_t len = be16(b, 0), at = 4;
    if (len & 0x8000) len = be32(b, 0) & 0x7fffffff;
    else if (be16(b, 2) != 0) return false;
    if (len != b.size()) return false;
    size_t records = 0;
    while (at < len) {
      if (len - at < 4) return false;
      const size_t rl = be16(b, at);
      const unsigned seg = u8(b, at + 2);
      if (rl < 4 || at + rl > len || seg > 3 || u8(b, at + 3) != 0) return false;
      if (seg != 0) spanned = true;
      if (data.size() < contents_head::most_bytes) data.append(b.substr(at + 4, rl - 4));
      at += rl;
      ++records;
    }
    if (records > 1) blocked = true;
    ++checked;
  }
  if (checked == 0) return false;
  const bytes first = head.blocks().front().bytes;
  r = found(contents_ibm_variable, first, 0, 8,
            "block and record descriptor words add up in " + std::to_string(checked) + " block" +
                (checked == 1 ? "" : "s"));
  r.variant = spanned ? "VBS" : blocked ? "VB" : "V";
  r.records = text_kind(data);
  return true;
}

}  // namespace

contents_hint contents_hint_of(const label_volume &v, const label_set &s) {
  contents_hint h;
  h.labelled = true;
  h.code = v.code;
  h.record_format = s.record_format;
  h.block_attribute = s.block_attribute;
  h.block_length = s.block_length;
  h.record_length = s.record_length;
  return h;
}

const char *contents_kind_name(contents_kind_t k) {
  static constexpr const char *names[] = {"unknown", "tar",  "cpio", "dump",         "vms_backup",  "gzip",       "compress",
                                          "bzip2",   "xz",   "zstd", "ibm_variable", "ebcdic_text", "ascii_text"};
  return names[k];
}

void contents_head::add(const unsigned char *data, size_t length) {
  const size_t keep = std::min({length, most_bytes, most_bytes - bytes_});
  blocks_.push_back({std::string(reinterpret_cast<const char *>(data), keep), length});
  bytes_ += keep;
}

contents_result contents_recognise(const contents_head &head, const contents_hint &hint) {
  contents_result r;
  if (head.blocks().empty()) return r;
  const bytes b = head.blocks().front().bytes;
  const size_t length = head.blocks().front().length;
  bool known = gzip(b, r) || compress(b, r) || bzip2(b, r) || xz(b, r) || zstd(b, r) || tar(b, r) || cpio(b, r) ||
               dump(b, r) || vms_backup(b, length, r) || ibm_variable(head, r);
  if (!known) {
    // Text: judged on the first blocks together.
    std::string all;
    for (const auto &blk : head.blocks()) all += blk.bytes;
    const contents_kind_t t = text_kind(all);
    if (t != contents_unknown) {
      r = found(t, b, 0, std::min<size_t>(b.size(), 16),
                std::string("the first ") + std::to_string(std::min(all.size(), text_sample)) + " bytes are " +
                    (t == contents_ebcdic_text ? "EBCDIC" : "ASCII") + " characters");
      known = true;
    }
  }
  // Fixed records the labels describe: what they hold is the text's kind.
  if (known && (r.kind == contents_ebcdic_text || r.kind == contents_ascii_text) && hint.record_format == 'F') {
    r.records = r.kind;
  }
  if (hint.labelled && hint.record_format) {
    std::string s = "RECFM " + std::string(1, hint.record_format);
    if (hint.block_attribute == 'B' || hint.block_attribute == 'R') s += 'B';
    if (hint.block_attribute == 'S' || hint.block_attribute == 'R') s += 'S';
    if (hint.record_length >= 0) s += ", LRECL " + std::to_string(hint.record_length);
    r.labels = s;
  }
  return r;
}

std::string contents_text(const contents_result &r) {
  std::string s;
  switch (r.kind) {
    case contents_unknown: s = "unknown"; break;
    case contents_tar:
      s = "tar archive (" + std::string(r.variant == "gnu" ? "GNU" : r.variant) + ")";
      break;
    case contents_cpio:
      s = "cpio archive (" + r.variant + (r.byte_order.empty() ? "" : ", " + r.byte_order) + ")";
      break;
    case contents_dump:
      s = "dump archive (" + std::string(r.variant == "ufs2" ? "UFS2" : r.variant + " file system") + ", " +
          r.byte_order + ")";
      break;
    case contents_vms_backup: s = "VMS BACKUP saveset"; break;
    case contents_gzip: s = "gzip data"; break;
    case contents_compress: s = "compress data"; break;
    case contents_bzip2: s = "bzip2 data"; break;
    case contents_xz: s = "xz data"; break;
    case contents_zstd: s = "zstd data"; break;
    case contents_ibm_variable:
      s = "IBM variable records (" + r.variant + ")";
      if (r.records == contents_ebcdic_text) s += " of EBCDIC text";
      if (r.records == contents_ascii_text) s += " of ASCII text";
      break;
    case contents_ebcdic_text: s = "EBCDIC text"; break;
    case contents_ascii_text: s = "ASCII text"; break;
  }
  if (!r.labels.empty()) s += "; labels: " + r.labels;
  return s;
}
