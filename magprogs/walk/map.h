// The map of a tape, as reelmap lists it and reelbag stores it: file by file
// its blocks, its bytes, the block sizes in tape order (run-length), the bad
// blocks where they are, a SHA-256 of each file's data bytes, where reeldump
// and reelcopy stop without -E, and how the recorded data ends.  Built from
// the events of a walk (walk.h) of sizes or bytes, the bytes when digests are
// asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "digest/digest.h"
#include "walk/walk.h"

// The schema of the JSON form; a document without "version" is of the first,
// which had no stop point and no "files" when nothing could be read.  The
// third added the labels and contents of each file, the empty data set a
// stop point closes, the volume and its data sets; keys added later keep
// the version, a change of meaning raises it.
inline constexpr int map_json_version = 3;

// The JSON names of the endings, by walk_ending::kind_t.
inline constexpr const char *map_end_kinds[] = {"marks",  "end",      "eom",    "damage", "too_long",
                                                "failed", "position", "errors", "alert"};

// The exit statuses of a map, as reelmap gives them.
enum : int {
  map_ok = 0,       // read to the end of the recorded data
  map_bad = 2,      // the tape holds bad blocks, or its labels say blocks are missing
  map_stopped = 3,  // damage, a block too long, a read that could not go on, a file cut short, a TapeAlert stop
};

// Blocks of one kind and size in a row.
struct block_run {
  enum kind_t : int { good, bad, too_long } kind = good;
  int64_t size = -1;  // good: its bytes; bad: bytes recovered; too_long: its size; -1: not known
  int64_t count = 0;
};

// One tape file, as far as it was read.
struct map_file {
  int64_t number = 0;
  int64_t blocks = 0;  // good and bad
  int64_t bytes = 0;   // of the good blocks only
  int64_t bad = 0;
  std::vector<block_run> runs;
  std::string sha256;  // with digests: of the good blocks' bytes, in hex
  // What a program says of the file beyond its blocks (its labels, what it
  // holds): lines under the file's line in the text form (indented, without
  // the newline), keys after the file's own in the JSON form (an object,
  // or null for none).
  std::vector<std::string> notes;
  nlohmann::ordered_json more;
};

// Where reeldump and reelcopy stop without -E: the first two marks in a row
// (or marks with only failed reads between) that data follows.
struct map_stop {
  bool met = false;
  int64_t after_file = -1;      // the file the first of the marks ends
  bool failed_between = false;  // failed reads lay between the marks
  // The marks close an empty data set of a labelled volume: its header
  // labels are after_file, its data the file the second mark ends.
  bool empty_data_set = false;
  std::string data_set;  // its name, "" none
};

struct tape_map {
  std::string name;
  bool image = false;                 // an image, not a drive
  const char *format = nullptr;       // an image's format ("simh", "aws", ...)
  const char *compression = nullptr;  // what an image is read through ("gzip", ...), or none
  std::string damage_why;             // what the format's reader says of damage
  size_t read_size = 0;
  bool digest = false;  // each file's SHA-256
  int64_t start_file = 0, start_block = 0;
  std::vector<map_file> files;                        // the files listed, in tape order
  int64_t blocks = 0, bytes = 0, bad = 0, marks = 0;  // totals
  int64_t cut_short = 0;                              // files spaced over after a long bad stretch
  // Data sets of a labelled volume whose trailer labels count other blocks
  // than were read, or that have none: the tape's own word that data is
  // missing, as a bad block is.
  int64_t sets_short = 0;
  map_stop stop;
  walk_ending end;
  nlohmann::ordered_json more;  // keys of a program's own at the end of the JSON form, before "status"
};

// What a walk event did to the map.
enum map_change_t : int {
  map_nothing,
  map_file_done,  // a file is complete: files.back()
  map_stop_met,   // the stop point: stop
  map_failed,     // the digest failed
};

// Builds the map of the tape that the walker w walks: each event of the walk
// goes through add(), in order.
class map_builder {
 public:
  map_builder(tape_map &m, const walker &w);
  map_change_t add(const walk_event &ev);

 private:
  void add_run(block_run::kind_t kind, int64_t size, int64_t count);
  map_change_t file_done();

  tape_map &m_;
  const walker &w_;
  map_file cur_;
  digest_ctx sum_;
  bool summing_ = false;  // sum_ has begun the digest of cur_
};

// The text form, line by line (without the newline): "file 0: 3 blocks, 2400
// bytes: 800x3", the stop point, the ending and the totals.
std::string map_sizes_text(const map_file &f);  // "800x3 1024 BAD:500 BADx2 LONG:2000000"
std::string map_file_line(const tape_map &m, const map_file &f);
std::string map_stop_line(const tape_map &m);
std::string map_end_line(const tape_map &m);
// The alarming TapeAlert flags of a walk that stopped at them: "5 (Read
// failure)", "4 (Media) and 5 (Read failure)".
std::string map_alert_words(uint64_t flags);
std::string map_total_line(const tape_map &m);

// The status of a map: map_ok, map_bad or map_stopped.
int map_status(const tape_map &m);

// The JSON form, one line: map_json_head(), the files each as
// map_file_json() separated by commas, then map_json_tail(); map_json() is
// all of it, for a map written at once.  Bytes of a name that are no UTF-8
// are replaced, never refused.
std::string map_json_head(const tape_map &m);  // up to and with "files":[
std::string map_file_json(const tape_map &m, const map_file &f);
std::string map_json_tail(const tape_map &m, int status);  // from the ] of the files on
std::string map_json(const tape_map &m, int status);
std::string map_json_line(const nlohmann::ordered_json &j);
