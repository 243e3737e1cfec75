// BagIt 1.0 (RFC 8493): tag file texts and the validator.
#include "reelbag/bagit.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "reelbag/digest.h"

namespace bag {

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
      if (b == std::string_view::npos) continue;  // blanks only: nothing to join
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

// ---------------------------------------------------------------------------
// Reading a bag without leaving it.

namespace {

// openat2(2), which the C library does not wrap.
int openat2_call(int dirfd, const char *path, uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    // EAGAIN: a rename elsewhere during the lookup, which is tried again.
    if (fd >= 0 || errno != EAGAIN || tries == 3) return fd;
  }
}

// The kernel's own limit of symlinks in one lookup.
constexpr int most_links = 40;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    parts.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return parts;
    pos = slash + 1;
  }
}

open_status status_of(int error) {
  if (error == ENOENT || error == ENOTDIR) return open_missing;
  if (error == EXDEV) return open_outside;
  return open_failed;
}

// Finds path beneath top a component at a time, as RESOLVE_BENEATH does:
// each component looked up with O_NOFOLLOW, a symlink read and its target
// put in its place (an absolute one, or a .. above the top, leads out).
// On open_ok, *parent is the directory that holds the last component, name
// (no symlink; "." when the path ends at a directory reached by "." or
// ".."); the caller closes it.
open_status find_by_components(int top, const std::string &path, int *parent, std::string &name, int &error) {
  std::vector<int> dirs;  // the directories from the top down to where the lookup is, each an O_PATH descriptor
  // The end of the lookup: every directory still held closed.
  auto done = [&](open_status st, int e) {
    for (int d : dirs) (void)::close(d);  // looked up only
    error = e;
    return st;
  };
  if (!path.empty() && path.front() == '/') return done(open_outside, EXDEV);
  int t = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (t < 0) return done(open_failed, errno);
  dirs.push_back(t);
  std::vector<std::string> todo = components(path);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (dirs.size() == 1) return done(open_outside, EXDEV);
      (void)::close(dirs.back());  // looked up only
      dirs.pop_back();
      continue;
    }
    int fd = ::openat(dirs.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return done(status_of(errno), errno);
    struct stat sb {};
    if (::fstat(fd, &sb) < 0) {
      int e = errno;
      (void)::close(fd);  // looked up only
      return done(open_failed, e);
    }
    if (S_ISLNK(sb.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      int e = errno;
      (void)::close(fd);  // read only
      if (n < 0) return done(open_failed, e);
      if (static_cast<size_t>(n) == sizeof target) return done(open_failed, ENAMETOOLONG);
      if (++links > most_links) return done(open_failed, ELOOP);
      if (n == 0) return done(open_missing, ENOENT);
      if (target[0] == '/') return done(open_outside, EXDEV);
      std::vector<std::string> more = components(std::string_view(target, static_cast<size_t>(n)));
      todo.insert(todo.end(), more.rbegin(), more.rend());
      continue;
    }
    if (todo.empty()) {
      (void)::close(fd);  // the caller opens it by its name in its directory
      *parent = dirs.back();
      dirs.pop_back();
      name = c;
      return done(open_ok, 0);
    }
    if (!S_ISDIR(sb.st_mode)) {
      (void)::close(fd);  // looked up only
      return done(open_missing, ENOTDIR);
    }
    dirs.push_back(fd);
  }
  *parent = dirs.back();
  dirs.pop_back();
  name = ".";
  return done(open_ok, 0);
}

}  // namespace

const char *file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
  }
  return "of no known kind";
}

