// The image formats of the layer, one row each: what --format takes, how an
// image of each is told and named, whether it is written, and its codec.
// Adding a format is a codec file, a row in format_table.cpp, and a line in
// the build.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tape/codec.h"
#include "tape/format_opts.h"

struct tape_format {
  const char *name;   // as --format and tape_format_name() give it: "simh"
  const char *title;  // in the words of notes and reasons: "SIMH"
  const char *usage;  // its form in --format, for the usage texts: "aws[:CHUNK][:strict]"
  const char *alias;  // another name --format takes for it ("e11"), or nullptr
  const char *ext;    // the extension of its images' names, in lower case ("tap")
  bool writes;        // images of it are written (else read only)
  // A file of it is read through the image's large read-ahead window
  // (tape_image_window()), for the fast paths of its codec; any other
  // through the small window its format was told through.
  bool reads_ahead;
  // How an image's format is told.  A probed format is tried on the first
  // records of every input; one by name only cannot be told from contents
  // and is taken from --format or the extension when its first records
  // fit.  One that takes almost any bytes gives way to contents that read
  // whole as another format.
  bool probed;
  bool by_name;
  bool takes_any;
  // The options after its name ("bzip2:9:4096"), each a part: 0, or -1
  // with the words of what is wrong (after "--format NAME: ").
  int (*parse)(std::vector<std::string> &parts, format_opts &o, std::string &why);
  // The codec of an image of it, made for the format named.
  std::unique_ptr<codec> (*make)(byte_source &src, const char *name, const format_opts &o);
};

// The rows, in the order of the usage texts; the first is the format of an
// image that nothing else names (a blank tape, an output of no known
// extension).
const std::vector<const tape_format *> &tape_formats();

// The row of a name or an alias, in any case, or nullptr.
const tape_format *format_named(const std::string &name);

// The row of a name's extension (lower case, without the dot), or nullptr.
const tape_format *format_of_extension(const std::string &ext);

// The format that nothing else names.
const tape_format &format_default();

// The usage forms of the formats joined: "simh, aws[:CHUNK][:strict], ...".
const char *format_usages();

// The names of the formats joined as "simh, aws, het, tpc or p7b"
// (between the last two `last`, else ", ").
std::string format_name_list(const char *last);
