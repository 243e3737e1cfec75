// BagIt 1.0 (RFC 8493): tag file texts and the validator.
#include "reelbag/bagit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "reelbag/digest.h"

namespace bag {

namespace fs = std::filesystem;

std::string bagit_txt() { return "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n"; }

std::string manifest_path(std::string_view path) {
  std::string s;
  for (char c : path) {
    if (c == '%') s += "%25";
    else if (c == '\r') s += "%0D";
    else if (c == '\n') s += "%0A";
    else s += c;
  }
  return s;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool decode_manifest_path(std::string_view in, std::string &out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string manifest_text(const std::vector<std::pair<std::string, std::string>> &digest_path) {
  std::string s;
  for (const auto &[digest, path] : digest_path) s += digest + "  " + manifest_path(path) + "\n";
  return s;
}

std::string payload_oxum(uint64_t bytes, uint64_t files) { return std::to_string(bytes) + "." + std::to_string(files); }

namespace {

// The bytes of the UTF-8 character at the start of s (1 to 4), or 0 where
// s starts with none: a stray or missing continuation byte, an overlong
// form, a surrogate, past U+10FFFF.  *cp is set to the character's code.
size_t utf8_char(std::string_view s, uint32_t *cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t v, least;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1Fu, least = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0Fu, least = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07u, least = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i) & 0x3Fu);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// A character that would break a line of a tag file, or hide in one.
bool control_char(uint32_t cp) { return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

bool label_ok(std::string_view label) {
  if (label.empty() || is_space(label.front()) || is_space(label.back())) return false;
  for (size_t i = 0, n; i < label.size(); i += n) {
    uint32_t cp = 0;
    n = utf8_char(label.substr(i), &cp);
    if (n == 0 || cp == ':' || control_char(cp)) return false;
  }
  return true;
}

std::string info_value(std::string_view value) {
  std::string s;
  for (size_t i = 0, n; i < value.size(); i += n) {
    uint32_t cp = 0;
    n = utf8_char(value.substr(i), &cp);
    if (n > 0 && cp != '%' && !control_char(cp)) {
      s += value.substr(i, n);
      continue;
    }
    if (n == 0) n = 1;  // a byte of no character: that byte alone
    for (size_t k = 0; k < n; ++k) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(value[i + k]));
      s += hex;
    }
  }
  return s;
}

std::string info_text(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string s;
  for (const auto &[label, value] : fields) s += label + ": " + info_value(value) + "\n";
  return s;
}

bool parse_bag_info(std::string_view text, std::vector<std::pair<std::string, std::string>> &fields) {
  fields.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (is_space(line.front())) {
      if (fields.empty()) return false;
      size_t b = line.find_first_not_of(" \t");
      fields.back().second += " ";
      fields.back().second += line.substr(b);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view label = line.substr(0, colon), value = line.substr(colon + 1);
    while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    fields.emplace_back(std::string(label), std::string(value));
  }
  return true;
}

int write_new_file(const std::string &path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : ENOSPC;
      (void)::close(fd);  // the write's failure is the news
      errno = e;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) < 0) {
    int e = errno;
    (void)::close(fd);  // the sync's failure is the news
    errno = e;
    return -1;
  }
  return ::close(fd);
}

namespace {

// A manifest's entries: path -> digest, and its findings on the way.
struct manifest {
  std::string name;  // manifest-sha256.txt
  std::string algorithm;
  const EVP_MD *md = nullptr;
  std::map<std::string, std::string> entries;
};

int read_whole(const std::string &path, std::string &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      (void)::close(fd);  // the read's failure is the news
      errno = e;
      return -1;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  (void)::close(fd);  // read only: nothing is lost at its close
  return 0;
}

// The digests of one file by several algorithms, in one read of it.
int hash_file(const std::string &path, const std::vector<const EVP_MD *> &mds, digest_list &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  multi_digest d(mds);
  // As fast as larger reads, and the peak of --check stays small.
  constexpr size_t buf_size = 128 << 10;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[buf_size]);
  for (;;) {
    ssize_t r = ::read(fd, buf.get(), buf_size);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      (void)::close(fd);  // the read's failure is the news
      errno = e;
      return -1;
    }
    if (r == 0) break;
    d.add({buf.get(), static_cast<size_t>(r)});
  }
  (void)::close(fd);  // read only: nothing is lost at its close
  out = d.finish();
  return 0;
}

