// The words for how a walk ended, for every program that says it.  Each
// sentence they go into has words of its own still: reelmap's listing says
// no file, a comparison and a rescue name the file the walk stopped in.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "walk/map.h"
#include "walk/walk.h"

std::string walk_ending_text(const walk_ending &e, ending_for in, size_t read_size) {
  const bool listing = in == ending_for::listing;
  char t[256];
  switch (e.kind) {
    case walk_ending::marks:
      if (in == ending_for::rescue) break;
      return "two file marks";
    case walk_ending::end:
    case walk_ending::eom:
      if (in == ending_for::rescue) break;
      return std::string(e.kind == walk_ending::eom ? "an end-of-medium marker" : "the end of the data") +
             (e.after_mark ? " after a file mark" : "");
    case walk_ending::damage:
      // A stream (a pipe, a compressed image) has no size to tell.
      if (in == ending_for::rescue) std::snprintf(t, sizeof t, "damage at byte %" PRId64 " (file %" PRId64 ")", e.offset, e.file);
      else if (listing && e.size < 0) std::snprintf(t, sizeof t, "damage at byte %" PRId64, e.offset);
      else std::snprintf(t, sizeof t, "damage at byte %" PRId64 " of %" PRId64, e.offset, e.size);
      return t;
    case walk_ending::too_long:
      if (listing && e.size >= 0) {
        std::snprintf(t, sizeof t, "a block of %" PRId64 " bytes, longer than the read size %zu", e.size, read_size);
      } else if (listing) {
        std::snprintf(t, sizeof t, "a block longer than the read size %zu", read_size);
      } else {
        std::snprintf(t, sizeof t, "a block longer than the read size%s in file %" PRId64,
                      in == ending_for::comparison ? "," : "", e.file);
      }
      return t;
    case walk_ending::failed: break;
    case walk_ending::position:
      if (listing) return std::string("the file mark could not be passed: ") + std::strerror(e.error);
      if (in == ending_for::comparison) return std::string("a file mark could not be passed: ") + std::strerror(e.error);
      std::snprintf(t, sizeof t, "the mark after file %" PRId64 " cannot be passed: %s", e.file, std::strerror(e.error));
      return t;
    case walk_ending::errors:
      if (listing) std::snprintf(t, sizeof t, "%d failed reads in a row", errors_survived + 1);
      else std::snprintf(t, sizeof t, "%d failed reads in a row in file %" PRId64, errors_survived + 1, e.file);
      return t;
    case walk_ending::alert:
      // The walk stands after the mark, at the start of the next file.
      std::snprintf(t, sizeof t, "the drive raised TapeAlert %s at the file mark after file %" PRId64,
                    map_alert_words(e.alerts).c_str(), e.file - 1);
      return std::string(t) + ", --stop-on-alert";
  }
  // A failed read; for a rescue, any ending it is asked about but a stop.
  if (listing) return std::string("a read failed: ") + std::strerror(e.error);
  std::snprintf(t, sizeof t, "a read in file %" PRId64 " failed: %s", e.file, std::strerror(e.error));
  return t;
}
