// Everyday use of the tape programs: the reason of every failure, the report
// as it streams, the status line of a long run, the search for a free name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/report.h"
#include "support/run.h"
#include "support/tapebuild.h"
#include "support/watch.h"

namespace {

using args_t = std::vector<std::string>;

// n tape files of one block of size bytes each, and the closing mark.
std::string files_of_one_block(int n, int size) {
  std::string desc;
  for (int i = 0; i < n; ++i) desc += std::to_string(size) + " FM ";
  return desc + "FM";
}

// The status line whole, as SIGUSR1 prints it: "reelcopy: 45%, 0:12 left,
// 12.5 MB/s; file 3: 1 blocks, 800 bytes; run: 4 blocks, 3200 bytes, 0.3 s"
// (the part read and the time left where the input's size is known).
const std::string status_line =
    R"([a-z]+: ([0-9]+%(, [0-9:]+ left)?, )?[0-9.]+ [kM]B/s; file [0-9]+: [0-9]+ blocks, [0-9]+ bytes; )"
    R"(run: [0-9]+ blocks, [0-9]+ bytes, [0-9.]+ s)";

// The rows of the issue's table that the tape programs own: the report on
// standard output as it always was, the reason on standard error.
TEST(EverydayRows, ReasonsWithTheReportUnchanged) {
  struct row {
    const char *name;
    const char *prog;
    std::vector<std::pair<std::string, std::string>> images;
    args_t args;
    off_t fsize_limit;
    bool started;     // the output begins with the start line
    std::string out;  // after the start line, or all of it
    std::string err;
    int status;
  };
  const std::string copy0 = "reelcopy: Start at  File: 0\n";
  const std::string dump0 = "reeldump: Start at File: 0 -> file_0\n";
  const std::string damage =
      "reelcopy: in.tap: damage at byte 1320 of 1374: the whole objects end there\n"
      "reelcopy: in.tap: to keep them and drop the 54 bytes after, cut the image there:\n"
      "  truncate -s 1320 in.tap\n";
  // clang-format off
  const std::vector<row> rows = {
      {"a disc file at its size limit", "reeldump", {{"in.tap", "4000 FM FM"}}, {"in.tap"}, 2048, true,
       dump0 + e2e::ending("reeldump", 2, 0, 0, 0),
       "reeldump: file_0: the write of a block written as read failed: File too large\n", 2},
      {"an image at its size limit, reblocked", "reelcopy", {{"in.tap", "800 800 FM FM"}, {"out.tap", ""}},
       {"-b", "800", "-B", "200", "in.tap", "out.tap"}, 1116, true,
       copy0 + e2e::ending("reelcopy", 3, 0, 1, 800),
       "reelcopy: out.tap: the write of an output block failed: File too large\n", 3},
      {"a damaged image", "reelcopy", {{"in.tap", "800 FM 500 TRUNC:100"}}, {"in.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 6, 1, 2, 1300),
       damage, 6},
      {"a row of bad blocks", "reelcopy", {{"in.tap", "800 FM 500 " + e2e::repeat("BAD", 11) + " FM FM"}}, {"in.tap"},
       -1, true,
       copy0 + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 6, 1, 2, 1300),
       e2e::bad_passed("reelcopy", 1, 1, 11) +
           "reelcopy: in.tap: 11 reads in a row failed, the last at a bad block: the run ends in file 1\n" +
           e2e::bad_total("reelcopy", 11),
       6},
      {"a block longer than -b", "reelcopy", {{"in.tap", "800 FM FM"}}, {"-b", "600", "in.tap"}, -1, true,
       copy0 + e2e::ending("reelcopy", 6, 0, 0, 0),
       "reelcopy: a block of 800 bytes is larger than the read size 600: -b 800 reads it\n", 6},
      {"-b 1k reads 1024", "reelcopy", {{"in.tap", "1024 FM FM"}}, {"-b", "1k", "in.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 1024, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 1, 1, 1, 1024),
       "", 0},
      {"-b 8k -B 1M", "reelcopy", {{"in.tap", "8192 FM FM"}, {"out.tap", ""}},
       {"-b", "8k", "-B", "1M", "in.tap", "out.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 8192, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 1, 1, 1, 8192),
       "", 0},
      {"-b 2M is out of range", "reelcopy", {{"in.tap", "800 FM FM"}}, {"-b", "2M", "in.tap"}, -1, false,
       "reelcopy: block size 2M out of range\n", "", 1},
      {"-b 4096M stops at the 32-bit end", "reelcopy", {{"in.tap", "800 FM FM"}}, {"-b", "4096M", "in.tap"}, -1,
       false, "reelcopy: block size 4096M out of range\n", "", 1},
      {"-b 8K keeps the warning", "reelcopy", {{"in.tap", "8 FM FM"}}, {"-b", "8K", "in.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 8, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 1, 1, 1, 8),
       "reelcopy: warning: -b \"8K\" is read as 8 (\"K\" is ignored)\n", 0},
      {"an option after the tapes", "reelcopy", {{"in.tap", "800 FM FM"}}, {"in.tap", "-A"}, -1, false,
       "reelcopy: cannot open -A\n",
       "reelcopy: -A: No such file or directory\nreelcopy: -A is taken for a tape: options come before the tapes\n",
       1},
      {"a missing output still gets its hint", "reelcopy", {{"in.tap", "800 FM FM"}}, {"in.tap", "new.tap"}, -1, false,
       "reelcopy: cannot open new.tap\n",
       "reelcopy: new.tap: No such file or directory\n"
       "reelcopy: an output image must exist; an empty file is a blank tape: : > new.tap\n", 1},
      {"an image that held data, written from its start", "reelcopy",
       {{"in.tap", "800 FM FM"}, {"out.tap", "100x5 FM 200 FM FM"}}, {"in.tap", "out.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 1, 1, 1, 800),
       "", 0},
      {"-A appends without a word", "reelcopy", {{"in.tap", "800 FM FM"}, {"out.tap", "100 FM FM"}},
       {"-A", "in.tap", "out.tap"}, -1, true,
       copy0 + e2e::completed("reelcopy", 0, 800, 0) + "reelcopy: Start at  File: 1\n" +
           e2e::ending("reelcopy", 1, 1, 1, 800),
       "", 0},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = e2e::tapes_dir(r.images);
    const std::string held = e2e::read_file(dir + "/" + r.images.back().first);
    e2e::run_opts o;
    o.dir = dir;
    o.fsize_limit = r.fsize_limit;
    e2e::run_result res = e2e::run(e2e::bin(r.prog), r.args, o);
    EXPECT_EQ(r.started ? e2e::after_start(r.prog, res.out) : res.out, r.out);
    std::string err = r.err;
    if (std::string(r.name) == "an image that held data, written from its start")
      err = "reelcopy: out.tap holds 6 blocks and 3 file marks (" + std::to_string(held.size()) +
            " bytes): it is written over from its start, as a tape is (-A appends after them)\n";
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, r.status);
  }
}

// A full disc, a real one: a small tmpfs where the system allows mounting
// one.  The write that fails comes back short, with no errno: the reason is
// found where it stopped.
TEST(EverydayRows, FullDisc) {
  std::string dir = e2e::tapes_dir({{"in.tap", "32768x4 FM FM"}});
  const std::string disc = dir + "/disc";
  ASSERT_EQ(mkdir(disc.c_str(), 0777), 0);
  const std::string mount = "mount -t tmpfs -o size=40k tmpfs " + disc + " 2>/dev/null";
  if (geteuid() != 0 || std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  e2e::run_opts o;
  o.dir = disc;
  e2e::run_result r = e2e::run(e2e::bin("reeldump"), {"../in.tap"}, o);
  (void)std::system(("umount " + disc).c_str());
  EXPECT_EQ(e2e::after_start("reeldump", r.out),
            "reeldump: Start at File: 0 -> file_0\n" + e2e::ending("reeldump", 2, 0, 1, 32768));
  EXPECT_EQ(r.err, "reeldump: file_0: the write of a block written as read failed: No space left on device\n");
  EXPECT_EQ(r.status, 2);
}

// A socket or a block device is no tape: refused at once, by each of the
// three programs; a FIFO is no tape to write to, and one to read that
// nothing is written into is refused after a short wait; a directory still
// fails at the first tape request.
TEST(EverydayRows, NoTapeRefusedAtOnce) {
  std::string dir = e2e::tapes_dir({{"in.tap", "800 FM FM"}});
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr), 0);
  // A FIFO is read as the image a program writes into it: with nothing
  // written into it, it is refused after a short wait, never waited for.
  const std::string fifo_why =
      "fifo: nothing was written into this FIFO within 5 s: it is read as the image a program writes into it; "
      "start that program first";
  const std::string sock_why = "a socket is neither a tape image nor a tape device: it cannot be opened";
  struct row {
    const char *prog;
    args_t args;
    std::string out;
    std::string err;
    int status;
  };
  // clang-format off
  const std::vector<row> rows = {
      {"reeldump", {"fifo"}, "reeldump: cannot open fifo\n",
       "reeldump: fifo: No data available\nreeldump: " + fifo_why + "\nreeldump: file_0 is left empty\n", 1},
      {"reelcopy", {"in.tap", "fifo"}, "reelcopy: cannot open fifo\n",
       "reelcopy: fifo: Illegal seek\nreelcopy: fifo is a pipe: a tape is written onto an image file or a drive\n", 1},
      {"reelcopy", {"sock", "in.tap"}, "reelcopy: cannot open sock\n", "reelcopy: sock: " + sock_why + "\n", 1},
      {"reelmap", {"fifo"}, "", "reelmap: " + fifo_why + "\nreelmap: cannot open fifo: No data available\n", 1},
      {"reelmap", {"sock"}, "", "reelmap: cannot open sock: " + sock_why + "\n", 1},
  };
  // clang-format on
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.prog) + " " + r.args.front());
    e2e::run_opts o;
    o.dir = dir;
    o.deadline = std::chrono::seconds(10);
    e2e::run_result res = e2e::run(e2e::bin(r.prog), r.args, o);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.status, r.status);
  }
  (void)close(sock);  // the socket only had to exist
  e2e::run_opts o;
  o.dir = dir;
  e2e::run_result d = e2e::run(e2e::bin("reelcopy"), {"."}, o);
  EXPECT_EQ(d.err, "reelcopy: .: it is a directory, neither a tape image file nor a tape drive\n");
  EXPECT_EQ(d.status, 255);
}