// A path a manifest may name: relative, inside the bag, no . or .. parts.
bool path_safe(const std::string &p) {
  if (p.empty() || p.front() == '/') return false;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Reads the manifest file name (manifest-ALG.txt or tagmanifest-ALG.txt).
bool read_manifest(const std::string &dir, const std::string &name, const std::string &alg, manifest &m,
                   std::vector<std::string> &findings) {
  m.name = name;
  m.algorithm = alg;
  m.md = digest_named(alg);
  if (!m.md) {
    findings.push_back(name + ": unknown algorithm " + alg);
    return false;
  }
  std::string text;
  if (read_whole(dir + "/" + name, text) < 0) {
    findings.push_back(name + ": cannot be read: " + std::strerror(errno));
    return false;
  }
  const size_t hex_len = 2 * static_cast<size_t>(EVP_MD_get_size(m.md));
  size_t pos = 0;
  int64_t lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t sp = line.find_first_of(" \t");
    size_t start = sp == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", sp);
    std::string digest = line.substr(0, sp), path;
    bool hex = digest.size() == hex_len;
    for (char c : digest) hex = hex && hex_value(c) >= 0;
    // sha256sum's binary-mode mark, which some writers leave in
    if (start != std::string::npos && line[start] == '*') ++start;
    if (!hex || start == std::string::npos || !decode_manifest_path(line.substr(start), path)) {
      findings.push_back(name + ": line " + std::to_string(lineno) + " is no entry");
      continue;
    }
    if (!path_safe(path)) {
      findings.push_back(name + ": line " + std::to_string(lineno) + " names a path outside the bag: " + path);
      continue;
    }
    for (char &c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!m.entries.emplace(path, digest).second) findings.push_back(name + ": " + path + " is listed twice");
  }
  return true;
}

// The manifests of one kind (prefix "manifest-" or "tagmanifest-") in dir.
std::vector<std::pair<std::string, std::string>> manifests_in(const std::string &dir, const std::string &prefix) {
  std::vector<std::pair<std::string, std::string>> found;  // name, algorithm
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() > prefix.size() + 4 && n.compare(0, prefix.size(), prefix) == 0 &&
        n.compare(n.size() - 4, 4, ".txt") == 0)
      found.emplace_back(n, n.substr(prefix.size(), n.size() - prefix.size() - 4));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Verifies the entries of the manifests ms against the files of the bag:
// every file is read once, for all of its algorithms.
void verify_entries(const std::string &dir, const std::vector<manifest> &ms, std::vector<std::string> &findings) {
  std::map<std::string, std::vector<const manifest *>> by_path;
  for (const auto &m : ms)
    for (const auto &[path, digest] : m.entries) by_path[path].push_back(&m);
  for (const auto &[path, lists] : by_path) {
    std::string full = dir + "/" + path;
    struct stat sb {};
    if (::lstat(full.c_str(), &sb) < 0 || !S_ISREG(sb.st_mode)) {
      for (const manifest *m : lists) findings.push_back(path + ": listed in " + m->name + " but missing");
      continue;
    }
    std::vector<const EVP_MD *> mds;
    for (const manifest *m : lists) mds.push_back(m->md);
    digest_list got;
    if (hash_file(full, mds, got) < 0) {
      findings.push_back(path + ": cannot be read: " + std::strerror(errno));
      continue;
    }
    for (size_t i = 0; i < lists.size(); ++i) {
      if (got[i] != lists[i]->entries.at(path))
        findings.push_back(path + ": " + lists[i]->algorithm + " differs from " + lists[i]->name);
    }
  }
}

}  // namespace

