// Image formats: which one an image holds, and the --format of the programs.
//
// An input's format is told from its contents: a compression's magic
// (gzip, bzip2, xz, zstd: the image inside is read through it, as a stream),
// then the structure of the first records (SIMH or E11, AWS, HET).  TPC
// and P7B cannot be told from their contents; they are taken from
// tape_set_format() or from the name's extension (.tpc, .p7b) when the first
// records fit.  An empty output takes its format from tape_set_format() or
// from its extension (.aws, .het; else SIMH); an output whose extension says
// another format gets a note, one named for a compression is refused.
#pragma once

// The format that the following tape_open() calls take, in place of what
// the contents tell (an input, a written image) or the extension (an empty
// output): "simh", "aws[:CHUNK][:strict]",
// "het[:zlib|bzip2|none[:LEVEL[:CHUNK]]][:strict]", "tpc", "p7b"; nullptr
// for none.  :strict writes no block over 65,535 bytes, the most Hercules'
// tools read.  P7B gives way to contents that read whole as another
// format.  Returns 0, or -1 with a reason in tape_reason() when it names no
// format.
int tape_set_format(const char *name);

// The names that tape_set_format() takes, for a usage text.
extern const char tape_format_names[];

// The format of the image on fd ("simh", "aws", "het", "tpc", "p7b"), or
// nullptr when fd is no image of the layer.  *compression (when not null)
// is set to the compression the image is read through, or nullptr.  Both
// names stay valid after the tape is closed.
const char *tape_format_name(int fd, const char **compression);

// Why the layer refused the last call it refused with a reason of its own
// (an open, a motion on a stream, a record a format cannot hold), in words;
// nullptr when there is none.  Reading it clears it.  Each thread has its
// own: the reason of a refusal is told to the thread that called.
const char *tape_reason();

// Sets the reason for tape_reason() (the layer's own).
void tape_set_reason(const char *why);
