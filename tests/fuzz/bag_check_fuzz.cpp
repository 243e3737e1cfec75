// Fuzzing reelbag --check on bags made from the fuzzer's bytes: a bag as
// reelbag writes it, changed by a small script, then checked in the process
// as `reelbag --check` checks it.  Every check must end (a hang is
// libFuzzer's -timeout), must open no file outside the bag (inotify watches
// all that the script's symlinks can reach outside it), and must give a
// verdict the man page allows: valid with no finding, invalid with some, not
// a bag with the one reason; each finding and note one line of UTF-8 without
// control characters.  A bag the script left as it was (or only made its
// manifests right again) is valid, and a bag called valid passes a plain
// check of its own made here (its manifests' files inside the bag, regular,
// of their digests; data/ all listed; the Payload-Oxum).
//
// Input: byte 0 bit 0 chooses how paths are resolved (openat2, or a
// component at a time as on a kernel without it); then the script, at most
// 32 operations, each an opcode byte (modulo 13) and its operands; P is a
// byte choosing a path of the table below, T a target of a symlink (inside
// the bag or out of it):
//   0 write P L BYTES   P holds the L (modulo 64) bytes
//   1 append P L BYTES
//   2 remove P _        with all it holds
//   3 symlink P T       P a symlink to T
//   4 fifo P _, 5 device P _ (the null or the zero device), 6 directory P _
//   7 flip P O          one bit of P changed, at O times its length / 256
//   8 entry M K X ...   a line added to manifest M; K bit 0: its path is L =
//                       X (modulo 32) raw bytes that follow, else the path X
//                       of the table spelt as K bits 1-3 say ("a//b", "./a",
//                       "x/../a", out and back in...); K bits 4-5: its digest
//                       that of the file the path leads to, of a file outside
//                       the bag, or a wrong one; bit 6 sha256sum's "*" mark
//   9 map F V           field F of tape-map.json set to value V (or removed)
//   10 declare D        D odd: bagit.txt one of a table of declarations; even:
//                       a line of a table appended to bag-info.txt
//   11 reseal           the tag manifests made right for the tag files they list
//   12 repay            the payload manifests and the Payload-Oxum made right
//                       for what data/ holds
// An operation cut short by the end of the input is left out.  The script's
// own changes never go through a symlink, so that it changes nothing outside
// the bag.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "reelbag/capture.h"
#include "reelbag/check.h"
#include "reelbag/digest.h"
#include "support/tapebuild.h"

namespace fs = std::filesystem;

