// The options of an image format as --format gives them: "het:bzip2:9:4096",
// "aws:4096:strict".
#pragma once

#include <cstddef>

struct format_opts {
  int method = 1;        // HET: 0 none, 1 zlib, 2 bzip2
  int level = 4;         // HET: the compression level
  size_t chunk = 65535;  // AWS and HET: the largest chunk
  bool strict = false;   // AWS and HET: no block over 65,535 bytes, the most Hercules reads
};
