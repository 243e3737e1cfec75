// reelbag --check: the bag as BagIt has it, then the image against the map.
//
// The map is read as a document anyone may have edited: every field the
// suite writes is checked for its type and range before it is used, and a
// map that does not fit is a finding, as the image that is not the map's.
#include "reelbag/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tape/limits.h"  // max_blksize: the largest read size a capture takes
#include "reelbag/capture.h"
#include "lib/progress.h"
#include "tape/tape.h"
#include "walk/map.h"
#include "walk/walk.h"

namespace check {

namespace {

using json = nlohmann::json;

// The map of an image, walked as a capture walks a tape: 0, or -1 with the
// reason in why.
int map_of_image(const std::string &path, size_t read_size, tape_map &m, std::string &why) {
  (void)tape_image_window(capture::tape_window);  // larger than the smallest: cannot fail
  int fd = tape_open(path.c_str(), O_RDONLY);
  (void)tape_image_window(0);  // back to the default: cannot fail
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  walker w;
  walk_opts wo;
  wo.read_size = read_size;
  wo.reading = walk_bytes;
  // The bad records of a bag's image are what the capture kept, however
  // many come in a row (it went on past them with --skip-bad-stretch).
  wo.every_bad_record = true;
  if (walk_start(w, fd, wo) < 0) {
    why = std::string("not a tape image: ") + std::strerror(errno);
    (void)tape_close(fd);  // only read
    return -1;
  }
  m.image = true;
  m.digest = true;
  map_builder mb(m, w);
  progress_size(progress_image_size(fd));
  progress_counts counts;  // for the status line of --check
  walk_event ev;
  int r = 0;
  while (walk_next(w, ev)) {
    walk_progress(counts, ev, fd);
    if (mb.add(ev) == map_failed) r = -1;
  }
  (void)tape_close(fd);  // only read
  if (r < 0) why = "OpenSSL's SHA-256 failed";
  return r;
}

// ---------------------------------------------------------------------------
// The form of a stored map.

// A map made to harm its reader gets no more findings of its form than this.
constexpr size_t most_form_findings = 8;

struct form {
  std::vector<std::string> &findings;
  size_t bad_fields = 0;
  void bad(const std::string &field, const std::string &what) {
    if (bad_fields++ < most_form_findings)
      findings.push_back(std::string(capture::map_name) + ": " + field + " " + what);
  }
};

// A count, a size, a file number: 0 to INT64_MAX, as the walk counts them.
bool whole(const json &j) { return j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(INT64_MAX); }

std::string field_name(const std::string &in, const char *key) { return in.empty() ? key : in + "." + key; }

// The field key of obj: nullptr when it is missing (a finding when it must be there).
const json *field(const json &obj, const char *key, const std::string &in, form &f, bool needed = true) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  if (needed) f.bad(field_name(in, key), "is missing");
  return nullptr;
}

void whole_field(const json &obj, const char *key, const std::string &in, form &f, bool needed = true,
                 bool null_ok = false) {
  const json *j = field(obj, key, in, f, needed);
  if (j && !whole(*j) && !(null_ok && j->is_null())) f.bad(field_name(in, key), "is not a whole number");
}

void string_field(const json &obj, const char *key, const std::string &in, form &f, bool needed = true,
                  bool null_ok = false) {
  const json *j = field(obj, key, in, f, needed);
  if (j && !j->is_string() && !(null_ok && j->is_null())) f.bad(field_name(in, key), "is not a string");
}

void bool_field(const json &obj, const char *key, const std::string &in, form &f) {
  const json *j = field(obj, key, in, f, false);
  if (j && !j->is_boolean()) f.bad(field_name(in, key), "is not true or false");
}

// An object field: nullptr, with a finding, when it is missing or no object.
const json *object_field(const json &obj, const char *key, const std::string &in, form &f) {
  const json *j = field(obj, key, in, f);
  if (j && !j->is_object()) {
    f.bad(field_name(in, key), "is not an object");
    return nullptr;
  }
  return j;
}

bool is_sha256(const json &j) {
  if (!j.is_string() || j.get_ref<const std::string &>().size() != 64) return false;
  for (char c : j.get_ref<const std::string &>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One run of blocks of "sizes": {"size":N,"count":N}, {"bad":true[,
// "recovered":N],"count":N} or {"too_long":true[,"size":N],"count":N}.
bool is_run(const json &r) {
  if (!r.is_object() || !r.contains("count") || !whole(r["count"]) || r["count"].get<uint64_t>() == 0) return false;
  for (const auto &[key, value] : r.items()) {
    if (key == "count") continue;
    if (key == "size" || key == "recovered") {
      if (!whole(value)) return false;
    } else if (key == "bad" || key == "too_long") {
      if (value != true) return false;
    }
  }
  const bool bad = r.contains("bad"), too_long = r.contains("too_long");
  if (bad && too_long) return false;
  if (bad) return !r.contains("size");
  if (too_long) return !r.contains("recovered");
  return r.contains("size") && !r.contains("recovered");
}

void file_form(const json &file, size_t i, int64_t first, form &f) {
  const std::string in = "files[" + std::to_string(i) + "]";
  if (!file.is_object()) {
    f.bad(in, "is not an object");
    return;
  }
  for (const char *key : {"file", "blocks", "bytes", "bad"}) whole_field(file, key, in, f);
  const json *n = field(file, "file", in, f, false);
  if (n && whole(*n) && first >= 0 && n->get<uint64_t>() != uint64_t(first) + i)
    f.bad(in + ".file", "is " + n->dump() + ", not " + std::to_string(uint64_t(first) + i));
  if (const json *d = field(file, "sha256", in, f); d && !is_sha256(*d)) f.bad(in + ".sha256", "is not a SHA-256");
  if (const json *s = field(file, "sizes", in, f)) {
    if (!s->is_array()) {
      f.bad(in + ".sizes", "is not a list");
      return;
    }
    for (size_t k = 0; k < s->size(); ++k)
      if (!is_run((*s)[k])) f.bad(in + ".sizes[" + std::to_string(k) + "]", "is not a run of blocks");
  }
}

// The stored map checked for form: every field the suite writes, of its
// type and in its range.  A key it does not know is a later version's, and
// is left alone.  true when the map can be compared with the image.
bool map_form(const json &m, form &f) {
  if (const json *v = field(m, "version", "", f, false)) {
    // A map without a version is of the first, which reelbag wrote too.
    if (!whole(*v)) {
      f.bad("version", "is not a whole number");
      return false;
    }
    if (v->get<uint64_t>() < 1 || v->get<uint64_t>() > uint64_t(map_json_version)) {
      f.bad("version", v->dump() + " is not one this checker knows (1 to " + std::to_string(map_json_version) + ")");
      return false;
    }
  }
  string_field(m, "tape", "", f);
  if (const json *k = field(m, "kind", "", f); k && *k != "image" && *k != "device")
    f.bad("kind", "is neither \"image\" nor \"device\"");
  string_field(m, "format", "", f, false);
  string_field(m, "compression", "", f, false, true);
  if (const json *rs = field(m, "read_size", "", f)) {
    if (!rs->is_number_unsigned()) f.bad("read_size", "is not a size");
    else if (rs->get<uint64_t>() < 1 || rs->get<uint64_t>() > uint64_t(max_blksize))
      f.bad("read_size", rs->dump() + " is out of range (1 to " + std::to_string(max_blksize) + ")");
  }
  int64_t first = -1;
  if (const json *start = object_field(m, "start", "", f)) {
    whole_field(*start, "file", "start", f);
    whole_field(*start, "block", "start", f);
    if (start->contains("file") && whole((*start)["file"])) first = (*start)["file"].get<int64_t>();
  }
  if (const json *files = field(m, "files", "", f)) {
    if (!files->is_array()) f.bad("files", "is not a list");
    else
      for (size_t i = 0; i < files->size(); ++i) file_form((*files)[i], i, first, f);
  }
  if (const json *stop = field(m, "stop", "", f, false); stop && !stop->is_null()) {
    if (!stop->is_object()) {
      f.bad("stop", "is neither null nor an object");
    } else {
      whole_field(*stop, "after_file", "stop", f);
      bool_field(*stop, "failed_between", "stop", f);
    }
  }
  if (const json *end = object_field(m, "end", "", f)) {
    if (const json *k = field(*end, "kind", "end", f)) {
      bool known = false;
      for (const char *name : map_end_kinds) known = known || *k == name;
      if (!known) f.bad("end.kind", "is not an ending of a tape");
    }
    bool_field(*end, "after_mark", "end", f);
    whole_field(*end, "offset", "end", f, false);
    whole_field(*end, "image_size", "end", f, false, true);
    whole_field(*end, "size", "end", f, false, true);
    whole_field(*end, "read_size", "end", f, false);
    string_field(*end, "error", "end", f, false);
  }
  if (const json *total = object_field(m, "total", "", f))
    for (const char *key : {"files", "blocks", "bytes", "bad"}) whole_field(*total, key, "total", f);
  if (const json *st = field(m, "status", "", f);
      st && (!whole(*st) || (*st != map_ok && *st != map_bad && *st != map_stopped)))
    f.bad("status", "is not the status of a map (0, 2 or 3)");
  return f.bad_fields == 0;
}

json totals(const json &t) {
  json j = json::object();
  for (const char *key : {"files", "blocks", "bytes", "bad"}) j[key] = t[key];
  return j;
}

// The bag's image walked and compared with its stored map, file by file.
void check_map(int top, report &r, bag::resolver how) {
  std::string text;
  int got = bag::read_tag_file(top, capture::map_name, text, r.findings, how);
  if (got == 0) {
    // A bag made by another tool: nothing of the suite's to compare.
    r.notes.push_back(std::string("no ") + capture::map_name + ": checked as a bag only");
    return;
  }
  if (got < 0) return;
  const json stored = json::parse(text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) {
    r.findings.push_back(std::string(capture::map_name) + ": not a map of a tape");
    return;
  }
  form f{r.findings};
  if (!map_form(stored, f)) {
    if (f.bad_fields > most_form_findings)
      r.findings.push_back(std::string(capture::map_name) + ": " + std::to_string(f.bad_fields - most_form_findings) +
                           " more fields do not fit the form of a map");
    return;
  }
  bag::bag_file img = bag::open_in_bag(top, capture::image_name, false, how);
  if (img.status == bag::open_missing) {
    r.findings.push_back(std::string(capture::image_name) + ": missing, and " + capture::map_name + " maps it");
    return;
  }
  if (img.status != bag::open_ok) {
    r.findings.push_back(bag::open_finding(capture::image_name, img));
    return;
  }
  // The tape layer opens by name: the name of the file already opened, so
  // that it reads that very file and never another put in its place.
  tape_map m;
  std::string why;
  int walked = map_of_image("/proc/self/fd/" + std::to_string(img.fd), stored["read_size"].get<size_t>(), m, why);
  (void)::close(img.fd);  // read only
  if (walked < 0) {
    r.findings.push_back(std::string(capture::image_name) + ": " + why);
    return;
  }
  // The image begins at its own file 0 where the capture began at the
  // tape's file start.file.
  const std::string image = capture::image_name, map = capture::map_name;
  const int64_t first = stored["start"]["file"].get<int64_t>();
  const json found = json::parse(map_json(m, map_status(m)));
  const json &sf = stored["files"];
  const json &ff = found["files"];
  for (size_t i = 0; i < sf.size() || i < ff.size(); ++i) {
    const std::string number = std::to_string(first + static_cast<int64_t>(i));
    if (i >= ff.size()) {
      r.findings.push_back(image + ": file " + number + " of " + map + " is not in the image");
      continue;
    }
    if (i >= sf.size()) {
      r.findings.push_back(image + ": the image holds file " + number + ", which is not in " + map);
      continue;
    }
    for (const char *key : {"blocks", "bytes", "bad", "sha256", "sizes"}) {
      if (sf[i][key] == ff[i][key]) continue;
      std::string what = image + ": file " + number + ": ";
      if (ff[i][key].is_array()) what += "the block sizes differ from " + map;
      else what += std::string(key) + " " + ff[i][key].dump() + " in the image, " + sf[i][key].dump() + " in " + map;
      r.findings.push_back(what);
    }
  }
  if (totals(stored["total"]) != totals(found["total"])) {
    r.findings.push_back(image + ": the totals " + totals(found["total"]).dump() + " differ from " + map + " " +
                         totals(stored["total"]).dump());
  }
  // A drive's end is not in the image; two closing marks and an image's
  // end-of-medium word are.
  if (stored["end"]["kind"] == "marks" && found["end"]["kind"] != "marks")
    r.findings.push_back(image + ": it does not end in two file marks as " + map + " says");
  if (stored["end"]["kind"] == "eom" && found["end"]["kind"] != "eom")
    r.findings.push_back(image + ": it does not end in an end-of-medium word as " + map + " says");
}

}  // namespace

namespace {

// The bag's directory, where its name leads; nothing is opened outside it.
// -1 with the finding in r.
int open_bag(const std::string &dir, report &r) {
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (top < 0)
    r.findings.push_back(errno == ENOENT || errno == ENOTDIR
                             ? std::string("no directory")
                             : std::string("cannot be opened: ") + std::strerror(errno));
  return top;
}

}  // namespace

report map_only(const std::string &dir) {
  report r;
  int top = open_bag(dir, r);
  if (top < 0) return r;
  check_map(top, r, bag::resolve_auto);
  (void)::close(top);  // only read
  r.verdict = r.findings.empty() ? bag::bag_valid : bag::bag_invalid;
  return r;
}

report run(const std::string &dir, bag::resolver how) {
  report r;
  int top = open_bag(dir, r);
  if (top < 0) return r;
  r.verdict = bag::check_bag(top, r.findings, r.notes, how);
  if (r.verdict != bag::not_a_bag) {
    check_map(top, r, how);
    r.verdict = r.findings.empty() ? bag::bag_valid : bag::bag_invalid;
  }
  (void)::close(top);  // only read
  // A file that the manifests and the map check both name (a FIFO in place
  // of the image) is one finding.
  std::set<std::string> said;
  std::erase_if(r.findings, [&](const std::string &f) { return !said.insert(f).second; });
  return r;
}

}  // namespace check