check_result check_bag(const std::string &dir, std::vector<std::string> &findings) {
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode)) {
    findings.push_back("no directory");
    return not_a_bag;
  }
  std::string text;
  if (read_whole(dir + "/bagit.txt", text) < 0) {
    findings.push_back(std::string("no bagit.txt: ") + std::strerror(errno));
    return not_a_bag;
  }
  std::vector<std::pair<std::string, std::string>> decl;
  if (!parse_bag_info(text, decl) || decl.size() != 2 || decl[0].first != "BagIt-Version" ||
      decl[1].first != "Tag-File-Character-Encoding") {
    findings.push_back("bagit.txt is not a BagIt declaration");
    return not_a_bag;
  }
  if (::stat((dir + "/data").c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode)) {
    findings.push_back("no data directory");
    return not_a_bag;
  }
  const size_t before = findings.size();

  // The payload: what data/ holds, by path from the bag's top.
  std::set<std::string> payload;
  uint64_t payload_bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir + "/data", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = "data/" + fs::relative(it->path(), dir + "/data").generic_string();
    if (it->is_symlink() || (!it->is_regular_file() && !it->is_directory())) {
      findings.push_back(rel + ": not a regular file");
      continue;
    }
    if (it->is_regular_file()) {
      payload.insert(rel);
      payload_bytes += it->file_size();
    }
  }
  if (ec) findings.push_back(std::string("data: cannot be listed: ") + ec.message());

  std::vector<manifest> payload_ms;
  for (const auto &[name, alg] : manifests_in(dir, "manifest-")) {
    manifest m;
    if (!read_manifest(dir, name, alg, m, findings)) continue;
    for (const auto &[path, digest] : m.entries)
      if (path.compare(0, 5, "data/") != 0) findings.push_back(name + ": " + path + " is not in data/");
    for (const auto &p : payload)
      if (!m.entries.count(p)) findings.push_back(p + ": not listed in " + name);
    payload_ms.push_back(std::move(m));
  }
  if (payload_ms.empty()) findings.push_back("no payload manifest");
  verify_entries(dir, payload_ms, findings);

  // Payload-Oxum, when the bag has one.
  std::vector<std::pair<std::string, std::string>> info;
  if (read_whole(dir + "/bag-info.txt", text) == 0) {
    if (!parse_bag_info(text, info)) findings.push_back("bag-info.txt: a line is no field");
    for (const auto &[label, value] : info) {
      if (label != "Payload-Oxum") continue;
      uint64_t octets = 0, streams = 0;
      int used = 0;
      if (std::sscanf(value.c_str(), "%" SCNu64 ".%" SCNu64 "%n", &octets, &streams, &used) != 2 ||
          static_cast<size_t>(used) != value.size()) {
        findings.push_back("bag-info.txt: Payload-Oxum " + value + " is not OCTETS.STREAMS");
      } else if (octets != payload_bytes || streams != payload.size()) {
        findings.push_back("Payload-Oxum " + value + " but data/ holds " + payload_oxum(payload_bytes, payload.size()));
      }
    }
  } else if (errno != ENOENT) {
    findings.push_back(std::string("bag-info.txt: cannot be read: ") + std::strerror(errno));
  }

  std::vector<manifest> tag_ms;
  for (const auto &[name, alg] : manifests_in(dir, "tagmanifest-")) {
    manifest m;
    if (!read_manifest(dir, name, alg, m, findings)) continue;
    for (const auto &[path, digest] : m.entries)
      if (path.compare(0, 5, "data/") == 0) findings.push_back(name + ": " + path + " is no tag file");
    tag_ms.push_back(std::move(m));
  }
  verify_entries(dir, tag_ms, findings);
  return findings.size() == before ? bag_valid : bag_invalid;
}

}  // namespace bag
