/*
 * Builds tape images in memory from token lists and reads such images back into objects. build()
 * appends the bytes of one token after another, framing data through put_record(), and parse()
 * walks the same framing word by word. describe() and files() both work on what parse() returns,
 * so they share its view of gaps, private records and damage. A change to the framing has to be
 * made on the writing and the reading side together.
 */
#include "support/tapebuild.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tb {

namespace {

// Lowest byte first: 0x200 is written as 00 02 00 00.
void put_word(std::string &out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
}

// The pad byte keeps records at an even length and is not counted in the header: 3 bytes of data
// take 4 + 3 + 1 + 4 = 12 bytes. Header and trailer are separate so that a caller can make them
// differ.
void put_record(std::string &out, uint32_t header, const std::string &data, uint32_t trailer) {
  put_word(out, header);
  out += data;
  if (data.size() & 1) out.push_back('\0');
  put_word(out, trailer);
}

// A bad record (class 8) framed like a record, holding what was recovered.
void put_bad_record(std::string &out, const std::string &data) {
  // The class sits in the top four bits and the length in the rest, so 512 bytes give 0x80000200.
  // Data must stay below 2^28 bytes or its length would run into the class.
  const uint32_t w = 0x80000000u | static_cast<uint32_t>(data.size());
  put_record(out, w, data, w);
}

// Takes decimal digits only, so signs, blanks and an empty string throw. The token serves only for
// the message.
size_t number(std::string_view s, std::string_view token) {
  if (s.empty()) throw std::invalid_argument("bad token " + std::string(token));
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw std::invalid_argument("bad token " + std::string(token));
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit");
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs all four characters. A backslash not followed by x, or too near the end, is
    // kept as an ordinary character.
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(hexdigit(s[i + 2]) * 16 + hexdigit(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The caller must make sure that four bytes are left at pos. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended over the higher ones.
uint32_t get_word(std::string_view img, size_t pos) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(static_cast<unsigned char>(img[pos + i])) << (8 * i);
  return w;
}

}  // namespace

std::string pattern(int k, size_t len) {
  std::string s(len, '\0');
  // Record 0 begins 11, 18, 25 and record 1 begins 48, so neighbouring records of one length
  // differ from their first byte.
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((static_cast<size_t>(k) * 37 + i * 7 + 11) % 251);
  return s;
}

// len must be at least marginal_head, or the subtraction wraps, and fails must fit four digits.
// With fails 2 the head is "TGT-MARGINAL0002"; the buffer has one byte more for the terminating
// null.
std::string marginal_data(int fails, size_t len, int k) {
  char head[marginal_head + 1];
  std::snprintf(head, sizeof head, "%.*s%04d", static_cast<int>(marginal_mark.size()), marginal_mark.data(), fails);
  return std::string(head, marginal_head) + pattern(k, len - marginal_head);
}

// The length is tested first so that both substr calls stay within the data.
int marginal_fails(std::string_view data) {
  if (data.size() < marginal_head || data.substr(0, marginal_mark.size()) != marginal_mark) return -1;
  int k = 0;
  for (char c : data.substr(marginal_mark.size(), marginal_head - marginal_mark.size())) {
    if (c < '0' || c > '9') return -1;
    k = k * 10 + (c - '0');
  }
  return k;
}

std::string build(std::string_view desc) {
  std::string out;
  std::istringstream in{std::string(desc)};
  std::string tok;
  // The next pattern number, shared by plain, MARGINAL, TRUNC and MISMATCH records. Inserting one
  // of these changes the contents of all such records after it.
  int k = 0;
  while (in >> tok) {
    std::string_view t = tok;
    auto arg = [&](size_t prefix) { return number(t.substr(prefix), t); };
    if (t == "FM") {
      put_word(out, 0);
    } else if (t == "BAD") {
      put_bad_record(out, {});
    } else if (t == "BADWORD") {
      put_word(out, 0x80000000u);
    } else if (t.rfind("BAD:", 0) == 0) {
      size_t n = arg(4);
      if (n == 0 || n > 0x0FFFFFFF) throw std::invalid_argument("bad record length " + tok);
      put_bad_record(out, std::string(n, 'B'));
    } else if (t.rfind("MARGINAL:", 0) == 0) {
      std::string_view rest = t.substr(9);
      size_t colon = rest.find(':');
      if (colon == std::string_view::npos) throw std::invalid_argument("bad token " + tok);
      size_t fails = number(rest.substr(0, colon), t), n = number(rest.substr(colon + 1), t);
      // The upper bound keeps the length clear of the class bits, the lower one leaves room for
      // the head.
      if (fails > 9999 || n < marginal_head || n > 0x0FFFFFFF) throw std::invalid_argument("bad marginal block " + tok);
      put_bad_record(out, marginal_data(static_cast<int>(fails), n, k++));
    } else if (t == "UNREAD") {
      put_bad_record(out, std::string(unreadable_mark));
    } else if (t == "GAP") {
      put_word(out, 0xFFFFFFFEu);
    } else if (t == "HALF") {
      // A half gap moves the reader two bytes on, into an erase gap.
      out += std::string("\xff\xff\xfe\xff\xff\xff", 6);
    } else if (t == "PRIV") {
      put_word(out, 0x70000000u);
    } else if (t.rfind("PREC:", 0) == 0) {
      size_t n = arg(5);
      put_record(out, 0x10000000u | static_cast<uint32_t>(n), std::string(n, 'P'),
                 0x10000000u | static_cast<uint32_t>(n));
    } else if (t == "EOM") {
      put_word(out, 0xFFFFFFFFu);
    } else if (t.rfind("TRUNC:", 0) == 0) {
      size_t n = arg(6);
      // TRUNC:100 writes a header of 100, then 50 bytes and no trailer. Placed last, it makes
      // parse() find no trailer within the image and report damage.
      put_word(out, static_cast<uint32_t>(n));
      out += pattern(k++, n / 2);
    } else if (t.rfind("MISMATCH:", 0) == 0) {
      size_t n = arg(9);
      put_record(out, static_cast<uint32_t>(n), pattern(k++, n), static_cast<uint32_t>(n + 1));
    } else if (t.rfind("RAW:", 0) == 0) {
      std::string_view h = t.substr(4);
      if (h.size() % 2) throw std::invalid_argument("bad token " + tok);
      for (size_t i = 0; i < h.size(); i += 2)
        out.push_back(static_cast<char>(hexdigit(h[i]) * 16 + hexdigit(h[i + 1])));
    } else if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
      // Tokens are split at white space before this point, so a space in the text has to be
      // written as \x20.
      std::string data = unescape(t.substr(1, t.size() - 2));
      put_record(out, static_cast<uint32_t>(data.size()), data, static_cast<uint32_t>(data.size()));
    } else {
      size_t x = t.find('x');
      // A token that matched nothing above also ends up here, and number() throws on it. "512x3"
      // gives n = 512 and times = 3; each copy takes its own pattern number.
      size_t n = number(t.substr(0, x), t);
      size_t times = x == std::string_view::npos ? 1 : number(t.substr(x + 1), t);
      if (n == 0 || n > 0x00FFFFFF) throw std::invalid_argument("bad record length " + tok);
      for (size_t i = 0; i < times; ++i)
        put_record(out, static_cast<uint32_t>(n), pattern(k++, n), static_cast<uint32_t>(n));
    }
  }
  return out;
}

// The special words are tested before the class and length are taken apart, because several of
// them would otherwise pass for records with huge lengths.
std::vector<object> parse(std::string_view img) {
  std::vector<object> objs;
  size_t pos = 0;
  while (pos + 4 <= img.size()) {
    uint32_t w = get_word(img, pos);
    if (w == 0) {
      objs.push_back({object::mark, {}});
      pos += 4;
      continue;
    }
    if (w == 0xFFFFFFFFu) break;
    if (w == 0xFFFFFFFEu) {
      pos += 4;
      continue;
    }
    if (w == 0xFFFEFFFFu) {
      // Only two bytes on: the bytes ff ff fe ff ff ff read as 0xFFFEFFFF first, then as the gap
      // word 0xFFFFFFFE.
      pos += 2;
      continue;
    }
    // A bad record of no bytes: the word twice, or (from some writers) alone.
    if (w == 0x80000000u && (pos + 8 > img.size() || get_word(img, pos + 4) != w)) {
      objs.push_back({object::bad, {}});
      // Only the lone word is stepped over here. The framed form goes on to the general code below
      // with a length of 0 and is passed together with its trailer.
      pos += 4;
      continue;
    }
    uint32_t cls = w >> 28;
    if (cls == 7 || (cls == 0xF && w <= 0xFFFDFFFFu)) {
      pos += 4;
      continue;
    }
    // The rest of class F and lengths beyond 0x00FFFFFF are no objects at all.
    if (cls == 0xF || (cls == 0 && w > 0x00FFFFFFu)) {
      objs.push_back({object::damage, {}});
      return objs;
    }
    size_t n = w & 0x0FFFFFFFu;
    // Where the trailer should stand. For 3 bytes at pos 0 that is 4 + 3 + 1 = 8, and the next
    // object begins at 12.
    size_t end = pos + 4 + n + (n & 1);
    if ((n & 1) && (end + 4 > img.size() || get_word(img, end) != w) && pos + 8 + n <= img.size() &&
        get_word(img, pos + 4 + n) == w)
      end = pos + 4 + n;  // written without the pad byte (E11), as the image tape reads it
    if (end + 4 > img.size() || get_word(img, end) != w) {
      objs.push_back({object::damage, {}});
      return objs;
    }
    // Records of other classes, such as those of PREC, are checked for their trailer too but leave
    // no object.
    if (cls == 0) objs.push_back({object::record, std::string(img.substr(pos + 4, n))});
    else if (cls == 8) objs.push_back({object::bad, std::string(img.substr(pos + 4, n))});
    pos = end + 4;
  }
  // One to three bytes left over cannot form a word. After an end-of-medium word pos still has
  // four bytes in front of it, so this does not apply.
  if (pos < img.size() && pos + 4 > img.size()) objs.push_back({object::damage, {}});
  return objs;
}

// Repeats are written out, so "512x2 FM" comes back as "512 512 FM".
std::string describe(std::string_view img) {
  std::string d;
  for (const auto &o : parse(img)) {
    if (!d.empty()) d += ' ';
    switch (o.kind) {
      case object::record: d += std::to_string(o.data.size()); break;
      case object::mark: d += "FM"; break;
      case object::bad:
        // Tested before the other bad records, since a marginal block is one of them and would
        // otherwise show as BAD:N.
        if (int k = marginal_fails(o.data); k >= 0)
          d += "MARGINAL:" + std::to_string(k) + ":" + std::to_string(o.data.size());
        else
          d += o.data.empty() ? "BAD" : o.data == unreadable_mark ? "UNREAD" : "BAD:" + std::to_string(o.data.size());
        break;
      case object::damage: d += "DAMAGE"; break;
    }
  }
  return d;
}

std::vector<std::string> files(std::string_view img) {
  // Starts with one empty string and gains one per mark, so two marks in a row leave an empty file
  // between them. Bad records add nothing.
  std::vector<std::string> f(1);
  for (const auto &o : parse(img)) {
    if (o.kind == object::mark) f.emplace_back();
    else if (o.kind == object::record) f.back() += o.data;
  }
  return f;
}

// The single byte "A" gives RAW:01000000410001000000: header, data, pad, trailer. Unlike a length
// token, it takes no pattern number in build().
std::string record_token(std::string_view bytes) {
  std::string framed;
  put_record(framed, static_cast<uint32_t>(bytes.size()), std::string(bytes), static_cast<uint32_t>(bytes.size()));
  std::string t = "RAW:";
  for (unsigned char c : framed) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    t += h;
  }
  return t;
}

}  // namespace tb