// What is no tape is named for what it is, in the same words by every
// program that reads a tape: a directory, a text file (what its contents
// looked like), a FIFO nothing is written into.  The suite's programs give
// the reason reelmap gives, with the status their man pages list; reeldump
// and reelcopy keep their statuses.
TEST(EverydayRows, NoTapeNamedAlikeByEveryProgram) {
  std::string dir = e2e::tapes_dir({{"in.tap", "800 FM FM"}});
  e2e::write_file(dir + "/notes.txt", "this is no tape\n");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  const std::string dir_why = "it is a directory, neither a tape image file nor a tape drive";
  e2e::run_opts o;
  o.dir = dir;
  o.deadline = std::chrono::seconds(10);
  struct row {
    const char *path;
    std::string reelmap_err;  // the reason, after "reelmap: "
  };
  const e2e::run_result text = e2e::run(e2e::bin("reelmap"), {"notes.txt"}, o);
  ASSERT_EQ(text.status, 1);
  ASSERT_EQ(text.err.rfind("reelmap: notes.txt: no tape image format fits its contents (", 0), 0u) << text.err;
  const std::vector<row> rows = {
      {".", ".: not a tape: " + dir_why + "\n"},
      {"notes.txt", text.err.substr(9)},
      {"fifo",
       "fifo: nothing was written into this FIFO within 5 s: it is read as the image a program writes into it; "
       "start that program first\nreelmap: cannot open fifo: No data available\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.path);
    const std::string why = "reelmap: " + r.reelmap_err;
    auto as = [&](const std::string &tag) {
      std::string t = why;
      for (size_t p = 0; (p = t.find("reelmap: ", p)) != std::string::npos; p += tag.size() + 2)
        t.replace(p, 8, tag + ":");
      return t;
    };
    // Side by side: a FIFO keeps each of them waiting for its writer a while.
    auto m = std::async(std::launch::async, [&] { return e2e::run(e2e::bin("reelmap"), {r.path}, o); });
    auto b = std::async(std::launch::async, [&] { return e2e::run(e2e::bin("reelbag"), {r.path, "bag"}, o); });
    auto c = std::async(std::launch::async, [&] { return e2e::run(e2e::bin("reelcmp"), {"in.tap", r.path}, o); });
    const e2e::run_result rm = m.get(), rb = b.get(), rc = c.get();
    EXPECT_EQ(rm.err, why);
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rb.err, as("reelbag"));
    EXPECT_EQ(rb.status, 1);
    EXPECT_EQ(rb.files.count("bag"), 0u);
    EXPECT_EQ(rc.err, as("reelcmp"));
    EXPECT_EQ(rc.status, 2);
  }
  // reeldump and reelcopy: the same words, their own statuses.
  e2e::run_result d = e2e::run(e2e::bin("reeldump"), {"."}, o);
  EXPECT_EQ(d.err, "reeldump: .: " + dir_why + "\nreeldump: file_0 is left empty\n");
  EXPECT_EQ(d.status, 255);
  e2e::run_result t = e2e::run(e2e::bin("reelcopy"), {"notes.txt"}, o);
  EXPECT_EQ(t.out, "reelcopy: cannot open notes.txt\n");
  EXPECT_NE(t.err.find("reelcopy: notes.txt: no tape image format fits its contents ("), std::string::npos) << t.err;
  EXPECT_EQ(t.status, 1);
}

