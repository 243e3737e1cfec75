// The labels of a tape: 80-byte label blocks, IBM standard labels in EBCDIC
// and ANSI X3.27 / ISO 1001 (versions 3 and 4) in ASCII, and the volume they
// make over a sequence of tape files.
//
// A labelled volume is laid out in tape files:
//   VOL1 [UVL..] HDR1 [HDR2..HDR9] [UHL..]  mark   the header labels
//   the data set's blocks                   mark   its data (none: an empty data set)
//   EOF1 [EOF2..EOF9] [UTL..]               mark   the trailer labels
//   then HDR1.. of the next data set, or a second mark (the end of the volume);
//   EOV1.. in place of EOF1.. ends a volume whose data set goes on on the next.
// A block is a label only where its fields fit the layout of its kind (the
// digits where digits belong, dates, the letters of a record format) and a
// file holds labels only when every block of it is one, at the place of a
// label group in the volume: a block of data that reads like a label, in
// the middle of data or as a data file's first block, stays data.
//
//   label_volume v;
//   label_reader r(v, first_file);
//   for each event of the walk: r.block(p, n) / r.bad() / r.file_end() ... r.end();
//   ... v.labelled, v.sets: each data set's files, labels and checks
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t label_size = 80;
// The most blocks a label group holds: VOL1-9 and 9 UVL, or HDR1-9 and
// the user's labels after them, with room to spare.  A reader keeps no
// more of a file's blocks than these.
inline constexpr size_t label_group_most = 40;

// The code a label is written in, which tells its standard: EBCDIC for IBM
// standard labels, ASCII for ANSI.
enum label_code_t : int { label_ebcdic, label_ascii };

// "IBM" or "ANSI"; "EBCDIC" or "ASCII".
const char *label_standard_name(label_code_t c);
const char *label_code_name(label_code_t c);

enum label_kind_t : int {
  label_vol,  // VOL1-VOL9: the volume
  label_uvl,  // UVLn: the user's volume labels
  label_hdr,  // HDR1-HDR9: a data set's header
  label_uhl,  // UHLn: the user's header labels
  label_eof,  // EOF1-EOF9: a data set's trailer at its end
  label_eov,  // EOV1-EOV9: a trailer where the data set goes on on the next volume
  label_utl,  // UTLn: the user's trailer labels
};

// A field of a label's layout, and what it may hold.
struct label_field {
  enum check_t : uint8_t {
    text,             // any printable characters
    digits,           // decimal digits only
    digits_or_blank,  // decimal digits, or all blanks
    date,             // cyyddd (c blank: 19yy, 0: 20yy, 1: 21yy ...), all blanks or zeros for none
    one_of,           // one of the characters of `allowed`
  };
  const char *name;  // its name in the JSON form
  uint8_t offset, length;
  check_t check;
  const char *allowed = nullptr;  // one_of: the characters it may hold
};

// The fields of a kind of label in one standard: HDR1, EOF1 and EOV1 share
// theirs, as do HDR2, EOF2 and EOV2.
struct label_layout {
  std::span<const label_field> fields;
};

// One label block, decoded.
struct tape_label {
  label_code_t code = label_ascii;
  label_kind_t kind = label_vol;
  int number = 0;  // the fourth character's digit (1 of HDR1); of a user label, its character
  std::array<unsigned char, label_size> raw{};  // the block as read
  std::string text;                             // its 80 characters in ASCII
  const label_layout *layout = nullptr;         // its fields; nullptr: none beyond its name (HDR3-9, user labels)

  std::string_view id() const { return std::string_view(text).substr(0, 4); }
  // A field's characters as they stand, "" when the layout has no such field.
  std::string_view field(std::string_view name) const;
  // The same with trailing blanks cut.
  std::string_view value(std::string_view name) const;
  // A field of digits as a number, -1 when blank or no such field.
  int64_t number_of(std::string_view name) const;
};

// Decodes the block as a label: true, with `out` filled, when its length is
// 80, its name is one of the labels' in either code and every field fits its
// layout.
bool label_parse(std::span<const unsigned char> block, tape_label &out);

// A cyyddd date: its year (c blank: 1900 + yy, c digit: 2000 + 100 * c + yy)
// and day of the year; false when the field is blank or zeros (no date).
bool label_date(std::string_view field, int &year, int &day);
// "1978-021" (year and day of the year, as the label counts), "" when none.
std::string label_date_text(std::string_view field);

// The block count of an EOF1 or EOV1 (an IBM label's high digits at 76
// included); -1 on another label.
int64_t label_block_count(const tape_label &l);

// HDR1 of IBM's initialised tape (IEHINITT): "HDR1" and zeros, no data set.
bool label_dummy_hdr1(const tape_label &l);

// One line of the text form: the name and each field that is not blank,
// "HDR1 file_id=.BLP.TRACE.LINSY2 set_id=LJS009 section=0001 sequence=0001
// created=1978-021 ...".
std::string label_line(const tape_label &l);

