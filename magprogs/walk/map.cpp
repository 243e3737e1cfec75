// The map of a tape (map.h): built from a walk, in text and in JSON.
#include "walk/map.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tape/drive.h"

namespace {

using json = nlohmann::ordered_json;

// One object for each run, in tape order: twenty blocks of 512 bytes give {"size":512,"count":20}.
// A negative size is one not known, and its key is left out.
json sizes_json(const map_file &f) {
  json a = json::array();
  for (const auto &r : f.runs) {
    json o = json::object();
    if (r.kind == block_run::good) {
      o["size"] = r.size;
    } else if (r.kind == block_run::bad) {
      o["bad"] = true;
      if (r.size >= 0) o["recovered"] = r.size;
    } else {
      o["too_long"] = true;
      if (r.size >= 0) o["size"] = r.size;
    }
    o["count"] = r.count;
    a.push_back(std::move(o));
  }
  return a;
}

json ending_json(const tape_map &m) {
  const walk_ending &e = m.end;
  json j;
  // The kind's value is the index, so the table must keep the order of the enumerators of
  // walk_ending.
  j["kind"] = map_end_kinds[e.kind];
  switch (e.kind) {
    case walk_ending::marks: break;
    case walk_ending::end:
    case walk_ending::eom: j["after_mark"] = e.after_mark; break;
    case walk_ending::damage:
      j["offset"] = e.offset;
      j["image_size"] = e.size >= 0 ? json(e.size) : json(nullptr);  // a stream has no size to tell
      break;
    case walk_ending::too_long:
      j["size"] = e.size >= 0 ? json(e.size) : json(nullptr);
      j["read_size"] = m.read_size;
      break;
    case walk_ending::failed:
    case walk_ending::position: j["error"] = std::strerror(e.error); break;
    case walk_ending::errors: break;
    case walk_ending::alert: {
      json flags = json::array();
      // Every raised flag is listed, where map_alert_words() names the alarming ones alone.
      for (int n = 1; n <= 64; ++n)
        if (e.alerts >> (n - 1) & 1) flags.push_back({{"flag", n}, {"name", tapealert_name(n)}});
      j["tapealert"] = std::move(flags);
      break;
    }
  }
  return j;
}

}  // namespace

// The read size and the start are copied here, so w must have them before the builder is made.
// File numbers count on from the start file, and add() goes back to the walker for its ending.
map_builder::map_builder(tape_map &m, const walker &w) : m_(m), w_(w), sum_(EVP_sha256()) {
  m_.read_size = w.opts.read_size;
  m_.start_file = w.start_file;
  m_.start_block = w.start_block;
  cur_.number = w.start_file;
}

// Only the last run can grow, which keeps the order on the tape: blocks of 80, 80, 512 and 80
// bytes make three runs, 80 twice, 512 once, 80 once.
void map_builder::add_run(block_run::kind_t kind, int64_t size, int64_t count) {
  if (!cur_.runs.empty() && cur_.runs.back().kind == kind && cur_.runs.back().size == size) {
    cur_.runs.back().count += count;
  } else {
    cur_.runs.push_back({kind, size, count});
  }
}

// Closes the current file and adds it to the totals. A file without a good block has no digest
// begun, so one is started here and gives the digest of no bytes. When the digest fails, neither
// the totals nor the list of files has changed.
map_change_t map_builder::file_done() {
  if (m_.digest && ((!summing_ && sum_.start() < 0) || sum_.finish(cur_.sha256) < 0)) return map_failed;
  summing_ = false;
  m_.blocks += cur_.blocks;
  m_.bytes += cur_.bytes;
  m_.bad += cur_.bad;
  // Taken before the move, after which cur_ holds nothing to rely on until it is reset.
  const int64_t next = cur_.number + 1;
  m_.files.push_back(std::move(cur_));
  cur_ = map_file{};
  cur_.number = next;
  return map_file_done;
}

