// Reading a bag without leaving it (reelbag/bagit.h), in the test process:
// the paths of a made tree opened both ways a path is resolved (openat2, and
// a component at a time as on a kernel without it) with the same outcome;
// the paths of manifests normalised; UTF-8 told from what is not; a path
// shown on one line.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelbag/bagit.h"
#include "reelbag/digest.h"
#include "support/run.h"

namespace {

struct open_case {
  const char *path;
  bool directory;
  bag::open_status status;
  const char *real;  // open_ok: the file it must be, from the top; open_special: unused
  mode_t type = 0;   // open_special: what it is
};

TEST(BagRead, PathsResolveAlikeBothWays) {
  alarm(30);  // a FIFO or a device opened would block: fail instead of hanging
  const std::string dir = e2e::scratch_dir(), top = dir + "/bag";
  e2e::write_file(dir + "/secret", "secret");
  ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((top + "/d").c_str(), 0777), 0);
  e2e::write_file(top + "/f", "f");
  e2e::write_file(top + "/d/g", "g");
  const std::pair<const char *, std::string> links[] = {
      {"in", "f"},           {"din", "d"},        {"chain", "in"},           {"d/back", "../f"},
      {"dot", "."},          {"up", "../secret"}, {"d/out", "../../secret"}, {"abs", dir + "/secret"},
      {"dangle", "nothing"}, {"loop", "loop"},    {"inout", "d/out"},
  };
  for (const auto &[name, target] : links) ASSERT_EQ(symlink(target.c_str(), (top + "/" + name).c_str()), 0) << name;
  ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0666), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sock", top.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
  // The null device, where devices may be made here.
  const bool devices = mknod((top + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  // clang-format off
  const std::vector<open_case> cases = {
      {"f", false, bag::open_ok, "f"},
      {"d/g", false, bag::open_ok, "d/g"},
      {"d//g", false, bag::open_ok, "d/g"},
      {"./d/./g", false, bag::open_ok, "d/g"},
      {"d/../f", false, bag::open_ok, "f"},
      {"in", false, bag::open_ok, "f"},
      {"chain", false, bag::open_ok, "f"},
      {"din/g", false, bag::open_ok, "d/g"},
      {"d/back", false, bag::open_ok, "f"},
      {"dot/dot/f", false, bag::open_ok, "f"},
      {"d", true, bag::open_ok, "d"},
      {"din", true, bag::open_ok, "d"},
      {".", true, bag::open_ok, "."},
      {"d/..", true, bag::open_ok, "."},
      {"up", false, bag::open_outside, nullptr},
      {"d/out", false, bag::open_outside, nullptr},
      {"inout", false, bag::open_outside, nullptr},
      {"abs", false, bag::open_outside, nullptr},
      {"../secret", false, bag::open_outside, nullptr},
      {"d/../../secret", false, bag::open_outside, nullptr},
      {"/etc/passwd", false, bag::open_outside, nullptr},
      {"none", false, bag::open_missing, nullptr},
      {"dangle", false, bag::open_missing, nullptr},
      {"f/x", false, bag::open_missing, nullptr},
      {"d/none", false, bag::open_missing, nullptr},
      {"loop", false, bag::open_failed, nullptr},
      {"fifo", false, bag::open_special, nullptr, S_IFIFO},
      {"sock", false, bag::open_special, nullptr, S_IFSOCK},
      {"dev", false, bag::open_special, nullptr, S_IFCHR},
      {"d", false, bag::open_special, nullptr, S_IFDIR},
      {"f", true, bag::open_special, nullptr, S_IFREG},
  };
  // clang-format on
  int topfd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(topfd, 0);
  for (bag::resolver how : {bag::resolve_auto, bag::resolve_by_components}) {
    for (const auto &c : cases) {
      if (std::strcmp(c.path, "dev") == 0 && !devices) continue;
      SCOPED_TRACE(std::string(c.path) + (c.directory ? " as a directory" : "") +
                   (how == bag::resolve_auto ? "" : ", by components"));
      bag::bag_file f = bag::open_in_bag(topfd, c.path, c.directory, how);
      EXPECT_EQ(f.status, c.status) << strerror(f.error);
      if (f.status == bag::open_failed) {
        EXPECT_EQ(f.error, ELOOP);
      }
      if (c.status == bag::open_special) {
        EXPECT_EQ(f.mode & S_IFMT, c.type);
      }
      if (f.status != bag::open_ok) {
        EXPECT_EQ(f.fd, -1);
        continue;
      }
      ASSERT_GE(f.fd, 0);
      struct stat got {
      }, want{};
      ASSERT_EQ(fstat(f.fd, &got), 0);
      ASSERT_EQ(lstat((top + "/" + c.real).c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino);
      EXPECT_EQ(fcntl(f.fd, F_GETFL) & O_NONBLOCK, 0);
      close(f.fd);
    }
  }
  close(topfd);
  close(s);
  alarm(0);
}

TEST(BagRead, ManifestPathsAreNormalised) {
  const std::vector<std::pair<const char *, const char *>> inside = {
      {"data/tape.tap", "data/tape.tap"},
      {"data//tape.tap", "data/tape.tap"},
      {"./data/./x", "data/x"},
      {"data/sub/../x", "data/x"},
      {"data/x/", "data/x"},
      {"data/..", ""},
  };
  for (const auto &[in, want] : inside) {
    std::string out;
    EXPECT_TRUE(bag::normal_path(in, out)) << in;
    EXPECT_EQ(out, want) << in;
  }
  for (const char *in : {"..", "../x", "data/../../x", "/data/x", "data/../x/../../y"}) {
    std::string out;
    EXPECT_FALSE(bag::normal_path(in, out)) << in;
  }
}

TEST(BagRead, Utf8AndThePathsShown) {
  const std::vector<std::pair<std::string, size_t>> texts = {
      {"plain", std::string::npos},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbc \xf4\x8f\xbf\xbf", std::string::npos},
      {"a\xff", 1},              // never in UTF-8
      {"a\xc0\xaf", 1},          // an overlong "/"
      {"a\xe0\x80\xaf", 1},      // and again, in three bytes
      {"a\xed\xa0\x80", 1},      // a surrogate
      {"a\xf4\x90\x80\x80", 1},  // past U+10FFFF
      {"ab\xe2\x82", 2},         // cut short
      {"\x80", 0},               // a continuation alone
  };
  for (const auto &[text, at] : texts) EXPECT_EQ(bag::utf8_error_at(text), at) << text;
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"data/tape.tap", "data/tape.tap"},        {"data/50%", "data/50%25"},
      {"data/a\nb\rc\td", "data/a%0Ab%0Dc%09d"}, {"data/caf\xc3\xa9", "data/caf\xc3\xa9"},
      {"data/\xff\xc3", "data/%FF%C3"},          {"data/\x1b[2J\x7f", "data/%1B[2J%7F"},
  };
  for (const auto &[path, want] : shown) EXPECT_EQ(bag::shown_path(path), want);
}