// The report reaches a pipe line by line, and a line on standard error
// stands where it was said: with a directory file_1 in the way, its reason
// comes right after the first "Could not create file file_1", and only there.
TEST(EverydayStream, OneLogInTheOrderOfEvents) {
  std::string dir = e2e::tapes_dir({{"in.tap", "100 FM 200 FM 300 FM FM"}});
  ASSERT_EQ(mkdir((dir + "/file_1").c_str(), 0777), 0);
  e2e::watch_opts o;
  o.dir = dir;
  o.merged = true;
  e2e::watch_result r = e2e::watch(e2e::bin("reeldump"), {"in.tap"}, o);
  const std::string why = "reeldump: file_1: Is a directory\n";
  const std::string could_not = "Could not create file file_1\n";
  EXPECT_EQ(e2e::after_start("reeldump", r.out),
            "reeldump: Start at File: 0 -> file_0\n" + could_not + why + e2e::completed("reeldump", 0, 100, 0) +
                "reeldump: Start at File: 1 -> file_2\n" + could_not + e2e::completed("reeldump", 1, 200, 0) +
                "reeldump: Start at File: 2 -> file_3\n" + could_not + e2e::completed("reeldump", 2, 300, 0) +
                "reeldump: Start at File: 3 -> file_4\n" + e2e::ending("reeldump", 1, 3, 3, 600));
  EXPECT_EQ(r.status, 0);
}

