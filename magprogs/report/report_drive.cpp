// The drive's lines of the page's source (report.h): what the drive said of
// itself at the open and what its counters show over the run.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "report/report.h"

namespace {

// The differences of one page's counters, by SSC-3's names: those that
// moved, or "none moved"; "unsupported" where the drive refused the page.
std::string page_words(const drive_facts &f, const std::vector<drive_difference> &diffs, uint8_t code,
                       const drive_log_page drive_reading::*page) {
  // A difference needs a reading at both ends, so a page missing from either one is unsupported.
  // The member pointer picks which page to check, and code must name the same page.
  if (!(f.at_open.*page).supported || !(f.at_end.*page).supported) return "unsupported";
  std::string s;
  for (const auto &d : diffs) {
    // diffs mixes the counters of several pages. Unmoved ones are dropped here, so an empty s
    // below means that none moved.
    if (d.page != code || d.difference == 0) continue;
    if (!s.empty()) s += "; ";
    s += std::string(d.text) + ": " + std::to_string(d.difference);
  }
  return s.empty() ? "none moved" : s;
}

// Flag n is bit n - 1, counted from the lowest: flags of 0x5 list 1 and 3, each with its name.
std::string flag_words(uint64_t flags) {
  std::string s;
  for (int n = 1; n <= 64; ++n) {
    if (!(flags >> (n - 1) & 1)) continue;
    if (!s.empty()) s += ", ";
    s += std::to_string(n) + " " + tapealert_name(n);
  }
  return s;
}

}  // namespace

// Lines are only appended, so the order of the calls below is their order on the page, after any
// facts already in x.
void report_drive(report_extras &x, const drive_facts &f) {
  auto line = [&x](const char *name, std::string value) { x.facts.emplace_back(name, std::move(value)); };
  std::string id;
  for (const std::string *s : {&f.vendor, &f.product, &f.revision})
    if (!s->empty()) id += (id.empty() ? "" : " ") + *s;
  line("Drive", id.empty() ? "not known (INQUIRY refused)" : id);
  if (!f.serial.empty()) line("Serial number", f.serial);
  // A negative density adds no line; a code without a name is shown as hex alone.
  if (f.density >= 0) {
    char buf[96];
    const char *name = density_name(f.density);
    std::snprintf(buf, sizeof buf, "0x%02x%s%s%s", f.density, name ? " (" : "", name ? name : "", name ? ")" : "");
    line("Density", buf);
  }
  if (f.compression >= 0) line("Compression", f.compression == 1 ? "on" : "off");
  if (f.block_max >= 0)
    line("Block limits", std::to_string(f.block_min) + " to " + std::to_string(f.block_max) + " bytes");
  // A negative block size adds neither line; 0 means variable blocks.
  if (f.block_size > 0) {
    line("Block mode", "fixed blocks of " + std::to_string(f.block_size) + " bytes at the open" +
                           (f.variable_for_run ? "; variable blocks for this run, and set back at the end"
                                               : "; read in that mode"));
  } else if (f.block_size == 0) {
    line("Block mode", "variable blocks");
  }
  // Without both readings, all the counter lines are left out.
  if (f.at_open.taken && f.at_end.taken) {
    const auto diffs = drive_differences(f);
    line("Read errors over the run (log page 0x03)", page_words(f, diffs, 0x03, &drive_reading::read_errors));
    line("Write errors over the run (log page 0x02)", page_words(f, diffs, 0x02, &drive_reading::write_errors));
    line("Sequential access over the run (log page 0x0c)", page_words(f, diffs, 0x0c, &drive_reading::sequential));
    std::string st;
    for (const auto &d : diffs) {
      // Entries of page 0 are st's own. "recovered" is skipped because it gets its own line below.
      // Unlike the log pages, counters that did not move are listed too.
      if (d.page != 0 || std::string(d.key) == "recovered") continue;
      if (!st.empty()) st += "; ";
      st += std::string(d.key) + ": " + std::to_string(d.difference);
    }
    if (!st.empty()) line("st statistics over the run", st);
    line("Recovered errors st reported (mt_erreg)", std::to_string(f.at_end.recovered - f.at_open.recovered));
  }
  std::string alerts;
  bool refused = false;
  for (const auto &a : f.alerts) {
    // Noted before the test of flags, or a refused reading with no flags would be skipped unseen.
    refused = refused || !a.supported;
    if (a.flags == 0) continue;
    char where[64];
    if (a.when == drive_alert_reading::open) std::snprintf(where, sizeof where, " (at the open)");
    else if (a.when == drive_alert_reading::end) std::snprintf(where, sizeof where, " (at the end)");
    else std::snprintf(where, sizeof where, " (at the file mark after file %d)", a.file);
    if (!alerts.empty()) alerts += "; ";
    alerts += flag_words(a.flags) + where;
  }
  // Raised flags win over a refusal: "unsupported" appears only when no reading gave a flag and at
  // least one was refused.
  line("TapeAlert flags", !alerts.empty() ? alerts : refused ? "unsupported" : "none");
  std::string no;
  for (const std::string &u : f.unsupported) no += (no.empty() ? "" : "; ") + u;
  if (!no.empty()) line("Refused by the drive", no);
}
