// The descriptions of tapebuild.h written and read through the tape layer,
// apart from tapebuild.cpp, which the fuzz targets build alone.
#include <fcntl.h>

#include <stdexcept>

#include "support/run.h"
#include "support/tapebuild.h"
#include "tape/tape.h"

namespace tb {

namespace {

bool ends_with(const std::string &s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void must(bool ok, const std::string &what, const std::string &path) {
  if (!ok) throw std::runtime_error(what + " failed on " + path);
}

}  // namespace

void write_as(const std::string &path, std::string_view desc) {
  const std::string image = build(desc);
  if (!ends_with(path, ".aws") && !ends_with(path, ".het")) {
    e2e::write_file(path, image);
    return;
  }
  // Only records and marks, each framed as build() frames it: nothing was
  // left out of the objects.
  const std::vector<object> objs = parse(image);
  size_t framed = 0;
  for (const auto &o : objs) {
    if (o.kind != object::record && o.kind != object::mark)
      throw std::invalid_argument(path + ": AWS and HET hold records and marks only: " + std::string(desc));
    framed += o.kind == object::mark ? 4 : 8 + o.data.size() + (o.data.size() & 1);
  }
  if (framed != image.size())
    throw std::invalid_argument(path + ": AWS and HET hold records and marks only: " + std::string(desc));
  e2e::write_file(path, "");  // blank: the layer writes it in the format its name gives
  const int fd = tape_open(path.c_str(), O_WRONLY);
  must(fd >= 0, "tape_open", path);
  for (size_t i = 0; i < objs.size();) {
    if (objs[i].kind == object::record) {
      const std::string &d = objs[i++].data;
      must(tape_write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size()), "tape_write", path);
      continue;
    }
    int marks = 0;
    for (; i < objs.size() && objs[i].kind == object::mark; ++i) ++marks;
    must(tape_op(fd, MTWEOF, marks) == 0, "MTWEOF", path);
  }
  must(tape_close(fd) == 0, "tape_close", path);
}

std::string describe_tape(const std::string &path) {
  const int fd = tape_open(path.c_str(), O_RDONLY);
  must(fd >= 0, "tape_open", path);
  static std::vector<unsigned char> buf(0x01000000);  // more than any record of the tests
  std::string d;
  auto add = [&d](const std::string &token) { d += (d.empty() ? "" : " ") + token; };
  for (;;) {
    const ssize_t n = tape_read(fd, buf.data(), buf.size());
    tape_met met;
    if (tape_last(fd, &met) < 0) met.kind = tape_met::failed;
    if (n > 0) {
      add(std::to_string(n));
    } else if (n < 0 && met.kind == tape_met::bad) {
      add(met.length >= 0 ? "BAD:" + std::to_string(met.length) : "BAD");
    } else if (n == 0 && met.kind == tape_met::mark) {
      add("FM");
      if (tape_op(fd, MTFSF, 1) < 0) {
        add("FAILED");
        break;
      }
    } else {
      if (n < 0) add(met.kind == tape_met::damage ? "DAMAGE" : "FAILED");
      break;
    }
  }
  (void)tape_close(fd);  // only read
  return d;
}

}  // namespace tb
