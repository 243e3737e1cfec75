// The labels and contents in a tape's map (label_map.h).
#include "labels/label_map.h"

#include <cinttypes>
#include <cstdio>

#include "labels/labels_json.h"

namespace {

using json = nlohmann::ordered_json;

// The roles by name in the JSON form, by label_role_t.
constexpr const char *role_keys[] = {"unlabelled", "header", "data", "trailer", "volume_end"};
// The checks by name, by label_set::check_t.
constexpr const char *check_keys[] = {"complete", "count_differs", "no_trailer"};

// "data set PAY.DATA", or for a blank file id "a data set without a name".
std::string set_words(const label_set &s) {
  return s.name.empty() ? "a data set without a name" : "data set " + s.name;
}

// "(IBM, EBCDIC)"
std::string standard_words(const label_volume &v) {
  return std::string("(") + label_standard_name(v.code) + ", " + label_code_name(v.code) + ")";
}

// Zero stays a number, so a count of 0 is written as 0; only a negative value becomes null.
json number_or_null(int64_t n) { return n >= 0 ? json(n) : json(nullptr); }

// The file of the volume whose number is `number`: its index, or -1 when
// the reader ended none by that number (an empty last file).
long file_index(const label_volume &v, int64_t number) {
  // The search runs from the back, so the last file of a repeated number would win. The test
  // compares i before it is decremented: with three files the body sees 2, 1 and 0, and the
  // unsigned index never wraps inside the loop.
  for (size_t i = v.files.size(); i-- > 0;) {
    if (v.files[i].file == number) return static_cast<long>(i);
  }
  return -1;
}

// Builds one summary line for the file's role, then one line per label, indented two columns
// deeper. An unlabelled file returns at once with no notes. The data and trailer roles need a set
// index of 0 or more, because their cases dereference s; the header case copes without one.
std::vector<std::string> notes_of(const label_volume &v, const label_file &lf, const contents_result &c) {
  std::vector<std::string> n;
  const label_set *s = lf.set >= 0 ? &v.sets[static_cast<size_t>(lf.set)] : nullptr;
  char buf[128];
  switch (lf.role) {
    case role_unlabelled: return n;
    case role_header:
      n.push_back("  header labels " + standard_words(v) + " of " + (s ? set_words(*s) : "no data set"));
      break;
    case role_data:
      // A set with no blocks read has nothing to recognise, and contents_text would call it
      // "unknown"; "empty" tells the two apart.
      n.push_back("  " + set_words(*s) + ": " + (s->blocks_read == 0 ? "empty" : contents_text(c)));
      break;
    case role_trailer:
      // With 12 counted and 11 read the text is ": 12 blocks counted, 11 read"; with 1 and 1 it is
      // ": 1 block counted, as read". The plural follows the trailer's count.
      if (s->blocks_counted == s->blocks_read)
        std::snprintf(buf, sizeof buf, ": %" PRId64 " block%s counted, as read", s->blocks_counted,
                      s->blocks_counted == 1 ? "" : "s");
      else
        std::snprintf(buf, sizeof buf, ": %" PRId64 " block%s counted, %" PRId64 " read", s->blocks_counted,
                      s->blocks_counted == 1 ? "" : "s", s->blocks_read);
      n.push_back("  trailer labels " + standard_words(v) + " of " + set_words(*s) + buf +
                  (s->continues ? "; it goes on on the next volume" : ""));
      break;
    case role_volume_end: n.push_back("  end of the volume"); break;
  }
  for (const auto &l : lf.labels) n.push_back("    " + label_line(l));
  return n;
}

// With a null lf the same four keys are still written: role "unlabelled", data_set null, no labels
// and contents null. A reader of the JSON thus finds one shape for every file.
json file_json(const label_volume &v, const label_file *lf, const contents_result *c) {
  json j;
  const label_role_t role = lf ? lf->role : role_unlabelled;
  j["role"] = role_keys[role];
  j["data_set"] = lf && lf->set >= 0 ? json(v.sets[static_cast<size_t>(lf->set)].name) : json(nullptr);
  json labels = json::array();
  if (lf) {
    for (const auto &l : lf->labels) labels.push_back(label_json(l));
  }
  j["labels"] = std::move(labels);
  // Label files get null here, even though a result is passed for them too.
  j["contents"] = c && (role == role_unlabelled || role == role_data) ? contents_json(*c) : json(nullptr);
  return j;
}

}  // namespace

// The scan's contents run parallel to the volume's files, so the one index serves both. A number
// without a file still gets its JSON, but its notes are left as they were.
void label_map_file(const tape_scan &scan, map_file &f) {
  const label_volume &v = scan.volume();
  const long i = file_index(v, f.number);
  if (i < 0) {
    f.more = file_json(v, nullptr, nullptr);
    return;
  }
  const label_file &lf = v.files[static_cast<size_t>(i)];
  const contents_result &c = scan.contents()[static_cast<size_t>(i)];
  f.notes = notes_of(v, lf, c);
  f.more = file_json(v, &lf, &c);
}

