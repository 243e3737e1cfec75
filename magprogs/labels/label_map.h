// What a tape's labels and contents add to its map (walk/map.h), from the
// scan (scan.h) that went with the map's walk: under each file its role in
// the labelled volume, its labels and what it holds; at a stop point the
// empty data set its marks close; at the end the volume, its data sets and
// the checks of their trailers.
//
//   scan.add(ev, w);                       // the scan first: it ends the file too
//   switch (map.add(ev)) {
//     case map_file_done: label_map_file(scan, m.files.back()); ...
//     case map_stop_met: label_map_stop(scan, m.stop); ...
//   }
//   ... label_map_tail(scan, m);
#pragma once

#include <string>
#include <vector>

#include "labels/scan.h"
#include "walk/map.h"

// The file's notes and JSON keys: "role", "data_set", "labels",
// "contents".  A file of an unlabelled tape has no notes.
void label_map_file(const tape_scan &scan, map_file &f);

// Whether the stop point's marks close an empty data set, and its name.
void label_map_stop(const tape_scan &scan, map_stop &stop);

// The JSON keys of the end, "volume" and "data_sets", and the count of the
// data sets whose check failed, which map_status() counts as missing data.
void label_map_tail(const tape_scan &scan, tape_map &m);

// The data sets whose check failed, each in words for standard error
// ("data set LOST: its trailer counts 40 blocks, 39 were read"); none on an
// unlabelled tape.  complete: the walk read to the end of the recorded data.
std::vector<std::string> label_map_faults(const tape_scan &scan, bool complete);

// What each file of a labelled volume is, in words, for the report page:
// the file, its data set's name ("" for the end of the volume) and its
// role there ("header labels", "data, record format FB, 800-byte blocks of
// 80-byte records", "trailer labels"); none on an unlabelled tape.
struct label_map_name {
  int64_t file = 0;
  std::string name;
  std::string kind;
};
std::vector<label_map_name> label_map_names(const tape_scan &scan);