// A digest libcrypto could not make is never given out as one: the hasher
// says it failed, inline and on its thread alike, and hands out no digest
// text; the good ones beside it are unchanged.
TEST(BagDigest, AFailedDigestIsSaid) {
  const std::string abc = "abc";
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char *>(abc.data()), abc.size());
  const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  bag::multi_digest good({EVP_sha256()});
  good.add(bytes);
  EXPECT_EQ(good.finish(), bag::digest_list{sha256_abc});
  EXPECT_FALSE(good.failed());
  // No algorithm at all: libcrypto cannot start it.
  bag::multi_digest bad({EVP_sha256(), nullptr});
  bad.add(bytes);
  EXPECT_EQ(bad.finish(), (bag::digest_list{"", ""}));
  EXPECT_TRUE(bad.failed());
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "inline");
    bag::chunk_pool pool(2, 16);
    bag::stream_hasher ok({EVP_sha256()}, pool, threaded), broken({nullptr}, pool, threaded);
    {
      bag::chunk c = pool.take();
      std::memcpy(c->data, abc.data(), abc.size());
      c->len = abc.size();
      ok.add_chunk(c, 0, c->len);
      broken.add_chunk(c, 0, c->len);
    }
    ok.end_stream();
    broken.end_stream();
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(ok.results().at(0), bag::digest_list{sha256_abc});
    EXPECT_TRUE(broken.failed());
  }
}

}  // namespace
