// reeldump: every file of a tape to a disc file of its own, file_0, file_1,
// ... in the current directory.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/tcore.h"

const char prog_tag[] = "reeldump:";
char msg1[1024] = "Start at File: ";

namespace {

char o_name[128];  // the current disc file: "file_" and one to three digits

// Every search for a free name starts again at file_0, and probes each name
// with an open: for a tape of a thousand files half a million opens, most of
// the run.  So a search remembers the names it found in use, and the next
// one passes over them without asking the system, as long as nothing but
// this run has changed the directory since; an inotify watch on it tells,
// on a filesystem of this machine (a watch does not see what another
// machine does on a shared one).  What a watch on the directory cannot see
// is probed as always: a symbolic link (its target may vanish or appear
// anywhere), a name that could not be created, the name the run created
// last and every one after it.
int dir_watch = -1;  // the watch on ".", -1: none, and every name is probed
int known;           // file_0 .. file_(known - 1) are as the last search found them
bool in_use[1000];   // for a known name: probed in use, and no symbolic link
int told[1000];      // the reason last told for a name that could not be created; 0: none
char created[128];   // the disc file this run created last

// Watches the current directory, where the disc files are made.  Without a
// watch the searches are as they always were.
void watch_directory() {
  struct statfs fs {};
  if (statfs(".", &fs) != 0) return;
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 as well
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC: break;
    default: return;
  }
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  const uint32_t changes =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(fd, ".", changes | IN_ONLYDIR) < 0) {
    (void)close(fd);  // never used; the searches probe every name
    return;
  }
  dir_watch = fd;
}

// How many of the names that the last search went over are still as it
// found them: all, unless the watch has seen a change to a name a search
// looks at (other than the creation of the run's own last file) or to the
// directory itself, or the filesystem has become read-only.
int still_known() {
  if (dir_watch < 0) return 0;
  bool changed = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t r = read(dir_watch, buf, sizeof buf);
    if (r <= 0) {
      if (r < 0 && errno != EAGAIN) changed = true;  // what it missed is not known
      break;
    }
    for (ssize_t at = 0; at < r;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
      at += static_cast<ssize_t>(sizeof *ev + ev->len);
      if (ev->len > 0 && std::strncmp(ev->name, "file_", 5) != 0) continue;
      if (ev->mask == IN_CREATE && std::strcmp(ev->name, created) == 0) continue;
      changed = true;
      if (ev->mask & IN_IGNORED) {
        // The watch is gone with the directory or its filesystem.
        (void)close(dir_watch);  // nothing more to read from it
        dir_watch = -1;
      }
    }
    if (dir_watch < 0) break;
  }
  struct statvfs vfs {};
  if (statvfs(".", &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) changed = true;
  return changed ? 0 : known;
}

