// reelbag --resume end to end: captures of random tapes with bad blocks
// killed (SIGKILL, by strace at a chosen system call: between any two
// writes, syncs and renames, and in the middle of a record's write, torn by
// a file size limit) and resumed to the end, each bag held byte for byte
// against the bag of an uninterrupted capture and checked; a full disc
// resumed after space is freed; and the partial bags a resumption refuses,
// untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The scratch directories in memory where there is a tmpfs for them: the
// captures put every mark and file on the disc, and a few hundred of them
// run here.
const bool in_memory = [] {
  struct stat sb {};
  if (stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode) && access("/dev/shm", W_OK) == 0)
    setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();
using args_t = std::vector<std::string>;

bool exists(const std::string &p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

e2e::run_result reelbag_in(const std::string &dir, const args_t &args, off_t fsize_limit = -1) {
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = fsize_limit;
  return e2e::run(e2e::bin("reelbag"), args, o);
}

// Every regular file under dir, by its path from there.
std::map<std::string, std::string> tree(const std::string &dir) {
  std::map<std::string, std::string> m;
  std::error_code ec;
  for (const auto &e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) m[fs::relative(e.path(), dir).generic_string()] = e2e::read_file(e.path().string());
  return m;
}

// bag-info.txt without the facts of times and resumptions.
std::string lasting_info(const std::string &text) {
  std::string kept;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    bool timed = false;
    for (const char *label : {"Bagging-Date:", "Capture-Start:", "Capture-End:", "Capture-Resumed:"})
      timed = timed || line.rfind(label, 0) == 0;
    if (!timed) kept += line;
  }
  return kept;
}

// What a resumed bag holds that an uninterrupted one does not, in words; ""
// when only the log, the tag manifests and the facts of times and
// resumptions differ, as they may.
std::string bag_differences(const std::string &want_dir, const std::string &got_dir) {
  const auto want = tree(want_dir), got = tree(got_dir);
  std::string d;
  for (const auto &[name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      d += name + " is missing; ";
    } else if (name == "bag-info.txt") {
      if (lasting_info(it->second) != lasting_info(bytes)) d += "bag-info.txt differs:\n" + it->second + "\n";
    } else if (name != "capture.log" && name.rfind("tagmanifest-", 0) != 0 && it->second != bytes) {
      d += name + " differs; ";
    }
  }
  for (const auto &[name, bytes] : got)
    if (!want.count(name)) d += name + " is more; ";
  return d;
}

// ---------------------------------------------------------------------------
// Random tapes.

// A long bad stretch on a tape: none, one in a file (for
// --skip-bad-stretch), or one across a mark, whose failed reads count on
// into the next file, where the walk ends at the eleventh.
enum stretch_t { no_stretch, stretch_in_file, stretch_across_mark };