map_change_t map_builder::add(const walk_event &ev) {
  // A file's digest begins with its first block.
  if (m_.digest && !summing_ && ev.kind == walk_event::block) {
    if (sum_.start() < 0) return map_failed;
    summing_ = true;
  }
  switch (ev.kind) {
    case walk_event::block:
      // One event can stand for several blocks: count is their number, length the bytes of them
      // all, size the bytes of each. Three blocks of 512 come as 3, 1536 and 512.
      cur_.blocks += ev.count;
      cur_.bytes += ev.length;
      // One block is of its own length, whoever made the event (a walk, or a
      // bag's image read back to go on with its capture).
      add_run(block_run::good, ev.count == 1 ? ev.length : ev.size, ev.count);
      if (m_.digest && ev.data && sum_.add(ev.data, static_cast<size_t>(ev.length)) < 0) return map_failed;
      return map_nothing;
    case walk_event::bad:
      // A bad block counts in blocks as well as in bad. Its recovered bytes show in the run alone,
      // not in the file's bytes or its digest.
      ++cur_.blocks;
      ++cur_.bad;
      add_run(block_run::bad, ev.length, 1);
      return map_nothing;
    // A mark closes the file even when it holds no block, so an empty file is listed and keeps its
    // number.
    case walk_event::file_end: ++m_.marks; return file_done();
    case walk_event::stop_point:
      // The first stop point is kept; later ones change nothing.
      if (m_.stop.met) return map_nothing;
      m_.stop = {true, ev.fileno - 1, ev.failed_between, false, {}};
      return map_stop_met;
    case walk_event::skipped: ++m_.cut_short; return map_nothing;
    case walk_event::reread: return map_nothing;
    case walk_event::end:
      m_.end = w_.end;
      // The walker's own count replaces the one kept at each file_end.
      m_.marks = w_.marks;
      // The run makes a file worth listing even if the block that was too long is all it has; its
      // block count stays 0.
      if (m_.end.kind == walk_ending::too_long) add_run(block_run::too_long, m_.end.size, 1);
      // What the last file held so far is listed; an empty one after the
      // last mark is no file.
      if (cur_.blocks > 0 || !cur_.runs.empty()) return file_done();
      return map_nothing;
  }
  return map_nothing;
}

// Runs parted by spaces, the count shown from two up: "512x20 BAD:100 LONG:70000". Without a known
// size only the word stands, as in "BADx3".
std::string map_sizes_text(const map_file &f) {
  std::string s;
  for (const auto &r : f.runs) {
    if (!s.empty()) s += ' ';
    if (r.kind == block_run::bad) s += "BAD";
    if (r.kind == block_run::too_long) s += "LONG";
    if (r.kind != block_run::good && r.size >= 0) s += ':';
    if (r.size >= 0) s += std::to_string(r.size);
    if (r.count > 1) s += 'x' + std::to_string(r.count);
  }
  return s;
}

std::string map_file_line(const tape_map &m, const map_file &f) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "file %" PRId64 ": %" PRId64 " blocks, %" PRId64 " bytes", f.number, f.blocks,
                f.bytes);
  std::string s = buf;
  if (m.digest) s += ", sha256 " + f.sha256;
  const std::string sizes = map_sizes_text(f);
  if (!sizes.empty()) s += ": " + sizes;
  return s;
}

std::string map_stop_line(const tape_map &m) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "stop: two file marks after file %" PRId64 "%s", m.stop.after_file,
                m.stop.failed_between ? ", only failed reads between" : "");
  std::string s = buf;
  if (m.stop.empty_data_set)
    s += m.stop.data_set.empty() ? ", which close an empty data set" : ", which close the empty data set " + m.stop.data_set;
  return s + "; reeldump and reelcopy stop there without -E";
}

