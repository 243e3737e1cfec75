// reelmap with its main() renamed reelmap_main(), for the fuzz target that
// runs it in a child process next to reeldump.
#define main reelmap_main
#include "reelmap/reelmap.cpp"
