// The program steps of a copy engine run in a test process: a scan under
// reeldump's tag that reports the position at every file ("reeldump: file
// 2"), for the tests that run t_copy on the fake driver.
#include <cstdio>
#include <cstdlib>

#include "core/tcore.h"

const char prog_tag[] = "reeldump:";
char msg1[1024] = "file ";
void t_help(int kind) { std::exit(kind); }
int t_endfile() { return 0; }
void t_position(int fileno) { std::printf("%s %s%d\n", prog_tag, msg1, fileno); }
void t_endrun() {}
void t_finish() {}
