// The report lines of reeldump and reelcopy as the tests expect them, each
// written once: a test that finds a line changed finds it in one place.
// prog is the program's name ("reeldump"), its tag without the colon.
#pragma once

#include <string>

namespace e2e {

// "reeldump: File   0 completed,       3200 bytes (1 records)\n"
std::string completed(const std::string &prog, int file, unsigned bytes, int records);

// The three totals that end every run.
std::string totals(const std::string &prog, int files, unsigned blocks, unsigned bytes);

// The status lines of a run that ended with code (T_EOM: "EOM encountered"
// and then "complete"), and the totals.
std::string ending(const std::string &prog, int code, int files, unsigned blocks, unsigned bytes);

// What follows the start line ("reeldump: version 2.0 started " and the
// ctime text of the start, "Fri Dec 18 10:06:21 2026").  Where the output
// does not begin with such a line, a text saying so and holding the output,
// which no expected report equals.
std::string after_start(const std::string &prog, const std::string &out);

// What --version prints: "reeldump (reeltools) 2.0\n", with the version of
// the build.
std::string version_line(const std::string &prog);

// The lines of the options both tape programs have, as their full help
// prints them.  A function, so that tests may use it in constants of their
// own, made before any constant of this file.
std::string help_options();

// The notes on standard error of bad blocks passed: count of them from
// block `first` of a tape file on; reeldump also names the disc file and the
// byte where they are missing ("" leaves it out).  Then the closing note.
std::string bad_passed(const std::string &prog, int file, int first, int count = 1, const std::string &disc = "",
                       unsigned long long byte = 0);
std::string bad_total(const std::string &prog, int count);

// n tokens separated by blanks: repeat("BAD", 3) is "BAD BAD BAD".
std::string repeat(const std::string &token, int n);

}  // namespace e2e
