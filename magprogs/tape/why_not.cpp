// What a path is when it is no tape.
#include "tape/why_not.h"

#include <sys/stat.h>

std::string tape_why_not(const char *path) {
  struct stat sb {};
  if (::stat(path, &sb) != 0) return {};
  if (S_ISDIR(sb.st_mode)) return "it is a directory, neither a tape image file nor a tape drive";
  if (S_ISCHR(sb.st_mode)) return "it is a character device that answers no tape request: no tape drive";
  return {};
}
