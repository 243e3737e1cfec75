// BagIt 1.0 bags (RFC 8493): the texts of the tag files a writer puts down,
// and a validator that checks a bag as any BagIt validator would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bag {

// The payload manifests written, in this order; a tag manifest is written
// for each of them too.
inline constexpr const char *payload_algorithms[] = {"sha256", "sha512"};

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

// ---------------------------------------------------------------------------
// Reading a bag that may have been made to harm its reader: nothing outside
// the bag's directory is ever opened, and nothing but regular files and
// directories (a FIFO would block the check for ever, a drive would be
// wound).

// What open_in_bag() found.
enum open_status : int {
  open_ok,       // fd is the file, read-only (a directory when one was asked for)
  open_missing,  // no such file, or a part of the path that is no directory
  open_outside,  // the path leads out of the bag: an absolute symlink, or .. above the top
  open_special,  // a FIFO, a device, a socket, or a directory where a file was asked for: mode says which
  open_failed,   // another failure: error says which
};

struct bag_file {
  int fd = -1;  // with open_ok; the caller closes it
  open_status status = open_failed;
  mode_t mode = 0;
  int error = 0;
};

// How a path is resolved: by openat2(RESOLVE_BENEATH) where the kernel has
// it, else a component at a time with O_NOFOLLOW, each symlink read and
// followed by hand under the same rule.  The second is chosen by the tests.
enum resolver : int { resolve_auto, resolve_by_components };

// Opens path (from the bag's top, the directory top) for reading.  Symlinks
// are followed while they stay in the bag.  The file is looked up with
// O_PATH and its type taken before it is opened, so that no device's open
// is ever called; it is opened O_NONBLOCK and its type taken again.
bag_file open_in_bag(int top, const std::string &path, bool directory = false, resolver how = resolve_auto);

// What a file of that mode is, in words: "a FIFO", "a symbolic link", ...
const char *file_kind(mode_t mode);

// The finding of a file that open_in_bag() did not open, what naming it as
// the bag holds it: "data/tape.tap: not a regular file (a FIFO)".
std::string open_finding(const std::string &what, const bag_file &f, bool directory = false);

// A tag file of the bag read whole into text: 1, 0 when it is missing, -1
// when it cannot be read (not a regular file, outside the bag, larger than
// a tag file can be), with the finding appended.
int read_tag_file(int top, const std::string &name, std::string &text, std::vector<std::string> &findings,
                  resolver how = resolve_auto);

// A path of a manifest as the bag's own: empty and "." parts dropped, ".."
// taking the part before it back.  false when it is absolute or climbs out
// of the top.
bool normal_path(std::string_view in, std::string &out);

// A path as a finding shows it: %, control characters and bytes that are no
// UTF-8 percent-encoded, so that it is one line and means what the manifest
// says.
std::string shown_path(std::string_view path);

// The offset of the first byte that is not UTF-8 (an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short), or npos.
size_t utf8_error_at(std::string_view text);

// Validates the bag whose directory is top: bagit.txt, every payload
// manifest's entries present with their digests, nothing in data/ unlisted,
// Payload-Oxum, the tag manifests, the tag files UTF-8.  Each finding is
// appended as one line of words; notes (a manifest of an algorithm not
// known here, skipped) are not findings.
enum check_result : int { bag_valid = 0, bag_invalid = 1, not_a_bag = 2 };
check_result check_bag(int top, std::vector<std::string> &findings, std::vector<std::string> &notes,
                       resolver how = resolve_auto);

}  // namespace bag
