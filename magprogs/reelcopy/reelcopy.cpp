// reelcopy (placeholder until the program lands).
#include <cstdlib>

#include "core/tcore.h"

const char prog_tag[] = "reelcopy:";
char msg1[1024] = "Start at  File: ";
void t_help(int kind) { std::exit(kind); }
int t_endfile() { return 0; }
void t_position(int) {}
void t_endrun() {}
void t_finish() {}
int main() { return 0; }
