// reelbag --resume end to end: captures of random tapes with bad blocks
// killed (SIGKILL, by strace at a chosen system call: between any two
// writes, syncs and renames, and in the middle of a record's write, torn by
// a file size limit) and resumed to the end, each bag held byte for byte
// against the bag of an uninterrupted capture and checked; labelled
// volumes killed at each mark; a full disc resumed after space is freed;
// and the partial bags a resumption refuses, untouched.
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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/labelbuild.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The captures put every mark and file on the disc, and a few hundred of
// them run here.
const bool in_memory = (e2e::scratch_in_memory(), true);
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
  // Under the sanitizers every run of a program costs about ten times as
  // much: a quarter of the tapes there.
#ifdef __SANITIZE_ADDRESS__
  constexpr int tapes = 5;
#else
  constexpr int tapes = 20;
#endif
  constexpr int per_tape = 10;
  std::mt19937 g(34);
  std::vector<reference> refs(tapes);
  std::vector<std::string> descs(tapes);
  for (int t = 0; t < tapes; ++t) {
    reference &ref = refs[t];
    const stretch_t stretch = t % 6 == 3 ? stretch_in_file : t % 6 == 2 ? stretch_across_mark : no_stretch;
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


// A labelled volume (an empty data set, whose two marks are a stop point,
// then one of data, then IBM labels' short data set) killed as it enters
// each rename of its journal, and mid-block in each file: the labels of the
// whole files are read back with them, so the map, the data sets and the
// volume's facts in bag-info.txt are those of the uninterrupted capture.
TEST(ReelbagResume, ALabelledVolumeKilledAtEachMark) {
  if (e2e::strace_path().empty()) GTEST_SKIP() << "no strace that can trace here: the kills cannot be placed";
  const std::string ansi = lb::ansi_set("JUNK", 1, "", 0, true) + lb::ansi_set("B", 2, "512x3 BAD 512", 5) + "FM";
  const std::string ibm = lb::ibm_set("LOST", 1, "800x9", 10, true) + "FM";
  std::vector<reference> refs(2);
  const std::string descs[] = {ansi, ibm};
  std::vector<std::pair<size_t, kill_point>> points;
  for (size_t t = 0; t < refs.size(); ++t) {
    reference &ref = refs[t];
    ref.dir = e2e::tapes_dir({{"t.tap", descs[t]}});
    ref.args = {"--files", "t.tap", "bag"};
    ref.run = reelbag_in(ref.dir, ref.args);
    ASSERT_EQ(ref.run.status, 2) << ref.run.err;
    ASSERT_NE(e2e::read_file(ref.dir + "/bag/bag-info.txt").find("\nTape-Labels: "), std::string::npos);
    for (int when = 2; when <= 8; ++when) points.push_back({t, {"rename", when, -1}});
    for (int when = 2; when <= 12; when += 2) points.push_back({t, {"pwritev", when, -1}});
  }
  std::vector<std::string> results(points.size());
  in_parallel(points.size(), [&](size_t i) {
    const std::string dir = e2e::scratch_dir();
    bool torn = false;
    results[i] = kill_and_resume(refs[points[i].first], dir, points[i].second, 0, torn);
    // A tape of fewer calls than that is not cut off.
    if (results[i].rfind("the capture was not cut off: status 2", 0) == 0) results[i].clear();
    if (results[i].empty()) e2e::remove_dir(dir);
    else results[i] += "\n  in " + dir;
  });
  for (size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(results[i], "") << descs[points[i].first] << ": " << points[i].second.call << " #"
                              << points[i].second.when;
}

// ---------------------------------------------------------------------------
// A full disc, and what a resumption says.

// A capture of tape.tap into bag that a full disc (a file size limit) cuts
// off in file 1: its journal has file 0 whole.
constexpr const char *small_tape = "800x3 FM 1024 BAD 801 FM 700x2 FM 600 FM FM";
constexpr off_t disc_full_at = 3500;

TEST(ReelbagResume, AFullDiscThenResumedAfterSpaceIsFreed) {
  for (const args_t &opts : {args_t{}, args_t{"--files", "--keep-source"}}) {
    SCOPED_TRACE(testing::PrintToString(opts));
    const std::string dir = e2e::tapes_dir({{"tape.tap", small_tape}});
    args_t args = opts;
    args.insert(args.end(), {"tape.tap", "bag"});
    const std::string ref = e2e::scratch_dir();
    fs::copy_file(dir + "/tape.tap", ref + "/tape.tap");
    auto whole = reelbag_in(ref, args);
    ASSERT_EQ(whole.status, 2) << whole.err;

    auto full = reelbag_in(dir, args, disc_full_at);
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err,
              "reelbag: bad block: file 1 block 1\n"
              "reelbag: writing data/tape.tap: File too large\n"
              "reelbag: no bag: the partial capture is left in bag.partial with its log (capture.log)\n"
              "reelbag: to go on where it stopped: reelbag --resume bag\n"
              "reelbag: to discard it: rm -r bag.partial\n");
    ASSERT_TRUE(exists(dir + "/bag.partial/capture.journal"));
    // Space freed: the same capture goes on after file 0, and is the one
    // the disc would have held.
    auto r = reelbag_in(dir, {"--resume", "bag"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, whole.out);
    EXPECT_EQ(r.err,
              "reelbag: bag.partial: going on at file 1 of tape.tap, after the 1 whole files it holds\n"
              "reelbag: bad block: file 1 block 1\n");
    EXPECT_EQ(bag_differences(ref + "/bag", dir + "/bag"), "");
    EXPECT_FALSE(exists(dir + "/bag/capture.journal"));
    const std::string log = e2e::read_file(dir + "/bag/capture.log");
    const std::string t = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
    const std::string cmd = e2e::bin("reelbag") + " --resume bag";
    EXPECT_TRUE(std::regex_search(
        log, std::regex(t + " failed: writing data/tape.tap: File too large\n" + t + " resumed: reelbag \\(reeltools\\) " +
                        REELTOOLS_VERSION + ": [^\n]*--resume bag\n" + t + " source: tape\\.tap \\(image\\)\n" + t +
                        " checked: 1 whole files in the first 2428 bytes of data/tape\\.tap \\(3 blocks, 2400 bytes, 0 bad "
                        "blocks\\), their map and digests made again from it; what followed them is cut\n" +
                        t + " position: file 1, block 0 \\(by its position in the image\\)\n" + t +
                        " bad block: file 1 block 1\n")))
        << log;
    EXPECT_TRUE(std::regex_search(e2e::read_file(dir + "/bag/bag-info.txt"),
                                  std::regex("\nCapture-End: " + t + "\nCapture-Resumed: " + t + ", at file 1\n")));
    auto c = reelbag_in(dir, {"--check", "bag"});
    EXPECT_EQ(c.out, "bag: valid\n") << c.err;
  }
}

// ---------------------------------------------------------------------------
// What a resumption refuses, and leaves as it found it.

TEST(ReelbagResume, RefusedWithAReasonAndNothingChanged) {
  struct refusal {
    const char *name;
    std::string fault;  // a shell command in the directory of the partial bag, after the cut-off capture
    args_t args;        // of reelbag
    std::string err;
  };
  const std::string cannot = ": the capture cannot go on; discard it (rm -r bag.partial) and capture again\n";
  const std::string usage = "Try 'reelbag --help' for more information.\n";
  // clang-format off
  const std::vector<refusal> cases = {
      {"no partial bag", "", {"--resume", "other"}, "reelbag: other.partial is not there: no capture of other to go on with\n"},
      {"a complete bag", "mkdir bag", {"--resume", "bag"}, "reelbag: bag exists: a complete bag has no capture to go on with\n"},
      {"no journal", "rm bag.partial/capture.journal", {"--resume", "bag"},
       "reelbag: bag.partial holds no journal (capture.journal): it cannot go on; discard it (rm -r bag.partial) "
       "and capture again\n"},
      {"a journal of no JSON", "echo '{\"journal\":1,' > bag.partial/capture.journal", {"--resume", "bag"},
       "reelbag: bag.partial/capture.journal: not a journal (no JSON object): the capture cannot go on\n"},
      {"a journal field out of range",
       "sed -i 's/\"read_size\":[0-9]*/\"read_size\":0/' bag.partial/capture.journal", {"--resume", "bag"},
       "reelbag: bag.partial/capture.journal: read_size is not a number in its range: the capture cannot go on\n"},
      {"a journal of another version", "sed -i 's/\"journal\":1/\"journal\":7/' bag.partial/capture.journal",
       {"--resume", "bag"},
       "reelbag: bag.partial/capture.journal: a journal of another version of reelbag: the capture cannot go on\n"},
      {"an image shorter than its journal", "truncate -s 2000 bag.partial/data/tape.tap", {"--resume", "bag"},
       "reelbag: bag.partial: data/tape.tap holds 0 whole files, where its journal has 1" + cannot},
      {"an image whose whole files differ from the journal",
       "sed -i 's/\"blocks\":3/\"blocks\":4/' bag.partial/capture.journal", {"--resume", "bag"},
       "reelbag: bag.partial: data/tape.tap: its 1 whole files end at byte 2428 and hold 3 blocks, 2400 bytes, 0 bad "
       "blocks; its journal has byte 2428, 4 blocks, 2400 bytes, 0 bad blocks" + cannot},
      {"a disc file that is not the image's", "printf x | dd of=bag.partial/data/file_0 bs=1 seek=7 conv=notrunc 2>/dev/null",
       {"--resume", "bag"}, "reelbag: bag.partial: data/file_0 is not the tape file data/tape.tap holds" + cannot},
      {"a disc file missing", "rm bag.partial/data/file_0", {"--resume", "bag"},
       "reelbag: bag.partial: data/file_0 cannot be read: No such file or directory" + cannot},
      {"a file that is no capture's in data/", "echo notes > bag.partial/data/notes.txt", {"--resume", "bag"},
       "reelbag: bag.partial: data/notes.txt is no file of this capture" + cannot},
      {"the source changed", "touch -d '2001-01-01' tape.tap", {"--resume", "bag"},
       "reelbag: tape.tap changed since the capture of bag.partial began (its size or its time): the capture "
       "cannot go on with it\n"},
      {"the source gone", "mv tape.tap gone.tap", {"--resume", "bag"},
       "reelbag: cannot open tape.tap, which bag.partial was captured from: No such file or directory\n"},
      {"the source no image now", "rm tape.tap && mkfifo tape.tap", {"--resume", "bag"},
       "reelbag: tape.tap is no image now, as it was when the capture of bag.partial began\n"},
      {"an option given", "", {"--resume", "--files", "bag"},
       "reelbag: --resume takes the options of the capture from its journal, not --files\n" + usage},
      {"a tape given", "", {"--resume", "tape.tap", "bag"}, "reelbag: --resume takes one bag\n" + usage},
      {"with --check", "", {"--resume", "--check", "bag"}, "reelbag: --check and --resume do not go together\n" + usage},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = e2e::tapes_dir({{"tape.tap", small_tape}});
    auto cut = reelbag_in(dir, {"--files", "tape.tap", "bag"}, disc_full_at);
    ASSERT_EQ(cut.status, 4) << cut.err;
    if (!c.fault.empty()) {
      e2e::run_opts o;
      o.dir = dir;
      ASSERT_EQ(e2e::run("/bin/sh", {"-c", c.fault}, o).status, 0);
    }
    const auto before = tree(dir);
    auto r = reelbag_in(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(dir), before);
  }
}

// A capture cut off as the bag took its name (its journal already gone)
// leaves a whole bag under the partial name: it is named, if its own check
// passes, and the capture's line printed; otherwise it is refused.  A
// capture from a pipe, which cannot be read again, is captured again.
TEST(ReelbagResume, WholeButNotNamedAndFromAPipe) {
  const std::string dir = e2e::tapes_dir({{"tape.tap", small_tape}});
  auto whole = reelbag_in(dir, {"tape.tap", "bag"});
  ASSERT_EQ(whole.status, 2) << whole.err;
  fs::rename(dir + "/bag", dir + "/bag.partial");
  auto r = reelbag_in(dir, {"--resume", "bag.partial"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, whole.out);
  EXPECT_EQ(r.err, "reelbag: bag.partial was complete, its check passes: named bag\n");
  EXPECT_TRUE(exists(dir + "/bag/bagit.txt"));

  fs::rename(dir + "/bag", dir + "/bag.partial");
  e2e::run_opts o;
  o.dir = dir;
  ASSERT_EQ(e2e::run("/bin/sh", {"-c", "printf x | dd of=bag.partial/data/tape.tap bs=1 seek=9 conv=notrunc 2>&1"}, o)
                .status,
            0);
  const auto before = tree(dir);
  r = reelbag_in(dir, {"--resume", "bag"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "reelbag: bag.partial holds no journal (capture.journal) and its check finds 3 faults (reelbag --check "
            "bag.partial): it cannot go on; discard it (rm -r bag.partial) and capture again\n");
  EXPECT_EQ(tree(dir), before);

  const std::string piped = e2e::tapes_dir({{"tape.tap", small_tape}});
  o.dir = piped;
  o.fsize_limit = disc_full_at;
  auto cut = e2e::run("/bin/sh", {"-c", "cat tape.tap | '" + e2e::bin("reelbag") + "' /dev/stdin bag"}, o);
  EXPECT_EQ(cut.status, 4);
  EXPECT_NE(cut.err.find("reelbag: to discard it: rm -r bag.partial; to capture again, discard it, put the tape back"),
            std::string::npos)
      << cut.err;
  r = reelbag_in(piped, {"--resume", "bag"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "reelbag: bag.partial was captured from a pipe (/dev/stdin), whose bytes cannot be read again: it cannot "
            "go on; discard it (rm -r bag.partial) and capture again\n");
}

}  // namespace
