// Fuzzing reelmap's reading of a tape (the walker) against reeldump's: on a
// random image, with the same read size, `reelmap --json -c`, reeldump and
// reeldump -E (each in a child process, fuzz_child.h) must see the same
// tape: the same bytes and digest in every file (reeldump's disc files),
// the same records at each file mark, the same blocks, bytes and bad blocks
// in all, reeldump ending at reelmap's stop point and reeldump -E where
// reelmap's data ends (its read error exactly where reelmap could not go
// on).
//
// Input: byte 0 the read size (-b); every further byte one object of the
// image, at most 64 of them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_child.h"
#include "support/tapebuild.h"

int program_main(int argc, char **argv);  // reeldump
int reelmap_main(int argc, char **argv);

namespace {

using fuzz_child::read_file;
using fuzz_child::take_files;
using fuzz_child::write_file;

// clang-format off
constexpr const char *read_sizes[] = {"32768", "80", "800", "1048576", "100", "4096", "1", "40000"};
constexpr const char *odd_objects[] = {"GAP", "HALF", "EOM", "MISMATCH:10", "TRUNC:10", "PRIV", "PREC:5",
                                       "BADWORD", "UNREAD", "BAD:3"};
// clang-format on
constexpr size_t most_objects = 64;

std::string object_of(uint8_t b) {
  switch (b % 8) {
    case 3:
    case 4: return "FM";
    case 5: return b & 0x80 ? "BAD:" + std::to_string(1 + (b >> 3)) : "BAD";
    case 6: return b & 0x80 ? "40000" : std::to_string(1 + (b >> 3)) + "x" + std::to_string(1 + (b >> 4));
    case 7: return odd_objects[(b >> 3) % std::size(odd_objects)];
    default: return std::to_string(1 + (b >> 3) * 24);
  }
}

std::string scratch;

// A run in a child: its words are the command line, reelmap's or reeldump's.
void run_program(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::exit((args[0] == "reelmap" ? reelmap_main : program_main)(static_cast<int>(args.size()), argv.data()));
}

std::string sha256(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) abort();
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// A figure of reeldump's closing lines: "reeldump: number of NAME = N".
int64_t figure(const std::string &out, const char *name) {
  const std::regex line(std::string("reeldump: number of ") + name + " *= *([0-9]+)\n");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return -1;
  return std::stoll(m[1]);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  scratch = std::string(dir && *dir ? dir : "/tmp") + "/reelmap_fuzz-" + std::to_string(getpid());
  for (const std::string &d : {scratch, scratch + "/dump"})
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) abort();
  // libFuzzer ends a timed run by exit(); the children leave by _exit().
  (void)std::atexit([] {
    std::error_code e;
    (void)std::filesystem::remove_all(scratch, e);  // what is left in it was judged already
  });
  fuzz_child::start_zygote(run_program);
  return 0;
}