bag_file open_in_bag(int top, const std::string &path, bool directory, resolver how) {
  bag_file f;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  bool beneath = how == resolve_auto;
  int parent = -1;  // by components: the directory of the last component, name
  std::string name;
  int pfd = -1;
  if (beneath) {
    pfd = openat2_call(top, path.c_str(), O_PATH | O_CLOEXEC);
    // A kernel before 5.6, or a sandbox that does not let it through.
    if (pfd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) beneath = false;
    else if (pfd < 0) {
      f.error = errno;
      f.status = status_of(errno);
      return f;
    }
  }
  if (!beneath) {
    f.status = find_by_components(top, path, &parent, name, f.error);
    if (f.status != open_ok) return f;
    pfd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
      f.error = errno;
      f.status = status_of(errno);
      (void)::close(parent);  // looked up only
      return f;
    }
  }
  // The type first, from a descriptor that opened nothing: a device's open
  // is never called, a FIFO never waited for.
  struct stat sb {};
  int r = ::fstat(pfd, &sb);
  f.error = errno;
  (void)::close(pfd);  // looked up only
  int fd = -1;
  auto wanted = [directory](mode_t m) { return directory ? S_ISDIR(m) : S_ISREG(m); };
  if (r == 0 && wanted(sb.st_mode)) {
    fd = beneath ? openat2_call(top, path.c_str(), flags) : ::openat(parent, name.c_str(), flags | O_NOFOLLOW);
    f.error = errno;
    // and again from what was opened, which may have been put there since
    if (fd >= 0 && ::fstat(fd, &sb) < 0) {
      f.error = errno;
      (void)::close(fd);  // never read
      fd = -1;
      r = -1;
    }
  }
  if (parent >= 0) (void)::close(parent);  // looked up only
  f.mode = sb.st_mode;
  if (r < 0) {
    f.status = open_failed;
  } else if (!wanted(sb.st_mode)) {
    if (fd >= 0) (void)::close(fd);  // never read
    f.status = open_special;
  } else if (fd < 0) {
    f.status = status_of(f.error);
  } else {
    // Reads of a regular file or a directory do not wait whatever the flag;
    // it is cleared all the same, for whoever reads it next.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);  // as said: nothing waits either way
    f.fd = fd;
    f.status = open_ok;
    f.error = 0;
  }
  return f;
}

bool normal_path(std::string_view in, std::string &out) {
  out.clear();
  if (!in.empty() && in.front() == '/') return false;
  std::vector<std::string> kept;
  for (std::string &c : components(in)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (kept.empty()) return false;
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(c));
  }
  for (const auto &c : kept) out += (out.empty() ? "" : "/") + c;
  return true;
}

size_t utf8_error_at(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = utf8_char(s.substr(i), &cp)) == 0) return i;
  return std::string_view::npos;
}