namespace {

std::string scratch;  // holds outside/ and bag/
std::string outside;  // what lies outside the bag, watched
std::string bag_path;
int notify = -1;  // inotify, on everything outside the bag that a symlink can reach
std::vector<std::pair<std::string, std::string>> made;  // the files of the bag as reelbag made it, in order

[[noreturn]] void finding(const std::string &what) {
  std::fprintf(stderr, "bag_check_fuzz: %s\n", what.c_str());
  abort();
}

// clang-format off
const char *const paths[] = {
    "bagit.txt", "bag-info.txt", "manifest-sha256.txt", "manifest-sha512.txt", "manifest-md5.txt",
    "manifest-foo.txt", "tagmanifest-sha256.txt", "tagmanifest-sha512.txt", "tagmanifest-\xff\x1b.txt",
    "tape-map.json", "capture.log", "data", "data/tape.tap", "data/file_0", "data/file_1", "data/sub",
    "data/sub/x", "evil", "evil/secret", "fifo", "loop", "fetch.txt", "data/file_0/x",
};
const char *const manifests[] = {
    "manifest-sha256.txt", "manifest-sha512.txt", "manifest-md5.txt", "tagmanifest-sha256.txt",
    "tagmanifest-sha512.txt", "manifest-foo.txt",
};
// Targets of symlinks: "@" stands for the outside directory's absolute path.
const char *const targets[] = {
    "../outside/secret", "../../outside/secret", "../outside", "../../outside", "..", "../..", "@/secret", "@",
    "@/zero", "@/fifo", "/dev/zero", "../outside/fifo", "../../outside/zero", "../bag/data/tape.tap",
    ".", "data", "tape.tap", "data/tape.tap", "../data/tape.tap", "file_0", "fifo", "loop", "capture.log",
    "../capture.log", "sub", "nothing", "../tape-map.json", "data/file_1",
};
const char *const map_fields[] = {
    "/read_size", "/start", "/start/file", "/start/block", "/files", "/files/0", "/files/0/blocks",
    "/files/0/sha256", "/files/0/sizes", "/files/0/sizes/0/count", "/files/0/sizes/0/size", "/files/1/file",
    "/total", "/total/blocks", "/end", "/end/kind", "/version", "/status", "/stop", "/kind", "/tape", "/labels",
    "/files/0/sizes/0/bad", "/end/after_mark", "/format", "/compression",
};
const char *const map_values[] = {
    "0", "1", "-1", "4611686018427387904", "18446744073709551615", "1.5", "\"x\"", "\"1048576\"", "null", "true",
    "{}", "[]", "{\"file\":0}", "1048576", "1048577", "\"marks\"", "2", "3", "80", "[{\"size\":80,\"count\":1}]",
    "\"0000000000000000000000000000000000000000000000000000000000000000\"", "1e300", "{\"volume\":\"X\"}",
};
const char *const declarations[] = {
    "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n",
    "BagIt-Version: 0.97\r\nTag-File-Character-Encoding: UTF-8\r\n",
    "BagIt-Version: banana\nTag-File-Character-Encoding: UTF-8\n",
    "BagIt-Version: 2.0\nTag-File-Character-Encoding: UTF-8\n",
    "BagIt-Version: 1.0\nTag-File-Character-Encoding: ISO-8859-1\n",
    "\357\273\277BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n",
    "BagIt-Version: 1.0\n",
    "BagIt-Version: 1.\nTag-File-Character-Encoding: UTF-8\n",
    "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\nMore: 1\n",
    "BagIt-Version: 99999999999999999999.0\nTag-File-Character-Encoding: utf-8\n",
    "",
};
const char *const info_lines[] = {
    "Payload-Oxum: 0.0\n", "Payload-Oxum: -1.-1\n", "Payload-Oxum: 1.2.3\n", "Payload-Oxum: 99999999999999999999.1\n",
    "Contact-Name: \xff\n", "  continued\n", "no colon\n", "Payload-Oxum:\n", "External-Description: caf\xc3\xa9\n",
    "\n",
};
// clang-format on

// ---------------------------------------------------------------------------
// The script's own changes, beneath the bag and never through a symlink.

int bag_fd = -1;

int open_here(const std::string &path, int flags, mode_t mode = 0666) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, bag_fd, path.c_str(), &how, sizeof how));
}

// The directory holding path, opened: -1 when it is not one reached without symlinks.
int parent_of(const std::string &path, std::string &name) {
  size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return open_here(slash == std::string::npos ? "." : path.substr(0, slash), O_RDONLY | O_DIRECTORY);
}

void put(const std::string &path, const std::string &bytes, bool append) {
  int fd = open_here(path, O_WRONLY | O_CREAT | O_NONBLOCK | (append ? O_APPEND : O_TRUNC));
  if (fd < 0) return;  // a directory, a FIFO, a path through a symlink: left as it is
  struct stat sb {};
  if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
}