// The missing mark is told only where the data itself ended and some file is listed; an ending
// such as damage says nothing of what would have followed.
std::string map_end_line(const tape_map &m) {
  const walk_ending &e = m.end;
  std::string t = "end: " + walk_ending_text(e, ending_for::listing, m.read_size);
  const bool data_end = e.kind == walk_ending::end || e.kind == walk_ending::eom;
  if (data_end && !e.after_mark && !m.files.empty()) t += ", no file mark after the last block";
  return t;
}

// Alarming flags alone, joined by " and "; the result is empty when none of the flags set is
// alarming.
std::string map_alert_words(uint64_t flags) {
  std::string s;
  for (int n = 1; n <= 64; ++n) {
    if (!(flags >> (n - 1) & 1) || !tapealert_alarming(n)) continue;
    if (!s.empty()) s += " and ";
    s += std::to_string(n) + " (" + tapealert_name(n) + ")";
  }
  return s;
}

std::string map_total_line(const tape_map &m) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "total: %zu files, %" PRId64 " blocks, %" PRId64 " bytes, %" PRId64 " bad blocks",
                m.files.size(), m.blocks, m.bytes, m.bad);
  return buf;
}

// Being incomplete outranks bad blocks: a walk cut short gives map_stopped even when it met some.
int map_status(const tape_map &m) {
  if (!walk_complete(m.end) || m.cut_short > 0) return map_stopped;
  return m.bad > 0 || m.sets_short > 0 ? map_bad : map_ok;
}

// A tape's name may hold bytes that are not UTF-8; with the replace handler they become
// replacement characters, where the default would throw.
std::string map_json_line(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Leaves the object and its "files" array open. The caller adds map_file_json() for each file with
// commas between, then map_json_tail(), which closes both.
std::string map_json_head(const tape_map &m) {
  json j;
  j["version"] = map_json_version;
  j["tape"] = m.name;
  j["kind"] = m.image ? "image" : "device";
  if (m.image) {
    j["format"] = m.format ? m.format : "simh";
    j["compression"] = m.compression ? json(m.compression) : json(nullptr);
  }
  j["read_size"] = m.read_size;
  j["start"] = {{"file", m.start_file}, {"block", m.start_block}};
  std::string head = map_json_line(j);
  head.pop_back();  // the files follow as they are read
  return head + ",\"files\":[";
}

std::string map_file_json(const tape_map &m, const map_file &f) {
  json j;
  j["file"] = f.number;
  j["blocks"] = f.blocks;
  j["bytes"] = f.bytes;
  j["bad"] = f.bad;
  if (m.digest) j["sha256"] = f.sha256;
  j["sizes"] = sizes_json(f);
  // Extra keys overwrite those of the same name set above; a value that is no object is passed
  // over.
  if (f.more.is_object()) j.update(f.more);
  return map_json_line(j);
}

std::string map_json_tail(const tape_map &m, int status) {
  json j;
  if (m.stop.met) {
    j["stop"] = {{"after_file", m.stop.after_file},
                 {"failed_between", m.stop.failed_between},
                 {"empty_data_set", m.stop.empty_data_set ? json(m.stop.data_set) : json(nullptr)}};
  } else {
    j["stop"] = nullptr;
  }
  j["end"] = ending_json(m);
  j["total"] = {{"files", m.files.size()}, {"blocks", m.blocks}, {"bytes", m.bytes}, {"bad", m.bad}};
  if (m.more.is_object()) j.update(m.more);
  j["status"] = status;
  // The bracket ends "files", and dropping the opening brace lets these keys go on in the object
  // that map_json_head() began.
  return "]," + map_json_line(j).substr(1);
}

// Puts a finished map together from the same pieces a program can write one by one during the
// walk, so both ways give the same text.
std::string map_json(const tape_map &m, int status) {
  std::string s = map_json_head(m);
  for (size_t i = 0; i < m.files.size(); ++i) {
    if (i > 0) s += ',';
    s += map_file_json(m, m.files[i]);
  }
  return s + map_json_tail(m, status);
}