std::string shown_path(std::string_view path) {
  std::string s;
  for (size_t i = 0, n; i < path.size(); i += n) {
    uint32_t cp = 0;
    n = utf8_char(path.substr(i), &cp);
    if (n > 1) {
      s.append(path.substr(i, n));  // a whole UTF-8 character as it is
      continue;
    }
    n = 1;
    const auto b = static_cast<unsigned char>(path[i]);
    if (b == '%' || b < 0x20 || b >= 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      s += hex;
    } else {
      s += static_cast<char>(b);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// The validator.

namespace {

// The algorithms of the manifests this checker reads, by their names in a
// manifest's file name; a manifest of any other is skipped with a note, as
// BagIt validators do.
struct algorithm {
  const char *name;
  const EVP_MD *(*md)();
};
constexpr algorithm known_algorithms[] = {
    {"md5", EVP_md5},       {"sha1", EVP_sha1},     {"sha224", EVP_sha224},
    {"sha256", EVP_sha256}, {"sha384", EVP_sha384}, {"sha512", EVP_sha512},
};

// The versions of BagIt whose bags this checker knows: RFC 8493's, and the
// drafts before it that bags are still found in.
constexpr std::pair<int, int> known_versions[] = {{0, 93}, {0, 94}, {0, 95}, {0, 96}, {0, 97}, {1, 0}};

// A tag file read whole is at most this long: a manifest of a million
// files is a tenth of it.
constexpr size_t most_tag_bytes = 64 << 20;

// A manifest's entries: path -> digest, and its findings on the way.
struct manifest {
  std::string name;  // manifest-sha256.txt
  std::string algorithm;
  const EVP_MD *md = nullptr;
  std::map<std::string, std::string> entries;
};

// Whole numbers as a tag file writes them: decimal digits only.
bool whole_number(std::string_view s, uint64_t &v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads fd to its end, at most most_tag_bytes: 0, or -1 with errno set
// (EFBIG for a longer file).
int read_whole(int fd, std::string &out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (out.size() + static_cast<size_t>(r) > most_tag_bytes) {
      errno = EFBIG;
      return -1;
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

// A tag file that BagIt has read as text must be UTF-8.
void check_utf8(const std::string &name, std::string_view text, std::vector<std::string> &findings) {
  size_t at = utf8_error_at(text);
  if (at == std::string_view::npos) return;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  findings.push_back(name + ": line " + std::to_string(line) + " is not UTF-8");
}

// The digests of one file by several algorithms, in one read of it: 0, -1
// when a read failed (errno), -2 when libcrypto did.
int hash_fd(int fd, const std::vector<const EVP_MD *> &mds, digest_list &out) {
  multi_digest d(mds);
  // As fast as larger reads, and the peak of --check stays small.
  constexpr size_t buf_size = 128 << 10;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[buf_size]);
  for (;;) {
    ssize_t r = ::read(fd, buf.get(), buf_size);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    d.add({buf.get(), static_cast<size_t>(r)});
  }
  out = d.finish();
  return d.failed() ? -2 : 0;
}

// Reads the manifest file name (manifest-ALG.txt or tagmanifest-ALG.txt):
// 1 when it is read, 0 when it is skipped (its algorithm is not known
// here), -1 when it cannot be read (a finding).
int read_manifest(int top, const std::string &name, const std::string &alg, manifest &m,
                  std::vector<std::string> &findings, std::vector<std::string> &notes, resolver how) {
  m.name = shown_path(name);
  m.algorithm = alg;
  for (const auto &a : known_algorithms)
    if (alg == a.name) m.md = a.md();
  if (!m.md) {
    notes.push_back("warning: " + m.name + ": " + shown_path(alg) + " is not an algorithm this checker knows: skipped");
    return 0;
  }
  std::string text;
  if (read_tag_file(top, name, text, findings, how) <= 0) return -1;
  check_utf8(m.name, text, findings);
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
    std::string digest = line.substr(0, sp), written, path;
    bool hex = digest.size() == hex_len;
    for (char c : digest) hex = hex && hex_value(c) >= 0;
    // sha256sum's binary-mode mark, which some writers leave in
    if (start != std::string::npos && line[start] == '*') ++start;
    if (!hex || start == std::string::npos || !decode_manifest_path(line.substr(start), written)) {
      findings.push_back(m.name + ": line " + std::to_string(lineno) + " is no entry");
      continue;
    }
    if (!normal_path(written, path)) {
      findings.push_back(m.name + ": line " + std::to_string(lineno) +
                         " names a path outside the bag: " + shown_path(written));
      continue;
    }
    if (path.empty()) {
      findings.push_back(m.name + ": line " + std::to_string(lineno) + " names no file: " + shown_path(written));
      continue;
    }
    for (char &c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!m.entries.emplace(path, digest).second)
      findings.push_back(m.name + ": " + shown_path(path) + " is listed twice");
  }
  return 1;
}

// The names in the bag's top directory, sorted.
int top_names(int top, std::vector<std::string> &names) {
  int fd = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR *d = ::fdopendir(fd);
  if (!d) {
    (void)::close(fd);  // never read
    return -1;
  }
  errno = 0;
  for (struct dirent *e; (e = ::readdir(d)) != nullptr; errno = 0)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  int e = errno;
  (void)::closedir(d);  // read only
  std::sort(names.begin(), names.end());
  errno = e;
  return e == 0 ? 0 : -1;
}

// The manifests of one kind (prefix "manifest-" or "tagmanifest-") among
// the names of the top: name, algorithm.
std::vector<std::pair<std::string, std::string>> manifests_in(const std::vector<std::string> &names,
                                                              const std::string &prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto &n : names) {
    if (n.size() > prefix.size() + 4 && n.compare(0, prefix.size(), prefix) == 0 &&
        n.compare(n.size() - 4, 4, ".txt") == 0)
      found.emplace_back(n, n.substr(prefix.size(), n.size() - prefix.size() - 4));
  }
  return found;
}

// What data/ holds: its regular files by path from the bag's top, their
// bytes; anything else is a finding.  Read by name, a directory at a time,
// never through a symlink.
struct payload_list {
  std::set<std::string> files;
  uint64_t bytes = 0;
};

void list_payload(int fd, const std::string &rel, payload_list &p, std::vector<std::string> &findings) {
  DIR *d = ::fdopendir(fd);
  if (!d) {
    findings.push_back(shown_path(rel) + ": cannot be listed: " + std::strerror(errno));
    (void)::close(fd);  // never read
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  for (struct dirent *e; (e = ::readdir(d)) != nullptr; errno = 0)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  if (errno != 0) findings.push_back(shown_path(rel) + ": cannot be listed: " + std::strerror(errno));
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    const std::string path = rel + "/" + n;
    struct stat sb {};
    if (::fstatat(::dirfd(d), n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) < 0) {
      findings.push_back(shown_path(path) + ": cannot be read: " + std::strerror(errno));
    } else if (S_ISREG(sb.st_mode)) {
      p.files.insert(path);
      p.bytes += static_cast<uint64_t>(sb.st_size);
    } else if (S_ISDIR(sb.st_mode)) {
      int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) findings.push_back(shown_path(path) + ": cannot be listed: " + std::strerror(errno));
      else list_payload(sub, path, p, findings);
    } else {
      findings.push_back(shown_path(path) + ": not a regular file (" + file_kind(sb.st_mode) + ")");
    }
  }
  (void)::closedir(d);  // read only
}

// Verifies the entries of the manifests ms against the files of the bag:
// every file is read once, for all of its algorithms.
void verify_entries(int top, const std::vector<manifest> &ms, std::vector<std::string> &findings, resolver how) {
  std::map<std::string, std::vector<const manifest *>> by_path;
  for (const auto &m : ms)
    for (const auto &[path, digest] : m.entries) by_path[path].push_back(&m);
  for (const auto &[path, lists] : by_path) {
    const std::string shown = shown_path(path);
    bag_file f = open_in_bag(top, path, false, how);
    if (f.status == open_missing) {
      for (const manifest *m : lists) findings.push_back(shown + ": listed in " + m->name + " but missing");
      continue;
    }
    if (f.status != open_ok) {
      findings.push_back(open_finding(shown, f));
      continue;
    }
    std::vector<const EVP_MD *> mds;
    for (const manifest *m : lists) mds.push_back(m->md);
    digest_list got;
    int r = hash_fd(f.fd, mds, got);
    int e = errno;
    (void)::close(f.fd);  // read only: nothing is lost at its close
    if (r == -2) {
      findings.push_back(shown + ": OpenSSL's digest failed");
      continue;
    }
    if (r < 0) {
      findings.push_back(shown + ": cannot be read: " + std::strerror(e));
      continue;
    }
    for (size_t i = 0; i < lists.size(); ++i) {
      if (got[i] != lists[i]->entries.at(path))
        findings.push_back(shown + ": " + lists[i]->algorithm + " differs from " + lists[i]->name);
    }
  }
}

// bagit.txt: the declaration, of a version and an encoding known here.
// "" when it is one, else why not.
std::string declaration_finding(int top, resolver how) {
  std::string text;
  std::vector<std::string> why;
  int r = read_tag_file(top, "bagit.txt", text, why, how);
  if (r == 0) return std::string("no bagit.txt: ") + std::strerror(ENOENT);
  if (r < 0) return why.front();
  std::vector<std::pair<std::string, std::string>> decl;
  if (utf8_error_at(text) != std::string_view::npos || !parse_bag_info(text, decl) || decl.size() != 2 ||
      decl[0].first != "BagIt-Version" || decl[1].first != "Tag-File-Character-Encoding")
    return "bagit.txt is not a BagIt declaration";
  const std::string &version = decl[0].second;
  size_t dot = version.find('.');
  uint64_t major = 0, minor = 0;
  if (dot == std::string::npos || !whole_number(std::string_view(version).substr(0, dot), major) ||
      !whole_number(std::string_view(version).substr(dot + 1), minor))
    return "bagit.txt: BagIt-Version " + shown_path(version) + " is not MAJOR.MINOR";
  bool known = false;
  for (const auto &[ma, mi] : known_versions) known = known || (major == uint64_t(ma) && minor == uint64_t(mi));
  if (!known) return "bagit.txt: BagIt-Version " + version + " is not one this checker knows (0.93 to 0.97, 1.0)";
  if (strcasecmp(decl[1].second.c_str(), "UTF-8") != 0)
    return "bagit.txt: tag files in " + shown_path(decl[1].second) + ": this checker reads UTF-8 only";
  return "";
}

}  // namespace

std::string open_finding(const std::string &what, const bag_file &f, bool directory) {
  switch (f.status) {
    case open_ok: break;
    case open_missing: return what + ": missing";
    case open_outside: return what + ": outside the bag (a symbolic link or .. leads out of it)";
    case open_special:
      return what + (directory ? ": not a directory (" : ": not a regular file (") + file_kind(f.mode) + ")";
    case open_failed: return what + ": cannot be read: " + std::strerror(f.error);
  }
  return what;
}

int read_tag_file(int top, const std::string &name, std::string &text, std::vector<std::string> &findings,
                  resolver how) {
  bag_file f = open_in_bag(top, name, false, how);
  if (f.status == open_missing) return 0;
  if (f.status != open_ok) {
    findings.push_back(open_finding(shown_path(name), f));
    return -1;
  }
  int r = read_whole(f.fd, text);
  int e = errno;
  (void)::close(f.fd);  // read only: nothing is lost at its close
  if (r < 0) {
    findings.push_back(shown_path(name) + ": cannot be read: " +
                       (e == EFBIG ? "larger than " + std::to_string(most_tag_bytes) + " bytes" : std::strerror(e)));
    return -1;
  }
  return 1;
}

check_result check_bag(int top, std::vector<std::string> &findings, std::vector<std::string> &notes, resolver how) {
  const std::string decl = declaration_finding(top, how);
  if (!decl.empty()) {
    findings.push_back(decl);
    return not_a_bag;
  }
  bag_file data = open_in_bag(top, "data", true, how);
  if (data.status == open_missing) {
    findings.push_back("no data directory");
    return not_a_bag;
  }
  if (data.status != open_ok) {
    findings.push_back(open_finding("data", data, true));
    return not_a_bag;
  }
  const size_t before = findings.size();

  payload_list payload;
  list_payload(data.fd, "data", payload, findings);

  std::vector<std::string> names;
  if (top_names(top, names) < 0) findings.push_back(std::string("the bag cannot be listed: ") + std::strerror(errno));
  std::vector<manifest> payload_ms;
  int seen = 0, skipped = 0;
  for (const auto &[name, alg] : manifests_in(names, "manifest-")) {
    ++seen;
    manifest m;
    int r = read_manifest(top, name, alg, m, findings, notes, how);
    skipped += r == 0;
    if (r <= 0) continue;
    for (const auto &[path, digest] : m.entries)
      if (path.compare(0, 5, "data/") != 0) findings.push_back(m.name + ": " + shown_path(path) + " is not in data/");
    for (const auto &p : payload.files)
      if (!m.entries.count(p)) findings.push_back(shown_path(p) + ": not listed in " + m.name);
    payload_ms.push_back(std::move(m));
  }
  if (seen == 0) findings.push_back("no payload manifest");
  else if (skipped == seen) findings.push_back("no payload manifest of an algorithm this checker knows");
  verify_entries(top, payload_ms, findings, how);

  // Payload-Oxum, when the bag has one.
  std::string text;
  if (read_tag_file(top, "bag-info.txt", text, findings, how) > 0) {
    check_utf8("bag-info.txt", text, findings);
    std::vector<std::pair<std::string, std::string>> info;
    if (!parse_bag_info(text, info)) findings.push_back("bag-info.txt: a line is no field");
    for (const auto &[label, value] : info) {
      if (label != "Payload-Oxum") continue;
      const size_t dot = value.find('.');
      uint64_t octets = 0, streams = 0;
      if (dot == std::string::npos || !whole_number(std::string_view(value).substr(0, dot), octets) ||
          !whole_number(std::string_view(value).substr(dot + 1), streams)) {
        findings.push_back("bag-info.txt: Payload-Oxum " + shown_path(value) + " is not OCTETS.STREAMS");
      } else if (octets != payload.bytes || streams != payload.files.size()) {
        findings.push_back("Payload-Oxum " + value + " but data/ holds " +
                           payload_oxum(payload.bytes, payload.files.size()));
      }
    }
  }

  std::vector<manifest> tag_ms;
  for (const auto &[name, alg] : manifests_in(names, "tagmanifest-")) {
    manifest m;
    if (read_manifest(top, name, alg, m, findings, notes, how) <= 0) continue;
    for (const auto &[path, digest] : m.entries)
      if (path.compare(0, 5, "data/") == 0) findings.push_back(m.name + ": " + shown_path(path) + " is no tag file");
    tag_ms.push_back(std::move(m));
  }
  verify_entries(top, tag_ms, findings, how);
  return findings.size() == before ? bag_valid : bag_invalid;
}

}  // namespace bag