bool get(const std::string &path, std::string &bytes, bool follow) {
  bytes.clear();
  int fd =
      follow ? openat(bag_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : open_here(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat sb {};
  bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  char buf[65536];
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return ok;
}

void make_node(const std::string &path, int kind, unsigned char b) {
  std::string name;
  int dir = parent_of(path, name);
  if (dir < 0) return;
  if (kind == 0) {
    // by its directory, reached without a symlink; a symlink is removed,
    // not what it leads to
    std::error_code ec;
    fs::remove_all("/proc/self/fd/" + std::to_string(dir) + "/" + name, ec);
  } else if (kind == 1) {
    (void)symlinkat(targets[b % std::size(targets)][0] == '@'
                        ? (outside + (targets[b % std::size(targets)] + 1)).c_str()
                        : targets[b % std::size(targets)],
                    dir, name.c_str());
  } else if (kind == 2) {
    (void)mkfifoat(dir, name.c_str(), 0666);
  } else if (kind == 3) {
    (void)mknodat(dir, name.c_str(), S_IFCHR | 0666, makedev(1, b & 1 ? 3 : 5));  // null or zero, where allowed
  } else {
    (void)mkdirat(dir, name.c_str(), 0777);
  }
  close(dir);
}

// A path of the table as a manifest may spell it: as it is, its first
// slash doubled, after "./", with a slash or "/." after it, after a part and
// "..", or out of the bag and back in.
std::string spelt(const std::string &p, unsigned how) {
  switch (how) {
    case 1: return p.find('/') == std::string::npos ? p : p.substr(0, p.find('/')) + "/" + p.substr(p.find('/'));
    case 2: return "./" + p;
    case 3: return p + "/";
    case 4: return "x/../" + p;
    case 5: return p + "/.";
    case 6: return "../bag/" + p;
    default: return p;
  }
}

std::string hex_digest(const EVP_MD *md, const std::string &bytes) {
  bag::multi_digest d({md});
  d.add({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
  return d.finish()[0];
}

const EVP_MD *md_of(const std::string &manifest) {
  if (manifest.find("sha512") != std::string::npos) return EVP_sha512();
  if (manifest.find("md5") != std::string::npos) return EVP_md5();
  return EVP_sha256();
}

// The tag manifests made right for the tag files they list, read as they
// lead (through a symlink out of the bag too, so that a check that followed
// it would find them right).
void reseal() {
  for (const char *m : {"tagmanifest-sha256.txt", "tagmanifest-sha512.txt"}) {
    std::string text, out, bytes;
    if (!get(m, text, false)) continue;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      size_t sp = line.find("  ");
      if (sp == std::string::npos) continue;
      const std::string name = line.substr(sp + 2);
      if (get(name, bytes, true)) out += hex_digest(md_of(m), bytes) + "  " + name + "\n";
    }
    put(m, out, false);
  }
}

// The payload manifests and the Payload-Oxum made right for what data/
// holds, its regular files (no symlink followed).
void repay() {
  std::map<std::string, std::string> files;
  std::error_code ec;
  struct stat sb {};
  if (lstat((bag_path + "/data").c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
  for (auto it = fs::recursive_directory_iterator(bag_path + "/data", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = "data/" + fs::relative(it->path(), bag_path + "/data", ec).generic_string(), bytes;
    if (rel.find_first_of("%\r\n") == std::string::npos && get(rel, bytes, false)) files[rel] = bytes;
  }
  uint64_t total = 0;
  for (const char *m : {"manifest-sha256.txt", "manifest-sha512.txt"}) {
    std::string out;
    total = 0;
    for (const auto &[rel, bytes] : files) {
      out += hex_digest(md_of(m), bytes) + "  " + rel + "\n";
      total += bytes.size();
    }
    put(m, out, false);
  }
  std::string info, out;
  if (!get("bag-info.txt", info, false)) return;
  for (size_t pos = 0; pos < info.size();) {
    size_t nl = info.find('\n', pos);
    std::string line = info.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
    pos = nl == std::string::npos ? info.size() : nl + 1;
    if (line.rfind("Payload-Oxum:", 0) == 0)
      line = "Payload-Oxum: " + std::to_string(total) + "." + std::to_string(files.size()) + "\n";
    out += line;
  }
  put("bag-info.txt", out, false);
}

void set_map_field(unsigned char f, unsigned char v) {
  std::string text;
  if (!get(capture::map_name, text, false)) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  try {
    const nlohmann::ordered_json::json_pointer p(map_fields[f % std::size(map_fields)]);
    if (v % (std::size(map_values) + 1) == std::size(map_values)) {
      // removed
      if (j.contains(p.parent_pointer()) && j[p.parent_pointer()].is_object()) j[p.parent_pointer()].erase(p.back());
    } else {
      j[p] = nlohmann::ordered_json::parse(map_values[v % (std::size(map_values) + 1)]);
    }
  } catch (const nlohmann::json::exception &) {
    return;  // a field of a part that has another type: nothing set
  }
  put(capture::map_name, j.dump() + "\n", false);
}

// ---------------------------------------------------------------------------
// What the check must not do, and what it must say.

// The events of the watches since the last call: a finding when anything
// outside the bag was opened or read.
void outside_untouched(const std::string &when) {
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = read(notify, buf, sizeof buf)) > 0;) {
    for (char *p = buf; p < buf + n;) {
      auto *e = reinterpret_cast<struct inotify_event *>(p);
      p += sizeof *e + e->len;
      // The scratch directory's watch sees its children opened: the bag's
      // own opening is none of outside's.
      if (e->wd == 1 && e->len > 0 && std::strcmp(e->name, "bag") == 0) continue;
      if (!when.empty())
        finding(when + " opened something outside the bag: " + (e->len > 0 ? e->name : "a watched directory"));
    }
  }
}

bool one_clean_line(const std::string &s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return bag::utf8_error_at(s) == std::string::npos;
}

// A plain check of the bag's manifests: 1 when it passes, 0 when it fails,
// -1 when its entries are spelt in ways it does not judge (% escapes, "./",
// "//", "..").
int plain_check(std::string &why) {
  const std::string real_bag = fs::canonical(bag_path).string() + "/";
  bool any = false;
  std::set<std::string> payload;
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bag_path + "/data", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) return why = "a symlink in data/", 0;
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) return why = "a special file in data/", 0;
    payload.insert("data/" + fs::relative(it->path(), bag_path + "/data", ec).generic_string());
    bytes += it->file_size(ec);
  }
  for (const char *m : {"manifest-sha256.txt", "manifest-sha512.txt", "manifest-md5.txt", "tagmanifest-sha256.txt",
                        "tagmanifest-sha512.txt"}) {
    std::string text;
    if (!get(m, text, true)) continue;
    const bool tags = m[0] == 't';
    any = any || !tags;
    std::set<std::string> listed;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.empty()) continue;
      size_t sp = line.find("  ");
      if (sp == std::string::npos) return -1;
      const std::string path = line.substr(sp + 2), digest = line.substr(0, sp);
      if (path.empty() || path[0] == ' ' || path.find_first_of("%\r\t*") != std::string::npos ||
          path.find("//") != std::string::npos || path.find("./") != std::string::npos ||
          path.find("/.") != std::string::npos || path[0] == '.' || path.back() == '/' || path.back() == '.' ||
          digest.find_first_of(" \t") != std::string::npos)
        return -1;
      const fs::path full = fs::weakly_canonical(bag_path + "/" + path, ec);
      if (ec || full.string().rfind(real_bag, 0) != 0) return why = path + " is outside the bag", 0;
      std::string content;
      if (!get(path, content, true)) return why = path + " is no regular file", 0;
      std::string lower = digest;
      for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (hex_digest(md_of(m), content) != lower) return why = path + ": another digest in " + m, 0;
      listed.insert(path);
    }
    if (!tags && listed != payload) return why = std::string("the payload is not what ") + m + " lists", 0;
  }
  if (!any) return why = "no payload manifest", 0;
  std::string info;
  if (get("bag-info.txt", info, true)) {
    const std::string want = std::to_string(bytes) + "." + std::to_string(payload.size());
    for (size_t pos = 0; pos < info.size();) {
      size_t nl = info.find('\n', pos);
      std::string line = info.substr(pos, nl - pos);
      pos = nl == std::string::npos ? info.size() : nl + 1;
      if (line.rfind("Payload-Oxum:", 0) != 0) continue;
      std::string value = line.substr(13);
      value.erase(0, value.find_first_not_of(" \t"));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      if (value != want) return why = "Payload-Oxum " + value + " where data/ holds " + want, 0;
    }
  }
  return 1;
}