// ---------------------------------------------------------------------------
// The volume over the files of a walk.

// What a tape file is in the volume.
enum label_role_t : int {
  role_unlabelled,  // not part of a labelled volume: before none began, or after its end
  role_header,      // the header labels (the volume's own first)
  role_data,        // a data set's data
  role_trailer,     // its trailer labels
  role_volume_end,  // the empty file of the second mark that ends the volume, with something after it
};

const char *label_role_name(label_role_t r);  // "unlabelled", "header labels", "data", ...

struct label_file {
  int64_t file = 0;
  label_role_t role = role_unlabelled;
  int set = -1;  // the data set (an index into label_volume::sets), -1 none
  std::vector<tape_label> labels;  // a file of labels: all of them, in order
};

// One data set, as far as the walk saw it.
struct label_set {
  std::string name;             // HDR1's file id, trailing blanks cut
  int64_t header_file = -1;     // the tape files of its header labels,
  int64_t data_file = -1;       // its data (-1: the walk ended before it),
  int64_t trailer_file = -1;    // and its trailer labels (-1: none)
  std::vector<tape_label> headers, trailers;
  int64_t blocks_read = 0;      // the data file's blocks, good and bad; -1: spaced over, not counted
  int64_t bad_read = 0;         // of which bad (-1 as blocks_read)
  int64_t blocks_counted = -1;  // the trailer's block count, -1 without a trailer
  bool continues = false;       // the trailer is EOV: the data set goes on on the next volume
  // What HDR2 says of the records (0 and -1 without an HDR2).
  char record_format = 0;   // IBM F V U; ANSI F D S U
  char block_attribute = 0; // IBM: B (blocked), S (spanned), R (both), ' '
  int64_t block_length = -1, record_length = -1;

  enum check_t : int {
    complete,       // the trailer counts the blocks read
    count_differs,  // the trailer counts another number of blocks
    no_trailer,     // header labels and no trailer: the tape ends (or the walk stopped) inside the data set
  };
  check_t check() const;
};

struct label_volume {
  bool labelled = false;  // the walk's first file holds header labels
  label_code_t code = label_ascii;
  std::vector<tape_label> volume;  // VOL1.. and UVL.. (none when the walk began after them)
  std::vector<label_set> sets;
  std::vector<label_file> files;  // each file the walk ended, from its first
  int64_t end_file = -1;          // the last file of the volume, which its two marks follow; -1 not met
};

// The record format as the programs name it: "V" + "B" = "VB", "F", "U";
// "" without an HDR2.
std::string label_recfm(const label_set &s);

// The data set that two file marks in a row after `after_file` close
// empty: the one whose header labels are that file, its data file the one
// the second mark ends with nothing in it (the marks have nothing between
// them, not even failed reads).  Asked at those marks, when the data file
// is not ended yet, or later; nullptr when the marks close no data set.
const label_set *label_empty_set_after(const label_volume &v, int64_t after_file);

// Builds the volume from a walk's events, in tape order, reading only the
// blocks it is given: of each file, its first blocks' bytes while
// wants_bytes() says so (the labels are at most a few dozen blocks of 80
// bytes), its other blocks counted.
class label_reader {
 public:
  label_reader(label_volume &v, int64_t first_file);
  // Whether the bytes of the current file's next block matter.
  bool wants_bytes() const;
  // A good block of the current file; data nullptr: read without its bytes.
  void block(const unsigned char *data, size_t length);
  // `count` good blocks whose bytes were not read.
  void blocks(int64_t count);
  // A bad block of the current file.
  void bad();
  // A mark ended the current file.
  void file_end();
  // The rest of the current file and its mark were spaced over, unread:
  // the file is no label group, and a data file's blocks are not counted.
  void file_skipped();
  // The walk is over; a current file that holds blocks is ended with it.
  // two_marks: it ended at two marks in a row with nothing after them.
  void end(bool two_marks);

 private:
  // What the next file may be.
  enum expect_t : int {
    expect_volume,   // the walk's first: the volume's header labels, else the tape is unlabelled
    expect_data,     // a data set's data, whatever it holds
    expect_trailer,  // its trailer labels
    expect_header,   // the next data set's header labels, or the empty file of the volume's end
    expect_more,     // after the volume's end: header labels again, or unlabelled files
    expect_nothing,  // the files are unlabelled from here on
  };
  enum group_t : int { group_none, group_header, group_trailer };
  void close_file();
  group_t group() const;
  void take_header(label_file &f);
  void take_trailer(label_file &f);

  label_volume &v_;
  expect_t expect_ = expect_volume;
  int64_t file_ = 0;               // the current file
  int64_t blocks_ = 0, bad_ = 0;   // its blocks, good and bad, and the bad of them
  bool all_labels_ = true;         // every block of it so far is a label
  bool skipped_ = false;           // its rest was spaced over
  std::vector<tape_label> labels_; // those labels
};
