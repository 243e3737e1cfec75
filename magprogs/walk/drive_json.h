// The JSON form of what a drive said of itself and of a reel
// (tape/drive.h), for the "drive" object of the programs' JSON.
#pragma once

#include <nlohmann/json.hpp>

#include "tape/drive.h"

// The drive's identity and mode, the differences of its counters from the
// open to the end (a page the drive refused: "unsupported"), both readings
// with every page raw (hex) and decoded, and every TapeAlert reading with
// its flags by number and name.
nlohmann::ordered_json drive_json(const drive_facts &f);
