// The JSON forms of labels and contents (labels_json.h).
#include "labels/labels_json.h"

#include <string>

#include "labels/codes.h"

namespace {
using json = nlohmann::ordered_json;
}  // namespace

// Field values lose their trailing blanks, while "text" and "raw" keep the full 80 characters and
// bytes. A date gives two keys, such as "created" as written and "created_date" decoded or null.
// The top-level "block_count" joins IBM's high digits to the low ones and is there only for EOF1
// and EOV1.
json label_json(const tape_label &l) {
  json j;
  j["label"] = std::string(l.id());
  json fields = json::object();
  if (l.layout) {
    for (const auto &d : l.layout->fields) {
      fields[d.name] = std::string(l.value(d.name));
      if (d.check == label_field::date) {
        const std::string t = label_date_text(l.field(d.name));
        fields[std::string(d.name) + "_date"] = t.empty() ? json(nullptr) : json(t);
      }
    }
  }
  j["fields"] = std::move(fields);
  const int64_t count = label_block_count(l);
  if (count >= 0) j["block_count"] = count;
  j["text"] = l.text;
  j["raw"] = code_hex({reinterpret_cast<const char *>(l.raw.data()), l.raw.size()});
  return j;
}

// Empty strings become null. "records" is null when unknown, except for IBM variable records,
// where the unknown kind is named; "evidence" is null when the contents themselves are unknown.
json contents_json(const contents_result &r) {
  const std::string hex = code_hex(r.evidence);
  json j;
  j["kind"] = contents_kind_name(r.kind);
  j["variant"] = r.variant.empty() ? json(nullptr) : json(r.variant);
  j["byte_order"] = r.byte_order.empty() ? json(nullptr) : json(r.byte_order);
  j["records"] = r.kind == contents_ibm_variable || r.records != contents_unknown
                     ? json(contents_kind_name(r.records)) : json(nullptr);
  if (r.kind == contents_unknown) j["evidence"] = nullptr;
  else j["evidence"] = {{"offset", r.offset}, {"bytes", hex}};
  j["why"] = r.why.empty() ? json(nullptr) : json(r.why);
  j["labels"] = r.labels.empty() ? json(nullptr) : json(r.labels);
  return j;
}
