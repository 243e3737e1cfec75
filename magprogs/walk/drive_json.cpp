// The "drive" object: what a drive said of itself and of the reel.
#include "walk/drive_json.h"

#include <cstdio>
#include <string>

using json = nlohmann::ordered_json;

namespace {

// Two lowercase digits a byte, high half first, with no separator: 0x0a 0xff gives "0aff", an
// empty vector "".
std::string hex(const std::vector<uint8_t> &bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Page and code must both match, since different log pages use the same parameter codes. With no
// match the result is nullptr, and page_json() then leaves out "name".
const char *counter_key(uint8_t page, uint16_t code) {
  for (const auto &c : drive_counter_names())
    if (c.page == page && c.code == code) return c.key;
  return nullptr;
}

// Flag n sits in bit n - 1, so flags of 0x5 list flags 1 and 3. No flag set gives an empty array,
// not null.
json flags_json(uint64_t flags) {
  json list = json::array();
  for (int n = 1; n <= 64; ++n)
    if (flags >> (n - 1) & 1) list.push_back({{"flag", n}, {"name", tapealert_name(n)}});
  return list;
}

// A refused page ends after "unsupported", so a reader of the JSON must look for that key before
// "raw".
json page_json(const drive_log_page &p) {
  json j;
  j["page"] = p.code;
  if (!p.supported) {
    j["unsupported"] = p.refused;
    return j;
  }
  j["raw"] = hex(p.raw);
  j["cut_short"] = p.cut_short;
  // The TapeAlert page is told as flags by number and name, and has no "parameters".
  if (p.code == 0x2e) {
    j["flags"] = flags_json(tapealert_flags(p));
    return j;
  }
  json params = json::array();
  for (const auto &q : p.params) {
    json v;
    v["code"] = q.code;
    if (const char *key = counter_key(p.code, q.code)) v["name"] = key;
    v["control"] = q.control;
    v["value"] = hex(q.value);
    // Eight bytes are what a 64-bit number holds; a longer value is given in hex alone.
    if (q.value.size() <= 8) v["number"] = q.number();
    params.push_back(v);
  }
  j["parameters"] = params;
  return j;
}

json reading_json(const drive_reading &r) {
  json j;
  j["pages"] = json::array(
      {page_json(r.write_errors), page_json(r.read_errors), page_json(r.sequential), page_json(r.tapealert)});
  if (r.st_stats.empty()) {
    // Null says that there were no statistics, as "differences" does for its own "st".
    j["st"] = nullptr;
  } else {
    json st;
    for (const auto &[name, v] : r.st_stats) st[name] = v;
    j["st"] = st;
  }
  j["recovered"] = r.recovered;
  return j;
}

}  // namespace

// Keys come out in the order they are set here. What the drive did not tell stays in the object as
// null, so that the keys at this level are the same for every drive.
json drive_json(const drive_facts &f) {
  json j;
  j["path"] = f.path;
  auto text = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
  j["vendor"] = text(f.vendor);
  j["product"] = text(f.product);
  j["revision"] = text(f.revision);
  j["serial"] = text(f.serial);
  if (f.density >= 0) {
    const char *name = density_name(f.density);
    j["density"] = {{"code", f.density}, {"name", name ? json(name) : json(nullptr)}};
  } else {
    j["density"] = nullptr;
  }
  // Three states: negative is null, 1 is true, any other value false.
  j["compression"] = f.compression < 0 ? json(nullptr) : json(f.compression == 1);
  if (f.block_max >= 0)
    j["block_limits"] = {{"min", f.block_min}, {"max", f.block_max}, {"granularity", f.granularity}};
  else j["block_limits"] = nullptr;
  j["block_size"] = {{"at_open", f.block_size}, {"variable_for_run", f.variable_for_run}};
  j["unsupported"] = f.unsupported;

  // The differences, page by page: a page refused at either reading is
  // "unsupported".
  json diffs;
  const auto list = drive_differences(f);
  // The member pointers let one loop take the same page from both readings; the code picks that
  // page's entries out of the list of differences.
  const struct {
    const char *name;
    uint8_t code;
    const drive_log_page drive_reading::*page;
  } pages[] = {{"write_errors", 0x02, &drive_reading::write_errors},
               {"read_errors", 0x03, &drive_reading::read_errors},
               {"sequential", 0x0c, &drive_reading::sequential}};
  if (!f.at_end.taken) {
    diffs = nullptr;
  } else {
    for (const auto &p : pages) {
      if (!(f.at_open.*p.page).supported || !(f.at_end.*p.page).supported) {
        diffs[p.name] = "unsupported";
        continue;
      }
      // An object from the start, so that a supported page without differences shows {} and not
      // null.
      json d = json::object();
      for (const auto &x : list)
        if (x.page == p.code) d[x.key] = x.difference;
      diffs[p.name] = d;
    }
    json st = json::object();
    // Entries under page 0 belong to "st", except "recovered", which has a key of its own below.
    for (const auto &x : list)
      if (x.page == 0 && std::string(x.key) != "recovered") st[x.key] = x.difference;
    diffs["st"] = st.empty() ? json(nullptr) : st;
    diffs["recovered"] = f.at_end.recovered - f.at_open.recovered;
  }
  j["differences"] = diffs;

  json alerts = json::array();
  for (const auto &a : f.alerts) {
    json r;
    r["at"] = a.when == drive_alert_reading::open ? "open" : a.when == drive_alert_reading::mark ? "mark" : "end";
    // Only a reading at a mark has a file to name.
    if (a.when == drive_alert_reading::mark) r["file"] = a.file;
    if (a.supported) r["flags"] = flags_json(a.flags);
    else r["flags"] = "unsupported";
    alerts.push_back(r);
  }
  j["tapealert"] = alerts;
  j["readings"] = {{"open", f.at_open.taken ? reading_json(f.at_open) : json(nullptr)},
                   {"end", f.at_end.taken ? reading_json(f.at_end) : json(nullptr)}};
  return j;
}