// The report reaches the pipe a line at a time: a run killed while it waits
// on its full pipe has left whole lines in it, every one as printed.
TEST(EverydayStream, LinesArriveAsPrinted) {
  std::string dir = e2e::tapes_dir({{"in.tap", files_of_one_block(2000, 100)}});
  e2e::run_opts plain;
  plain.dir = dir;
  const e2e::run_result whole = e2e::run(e2e::bin("reelcopy"), {"in.tap"}, plain);
  e2e::watch_opts o;
  o.dir = dir;
  o.pipe_size = 4096;
  o.pause_after = 1;
  o.signal = SIGKILL;
  e2e::watch_result r = e2e::watch(e2e::bin("reelcopy"), {"in.tap"}, o);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n') << "a line cut off: the report went out in pieces of a buffer";
  EXPECT_LT(r.out.size(), whole.out.size());
  EXPECT_EQ(e2e::after_start("reelcopy", r.out),
            e2e::after_start("reelcopy", whole.out).substr(0, e2e::after_start("reelcopy", r.out).size()));
}

// The status line: drawn on a terminal while a run waits (here on its full
// report pipe), cleared before the next line; never on a pipe.
TEST(EverydayProgress, OnATerminalOnly) {
  std::string dir = e2e::tapes_dir({{"in.tap", files_of_one_block(2000, 100)}});
  for (const char *prog : {"reelcopy", "reelmap"}) {
    e2e::run_opts plain;
    plain.dir = dir;
    const e2e::run_result quiet = e2e::run(e2e::bin(prog), {"in.tap"}, plain);
    ASSERT_EQ(quiet.status, 0);
    for (bool pty : {true, false}) {
      SCOPED_TRACE(std::string(prog) + (pty ? ", standard error on a terminal" : ", standard error on a pipe"));
      e2e::watch_opts o;
      o.dir = dir;
      o.err_on_pty = pty;
      o.pipe_size = 4096;
      o.pause_after = 100;
      e2e::watch_result r = e2e::watch(e2e::bin(prog), {"in.tap"}, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.substr(r.out.find('\n')), quiet.out.substr(quiet.out.find('\n')));
      if (!pty) {
        EXPECT_EQ(r.err, "");
        continue;
      }
      // Every drawing is cleared before anything else is printed, and the
      // line fits the terminal's 80 columns.
      const std::regex drawn("(\r[^\r\n]{1,79}\x1b\\[K\r\x1b\\[K)+");
      EXPECT_TRUE(std::regex_match(r.err, drawn)) << r.err;
      // The most useful fields first: the part read and the time left of
      // an image, then the rate, which an 80-column line used to lose.
      EXPECT_TRUE(std::regex_search(
          r.err, std::regex(std::string("\r") + prog + ": [0-9]+%(, [0-9:]+ left)?, [0-9.]+ [kM]B/s; file [0-9]+: ")))
          << r.err;
    }
  }
}

