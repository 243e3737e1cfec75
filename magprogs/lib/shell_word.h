// Quoting for the commands that the hints on standard error suggest: a name
// pasted back into a shell must be read as the one word it is.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

// Characters no shell takes for anything but themselves inside a word: the
// names and commands the programs suggest leave them unquoted too.
inline constexpr const char *shell_also_plain = "=:,@%";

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

// As shell_word, with each control character written apart as $'\n' (the
// quoting of bash, ksh and zsh, as GNU ls shows such names), so that a name
// printed in a listing stays on its one line and can fake none.
inline std::string shell_word_line(const char *s, const char *also_plain = "") {
  std::string out, part;
  bool control = false;
  for (const char *p = s; *p; ++p) control = control || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f;
  if (!control) return shell_word(s, also_plain);
  auto flush = [&] {
    if (!part.empty()) out += shell_word(part.c_str(), also_plain);
    part.clear();
  };
  for (const char *p = s; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) {
      part += *p;
      continue;
    }
    flush();
    char esc[8];
    if (c == '\n') std::strcpy(esc, "\\n");
    else if (c == '\t') std::strcpy(esc, "\\t");
    else if (c == '\r') std::strcpy(esc, "\\r");
    else std::snprintf(esc, sizeof esc, "\\%03o", c);
    out += std::string("$'") + esc + "'";
  }
  flush();
  return out;
}