// What reeldump's run (whole: with -E) must have made of the tape that
// reelmap listed as j: "" when it did, else what differs.
std::string compare(const nlohmann::json &j, const fuzz_child::result &d, std::map<std::string, std::string> files,
                    bool whole) {
  if (d.signal != 0) return "reeldump ended by a signal";
  // Without -E the run ends at the stop point: two marks, or marks with
  // only failed reads between, after file `last`.
  const nlohmann::json &stop = j["stop"];
  const int64_t last = whole || stop.is_null() ? INT64_MAX - 1 : stop["after_file"].get<int64_t>();
  int64_t blocks = 0, bytes = 0, bad = 0;
  std::map<int64_t, const nlohmann::json *> listed;
  for (const auto &f : j["files"]) {
    const int64_t n = f["file"].get<int64_t>();
    if (n > last + 1 || (n == last + 1 && f["bytes"].get<int64_t>() != 0)) break;
    listed[n] = &f;
    blocks += f["blocks"].get<int64_t>();
    bytes += f["bytes"].get<int64_t>();
    bad += f["bad"].get<int64_t>();
    // Every file reelmap lists is the disc file reeldump made of it.
    const std::string name = "file_" + std::to_string(n);
    auto it = files.find(name);
    if (it == files.end()) return name + ": no disc file";
    if (static_cast<int64_t>(it->second.size()) != f["bytes"].get<int64_t>()) return name + ": other bytes";
    if (sha256(it->second) != f["sha256"].get<std::string>()) return name + ": another digest";
    files.erase(it);
  }
  // Disc files beyond them are the empty ones made at the last mark.
  for (const auto &[name, bytes_of] : files)
    if (!bytes_of.empty()) return name + ": a disc file reelmap does not list";
  // The records at each mark, as reeldump counts them (blocks over four).
  static const std::regex completed("reeldump: File +([0-9]+) completed, +([0-9]+) bytes \\(([0-9]+) records\\)\n");
  for (auto it = std::sregex_iterator(d.output.begin(), d.output.end(), completed); it != std::sregex_iterator();
       ++it) {
    const int64_t n = std::stoll((*it)[1]), b = std::stoll((*it)[2]), r = std::stoll((*it)[3]);
    auto f = listed.find(n);
    if (f == listed.end() ? b != 0 || r != 0
                          : (*f->second)["bytes"].get<int64_t>() != b || (*f->second)["blocks"].get<int64_t>() / 4 != r)
      return "file " + std::to_string(n) + ": other bytes or records at its mark";
  }
  if (figure(d.output, "blocks") != blocks - bad) return "other blocks read";
  if (figure(d.output, "bytes") != (bytes & 0xffffffff)) return "other bytes read";
  if (last != INT64_MAX - 1) return d.status == 0 ? "" : "no end at the stop point";
  const nlohmann::json &t = j["total"];
  if (t["blocks"] != blocks || t["bytes"] != bytes || t["bad"] != bad) return "reelmap's totals are not its files'";
  // Where the data ends: two marks or the end for both, or reeldump's read
  // error where reelmap could not go on.
  const std::string kind = j["end"]["kind"].get<std::string>();
  const bool ended = kind == "marks" || kind == "end" || kind == "eom";
  if (ended ? d.status != 0 : d.status != 6) return "the data ends elsewhere (reelmap: " + kind + ")";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string read_size = read_sizes[data[0] % std::size(read_sizes)];
  std::string desc;
  for (size_t i = 1, objects = 0; i < size && objects < most_objects; ++i, ++objects)
    desc += (desc.empty() ? "" : " ") + object_of(data[i]);
  const std::string image = scratch + "/tape.tap";
  write_file(image, tb::build(desc));

  const std::vector<std::string> map = {"reelmap", "--json", "-c", "-b", read_size, image};
  const std::vector<std::string> dump = {"reeldump", "-b", read_size, image};
  const std::vector<std::string> dump_whole = {"reeldump", "-E", "-b", read_size, image};
  const fuzz_child::result m = fuzz_child::run(map, scratch, scratch + "/reelmap.err", 20);
  const fuzz_child::result d = fuzz_child::run(dump, scratch + "/dump", scratch + "/reeldump.err", 20);
  const std::map<std::string, std::string> files = take_files(scratch + "/dump");
  const fuzz_child::result e = fuzz_child::run(dump_whole, scratch + "/dump", scratch + "/reeldump-E.err", 20);
  const std::map<std::string, std::string> files_whole = take_files(scratch + "/dump");

  std::string why, which = "reeldump";
  nlohmann::json j;
  if (m.signal != 0) {
    why = "reelmap ended by a signal";
  } else {
    j = nlohmann::json::parse(m.output, nullptr, false);
    if (j.is_discarded() || !j.contains("files") || !j.contains("end") || !j.contains("stop"))
      why = "reelmap's listing is no JSON listing";
  }
  if (why.empty()) why = compare(j, d, files, false);
  if (why.empty()) {
    which = "reeldump -E";
    why = compare(j, e, files_whole, true);
  }
  if (why.empty()) return 0;
  const fuzz_child::result &r = which == "reeldump" ? d : e;
  std::fprintf(stderr, "tape \"%s\", read size %s: %s: %s\n-- reelmap (status %d, signal %d):\n%s\n%s", desc.c_str(),
               read_size.c_str(), which.c_str(), why.c_str(), m.status, m.signal, m.output.c_str(),
               read_file(scratch + "/reelmap.err").c_str());
  std::fprintf(stderr, "-- %s (status %d, signal %d):\n%s%s", which.c_str(), r.status, r.signal, r.output.c_str(),
               read_file(scratch + (which == "reeldump" ? "/reeldump.err" : "/reeldump-E.err")).c_str());
  abort();
}