// The bag as reelbag made it, written afresh.
void make_bag() {
  std::error_code ec;
  fs::remove_all(bag_path, ec);
  if (mkdir(bag_path.c_str(), 0777) != 0 || mkdir((bag_path + "/data").c_str(), 0777) != 0) abort();
  for (const auto &[path, bytes] : made) {
    int fd = open((bag_path + "/" + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // One allocation above 64 MiB is a finding: the check's memory is bounded
  // by its own buffers, whatever the bag holds.  Set here unless the command
  // line sets it.
  static std::vector<char *> args(*argv, *argv + *argc);
  static char limit[] = "-malloc_limit_mb=64";
  bool given = false;
  for (char *a : args) given = given || std::strncmp(a, "-malloc_limit_mb=", 17) == 0;
  if (!given) {
    args.insert(args.begin() + 1, limit);
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
  }

  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  scratch = std::string(dir && *dir ? dir : "/tmp") + "/bag_check_fuzz-" + std::to_string(getpid());
  outside = scratch + "/outside";
  bag_path = scratch + "/bag";
  for (const std::string &d : {scratch, outside, outside + "/dir"})
    if (mkdir(d.c_str(), 0700) != 0) abort();
  for (const std::string &f : {outside + "/secret", outside + "/dir/file"}) {
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, "secret\n", 7) != 7) abort();
    close(fd);
  }
  if (mkfifo((outside + "/fifo").c_str(), 0600) != 0) abort();
  (void)mknod((outside + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5));  // where devices may be made

  // The bag of a small tape, made by reelbag's capture in a child process
  // (it takes signals for its own), then kept in memory.
  const std::string image = scratch + "/tape.tap";
  {
    const std::string bytes = tb::build("800x3 FM 1024 801 FM 500 FM FM");
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(fd);
  }
  (void)std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    capture::request rq;
    rq.tape = image.c_str();
    rq.bag = bag_path;
    rq.shape.files = true;
    rq.shape.read_size = 32768;  // as -b 32768: the check walks with the read size of the map
    _exit(capture::run(rq));
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) finding("reelbag made no bag");
  for (const auto &e : fs::recursive_directory_iterator(bag_path)) {
    if (!e.is_regular_file()) continue;
    std::string bytes;
    FILE *f = fopen(e.path().c_str(), "rb");
    char buf[65536];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    if (f) fclose(f);
    made.emplace_back(fs::relative(e.path(), bag_path).generic_string(), bytes);
  }
  std::error_code ec;
  fs::remove_all(bag_path, ec);
  (void)unlink(image.c_str());

  notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, scratch.c_str(), IN_OPEN | IN_ACCESS) != 1 ||
      inotify_add_watch(notify, outside.c_str(), IN_OPEN | IN_ACCESS) < 0 ||
      inotify_add_watch(notify, (outside + "/dir").c_str(), IN_OPEN | IN_ACCESS) < 0)
    finding(std::string("no inotify: ") + std::strerror(errno));
  // libFuzzer ends a timed run by exit().
  (void)std::atexit([] {
    std::error_code e;
    (void)fs::remove_all(scratch, e);  // what is left in it was judged already
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bag::resolver how = data[0] & 1 ? bag::resolve_by_components : bag::resolve_auto;
  make_bag();
  bag_fd = open(bag_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bag_fd < 0) abort();
  bool changed = false;  // the bag is no longer as reelbag made it
  size_t i = 1;
  auto have = [&](size_t n) { return i + n <= size; };
  for (int ops = 0; ops < 32 && have(1); ++ops) {
    const uint8_t op = data[i] % 13;
    if (op == 11 || op == 12) {  // reseal, repay: no operand
      ++i;
      if (op == 11) {
        reseal();  // of a bag as reelbag made it: the same tag manifests
      } else {
        repay();  // its own order of lines: the tag manifests no longer fit
        changed = true;
      }
      continue;
    }
    if (!have(2)) break;
    const uint8_t a = data[i + 1];
    const std::string path = paths[a % std::size(paths)];
    changed = true;
    if (op == 0 || op == 1) {  // write, append
      if (!have(3) || !have(3 + data[i + 2] % 64)) break;
      const size_t len = data[i + 2] % 64;
      put(path, std::string(reinterpret_cast<const char *>(data + i + 3), len), op == 1);
      i += 3 + len;
    } else if (op >= 2 && op <= 6) {  // remove, symlink, fifo, device, directory
      if (!have(3)) break;
      make_node(path, op - 2, data[i + 2]);
      i += 3;
    } else if (op == 7) {  // flip
      if (!have(3)) break;
      std::string bytes;
      if (get(path, bytes, false) && !bytes.empty()) {
        bytes[bytes.size() * data[i + 2] / 256] ^= static_cast<char>(1 << (data[i + 2] & 7));
        put(path, bytes, false);
      }
      i += 3;
    } else if (op == 8) {  // entry
      if (!have(4)) break;
      const std::string m = manifests[a % std::size(manifests)];
      const uint8_t k = data[i + 2];
      std::string entry;
      if (k & 1) {
        const size_t len = data[i + 3] % 32;
        if (!have(4 + len)) break;
        entry.assign(reinterpret_cast<const char *>(data + i + 4), len);
        i += 4 + len;
      } else {
        entry = spelt(paths[data[i + 3] % std::size(paths)], (k >> 1) & 7);
        i += 4;
      }
      std::string bytes;
      const EVP_MD *md = md_of(m);
      std::string digest = (k >> 4 & 3) % 3 == 0
                               ? (get(entry, bytes, true) ? hex_digest(md, bytes) : hex_digest(md, ""))
                           : (k >> 4 & 3) % 3 == 1 ? hex_digest(md, "secret\n")
                                                   : std::string(2 * EVP_MD_get_size(md), (k & 0x80) ? 'F' : '0');
      put(m, digest + ((k & 0x40) ? " *" : "  ") + entry + "\n", true);
    } else if (op == 9) {  // map
      if (!have(3)) break;
      set_map_field(a, data[i + 2]);
      i += 3;
    } else {  // 10: bagit or info
      if (a & 1) put("bagit.txt", declarations[(a >> 1) % std::size(declarations)], false);
      else put("bag-info.txt", info_lines[(a >> 1) % std::size(info_lines)], true);
      i += 2;
    }
  }
  outside_untouched("");  // the script's own reading of what it made
  const check::report r = check::run(bag_path, how);
  outside_untouched(how == bag::resolve_auto ? "the check" : "the check by components");

  if (getenv("SHOW")) {
    fprintf(stderr, "verdict %d changed %d\n", r.verdict, changed);
    for (auto &f : r.notes) fprintf(stderr, "  note %s\n", f.c_str());
    for (auto &f : r.findings) fprintf(stderr, "  %s\n", f.c_str());
  }
  // The verdicts of the man page.
  switch (r.verdict) {
    case bag::bag_valid:
      if (!r.findings.empty()) finding("valid, with findings");
      break;
    case bag::bag_invalid:
      if (r.findings.empty()) finding("invalid, without a finding");
      break;
    case bag::not_a_bag:
      if (r.findings.size() != 1) finding("not a bag, with other than one reason");
      break;
    default: finding("a verdict of no kind");
  }
  for (const auto &lines : {r.findings, r.notes})
    for (const auto &f : lines)
      if (!one_clean_line(f)) finding("a line that is not one line of UTF-8: " + bag::shown_path(f));
  if (!changed && r.verdict != bag::bag_valid) finding("the bag as reelbag made it is not valid: " + r.findings[0]);
  if (r.verdict == bag::bag_valid) {
    std::string why;
    if (plain_check(why) == 0) finding("valid, but " + bag::shown_path(why));
  }
  close(bag_fd);
  return 0;
}
