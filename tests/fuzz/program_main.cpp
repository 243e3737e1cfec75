// A program of the suite with its main() renamed program_main(), for the
// fuzz targets that run it in a child process.  PROGRAM_SOURCE names the
// program's source.
#define main program_main
#include PROGRAM_SOURCE
