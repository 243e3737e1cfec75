// The JSON forms of labels and contents, for the programs that write JSON
// (the label core itself, which the copy engine links, has no JSON).
#pragma once

#include <nlohmann/json.hpp>

#include "labels/contents.h"
#include "labels/labels.h"

// {"label":"HDR1","fields":{name: value...},"block_count":N (EOF1, EOV1),
//  "text":the 80 characters,"raw":hex of the 80 bytes}; a date field also
// as "created_date":"1978-021".
nlohmann::ordered_json label_json(const tape_label &l);

// {"kind":"tar","variant":"ustar","byte_order":null,"records":null,
//  "evidence":{"offset":257,"bytes":"7573746172003030"},"why":"...","labels":null}
nlohmann::ordered_json contents_json(const contents_result &r);
