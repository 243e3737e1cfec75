// BagIt 1.0 bags (RFC 8493): the texts of the tag files a writer puts down,
// and a validator that checks a bag as any BagIt validator would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bag {

// The payload manifests written, in this order; the tag manifest's.
inline constexpr const char *payload_algorithms[] = {"sha256", "sha512"};
inline constexpr const char *tag_algorithm = "sha256";

// bagit.txt of a version 1.0 bag.
std::string bagit_txt();

// A path as a manifest writes it: %, CR and LF percent-encoded.
std::string manifest_path(std::string_view path);
// The other way; false when a % is not followed by two hex digits.
bool decode_manifest_path(std::string_view in, std::string &out);

// One manifest: a line "DIGEST  PATH" per file, in the order given.  Two
// spaces, so that sha256sum -c reads it as it stands.
std::string manifest_text(const std::vector<std::pair<std::string, std::string>> &digest_path);

// "OCTETS.STREAMS".
std::string payload_oxum(uint64_t bytes, uint64_t files);

// A label of bag-info.txt that may be given ("Contact-Name"): UTF-8, no
// colon, no control character, no white space at either end, not empty.
bool label_ok(std::string_view label);

// A value of bag-info.txt as it is written: one line of UTF-8.  Each byte
// that is not part of a UTF-8 character, of a control character (tab
// aside: CR, LF and the others below 0x20, DEL, U+0080 to U+009F) and of %
// itself is written as %XX, its two hex digits, as a manifest writes a
// path.
std::string info_value(std::string_view value);

// The text of bag-info.txt: "LABEL: VALUE" a line, in the order given, each
// value as info_value() writes it.
std::string info_text(const std::vector<std::pair<std::string, std::string>> &fields);

// The labels and values of a bag-info.txt, in order; continuation lines
// (beginning with white space) are joined to the value before with a space.
// false when a line is neither.
bool parse_bag_info(std::string_view text, std::vector<std::pair<std::string, std::string>> &fields);

// Creates path (it must not exist) with text, on the disc when it returns.
// Returns 0, or -1 with errno set.
int write_new_file(const std::string &path, std::string_view text);

// Validates the bag in dir: bagit.txt, every payload manifest's entries
// present with their digests, nothing in data/ unlisted, Payload-Oxum, the
// tag manifests.  Each finding is appended, as one line of words.
enum check_result : int { bag_valid = 0, bag_invalid = 1, not_a_bag = 2 };
check_result check_bag(const std::string &dir, std::vector<std::string> &findings);

}  // namespace bag