// SIGUSR1 during a long copy: the status line once, on any standard error,
// and the copy goes on as if nothing had happened.
TEST(EverydayProgress, Sigusr1PrintsTheLineOnce) {
  const std::string desc = files_of_one_block(2000, 100);
  std::string dir = e2e::tapes_dir({{"in.tap", desc}, {"out.tap", ""}});
  e2e::watch_opts o;
  o.dir = dir;
  o.pause_after = 100;
  o.signal = SIGUSR1;
  e2e::watch_result r = e2e::watch(e2e::bin("reelcopy"), {"in.tap", "out.tap"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(status_line + "\n"))) << r.err;
  EXPECT_EQ(e2e::read_file(dir + "/out.tap"), tb::build(desc));
  o.dir = e2e::tapes_dir({{"in.tap", desc}});
  e2e::watch_result m = e2e::watch(e2e::bin("reelmap"), {"-c", "in.tap"}, o);
  EXPECT_EQ(m.status, 0);
  EXPECT_TRUE(std::regex_match(m.err, std::regex(status_line + "\n"))) << m.err;
  std::string dump_dir = e2e::tapes_dir({{"in.tap", files_of_one_block(900, 100)}});
  o.dir = dump_dir;
  e2e::watch_result d = e2e::watch(e2e::bin("reeldump"), {"in.tap"}, o);
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(std::regex_match(d.err, std::regex(status_line + "\n"))) << d.err;
}

