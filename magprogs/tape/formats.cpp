// The --format of the programs, and the format of an open image.
#include "tape/formats.h"

#include <cerrno>
#include <vector>

#include "tape/format_table.h"
#include "tape/registry.h"

namespace {

// The choice of tape_set_format(), for the programs that open their tapes
// with tape_open().
tape_format_choice set_choice;

}  // namespace

const char *const tape_format_names = format_usages();

int tape_choose_format(const char *name, tape_format_choice *choice) {
  std::string s(name);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t c = s.find(':', at);
    parts.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  const tape_format *f = format_named(parts[0]);
  if (!f)
    return tape_refuse(EINVAL, std::string("--format ") + name + ": no such format (the formats: " +
                                   tape_format_names + ")");
  parts[0] = f->name;
  tape_format_choice c;
  c.format = f;
  std::string why;
  if (f->parse(parts, c.opts, why) < 0) return tape_refuse(EINVAL, std::string("--format ") + name + ": " + why);
  *choice = c;
  return 0;
}

int tape_set_format(const char *name) {
  if (!name) {
    set_choice = tape_format_choice{};
    return 0;
  }
  tape_format_choice c;
  if (tape_choose_format(name, &c) < 0) {
    set_choice = tape_format_choice{};
    return -1;
  }
  set_choice = c;
  return 0;
}

const tape_format_choice *tape_set_format_choice() { return set_choice.format ? &set_choice : nullptr; }

std::string tape_format_list(size_t col, size_t width, const char *indent, size_t indent_col) {
  std::string s;
  const auto &rows = tape_formats();
  for (size_t i = 0; i < rows.size(); ++i) {
    // The name, the space before it, and the comma or the closing mark after it.
    const size_t need = (i > 0 ? 1 : 0) + std::char_traits<char>::length(rows[i]->name) + 1;
    if (i > 0 && col + need > width) {
      s += "\n";
      s += indent;
      col = indent_col;
    } else if (i > 0) {
      s += ' ';
      ++col;
    }
    s += rows[i]->name;
    col += need - (i > 0 ? 1 : 0);
    if (i + 1 < rows.size()) s += ',';
  }
  return s;
}

const char *tape_format_name(int fd, const char **compression) {
  if (compression) *compression = nullptr;
  tape_dev *t = tape_find(fd);
  return t ? t->format(compression) : nullptr;
}
