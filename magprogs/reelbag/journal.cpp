// The journal of a capture (journal.h).
#include "reelbag/journal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "tape/limits.h"  // max_blksize: the largest read size a capture takes
#include "reelbag/bagit.h"

namespace capture {

namespace {

using json = nlohmann::ordered_json;

// The journal's schema: a journal of another is not read.
constexpr int journal_version = 1;

// A name or a value as the journal keeps it: UTF-8 whatever its bytes,
// read back to the same bytes.
std::string kept(const std::string &s) { return bag::info_value(s); }

// The fields of a journal read, each checked for its type and range; the
// first that is not is the reason.
struct reader {
  const json &j;
  // Empty while all is well. Once it is set, field() hands out nothing more and wrong() changes
  // nothing, so parse_journal() can read straight on through the fields and look here at the end:
  // the reason it finds is that of the first fault, not of one that follows from it.
  std::string why;

  const json *field(const char *name) {
    if (!why.empty()) return nullptr;
    auto it = j.find(name);
    if (it == j.end()) {
      why = std::string(name) + " is missing";
      return nullptr;
    }
    return &*it;
  }
  void wrong(const char *name, const char *what) {
    if (why.empty()) why = std::string(name) + " is not " + what;
  }
  // Any failure gives lo, so what is stored is in range even when the journal is refused. The
  // integer test stands first because a JSON 3.0 or "3" is no integer here, and get() throws on a
  // string.
  int64_t number(const char *name, int64_t lo, int64_t hi) {
    const json *f = field(name);
    if (!f) return lo;
    if (!f->is_number_integer() || f->get<int64_t>() < lo || f->get<int64_t>() > hi) {
      wrong(name, "a number in its range");
      return lo;
    }
    return f->get<int64_t>();
  }
  bool flag(const char *name) {
    const json *f = field(name);
    if (f && !f->is_boolean()) wrong(name, "true or false");
    return f && f->is_boolean() && f->get<bool>();
  }
  // Undoes kept(): the escaped bytes come back as they were. A text that does not decode is a
  // fault of the field, like a wrong type.
  std::string text(const char *name) {
    const json *f = field(name);
    std::string out;
    if (f && (!f->is_string() || !bag::decode_manifest_path(f->get<std::string>(), out))) wrong(name, "a name");
    return out;
  }
  // The same for a member of a list. It has no name of its own, so the fault is put on the list
  // that name gives.
  std::string text_of(const json &v, const char *name) {
    std::string out;
    if (!v.is_string() || !bag::decode_manifest_path(v.get<std::string>(), out)) wrong(name, "a list of names");
    return out;
  }
  // A missing or wrong list comes back as an empty one, so the caller's loop runs no times. It is
  // static because a reference to it leaves the function.
  const json &list(const char *name) {
    static const json empty = json::array();
    const json *f = field(name);
    if (f && !f->is_array()) wrong(name, "a list");
    return f && f->is_array() ? *f : empty;
  }
};

}  // namespace

std::string journal_text(const journal &j) {
  // The names below must be those parse_journal() asks for, where a missing one refuses the whole
  // journal. Free text goes through kept() because dump() throws on a string that is not UTF-8.
  json o;
  o["journal"] = journal_version;
  o["tape"] = kept(j.tape);
  o["command"] = kept(j.command);
  o["files"] = j.shape.files;
  o["keep_source"] = j.shape.keep_source;
  o["read_size"] = j.shape.read_size;
  o["rereads"] = j.shape.retry.rereads;
  o["skip_bad_stretch"] = j.shape.retry.skip_bad_stretch;
  json info = json::array();
  for (const auto &[label, value] : j.shape.info) info.push_back(json::array({kept(label), kept(value)}));
  o["info"] = std::move(info);
  o["source_kind"] = j.source_kind;
  o["source_size"] = j.source_size;
  o["source_mtime"] = j.source_mtime;
  o["density"] = kept(j.density);
  o["block_size"] = kept(j.block_size);
  o["start_file"] = j.start_file;
  o["start_block"] = j.start_block;
  o["start"] = static_cast<int64_t>(j.start);
  json resumed = json::array();
  for (const auto &r : j.resumed) resumed.push_back(json::array({static_cast<int64_t>(r.when), r.file}));
  o["resumed"] = std::move(resumed);
  o["whole_files"] = j.whole_files;
  o["image_bytes"] = j.image_bytes;
  o["blocks"] = j.blocks;
  o["bytes"] = j.bytes;
  o["bad"] = j.bad;
  o["marks"] = j.marks;
  o["stops"] = j.stops;
  o["failed_in_row"] = j.failed_in_row;
  o["cut_files"] = j.cut_files;
  o["stop_met"] = j.stop_met;
  o["stop_after_file"] = j.stop_after_file;
  o["stop_failed_between"] = j.stop_failed_between;
  return o.dump() + "\n";
}

int parse_journal(const std::string &text, journal &j, std::string &why) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) {
    why = "not a journal (no JSON object)";
    return -1;
  }
  reader r{o, {}};
  // A missing or malformed version gives 0 here with why already set, so that reason is kept and
  // the call fails at the end. Only a proper number other than journal_version, say 2, is called
  // another version.
  if (r.number("journal", 0, INT_MAX) != journal_version && r.why.empty()) {
    why = "a journal of another version of reelbag";
    return -1;
  }
  constexpr int64_t most = INT64_MAX;
  // From here on j is overwritten, even when a later field is refused: its contents count only
  // after a return of 0. The reset also empties the lists that are appended to below.
  j = journal{};
  j.tape = r.text("tape");
  j.command = r.text("command");
  j.shape.files = r.flag("files");
  j.shape.keep_source = r.flag("keep_source");
  j.shape.read_size = static_cast<size_t>(r.number("read_size", 1, max_blksize));
  j.shape.retry.rereads = static_cast<int>(r.number("rereads", 0, most_rereads));
  j.shape.retry.skip_bad_stretch = r.flag("skip_bad_stretch");
  for (const json &kv : r.list("info")) {
    if (!kv.is_array() || kv.size() != 2) {
      r.wrong("info", "a list of labels and values");
      break;
    }
    std::string label = r.text_of(kv[0], "info"), value = r.text_of(kv[1], "info");
    j.shape.info.emplace_back(std::move(label), std::move(value));
  }
  j.source_kind = r.text("source_kind");
  if (r.why.empty() && j.source_kind != "image" && j.source_kind != "pipe" && j.source_kind != "device")
    r.wrong("source_kind", "image, pipe or device");
  j.source_size = r.number("source_size", -1, most);
  j.source_mtime = r.number("source_mtime", INT64_MIN, most);
  j.density = r.text("density");
  j.block_size = r.text("block_size");
  j.start_file = r.number("start_file", 0, most);
  j.start_block = r.number("start_block", 0, most);
  j.start = static_cast<time_t>(r.number("start", INT64_MIN, most));
  for (const json &w : r.list("resumed")) {
    // The order of the tests matters: the size before the indexing, and the types before get(),
    // which throws on a value that is not a number.
    if (!w.is_array() || w.size() != 2 || !w[0].is_number_integer() || !w[1].is_number_integer() ||
        w[1].get<int64_t>() < 0) {
      r.wrong("resumed", "a list of times and files");
      break;
    }
    j.resumed.push_back({static_cast<time_t>(w[0].get<int64_t>()), w[1].get<int64_t>()});
  }
  j.whole_files = r.number("whole_files", 0, most);
  j.image_bytes = r.number("image_bytes", 0, most);
  j.blocks = r.number("blocks", 0, most);
  j.bytes = r.number("bytes", 0, most);
  j.bad = r.number("bad", 0, most);
  j.marks = r.number("marks", 0, most);
  j.stops = r.number("stops", 0, most);
  j.failed_in_row = static_cast<int>(r.number("failed_in_row", 0, INT_MAX));
  for (const json &f : r.list("cut_files")) {
    // start_file and whole_files must have been read by now. With start_file 3 and whole_files 2,
    // files 3 and 4 pass and 5 does not; with no whole file, no number passes.
    if (!f.is_number_integer() || f.get<int64_t>() < j.start_file ||
        f.get<int64_t>() >= j.start_file + j.whole_files) {
      r.wrong("cut_files", "a list of the whole files");
      break;
    }
    j.cut_files.push_back(f.get<int64_t>());
  }
  j.stop_met = r.flag("stop_met");
  j.stop_after_file = r.number("stop_after_file", -1, most);
  j.stop_failed_between = r.flag("stop_failed_between");
  // The file is held to the range only when a stop was met; otherwise -1, the default, may stand.
  if (r.why.empty() && j.stop_met && (j.stop_after_file < j.start_file || j.stop_after_file >= j.start_file + j.whole_files))
    r.wrong("stop_after_file", "one of the whole files");
  why = r.why;
  return why.empty() ? 0 : -1;
}

int write_journal(const std::string &dir, const journal &j) {
  // The new file lies in the same directory, so the rename stays within one file system, where it
  // replaces the old name in one step.
  const std::string path = dir + "/" + journal_name, next = path + ".new";
  // One left by a crash before its rename is no journal yet: it goes.  The
  // new one is on the disc before it takes the journal's name, so that a
  // crash leaves the old journal or this one, never a part of either.
  if (::unlink(next.c_str()) < 0 && errno != ENOENT) return -1;
  // A failure here returns before the rename, so the journal already in place still stands.
  if (bag::write_new_file(next, journal_text(j)) < 0) return -1;
  return ::rename(next.c_str(), path.c_str());
}

}  // namespace capture
