/*
 * Builds the report text of the tape programs as whole strings, so that expected and real output
 * can be compared with a plain equality. The start line holds the time of the run and cannot be
 * predicted, so after_start checks its form and cuts it off; what is left can be held against the
 * text from completed, ending and the other builders. ending appends totals to its status lines,
 * so both share one layout. No function keeps state between calls.
 */
#include "support/report.h"

#include <cctype>
#include <cstdio>

#ifndef REELTOOLS_VERSION
#error "REELTOOLS_VERSION must name the version the programs print"
#endif

namespace e2e {

namespace {

// The status line of each termination code, in the order of the codes.
// clang-format off
const char *const status_text[] = {
    "complete",
    "EOM encountered",
    "header block write error",
    "data block write error",
    "flush write error",
    "EOF write error",
    "read error",
    "EOM write error",
    "tape positioning error",
};
// clang-format on
constexpr int eom_code = 1;

// ctime text without its newline, the day of the month blank-padded.
bool is_ctime(const std::string &t) {
  // A, a and 9 stand for an upper case letter, a lower case letter and a digit, and _ for a blank
  // or a digit, so both " 5" and "18" pass as a day; any other character must match itself.
  static const std::string form = "Aaa Aaa _9 99:99:99 9999";
  static const std::string days = "MonTueWedThuFriSatSun";
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The equal length is what lets the loop below index t without a bounds check.
  if (t.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // The ctype functions take only EOF and values of unsigned char, so a negative char must be
    // converted first.
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = form[i] == 'A'   ? std::isupper(c)
              : form[i] == 'a' ? std::islower(c)
              : form[i] == '9' ? std::isdigit(c)
              : form[i] == '_' ? c == ' ' || std::isdigit(c)
                               : c == static_cast<unsigned char>(form[i]);
    if (!ok) return false;
  }
  // Steps three characters at a time, so that "Tue" at offset 3 of days is found but "onT", which
  // straddles two names, is not.
  auto named = [&](const std::string &names, size_t at) {
    for (size_t i = 0; i < names.size(); i += 3)
      if (t.compare(at, 3, names, i, 3) == 0) return true;
    return false;
  };
  return named(days, 0) && named(months, 4);
}

}  // namespace

std::string completed(const std::string &prog, int file, unsigned bytes, int records) {
  char line[128];
  // The widths are minimums: file 7 is padded to three columns, while file 1000 takes four and
  // shifts the rest of the line.
  std::snprintf(line, sizeof line, "%s: File %3d completed, %10u bytes (%d records)\n", prog.c_str(), file, bytes,
                records);
  return line;
}

std::string totals(const std::string &prog, int files, unsigned blocks, unsigned bytes) {
  char lines[256];
  const char *p = prog.c_str();
  // snprintf cuts what does not fit. The fixed text and three ten-column numbers take 96 bytes,
  // which leaves room for a prog of up to 53 characters, as it is printed three times.
  std::snprintf(lines, sizeof lines,
                "%s: number of files  = %10d\n%s: number of blocks = %10u\n%s: number of bytes  = %10u\n", p, files, p,
                blocks, p, bytes);
  return lines;
}

std::string ending(const std::string &prog, int code, int files, unsigned blocks, unsigned bytes) {
  // The code indexes the table unchecked, so it must be from 0 to 8.
  std::string s = prog + ": " + status_text[code] + "\n";
  if (code == eom_code) s += prog + ": " + status_text[0] + "\n";
  return s + totals(prog, files, blocks, bytes);
}

std::string after_start(const std::string &prog, const std::string &out) {
  const std::string head = prog + ": version " REELTOOLS_VERSION " started ";
  const size_t nl = out.find('\n');
  // The test for a newline comes first because the length given to substr is counted from nl. Once
  // the head matches, the newline lies behind it, as long as prog holds none.
  if (nl == std::string::npos || out.compare(0, head.size(), head) != 0 ||
      !is_ctime(out.substr(head.size(), nl - head.size())))
    return "(no start line \"" + head + "<ctime text>\" in:)\n" + out;
  return out.substr(nl + 1);
}

std::string version_line(const std::string &prog) { return prog + " (reeltools) " REELTOOLS_VERSION "\n"; }

std::string help_options() {
  return " -b x input block size = x (in bytes) default=32768\n"
         " -B x output block size = x (in bytes) default=same-as-input\n"
         " -E   reads to the end of the recorded data: two file marks in a\n"
         "\t row end a run only where nothing follows them default=FALSE\n"
         " -H   prints out this text\n"
         " -s   swap bytes prior to output default=FALSE\n"
         " -f x reads and writes x files default=all\n"
         " -h x number of file header blocks to skip before starting blocksize conversion\n"
         "\t default=1\n"
         " -n x reads and writes x blocks of data default=all ie end of tape\n"
         " -r x reads a bad block of a drive again up to x times default=0\n"
         " --format x  takes the tapes for images of format x (simh, aws, het,\n"
         "\t tpc, p7b) default=what their contents tell\n"
         " --skip-bad-stretch  goes on at the next file after 11 failed reads\n"
         "\t in a row; the run then ends with a read error default=FALSE\n"
         " --fixed-block  reads a drive in the block size it is set to; without\n"
         "\t it one in fixed-block mode reads variable blocks for the run\n"
         "\t default=FALSE\n"
         " --stop-on-alert  ends the run with a read error at a file mark where\n"
         "\t the drive raises a TapeAlert flag of media, read failure, cleaning\n"
         "\t or hardware default=FALSE\n\n";
}

std::string bad_passed(const std::string &prog, int file, int first, int count, const std::string &disc,
                       unsigned long long byte) {
  std::string s;
  // Each block gets a line of its own, but the byte stays the same: first 4 and count 2 name
  // blocks 4 and 5, both lacking at the one byte given.
  for (int k = first; k < first + count; ++k) {
    s += prog + ": bad block passed: file " + std::to_string(file) + ", block " + std::to_string(k);
    if (!disc.empty()) s += "; " + disc + " lacks it at byte " + std::to_string(byte);
    s += "\n";
  }
  return s;
}

std::string bad_total(const std::string &prog, int count) {
  // Only a count of 1 takes the singular; 0 gives "0 bad blocks".
  return prog + ": " + std::to_string(count) + " bad block" + (count == 1 ? "" : "s") + " passed in this run: not in the number of blocks, which counts blocks read\n";
}

std::string repeat(const std::string &token, int n) {
  std::string s;
  // The blank goes in front of every token but the first, so none trails, and n of 0 gives an
  // empty string.
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + token;
  return s;
}

}  // namespace e2e
