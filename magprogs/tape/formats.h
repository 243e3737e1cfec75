// Image formats: which one an image holds, and the --format of the programs.
//
// An input's format is told from its contents: a compression's magic
// (gzip, bzip2, xz, zstd: the image inside is read through it, as a stream),
// then the structure of the first records (SIMH or E11, AWS, HET).  TPC
// and P7B cannot be told from their contents; they are taken from --format
// (tape_open_opts, tape_set_format()) or from the name's extension (.tpc,
// .p7b) when the first records fit.  An empty output takes its format from
// --format or from its extension (.aws, .het; else SIMH); an output whose
// extension says another format gets a note, one named for a compression is
// refused.
#pragma once

#include <cstddef>
#include <string>

#include "tape/format_opts.h"
#include "tape/reason.h"

struct tape_format;  // tape/format_table.h

// A --format as given: a format and its options.
struct tape_format_choice {
  const tape_format *format = nullptr;  // nullptr: none
  format_opts opts;
};

// Reads a --format: "simh", "aws[:CHUNK][:strict]",
// "het[:zlib|bzip2|none[:LEVEL[:CHUNK]]][:strict]", "tpc", "p7b" (any
// case; "e11" for "simh").  :strict writes no block over 65,535 bytes, the
// most Hercules' tools read.  P7B gives way to contents that read whole as
// another format.  Returns 0 with *choice set, or -1 with a reason in
// tape_reason() when it names no format.
int tape_choose_format(const char *name, tape_format_choice *choice);

// The format that the following tape_open() calls take, in place of what
// the contents tell (an input, a written image) or the extension (an empty
// output), as tape_choose_format() reads it; nullptr for none.  Returns 0,
// or -1 with a reason in tape_reason() when it names no format (and none
// is set then).
int tape_set_format(const char *name);

// The format of tape_set_format(), or nullptr.
const tape_format_choice *tape_set_format_choice();

// The names that tape_choose_format() takes, for a usage text: "simh,
// aws[:CHUNK][:strict], ...".
extern const char *const tape_format_names;

// The formats' names as a help text lists them, "simh, aws, het, tpc,
// p7b", written from column col on: where a name would end past column
// width, the line ends after the comma and the next begins with indent, at
// column indent_col.
std::string tape_format_list(size_t col, size_t width, const char *indent, size_t indent_col);

// The format of the image on fd ("simh", "aws", "het", "tpc", "p7b"), or
// nullptr when fd is no image of the layer.  *compression (when not null)
// is set to the compression the image is read through, or nullptr.  Both
// names stay valid after the tape is closed.
const char *tape_format_name(int fd, const char **compression);
