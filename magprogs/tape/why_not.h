// What a path is when it opened but is no tape, in words, for the reasons
// of the programs.
#pragma once

#include <string>

// Why path, opened, answers no tape request (the request failed with
// ENOTTY or the like): "it is a directory, neither a tape image file nor a
// tape drive".  Empty when nothing more can be said than the errno.
std::string tape_why_not(const char *path);