constexpr const char *digits[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

// The decimal digits of 0..999, without leading zeros.
int number2string(int n, char *text) {
  text[0] = '\0';
  if (n >= 100) std::strcat(text, digits[n / 100]);
  if (n >= 10) std::strcat(text, digits[n / 10 % 10]);
  std::strcat(text, digits[n % 10]);
  return 0;
}

// No file can be made in the current directory (no permission, a read-only
// or full filesystem, ...): no other name would do better.  The directory
// is named, with the reason, and the run ends as when no name is free.
[[noreturn]] void no_file_here(int err) {
  std::printf("could not create new outfile %s \n", o_name);
  char dir[4096];
  const char *where = getcwd(dir, sizeof dir) ? dir : ".";
  std::fprintf(stderr, "%s no file can be created in %s: %s\n", prog_tag, where, std::strerror(err));
  t_quit(1);
}

// Creates the first free disc file and makes it the output.  Names in use,
// whatever they are, are never touched: the search starts again at file_0
// every time, so gaps are filled in order.
void t_nextfile() {
  char number[4];
  static bool watching = false;
  if (!watching) {
    watching = true;
    watch_directory();
  }
  const int from = still_known();
  for (int n = 0; n < 1000; ++n) {
    (void)number2string(n, number);
    std::snprintf(o_name, sizeof o_name, "file_%s", number);
    if (n < from && in_use[n]) continue;  // as the last search found it
    in_use[n] = false;
    int fd = open(o_name, O_RDWR);
    if (fd >= 0) {
      (void)close(fd);  // only probed: the name is in use
      struct stat sb {};
      in_use[n] = lstat(o_name, &sb) == 0 && !S_ISLNK(sb.st_mode);
      continue;
    }
    int probed = errno;
    o_file = open(o_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (o_file >= 0) {
      known = n;
      std::strcpy(created, o_name);
      o_path = o_name;
      return;
    }
    int e = errno;
    std::printf("Could not create file %s\n", o_name);
    if (e != EEXIST) no_file_here(e);
    // A name that exists but could not be probed (a directory, a file
    // without write permission, a link to nothing) is told by the probe's
    // reason, once a run while that reason stays.
    if (told[n] != probed) t_why_open(o_name, probed, false);
    told[n] = probed;
  }
  std::printf("could not create new outfile %s \n", o_name);
  std::fprintf(stderr, "%s no free name from file_0 to file_999 in this directory\n", prog_tag);
  t_quit(1);
}

// Puts the finished disc file on the disc and closes it, once: o_file is -1
// afterwards.  -1 when either failed, after the reason on standard error;
// the file may then not hold what was written to it.
int finish_file() {
  const char *failed = nullptr;
  int e = 0;
  if (fsync(o_file) != 0) {
    failed = "fsync";
    e = errno;
  }
  // The descriptor is gone after close() whatever it returns, so it is
  // never closed again.
  if (close(o_file) != 0 && !failed) {
    failed = "close";
    e = errno;
  }
  o_file = -1;
  if (!failed) return 0;
  std::fprintf(stderr, "%s %s: %s: %s\n", prog_tag, o_name, failed, std::strerror(e));
  return -1;
}

// A disc file whose data did not reach the disc is a failed flush of that
// file: the run ends there.
void end_file() {
  if (finish_file() != 0) t_exit(T_FLUSH);
}

}  // namespace

void t_help(int kind) {
  std::printf("\nusage: reeldump [-EHs] [-b x] [-B x] [-f x] [-h x] [-n x]");
  std::printf(" [-r x] [--skip-bad-stretch] [--format x] [--fixed-block] [--stop-on-alert]");
  std::printf(" intape \n");
  if (kind) {
    std::printf("type   reeldump -H for help\n\n");
    t_quit(kind);
  }
  t_help_options();
  std::printf(" *************************************************\n");
  std::printf(" For use with Vesk tapes, write simply:\n");
  std::printf(" reeldump /dev/rmt/0 (or whatever number suits)\n");
  std::printf(" Files on disc will be called file_0, file_1, ...\n");
  t_help_built();
  t_quit(0);
}

int t_endfile() {
  end_file();
  t_nextfile();
  return 0;
}

void t_position(int fileno) { std::printf("%s %s%d -> %s\n", prog_tag, msg1, fileno, o_name); }

void t_endrun() { end_file(); }

// The disc file still open when the run ends: the empty one created at the
// last file mark, or the one a failure cut short.  Its status line has been
// printed: a failure here is told on standard error and changes nothing else.
void t_finish() {
  if (o_file >= 0) (void)finish_file();  // the reason is already printed
}

// A run that ends before the disc file it made last received a byte leaves
// it empty, as it must: said, so that nobody wonders why the next run in
// this directory starts at the name after it.
void tell_left_empty() {
  struct stat sb {};
  if (o_file >= 0 && fstat(o_file, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0)
    std::fprintf(stderr, "%s %s is left empty\n", prog_tag, o_name);
}

int main(int argc, char **argv) {
  if (t_startup() != 0) t_quit(1);
  copy_opts opts{};
  opts.num_hdr_blks = 1;
  char **operands = nullptr;
  const std::array<flag_letter, 1> flags{{{'E', &WHOLE_TAPE}}};
  int left = t_options(argc, argv, opts, flags, operands);
  OUTPUT = 1;
  o_path = o_name;  // the disc file of the moment, in the reasons of its failures
  t_nextfile();
  if (left != 1) t_help(1);
  i_path = operands[0];
  i_file = t_open_tape(i_path, O_RDONLY);
  if (i_file < 0) {
    tell_left_empty();
    (void)close(o_file);  // the empty disc file stays
    t_quit(1);
  }
  // Back only after a failed tape request: -1, exit status 255.
  const int r = t_copy(opts);
  tell_left_empty();
  return t_stdout(r);
}