// A tape of a few files with bad blocks in them: good blocks of random
// sizes (now and then one larger than a batch of the digests), bad records
// with and without bytes, empty files and two marks with data after them,
// each of the endings a tape has, and the stretch asked for.
std::string random_tape(std::mt19937 &g, stretch_t stretch) {
  auto pick = [&g](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  std::string d;
  const int files = 2 + pick(4);
  const int stretch_in = stretch == no_stretch ? -1 : pick(files - 1);
  for (int f = 0; f < files; ++f) {
    if (f > 0 && f - 1 == stretch_in && stretch == stretch_across_mark) d += "BADx6 FM BADx6 ";
    else if (f > 0) d += pick(8) == 0 ? "FM FM " : "FM ";
    const int blocks = pick(8);
    for (int b = 0; b < blocks; ++b) {
      const int k = pick(100);
      if (k < 8) d += "BAD ";
      else if (k < 14) d += "BAD:" + std::to_string(1 + pick(300)) + " ";
      else if (k < 16) d += "140000 ";
      else d += std::to_string(1 + pick(6000)) + " ";
    }
    if (f == stretch_in && stretch == stretch_in_file) d += "BADx12 " + std::to_string(1 + pick(900)) + " ";
  }
  static const char *const endings[] = {"FM FM", "FM FM", "FM FM", "FM", "", "FM EOM 700", "EOM"};
  d += endings[pick(7)];
  return d;
}

// "BADxK" as tapebuild takes it: K BAD tokens.
std::string expand(const std::string &desc) {
  std::string out, tok;
  for (size_t pos = 0; pos <= desc.size(); ++pos) {
    if (pos < desc.size() && desc[pos] != ' ') {
      tok += desc[pos];
      continue;
    }
    if (tok.rfind("BADx", 0) == 0)
      for (int i = std::stoi(tok.substr(4)); i > 0; --i) out += "BAD ";
    else if (!tok.empty()) out += tok + " ";
    tok.clear();
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A kill point: strace delivers SIGKILL as the process enters the `when`-th
// call of `call`; with a file size limit, a write past it is cut short and
// the process is killed as the image is cut back (ftruncate), leaving a
// record torn in the middle.
struct kill_point {
  std::string call;
  int when = 0;
  off_t fsize = -1;
};

// The calls a capture makes, each numbered from its first: from the first
// rename of the journal (before it, the partial bag holds none) to the
// rename of the bag itself, where a kill leaves a partial bag without its
// journal that only waits for its name.
std::vector<kill_point> kill_points(const std::string &trace) {
  std::map<std::string, int> seen, lo, hi;
  bool journaled = false, named = false;
  size_t pos = 0;
  while (pos < trace.size() && !named) {
    size_t nl = trace.find('\n', pos);
    const std::string line = trace.substr(pos, nl - pos);
    pos = nl == std::string::npos ? trace.size() : nl + 1;
    const std::string call = line.substr(0, line.find('('));
    if (call.empty() || line.find('(') == std::string::npos) continue;
    ++seen[call];
    if (!journaled && call == "rename" && line.find("capture.journal") != std::string::npos) {
      journaled = true;
      lo = seen;
    }
    if (call == "renameat2") {
      named = true;
      hi = seen;
    }
  }
  std::vector<kill_point> points;
  for (const auto &[call, last] : hi)
    for (int when = lo[call] + 1; when <= last; ++when) points.push_back({call, when, -1});
  return points;
}

// A tape's uninterrupted bag and what the capture printed.
struct reference {
  std::string dir;  // the tape (t.tap) and its bag (bag)
  args_t args;      // the command line after reelbag
  e2e::run_result run;
  off_t image_size = 0;
};

// One capture killed at a point and resumed until it completes; "" when
// its bag is the reference's, or what went wrong.  torn: the kill left a
// record cut in the middle at the end of the image.
std::string kill_and_resume(const reference &ref, const std::string &dir, const kill_point &k, int second_kill,
                            bool &torn) {
  fs::copy_file(ref.dir + "/t.tap", dir + "/t.tap");
  const std::string strace = e2e::strace_path();
  e2e::run_opts o;
  o.dir = dir;
  o.fsize_limit = k.fsize;
  const std::string call = k.fsize >= 0 ? "ftruncate" : k.call;
  const int when = k.fsize >= 0 ? 1 : k.when;
  auto killed = e2e::run(strace,
                         e2e::traced("/dev/null",
                                     {"-e", "trace=" + call, "-e",
                                      "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when)},
                                     e2e::bin("reelbag"), ref.args),
                         o);
  if (killed.status != 128 + SIGKILL && !(k.fsize >= 0 && killed.status == 4))
    return "the capture was not cut off: status " + std::to_string(killed.status) + "\n" + killed.err;
  if (exists(dir + "/bag")) return "a bag is there after the kill";
  torn = k.fsize >= 0 && killed.status == 128 + SIGKILL &&
         static_cast<off_t>(fs::file_size(dir + "/bag.partial/data/tape.tap")) == k.fsize;
  // Now and then the resumption is killed in its turn, after a write of
  // the image, and resumed again.
  if (second_kill > 0) {
    o.fsize_limit = -1;
    auto again = e2e::run(strace,
                          e2e::traced("/dev/null",
                                      {"-e", "trace=pwritev", "-e",
                                       "inject=pwritev:signal=SIGKILL:when=" + std::to_string(second_kill)},
                                      e2e::bin("reelbag"), {"--resume", "bag"}),
                          o);
    if (again.status != 128 + SIGKILL && again.status != ref.run.status)
      return "the first resumption: status " + std::to_string(again.status) + "\n" + again.err;
  }
  if (!exists(dir + "/bag")) {
    auto r = reelbag_in(dir, {"--resume", "bag"});
    if (r.status != ref.run.status || r.out != ref.run.out)
      return "the resumption: status " + std::to_string(r.status) + ", " + r.out + r.err;
  }
  if (exists(dir + "/bag.partial")) return "bag.partial is left";
  std::string d = bag_differences(ref.dir + "/bag", dir + "/bag");
  // Each resumption in the log is a fact of bag-info.txt (a capture cut off
  // as the bag took its name was complete, and has none).
  const auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t logged = count(e2e::read_file(dir + "/bag/capture.log"), "Z resumed: ");
  if (count(e2e::read_file(dir + "/bag/bag-info.txt"), "\nCapture-Resumed: ") != logged)
    d += "bag-info.txt does not have the " + std::to_string(logged) + " resumptions of the log; ";
  auto c = reelbag_in(dir, {"--check", "bag"});
  if (c.status != 0 || c.out != "bag: valid\n") d += "reelbag --check: " + c.out + c.err;
  return d;
}

// Runs job(i) for i in [0, n) on up to 8 threads.
template <class F>
void in_parallel(size_t n, F job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min<size_t>(8, n); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < n;) job(i);
    });
  for (auto &t : threads) t.join();
}

TEST(ReelbagResume, KilledAnywhereAndResumedTheBagIsAnUninterruptedOnes) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace that can trace here: the kills cannot be placed";
  constexpr int tapes = 20, per_tape = 10;
  std::mt19937 g(34);
  std::vector<reference> refs(tapes);
  std::vector<std::string> descs(tapes);
  for (int t = 0; t < tapes; ++t) {
    reference &ref = refs[t];
    const stretch_t stretch = t % 6 == 5 ? stretch_in_file : t % 6 == 2 ? stretch_across_mark : no_stretch;
    descs[t] = expand(random_tape(g, stretch));
    ref.dir = e2e::tapes_dir({{"t.tap", descs[t]}});
    if (g() % 2) ref.args.push_back("--files");
    if (g() % 4 == 0) ref.args.push_back("--keep-source");
    if (g() % 4 == 0) ref.args.push_back("--one-thread");
    if (g() % 4 == 0) ref.args.insert(ref.args.end(), {"--info", "External-Identifier: T" + std::to_string(t)});
    if (stretch == stretch_in_file) ref.args.push_back("--skip-bad-stretch");
    ref.args.insert(ref.args.end(), {"t.tap", "bag"});
  }
  // Each tape's uninterrupted bag, and its calls counted in the same
  // capture traced.
  std::vector<std::string> traces(tapes), setup(tapes);
  in_parallel(tapes, [&](size_t t) {
    reference &ref = refs[t];
    e2e::run_opts o;
    o.dir = ref.dir;
    // Some sources compressed, read as a stream.
    if (t % 5 == 4 && e2e::run("/bin/sh", {"-c", "gzip -9 < t.tap > t.gz && mv t.gz t.tap"}, o).status != 0)
      setup[t] = "gzip failed";
    ref.run = reelbag_in(ref.dir, ref.args);
    const std::string counted = ref.dir + "/counted";
    fs::create_directory(counted);
    fs::copy_file(ref.dir + "/t.tap", counted + "/t.tap");
    o.dir = counted;
    auto r = e2e::run(strace,
                      e2e::traced(counted + "/trace",
                                  {"-e", "trace=pwritev,write,fsync,rename,renameat2,unlink,ftruncate,openat"},
                                  e2e::bin("reelbag"), ref.args),
                      o);
    if (r.status != ref.run.status) setup[t] += "traced, status " + std::to_string(r.status) + ": " + r.err;
    traces[t] = e2e::read_file(counted + "/trace");
    e2e::remove_dir(counted);
  });
  std::vector<std::vector<kill_point>> all(tapes);
  for (int t = 0; t < tapes; ++t) {
    reference &ref = refs[t];
    SCOPED_TRACE("tape " + std::to_string(t) + ": " + descs[t]);
    ASSERT_EQ(setup[t], "");
    ASSERT_TRUE(ref.run.status == 0 || ref.run.status == 2 || ref.run.status == 3) << ref.run.err;
    ref.image_size = static_cast<off_t>(fs::file_size(ref.dir + "/bag/data/tape.tap"));
    std::vector<kill_point> points = kill_points(traces[t]);
    ASSERT_GE(points.size(), static_cast<size_t>(per_tape));
    std::shuffle(points.begin(), points.end(), g);
    points.resize(per_tape);
    // Two of each tape's points tear a record in the middle instead.
    for (int i = 0; i < 2 && ref.image_size > 2048; ++i)
      points[i].fsize = 2048 + static_cast<off_t>(g() % static_cast<unsigned>(ref.image_size - 2048));
    all[t] = points;
  }
  struct job {
    int tape;
    kill_point k;
    int second_kill;
    std::string dir, result;
    bool torn = false;
  };
  std::vector<job> jobs;
  for (int t = 0; t < tapes; ++t)
    for (const kill_point &k : all[t]) jobs.push_back({t, k, g() % 5 == 0 ? 1 + static_cast<int>(g() % 6) : 0,
                                                       e2e::scratch_dir(), {}});
  const auto t0 = std::chrono::steady_clock::now();
  in_parallel(jobs.size(), [&](size_t i) {
    job &j = jobs[i];
    j.result = kill_and_resume(refs[j.tape], j.dir, j.k, j.second_kill, j.torn);
    if (j.result.empty()) e2e::remove_dir(j.dir);
  });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  size_t same = 0, torn = 0, twice = 0;
  for (const job &j : jobs) {
    torn += j.torn ? 1 : 0;
    twice += j.second_kill ? 1 : 0;
    if (j.result.empty()) {
      ++same;
      continue;
    }
    ADD_FAILURE() << "tape " << j.tape << " killed at " << j.k.call << " #" << j.k.when
                  << (j.k.fsize >= 0 ? " (a record torn at byte " + std::to_string(j.k.fsize) + ")" : "")
                  << (j.second_kill ? ", the resumption at pwritev #" + std::to_string(j.second_kill) : "") << ": "
                  << j.result << "\n  in " << j.dir << "\n  reelbag " << testing::PrintToString(refs[j.tape].args);
  }
  // A limit tears a record of the image where no disc file of --files
  // reaches it first (that is a full disc, and resumed as well): on about
  // half of the tapes.
  EXPECT_GE(torn, static_cast<size_t>(tapes / 2));
  std::printf("[ resumed  ] %zu kill points (%zu with a record torn, %zu with the resumption killed too), "
              "%zu resumed bags the same as the uninterrupted ones, in %lld ms\n",
              jobs.size(), torn, twice, same, static_cast<long long>(ms));
}

}  // namespace
