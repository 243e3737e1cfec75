// Label blocks for the tests' labelled tapes: 80 characters put together
// field by field at their offsets, in ASCII (ANSI labels) or in EBCDIC
// (IBM standard labels, cp037 through iconv), and written into tape
// descriptions (tapebuild.h) as records.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace lb {

enum code_t { ascii, ebcdic };

// The 80 bytes of a label: `id` at 0, each (offset, text) over blanks,
// converted to the code.
std::string label(code_t code, std::string_view id, std::initializer_list<std::pair<int, std::string_view>> fields);

// The usual labels.  created: cyyddd.
std::string vol1(code_t code, std::string_view volume, std::string_view owner);
std::string hdr1(code_t code, std::string_view id, std::string_view name, std::string_view volume, int sequence,
                 long blocks, std::string_view created = " 78021");
// IBM: record format F V U, block attribute B S R or blank; ANSI: F D S U.
std::string hdr2(code_t code, std::string_view id, char recfm, int blksize, int lrecl, char attribute = ' ');

// Text (Latin-1) in EBCDIC, cp037 through iconv.
std::string in_ebcdic(std::string_view text);

// A description token (tapebuild.h) of a record holding these bytes.
std::string token(std::string_view bytes);
// The same with a blank after it, to be followed by more.
std::string t(std::string_view label);

// What a data set's HDR2 and EOF2 say of its records.
struct set_format {
  char recfm;  // IBM F V U; ANSI F D S U
  int blksize, lrecl;
  char attribute = ' ';  // IBM: B, S, R or blank
};

// The files of one data set, as a description: its header labels (VOL1 of
// `volume` first, when it is not empty, owner OWNER), a mark, its data (a
// description of its blocks), a mark, its trailer labels counting `count`
// blocks, a mark.  With `system`, HDR3 and EOF3 holding it after HDR2 and
// EOF2, as VMS writes them.
std::string data_set(code_t code, std::string_view name, int sequence, const set_format &f, std::string_view data,
                     long count, std::string_view volume = "", std::string_view system = "");

// The same for the tests' usual data sets, the volume label first when
// `vol`.  IBM: volume VOL001, records FB 800/80.  ANSI as VMS writes them:
// volume SAVE01, records F 2048/512, HDR3 and EOF3 of VMS.
std::string ibm_set(std::string_view name, int seq, std::string_view data, long count, bool vol = false);
std::string ansi_set(std::string_view name, int seq, std::string_view data, long count, bool vol = false);

}  // namespace lb
