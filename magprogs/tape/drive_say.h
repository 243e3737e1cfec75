// What the programs say of a drive on standard error, in the same words in
// every program: the switch to variable blocks, a drive that refuses it,
// the alarming TapeAlert flags as they come, and what its counters show at
// the end.  Each line is "TAG PATH: ..." (TAG: "reelmap:").
#pragma once

#include <cstdint>

#include "tape/drive.h"

// The drive was in fixed-block mode of `was` bytes and reads variable
// blocks for the run (tape_variable_blocks()).
void drive_say_switched(const char *tag, const char *path, int32_t was);

// The drive refused variable blocks: the reason tape_reason() holds, and
// how to read it as it stands.
void drive_say_refused(const char *tag, const char *path);

// Whether flags hold one of the alarming TapeAlert flags (tapealert_alarming()).
bool drive_alarming(uint64_t flags);

// Each alarming flag of flags, at once; where says when ("at the open",
// "at the file mark after file 1").
void drive_say_alarms(const char *tag, const char *path, uint64_t flags, const char *where);

// The run ends at a mark because of an alarming flag (--stop-on-alert).
void drive_say_stop(const char *tag, const char *path);

// After the close: the errors the drive corrected, those st reported, and
// every TapeAlert flag of the run, where there are any.
void drive_say_counted(const char *tag, const drive_facts &f);