void label_map_stop(const tape_scan &scan, map_stop &stop) {
  const label_set *s = stop.failed_between ? nullptr : label_empty_set_after(scan.volume(), stop.after_file);
  // Set from the pointer and not from the name, since a data set may have a blank name and still
  // be found.
  stop.empty_data_set = s != nullptr;
  stop.data_set = s ? s->name : "";
}

void label_map_tail(const tape_scan &scan, tape_map &m) {
  const label_volume &v = scan.volume();
  json vol = nullptr;
  if (v.labelled) {
    // The volume id and owner are taken from the first volume label, and only if it is of kind
    // label_vol; otherwise both are null.
    const tape_label *vol1 = !v.volume.empty() && v.volume.front().kind == label_vol ? &v.volume.front() : nullptr;
    vol = json::object();
    vol["standard"] = label_standard_name(v.code);
    vol["code"] = label_code_name(v.code);
    vol["volume_id"] = vol1 ? json(std::string(vol1->value("volume_id"))) : json(nullptr);
    vol["owner"] = vol1 ? json(std::string(vol1->value("owner"))) : json(nullptr);
    json labels = json::array();
    for (const auto &l : v.volume) labels.push_back(label_json(l));
    vol["labels"] = std::move(labels);
  }
  json sets = json::array();
  // Started afresh, so that a second call on the same map does not add to the first one's count.
  m.sets_short = 0;
  for (const auto &s : v.sets) {
    if (s.check() != label_set::complete) ++m.sets_short;
    const std::string recfm = label_recfm(s);
    sets.push_back({{"name", s.name},
                    {"header_file", s.header_file},
                    {"data_file", number_or_null(s.data_file)},
                    {"trailer_file", number_or_null(s.trailer_file)},
                    {"record_format", recfm.empty() ? json(nullptr) : json(recfm)},
                    {"block_length", number_or_null(s.block_length)},
                    {"record_length", number_or_null(s.record_length)},
                    {"blocks_read", s.blocks_read},
                    {"bad_read", s.bad_read},
                    {"blocks_counted", number_or_null(s.blocks_counted)},
                    {"continues", s.continues},
                    {"check", check_keys[s.check()]}});
  }
  // Keys already in an object are kept, apart from the two set here; anything that is not an
  // object is replaced.
  if (!m.more.is_object()) m.more = json::object();
  m.more["volume"] = std::move(vol);
  m.more["data_sets"] = std::move(sets);
}

// Gives one line for each set that label_map_tail counts in sets_short, in the volume's order. The
// flag `complete` changes only the wording of a missing trailer, not which sets are reported.
std::vector<std::string> label_map_faults(const tape_scan &scan, bool complete) {
  std::vector<std::string> out;
  for (const auto &s : scan.volume().sets) {
    char buf[160];
    switch (s.check()) {
      case label_set::complete: break;
      case label_set::count_differs:
        std::snprintf(buf, sizeof buf, ": its trailer counts %" PRId64 " block%s, %" PRId64 " %s read",
                      s.blocks_counted, s.blocks_counted == 1 ? "" : "s", s.blocks_read,
                      s.blocks_read == 1 ? "was" : "were");
        out.push_back(set_words(s) + buf);
        break;
      case label_set::no_trailer:
        out.push_back(set_words(s) + " has header labels and no trailer labels: the " +
                      (complete ? "tape" : "listing") + " ends inside it");
        break;
    }
  }
  return out;
}

std::vector<label_map_name> label_map_names(const tape_scan &scan) {
  const label_volume &v = scan.volume();
  std::vector<label_map_name> out;
  for (const label_file &lf : v.files) {
    if (lf.role == role_unlabelled) continue;
    const label_set *s = lf.set >= 0 ? &v.sets[static_cast<size_t>(lf.set)] : nullptr;
    // The description grows by parts, each bringing its own separator. Format FB with lengths 800
    // and 80 adds ", record format FB, 800-byte blocks of 80-byte records"; without a block length
    // the end is ", 80-byte records". Lengths of zero or below are left out.
    std::string kind = label_role_name(lf.role);
    if (lf.role == role_data && s) {
      const std::string recfm = label_recfm(*s);
      if (!recfm.empty()) kind += ", record format " + recfm;
      if (s->block_length > 0) kind += ", " + std::to_string(s->block_length) + "-byte blocks";
      if (s->record_length > 0)
        kind += (s->block_length > 0 ? " of " : ", ") + std::to_string(s->record_length) + "-byte records";
    }
    out.push_back({lf.file, s ? s->name : "", kind});
  }
  return out;
}