// The search for a free name where no file can be made: it stops at the
// first name, says why, and ends as when no name is free.
TEST(EverydayNames, NoFileCanBeMade) {
  std::string dir = e2e::tapes_dir({{"in.tap", "100 FM FM"}});
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  ASSERT_EQ(chmod((dir + "/in.tap").c_str(), 0444), 0);
  // Run as nobody, the program may not reach the build's own directory: it
  // runs from a copy that anyone can execute.
  const std::string bin_dir = e2e::scratch_dir();
  ASSERT_EQ(chmod(bin_dir.c_str(), 0755), 0);
  const std::string prog = bin_dir + "/reeldump";
  e2e::write_file(prog, e2e::read_file(e2e::bin("reeldump")));
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  e2e::watch_opts o;
  o.dir = dir;
  o.as_nobody = true;
  e2e::watch_result r = e2e::watch(prog, {"in.tap"}, o);
  (void)chmod(dir.c_str(), 0755);  // for the removal of the scratch directory
  EXPECT_EQ(r.out, "Could not create file file_0\ncould not create new outfile file_0 \n");
  EXPECT_EQ(r.err, "reeldump: no file can be created in " + dir + ": Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// A symbolic link among the names answers as its target does at every
// search: a target that vanishes during the run makes the name one that
// cannot be created from the next mark on, and one that appears makes it
// in use.
TEST(EverydayNames, SymbolicLinksAreProbedEverySearch) {
  const int files = 400;
  for (bool vanishes : {true, false}) {
    SCOPED_TRACE(vanishes ? "the target vanishes" : "the target appears");
    std::string dir = e2e::tapes_dir({{"in.tap", files_of_one_block(files, 10)}});
    const std::string target = dir + "/target";
    if (vanishes) e2e::write_file(target, "");
    ASSERT_EQ(symlink("target", (dir + "/file_0").c_str()), 0);
    e2e::watch_opts o;
    o.dir = dir;
    o.pipe_size = 4096;  // the run waits on it long before its end
    o.pause_after = 1;
    o.during = [&] {
      if (vanishes) (void)unlink(target.c_str());
      else e2e::write_file(target, "");
    };
    e2e::watch_result r = e2e::watch(e2e::bin("reeldump"), {"in.tap"}, o);
    EXPECT_EQ(r.status, 0);
    // For each search at a mark: whether it found file_0 in the way.
    std::vector<bool> in_the_way;
    bool seen = false;  // since the last position line
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      const std::string line = r.out.substr(at, nl - at);
      if (line == "Could not create file file_0") seen = true;
      if (line.rfind("reeldump: Start at File: ", 0) == 0) {
        in_the_way.push_back(seen);
        seen = false;
      }
      at = nl + 1;
    }
    ASSERT_EQ(in_the_way.size(), static_cast<size_t>(files) + 1);
    // One change, between two searches: before it all alike, after it all
    // the other way.
    const auto change = std::find(in_the_way.begin(), in_the_way.end(), vanishes);
    ASSERT_NE(change, in_the_way.end()) << "no search saw the change";
    EXPECT_NE(change, in_the_way.begin()) << "the change came before the first search";
    EXPECT_EQ(std::count(change, in_the_way.end(), !vanishes), 0);
    EXPECT_EQ(r.err, "reeldump: file_0: No such file or directory\n");
  }
}

// A thousand one-block files, with every name probed where nothing but the
// run has changed the directory, cost a few thousand opens, not the half
// million of probing every name at every mark.
TEST(EverydayNames, ThousandFilesStayFast) {
  std::string dir = e2e::tapes_dir({{"in.tap", files_of_one_block(999, 100)}});
  e2e::watch_opts o;
  o.dir = dir;
  e2e::watch_result r = e2e::watch(e2e::bin("reeldump"), {"in.tap"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(e2e::read_file(dir + "/file_999").empty());
  std::printf("1000 one-block files: %.3f s\n", r.seconds);
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "no strace here: the opens cannot be counted";
  std::string dir2 = e2e::tapes_dir({{"in.tap", files_of_one_block(999, 100)}});
  e2e::run_opts ro;
  ro.dir = dir2;
  const std::string log = dir2 + "/../opens-" + std::to_string(getpid()) + ".log";
  e2e::run_result t = e2e::run(strace, e2e::traced(log, {"-e", "trace=openat"}, e2e::bin("reeldump"), {"in.tap"}), ro);
  EXPECT_EQ(t.status, 0);
  std::ifstream in(log);
  size_t opens = 0;
  for (std::string line; std::getline(in, line);) opens += line.find("file_") != std::string::npos;
  (void)std::remove(log.c_str());
  EXPECT_LT(opens, 5000u);
}

}  // namespace

namespace {

// A program run with its standard error on a pipe that the test reads as
// the run goes, standard output on /dev/null.
struct spawned {
  pid_t pid = -1;
  int err = -1;
  std::string seen;  // standard error so far
};

spawned spawn_in(const std::string &dir, const std::string &prog, const args_t &args) {
  spawned s;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    (void)signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(p[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(p[1]);
  s.err = p[0];
  return s;
}

// Reads standard error until it holds a line matching re or the time is up;
// whether it came.
bool wait_for_line(spawned &s, const std::regex &re, std::chrono::milliseconds within, size_t from = 0) {
  const auto until = std::chrono::steady_clock::now() + within;
  const auto found = [&] { return std::regex_search(s.seen.cbegin() + static_cast<ptrdiff_t>(from), s.seen.cend(), re); };
  for (;;) {
    if (found()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd {s.err, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(s.err, buf, sizeof buf);
    if (n <= 0) return found();
    s.seen.append(buf, static_cast<size_t>(n));
  }
}

// The rest of standard error and the exit status (128 + signal number).
int finish(spawned &s) {
  char buf[4096];
  for (ssize_t n; (n = read(s.err, buf, sizeof buf)) > 0;) s.seen.append(buf, static_cast<size_t>(n));
  close(s.err);
  int st = 0;
  waitpid(s.pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A FIFO fed as a capture comes from a drive that stalls: the first part of
// the image, then nothing until go() is called, then the rest.
struct stalling_fifo {
  std::string path, head, rest;
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  std::thread writer;
  void start() {
    // A reader that is gone before the rest is written leaves it unwritten:
    // no signal for the test.
    (void)signal(SIGPIPE, SIG_IGN);
    writer = std::thread([this] {
      std::ofstream f(path, std::ios::binary);
      f << head << std::flush;
      std::unique_lock<std::mutex> hold(lock);
      cv.wait(hold, [this] { return released; });
      f << rest;
    });
  }
  void go() {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    cv.notify_all();
    writer.join();
  }
};

}  // namespace

// SIGUSR1 while a read waits on a stalled input: every program answers with
// the status line within a second, from the line's own thread, without
// interrupting the read, and the run then ends as it would have.
TEST(EverydayProgress, Sigusr1AnsweredWhileAReadWaits) {
  const std::string first = "800x20 FM", all = first + " 700x5 FM FM";
  const std::string image = tb::build(all);
  const size_t cut = tb::build(first).size();
  struct row {
    const char *prog;
    args_t args;
    int status;
  };
  const std::vector<row> rows = {
      {"reeldump", {"fifo"}, 0},        {"reelcopy", {"fifo", "out.tap"}, 0}, {"reelmap", {"-c", "fifo"}, 0},
      {"reelbag", {"fifo", "bag"}, 0},  {"reelcmp", {"fifo", "in.tap"}, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.prog);
    const std::string dir = e2e::tapes_dir({{"in.tap", all}, {"out.tap", ""}});
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    stalling_fifo f;
    f.path = dir + "/fifo";
    f.head = image.substr(0, cut);
    f.rest = image.substr(cut);
    f.start();
    spawned s = spawn_in(dir, e2e::bin(r.prog), r.args);
    // Until the line says the first part is read (the next read then
    // waits, however slowly the program got there), each signal is
    // answered within a second by a line of its own.
    const std::regex line("(^|\n)" + status_line + "\n"), all_read("; run: 20 blocks, 16000 bytes, ");
    bool answered = true, waits = false;
    for (int tries = 0; answered && !waits && tries < 40; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const size_t from = s.seen.size();
      kill(s.pid, SIGUSR1);
      answered = wait_for_line(s, line, std::chrono::seconds(1), from);
      waits = answered && std::regex_search(s.seen.cbegin() + static_cast<ptrdiff_t>(from), s.seen.cend(), all_read);
    }
    EXPECT_TRUE(answered) << s.seen;
    EXPECT_TRUE(waits) << s.seen;
    f.go();
    EXPECT_EQ(finish(s), r.status) << s.seen;
    if (std::string(r.prog) == "reelcopy") {
      EXPECT_EQ(e2e::read_file(dir + "/out.tap"), image);
    }
    e2e::remove_dir(dir);
  }
}

// SIGTERM to reelbag while a read of a stalled FIFO waits: the capture stops
// within a second, the image left as whole records, the log and standard
// error saying where, no bag.
TEST(EverydayProgress, SigtermStopsACaptureWhileAReadWaits) {
  const std::string first = "800x20 FM", all = first + " 700x5 FM FM";
  const std::string image = tb::build(all);
  const std::string dir = e2e::scratch_dir();
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
  stalling_fifo f;
  f.path = dir + "/fifo";
  f.head = tb::build(first);
  f.rest = image.substr(f.head.size());
  f.start();
  spawned s = spawn_in(dir, e2e::bin("reelbag"), {"fifo", "bag"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  kill(s.pid, SIGTERM);
  EXPECT_TRUE(wait_for_line(s, std::regex("reelbag: this capture started"), std::chrono::seconds(1))) << s.seen;
  const int status = finish(s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.go();
  EXPECT_EQ(status, 4);
  EXPECT_LT(secs, 1.0);
  EXPECT_EQ(s.seen.substr(0, s.seen.find('\n') + 1), "reelbag: interrupted by SIGTERM at file 1 block 0\n");
  const std::string log = e2e::read_file(dir + "/bag.partial/capture.log");
  EXPECT_NE(log.find(" interrupted: SIGTERM at file 1 block 0\n"), std::string::npos) << log;
  EXPECT_EQ(e2e::read_file(dir + "/bag.partial/data/tape.tap"), f.head);
  struct stat st {};
  EXPECT_NE(stat((dir + "/bag").c_str(), &st), 0);
}

// Where no pipe can stall them (reelrescue reads files only, reelbag --check
// a bag), a read held back by strace does: SIGUSR1 gets the line, and the
// run goes on to its end.
TEST(EverydayProgress, Sigusr1AnsweredInEveryProgram) {
  const std::string strace = e2e::strace_path();
  if (strace.empty()) GTEST_SKIP() << "strace cannot trace here";
  const std::string dir = e2e::tapes_dir({{"image.tap", "800x20 BAD FM 700 FM FM"}, {"tape.tap", "800x21 FM 700 FM FM"}});
  e2e::run_opts o;
  o.dir = dir;
  ASSERT_EQ(e2e::run(e2e::bin("reelbag"), {"tape.tap", "bag"}, o).status, 0);
  struct row {
    const char *prog;
    args_t args;
    const char *held;  // the file whose first read waits
    int status;
  };
  const std::vector<row> rows = {
      {"reelrescue", {"-o", "out.tap", "image.tap", "tape.tap"}, "image.tap", 0},
      {"reelbag", {"--check", "bag"}, "bag/data/tape.tap", 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.prog);
    args_t args = e2e::traced(dir + "/strace.log",
                              {"-f", "-P", r.held, "-e", "inject=read,pread64:delay_enter=1500000:when=1"},
                              e2e::bin(r.prog), r.args);
    spawned s = spawn_in(dir, strace, args);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The program is strace's child.
    pid_t pid = 0;
    std::ifstream(("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children").c_str()) >> pid;
    ASSERT_GT(pid, 0);
    kill(pid, SIGUSR1);
    EXPECT_TRUE(wait_for_line(s, std::regex(std::string("(^|\n)") + r.prog + ": .*[0-9.]+ s\n"), std::chrono::seconds(1)))
        << s.seen;
    EXPECT_EQ(finish(s), r.status) << s.seen;
  }
}
