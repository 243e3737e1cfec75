// The label reader (labels.h): label blocks decoded and checked field by
// field, and the volume built from the files of a walk.
#include "labels/labels.h"

#include <algorithm>
#include <cstdio>

#include "labels/codes.h"

namespace {

using F = label_field;

// The blank in this set lets a one-character field be left empty as well as hold a digit; a field
// that must not be blank needs a set or check of its own.
constexpr const char *any_digit = " 0123456789";

// The layouts, by standard.  Offsets and lengths count from 0 in the
// 80-byte block; a label's name (0-3) is no field.
constexpr label_field ibm_vol1[] = {
    {"volume_id", 4, 6, F::text},
    {"access", 10, 1, F::one_of, any_digit},
    {"owner", 41, 10, F::text},
};
constexpr label_field ansi_vol1[] = {
    {"volume_id", 4, 6, F::text},          {"access", 10, 1, F::text},
    {"implementation_id", 24, 13, F::text}, {"owner", 37, 14, F::text},
    {"label_version", 79, 1, F::one_of, " 1234"},
};
// HDR1, EOF1, EOV1: the same in both standards but for IBM's high digits
// of the block count in what ANSI leaves reserved.
#define LABEL_HDR1_FIELDS                                                                                     \
  {"file_id", 4, 17, F::text}, {"set_id", 21, 6, F::text}, {"section", 27, 4, F::digits},                    \
      {"sequence", 31, 4, F::digits}, {"generation", 35, 4, F::digits_or_blank},                             \
      {"version", 39, 2, F::digits_or_blank}, {"created", 41, 6, F::date}, {"expires", 47, 6, F::date},      \
      {"access", 53, 1, F::text}, {"block_count", 54, 6, F::digits}, {"system_code", 60, 13, F::text}
// The four digits at 76 are the only difference from the ANSI layout. label_block_count() asks for
// them by name and gets -1 where the layout lacks them, so it needs no test of the standard.
constexpr label_field ibm_hdr1[] = {LABEL_HDR1_FIELDS, {"block_count_high", 76, 4, F::digits_or_blank}};
constexpr label_field ansi_hdr1[] = {LABEL_HDR1_FIELDS};
#undef LABEL_HDR1_FIELDS
constexpr label_field ibm_hdr2[] = {
    {"record_format", 4, 1, F::one_of, "FVU"},
    {"block_length", 5, 5, F::digits},
    {"record_length", 10, 5, F::digits},
    {"density", 15, 1, F::one_of, any_digit},
    {"position", 16, 1, F::one_of, " 01"},
    {"job_step", 17, 17, F::text},
    {"recording", 34, 2, F::text},
    {"control", 36, 1, F::one_of, " AM"},
    {"block_attribute", 38, 1, F::one_of, " BSR"},
    {"device_serial", 41, 6, F::text},
    {"checkpoint", 47, 1, F::one_of, " C"},
    {"large_block_length", 70, 10, F::digits_or_blank},
};
constexpr label_field ansi_hdr2[] = {
    {"record_format", 4, 1, F::one_of, "FDSU"},
    {"block_length", 5, 5, F::digits},
    {"record_length", 10, 5, F::digits},
    {"system", 15, 35, F::text},
    {"carriage_control", 36, 1, F::text},  // VMS's, within the system's part
    {"buffer_offset", 50, 2, F::digits_or_blank},
};

// Indexed by the value of label_code_t, so the rows must stay in the enum's order: EBCDIC 0, ASCII
// 1. The spans view constant arrays, which is why a tape_label can be copied or moved and keep its
// layout pointer.
const label_layout layouts[2][3] = {
    // [code][VOL1, HDR1, HDR2]
    {{ibm_vol1}, {ibm_hdr1}, {ibm_hdr2}},
    {{ansi_vol1}, {ansi_hdr1}, {ansi_hdr2}},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view, so a caller that needs at least one character has to test for that
// itself, as number_of() does.
bool all_of(std::string_view s, bool (*p)(char)) { return std::all_of(s.begin(), s.end(), p); }
bool blank(char c) { return c == ' '; }

// Expects exactly six characters. The digit checks come before the arithmetic, so the day is
// computed from digits only; it may be 0 (no date) and is not held against the length of the year:
// 366 passes in any year.
bool date_fits(std::string_view f) {
  if (all_of(f, blank)) return true;
  if (f[0] != ' ' && !is_digit(f[0])) return false;
  if (!all_of(f.substr(1), is_digit)) return false;
  const int day = (f[3] - '0') * 100 + (f[4] - '0') * 10 + (f[5] - '0');
  return day <= 366 || f.substr(1) == "99999";  // 99999: never expires
}

bool field_fits(const label_field &d, std::string_view f) {
  switch (d.check) {
    case F::text: return true;  // the block is printable as a whole
    case F::digits: return all_of(f, is_digit);
    case F::digits_or_blank: return all_of(f, is_digit) || all_of(f, blank);
    case F::date: return date_fits(f);
    // Only the first character is looked up, which is enough because the one_of fields in these
    // layouts are one character long.
    case F::one_of: return std::string_view(d.allowed).find(f[0]) != std::string_view::npos;
  }
  return false;
}

// The kind and number of a label's name, false when it names none.
bool name_of(std::string_view id, label_kind_t &kind, int &number) {
  struct name {
    const char *prefix;
    label_kind_t kind;
    bool user;  // the fourth character is the user's, not a digit 1-9
  };
  static constexpr name names[] = {
      {"VOL", label_vol, false}, {"UVL", label_uvl, true}, {"HDR", label_hdr, false}, {"UHL", label_uhl, true},
      {"EOF", label_eof, false}, {"EOV", label_eov, false}, {"UTL", label_utl, true},
  };
  for (const auto &n : names) {
    if (id.substr(0, 3) != n.prefix) continue;
    const char c = id[3];
    if (!n.user && (c < '1' || c > '9')) return false;
    kind = n.kind;
    // A user label keeps the character code, not its value: UHL1 gives 49 where HDR1 gives 1. The
    // character may be a letter, so group() does not ask user labels to be numbered in order.
    number = n.user ? c : c - '0';
    return true;
  }
  return false;
}

// nullptr for names without fields here, such as HDR3 or the user's labels. label_parse() then
// accepts the block on its name and printable text alone.
const label_layout *layout_of(label_code_t code, label_kind_t kind, int number) {
  if (kind == label_vol && number == 1) return &layouts[code][0];
  if (kind == label_hdr || kind == label_eof || kind == label_eov) {
    if (number == 1) return &layouts[code][1];
    if (number == 2) return &layouts[code][2];
  }
  return nullptr;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

const char *label_standard_name(label_code_t c) { return c == label_ebcdic ? "IBM" : "ANSI"; }
const char *label_code_name(label_code_t c) { return c == label_ebcdic ? "EBCDIC" : "ASCII"; }

// The view points into this label's text, so it must not outlive the label or a change of it.
// Callers that keep a value copy it into a string.
std::string_view tape_label::field(std::string_view name) const {
  if (!layout) return {};
  for (const auto &d : layout->fields) {
    if (name == d.name) return std::string_view(text).substr(d.offset, d.length);
  }
  return {};
}

std::string_view tape_label::value(std::string_view name) const { return trim_right(field(name)); }

int64_t tape_label::number_of(std::string_view name) const {
  const std::string_view f = field(name);
  // The empty test comes first because all_of() holds for an empty view, and a missing field would
  // otherwise read as 0 instead of -1.
  if (f.empty() || !all_of(f, is_digit)) return -1;
  int64_t n = 0;
  for (char c : f) n = n * 10 + (c - '0');
  return n;
}

// Works on a local label and moves it to `out` only at the end, so a refused block leaves `out` as
// it was. The code has to be settled before the fields are checked, since it selects the layout.
bool label_parse(std::span<const unsigned char> block, tape_label &out) {
  if (block.size() != label_size) return false;
  tape_label l;
  std::copy(block.begin(), block.end(), l.raw.begin());
  l.text.resize(label_size);
  // ASCII when every byte is printable ASCII; else EBCDIC when every byte
  // is a printable ASCII character in cp037.  No block is both: the
  // letters and digits of one are controls or accented letters in the other.
  bool ascii = true;
  for (size_t i = 0; i < label_size; ++i) {
    if (!code_printable_ascii(block[i])) ascii = false;
  }
  if (ascii) {
    l.code = label_ascii;
    for (size_t i = 0; i < label_size; ++i) l.text[i] = static_cast<char>(block[i]);
  } else {
    const code_table *t = code_cp037();
    // Without the table a block that is not ASCII cannot be decoded, and is refused as a label.
    if (!t) return false;
    for (size_t i = 0; i < label_size; ++i) {
      const uint32_t c = (*t)[block[i]];
      if (!code_printable_ascii(c)) return false;
      l.text[i] = static_cast<char>(c);
    }
    l.code = label_ebcdic;
  }
  if (!name_of(l.id(), l.kind, l.number)) return false;
  l.layout = layout_of(l.code, l.kind, l.number);
  if (l.layout) {
    for (const auto &d : l.layout->fields) {
      if (!field_fits(d, std::string_view(l.text).substr(d.offset, d.length))) return false;
    }
  }
  out = std::move(l);
  return true;
}

bool label_date(std::string_view f, int &year, int &day) {
  // date_fits() accepts an all-blank field as valid content, but there is no year in it, so blanks
  // are turned away here before the digits are used.
  if (f.size() != 6 || !date_fits(f) || all_of(f, blank)) return false;
  day = (f[3] - '0') * 100 + (f[4] - '0') * 10 + (f[5] - '0');
  const int yy = (f[1] - '0') * 10 + (f[2] - '0');
  if (day == 0) return false;  // zeros: no date
  // For example " 78021" gives 1900 + 78 and day 21, "000021" gives 2000 and day 21, and "121045"
  // gives 2000 + 100 + 21 = 2121 and day 45.
  year = (f[0] == ' ' ? 1900 : 2000 + 100 * (f[0] - '0')) + yy;
  return true;
}

std::string label_date_text(std::string_view f) {
  int year = 0, day = 0;
  if (!label_date(f, year, day)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%03d", year, day);
  return buf;
}

// The label holds the low six digits and IBM's extra field the ones above them: 0002 and 000123
// make 2 * 1000000 + 123 = 2000123. A blank or absent high part reads as -1 and adds nothing.
int64_t label_block_count(const tape_label &l) {
  if ((l.kind != label_eof && l.kind != label_eov) || l.number != 1) return -1;
  int64_t n = l.number_of("block_count");
  const int64_t high = l.number_of("block_count_high");  // IBM's, when not blank
  if (n >= 0 && high > 0) n += high * 1000000;
  return n;
}

// The whole text after the name must be zeros. Such a block passes label_parse() like a real HDR1,
// as zeros fit its digit and date fields, so take_header() has to ask here before it makes a data
// set of it.
bool label_dummy_hdr1(const tape_label &l) {
  return l.kind == label_hdr && l.number == 1 &&
         all_of(std::string_view(l.text).substr(4), [](char c) { return c == '0'; });
}

std::string label_line(const tape_label &l) {
  std::string s(l.id());
  if (!l.layout) {
    const std::string_view rest = trim_right(std::string_view(l.text).substr(4));
    if (!rest.empty()) s += " \"" + std::string(rest) + "\"";
    return s;
  }
  for (const auto &d : l.layout->fields) {
    std::string v(trim_right(std::string_view(l.text).substr(d.offset, d.length)));
    // A date is shown decoded; blanks or zeros turn into an empty string, which drops the field
    // from the line by the test below.
    if (d.check == F::date) v = label_date_text(l.field(d.name));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    if (v.empty()) continue;
    s += ' ';
    s += d.name;
    s += '=';
    // Quotes appear only around a value with a blank inside, so that the line can still be split
    // at its blanks.
    s += v.find(' ') == std::string::npos ? v : '"' + v + '"';
  }
  return s;
}

// ---------------------------------------------------------------------------
// The volume.

const char *label_role_name(label_role_t r) {
  switch (r) {
    case role_unlabelled: return "unlabelled";
    case role_header: return "header labels";
    case role_data: return "data";
    case role_trailer: return "trailer labels";
    case role_volume_end: return "end of volume";
  }
  return "?";
}

// The trailer is tested first: without one, blocks_counted is still -1 and there is nothing to
// compare.
label_set::check_t label_set::check() const {
  if (trailer_file < 0) return no_trailer;
  return blocks_counted == blocks_read ? complete : count_differs;
}

// R stands for both attributes, so F with R gives "FBS". A blank attribute, or the 0 of a label
// without that field, adds no letter.
std::string label_recfm(const label_set &s) {
  if (!s.record_format) return "";
  std::string r(1, s.record_format);
  if (s.block_attribute == 'B') r += 'B';
  if (s.block_attribute == 'S') r += 'S';
  if (s.block_attribute == 'R') r += "BS";
  return r;
}

// A data file that was spaced over has blocks_read -1, not 0, so it does not pass for empty.
const label_set *label_empty_set_after(const label_volume &v, int64_t after_file) {
  for (const auto &s : v.sets) {
    if (s.header_file != after_file) continue;
    if (s.data_file < 0 || (s.data_file == after_file + 1 && s.blocks_read == 0)) return &s;
  }
  return nullptr;
}

label_reader::label_reader(label_volume &v, int64_t first_file) : v_(v), file_(first_file) {}

// Turns false at the first block that is no label, so the caller can stop fetching bytes for the
// rest of the file. Data files need none, since their place in the volume decides their role.
bool label_reader::wants_bytes() const {
  return expect_ != expect_nothing && expect_ != expect_data && all_labels_ && labels_.size() < label_group_most;
}

void label_reader::block(const unsigned char *data, size_t length) {
  // Counted before any return: blocks_ must cover labels and other blocks alike, because group()
  // compares it with the number of labels and a data set's count comes from it.
  ++blocks_;
  if (!all_labels_ || !wants_bytes() || !data) {
    all_labels_ = false;
    return;
  }
  tape_label l;
  // One code must hold throughout a group and, once the volume is labelled, throughout the volume.
  // A label in the other code makes the whole file a file of no labels.
  if (!label_parse({data, length}, l) || (!labels_.empty() && l.code != labels_.front().code) ||
      (v_.labelled && l.code != v_.code)) {
    all_labels_ = false;
    labels_.clear();
    return;
  }
  labels_.push_back(std::move(l));
}

void label_reader::blocks(int64_t count) {
  blocks_ += count;
  // A count of 0 leaves the file's standing as a label group untouched.
  if (count > 0) all_labels_ = false;
}

void label_reader::bad() {
  ++blocks_;
  ++bad_;
  all_labels_ = false;
}

// Whether the current file's labels make a header group (VOL1.. UVL..
// HDR1 HDR2.. UHL..) or a trailer group (EOF1.. or EOV1.., UTL..), each
// kind in order and numbered on from 1.
label_reader::group_t label_reader::group() const {
  // An empty file keeps all_labels_ true, so the emptiness of labels_ must be tested too before
  // labels_[0] is read below.
  if (!all_labels_ || labels_.empty() || static_cast<int64_t>(labels_.size()) != blocks_) return group_none;
  size_t i = 0;
  // Steps i past a stretch of one kind and stops at the first label that breaks the kind or the
  // numbering. HDR1 HDR3 stops at HDR3, i falls short of the end, and the file is no group.
  const auto run = [&](label_kind_t kind, bool numbered) {
    int want = 1;
    while (i < labels_.size() && labels_[i].kind == kind && (!numbered || labels_[i].number == want)) {
      ++i;
      ++want;
    }
  };
  if (labels_[0].kind == label_vol || labels_[0].kind == label_hdr) {
    run(label_vol, true);
    if (i > 0) run(label_uvl, false);
    const size_t before = i;
    run(label_hdr, true);
    // User header labels count only after at least one HDR. VOL labels without any HDR still make
    // a header group, while a group that starts at HDR2 or VOL2 makes none.
    if (i > before) run(label_uhl, false);
    else if (before == 0) return group_none;
    return i == labels_.size() ? group_header : group_none;
  }
  if (labels_[0].kind == label_eof || labels_[0].kind == label_eov) {
    run(labels_[0].kind, true);
    run(label_utl, false);
    return i == labels_.size() ? group_trailer : group_none;
  }
  return group_none;
}

void label_reader::take_header(label_file &f) {
  f.role = role_header;
  // The first header group fixes the volume's code, which block() then demands of later labels.
  if (!v_.labelled) {
    v_.labelled = true;
    v_.code = labels_.front().code;
  }
  size_t i = 0;
  while (i < labels_.size() && (labels_[i].kind == label_vol || labels_[i].kind == label_uvl)) ++i;
  if (v_.volume.empty()) v_.volume.assign(labels_.begin(), labels_.begin() + static_cast<ptrdiff_t>(i));
  // The end test guards labels_[i]. In both cases no set is added, and later files stay
  // unlabelled.
  if (i == labels_.size() || label_dummy_hdr1(labels_[i])) {
    // A volume label alone, or IBM's initialised tape: no data set.
    expect_ = expect_nothing;
    return;
  }
  label_set s;
  s.name = std::string(labels_[i].value("file_id"));
  s.header_file = file_;
  s.headers.assign(labels_.begin() + static_cast<ptrdiff_t>(i), labels_.end());
  for (const auto &l : s.headers) {
    if (l.kind != label_hdr || l.number != 2) continue;
    s.record_format = l.field("record_format")[0];
    // ANSI's HDR2 has no such field and yields an empty view, so the first character may be read
    // only after the test.
    const std::string_view attr = l.field("block_attribute");
    s.block_attribute = attr.empty() ? 0 : attr[0];
    s.block_length = l.number_of("block_length");
    s.record_length = l.number_of("record_length");
  }
  // The index is taken before the push, when the size is still the position the new set will get.
  f.set = static_cast<int>(v_.sets.size());
  v_.sets.push_back(std::move(s));
  expect_ = expect_data;
}

void label_reader::take_trailer(label_file &f) {
  // There is a set to take: a trailer is expected only after a data file, and that only after
  // take_header() has added one.
  label_set &s = v_.sets.back();
  f.role = role_trailer;
  f.set = static_cast<int>(v_.sets.size() - 1);
  s.trailer_file = file_;
  s.trailers = labels_;
  // group() has made sure the first label is number 1 of its kind, the one that carries the count.
  s.blocks_counted = label_block_count(labels_.front());
  s.continues = labels_.front().kind == label_eov;
  if (s.continues) {
    v_.end_file = file_;  // the volume ends with the trailer of a data set that goes on
    expect_ = expect_more;
  } else {
    expect_ = expect_header;
  }
}

// Each file ends here, by a mark, by spacing over or with the walk. expect_, left by the files
// before, and the label group found in this one decide its role; then the per-file state is reset
// for the next.
void label_reader::close_file() {
  label_file f;
  f.file = file_;
  const group_t g = group();
  switch (expect_) {
    case expect_volume:
      if (g == group_header) take_header(f);
      else expect_ = expect_nothing;
      break;
    // The group is ignored here: even a file made up wholly of labels is data when it follows a
    // header group.
    case expect_data:
      f.role = role_data;
      f.set = static_cast<int>(v_.sets.size() - 1);
      v_.sets.back().data_file = file_;
      v_.sets.back().blocks_read = skipped_ ? -1 : blocks_;
      v_.sets.back().bad_read = skipped_ ? -1 : bad_;
      expect_ = expect_trailer;
      break;
    case expect_trailer:
      if (g == group_trailer) {
        take_trailer(f);
        break;
      }
      // No trailer: the data set ends here unchecked; the file may begin
      // the next one.
      expect_ = expect_header;
      [[fallthrough]];
    case expect_header:
    case expect_more:
      // Within a volume the next group must start with HDR1; one that starts with VOL1 is taken
      // only after the volume has ended.
      if (g == group_header && (expect_ == expect_more || labels_.front().kind == label_hdr)) {
        take_header(f);
      } else if (expect_ == expect_header && blocks_ == 0 && !v_.sets.empty() && v_.sets.back().trailer_file >= 0) {
        // The second mark after a trailer: the volume ends, yet the tape goes on.
        f.role = role_volume_end;
        // The end is put at the trailer before this empty file, not at the empty file itself.
        v_.end_file = file_ - 1;
        expect_ = expect_more;
      } else {
        expect_ = expect_nothing;
      }
      break;
    case expect_nothing: break;
  }
  if (f.role == role_header || f.role == role_trailer) f.labels = labels_;
  v_.files.push_back(std::move(f));
  ++file_;
  blocks_ = bad_ = 0;
  all_labels_ = true;
  skipped_ = false;
  labels_.clear();
}

void label_reader::file_end() { close_file(); }

void label_reader::file_skipped() {
  // Must be set before close_file(), or labels read before the skip could pass as a complete
  // group.
  all_labels_ = false;
  skipped_ = true;
  close_file();
}

void label_reader::end(bool two_marks) {
  // Closing comes first, so that the last file's role is known to the test below. An empty current
  // file gets no entry.
  if (blocks_ > 0) close_file();
  // An EOV trailer has already set end_file in take_trailer() and left expect_more, so this covers
  // a volume that ends after an EOF.
  if (two_marks && expect_ == expect_header && !v_.files.empty() && v_.files.back().role == role_trailer) {
    v_.end_file = v_.files.back().file;
  }
}
