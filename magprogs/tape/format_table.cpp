// The table of the image formats.
#include "tape/format_table.h"

#include <array>
#include <cctype>

// The codecs, each in a file of its own.
std::unique_ptr<codec> simh_make(byte_source &src, const char *name, const format_opts &o);  // simh.cpp
std::unique_ptr<codec> aws_make(byte_source &src, const char *name, const format_opts &o);   // aws.cpp
std::unique_ptr<codec> het_make(byte_source &src, const char *name, const format_opts &o);   // aws.cpp
std::unique_ptr<codec> tpc_make(byte_source &src, const char *name, const format_opts &o);   // tpc.cpp
std::unique_ptr<codec> p7b_make(byte_source &src, const char *name, const format_opts &o);   // p7b.cpp
int aws_parse(std::vector<std::string> &parts, format_opts &o, std::string &why);            // aws.cpp
int het_parse(std::vector<std::string> &parts, format_opts &o, std::string &why);            // aws.cpp

namespace {

// A format that takes no options.
int no_options(std::vector<std::string> &parts, format_opts & /*o*/, std::string &why) {
  if (parts.size() <= 1) return 0;
  why = parts[0] + " takes no options";
  return -1;
}

// clang-format off
constexpr tape_format table[] = {
  // name   title  usage                                              alias    ext    writes ahead  probed by_name any    parse       make
  {"simh", "SIMH", "simh",                                             "e11",   "tap", true,  true,  true,  false,  false, no_options, simh_make},
  {"aws",  "AWS",  "aws[:CHUNK][:strict]",                             nullptr, "aws", true,  false, true,  false,  false, aws_parse,  aws_make},
  {"het",  "HET",  "het[:zlib|bzip2|none[:LEVEL[:CHUNK]]][:strict]",   nullptr, "het", true,  false, false, false,  false, het_parse,  het_make},
  {"tpc",  "TPC",  "tpc",                                              nullptr, "tpc", false, false, false, true,   false, no_options, tpc_make},
  {"p7b",  "P7B",  "p7b",                                              nullptr, "p7b", false, false, false, true,   true,  no_options, p7b_make},
};
// clang-format on

// The usage forms joined, for format_usages().
constexpr size_t length_of(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
constexpr size_t usages_length() {
  size_t n = 1;
  for (const auto &f : table) n += length_of(f.usage) + 2;
  return n - 2;
}
constexpr std::array<char, usages_length()> usages = [] {
  std::array<char, usages_length()> a{};
  size_t at = 0;
  for (const auto &f : table) {
    if (at > 0) {
      a[at++] = ',';
      a[at++] = ' ';
    }
    for (const char *p = f.usage; *p; ++p) a[at++] = *p;
  }
  return a;
}();

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const std::vector<const tape_format *> &tape_formats() {
  static const std::vector<const tape_format *> rows = [] {
    std::vector<const tape_format *> v;
    for (const auto &f : table) v.push_back(&f);
    return v;
  }();
  return rows;
}

const tape_format *format_named(const std::string &name) {
  const std::string n = lower(name);
  for (const auto &f : table)
    if (n == f.name || (f.alias && n == f.alias)) return &f;
  return nullptr;
}

const tape_format *format_of_extension(const std::string &ext) {
  for (const auto &f : table)
    if (ext == f.ext) return &f;
  return nullptr;
}

const tape_format &format_default() { return table[0]; }

std::string format_name_list(const char *last) {
  std::string s;
  const size_t n = std::size(table);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += i + 1 == n ? last : ", ";
    s += table[i].name;
  }
  return s;
}

const char *format_usages() { return usages.data(); }
