// Quoting for the commands that the hints on standard error suggest: a name
// pasted back into a shell must be read as the one word it is.
#pragma once

#include <cstring>
#include <string>

// s as the shell reads it back: as it stands when every character is a
// letter, a digit, one of "._/+-" or one of also_plain, else in single
// quotes (a quote inside as '\'').  An empty s is quoted.
inline std::string shell_word(const char *s, const char *also_plain = "") {
  constexpr const char *plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/+-";
  bool as_is = *s != '\0';
  for (const char *p = s; *p && as_is; ++p) as_is = std::strchr(plain, *p) || std::strchr(also_plain, *p);
  if (as_is) return s;
  std::string q = "'";
  for (const char *p = s; *p; ++p) q += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
  return q + "'";
}
