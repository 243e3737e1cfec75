/*
 * Turns each word of a script into one call of the tape layer and writes the word again with the
 * result the call gave. play() cuts off whatever follows the equals sign and hands the rest to
 * call(), which splits it into a name and an argument. The expected result is never compared here,
 * so a test compares the whole returned string with its script. The set of known blocks and the
 * count of blocks written are carried from word to word, so a later read can be checked against an
 * earlier write.
 */
#include "support/tape_script.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "support/tapebuild.h"
#include "tape/tape.h"

namespace tape_script {

// A value outside the list is still told apart by its number: 2 gives "errno2".
std::string errname(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENOMEM: return "ENOMEM";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case ENOTTY: return "ENOTTY";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    default: return "errno" + std::to_string(e);
  }
}

// The table is indexed directly, so kind must be 0 to 8 and the names must stay in the order of
// the kinds: 1 is "block", 5 is "bad".
std::string met_name(int kind) {
  static const char *const names[] = {"none", "block", "mark", "end", "eom", "bad", "too_long", "damage", "failed"};
  return names[kind];
}

std::string status(int fd) {
  struct mtget st {};
  if (tape_ioctl(fd, MTIOCGET, &st) < 0) return errname(errno);
  return std::to_string(st.mt_fileno) + "/" + std::to_string(st.mt_blkno);
}

// "512,100x3" gives 512, 100, 100, 100. An item that does not begin with a number makes std::stoul
// throw.
std::vector<uint32_t> batch_lengths(const std::string &list) {
  std::vector<uint32_t> lens;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    size_t x = item.find('x');
    uint32_t n = static_cast<uint32_t>(std::stoul(item.substr(0, x)));
    size_t k = x == std::string::npos ? 1 : std::stoul(item.substr(x + 1));
    lens.insert(lens.end(), k, n);
  }
  return lens;
}

// The blocks are joined without any separator, so only lens tells where one ends. Block k is
// pattern record first + k.
std::string batch_data(const std::vector<uint32_t> &lens, int first) {
  std::string data;
  for (size_t k = 0; k < lens.size(); ++k) data += tb::pattern(first + static_cast<int>(k), lens[k]);
  return data;
}

namespace {

// Blocks written by a script are pattern records from this number on, so
// that they differ from those of the tape it was built with.
constexpr int first_written = 1000;

// Reads errno, so it must be given the result straight from the call, with nothing in between that
// could change errno.
std::string done(int r) { return r == 0 ? std::string("ok") : errname(errno); }
std::string length(ssize_t n) { return n < 0 ? errname(errno) : std::to_string(n); }

// One call, its result as a script writes it.
std::string call(int fd, const std::string &word, std::set<std::string> *blocks, int &written) {
  // The name ends at the first character that is not a lower-case letter: "read512" splits into
  // "read" and "512", and "batch10,5x2" into "batch" and "10,5x2", since the x comes after a
  // digit.
  const size_t at = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz");
  const std::string name = word.substr(0, at);
  const std::string arg = at == std::string::npos ? "" : word.substr(at);
  auto number = [&](int dflt) { return arg.empty() ? dflt : std::stoi(arg); };
  if (name == "read" || name == "pass") {
    std::vector<char> buf(static_cast<size_t>(number(32768)));
    ssize_t n = name == "read" ? tape_read(fd, buf.data(), buf.size()) : tape_pass(fd, buf.data(), buf.size());
    if (n > 0 && name == "read" && blocks && !blocks->count(std::string(buf.data(), static_cast<size_t>(n))))
      return "NOT:" + std::to_string(n);
    return length(n);
  }
  if (name == "pieces") {
    // tape_read_pieces() through a buffer far smaller than the blocks: the
    // pieces must make up the block that a read would give.
    std::string got;
    char piece[7];
    auto take = [](void *to, const unsigned char *p, size_t len) {
      static_cast<std::string *>(to)->append(reinterpret_cast<const char *>(p), len);
      return 0;
    };
    ssize_t n = tape_read_pieces(fd, piece, sizeof piece, static_cast<size_t>(number(32768)), take, &got);
    if (n > 0 && got.size() != static_cast<size_t>(n)) return "SHORT:" + std::to_string(got.size());
    if (n > 0 && blocks && !blocks->count(got)) return "NOT:" + std::to_string(n);
    return length(n);
  }
  if (name == "passblocks") {
    uint64_t bytes = 0;
    size_t k = tape_pass_blocks(fd, static_cast<size_t>(number(32768)), SIZE_MAX, &bytes);
    return std::to_string(k) + "/" + std::to_string(bytes);
  }
  if (name == "passruns") {
    tape_run runs[2];
    const size_t m = tape_pass_runs(fd, static_cast<size_t>(number(32768)), SIZE_MAX, runs, 2);
    // Without runs the loop below adds nothing, so the "0" has to be put in here.
    std::string told = m == 0 ? "0" : "";
    for (size_t i = 0; i < m; ++i)
      told += (i > 0 ? "," : "") + std::to_string(runs[i].size) + "x" + std::to_string(runs[i].count);
    return told;
  }
  if (name == "write") {
    // The number is used up whether or not the write succeeds, and the block joins the known ones
    // before the call. A failed write therefore does not shift the contents of later ones.
    std::string data = tb::pattern(first_written + written++, static_cast<size_t>(number(0)));
    if (blocks) blocks->insert(data);
    return length(tape_write(fd, data.data(), data.size()));
  }
  if (name == "batch") {
    std::vector<uint32_t> lens = batch_lengths(arg);
    std::string data = batch_data(lens, first_written + written);
    written += static_cast<int>(lens.size());
    // Without a set the condition fails at once. The step adds the length of the current block
    // before k moves on: lengths 3 and 5 are cut at offsets 0 and 3.
    for (size_t k = 0, from = 0; blocks && k < lens.size(); from += lens[k++])
      blocks->insert(data.substr(from, lens[k]));
    size_t k = tape_write_blocks(fd, data.data(), lens.data(), lens.size());
    // Saved at once, because building the result string could change errno.
    const int e = errno;
    std::string result = std::to_string(k);
    if (k < lens.size()) (result += ":") += errname(e);
    return result;
  }
  if (name == "status") return status(fd);
  if (name == "nop") return done(tape_op(fd, MTNOP, 1));
  if (name == "eom") return done(tape_op(fd, MTEOM, 1));
  if (name == "rew") return done(tape_op(fd, MTREW, 1));
  if (name == "fsf") return done(tape_op(fd, MTFSF, number(1)));
  if (name == "weof") return done(tape_op(fd, MTWEOF, number(1)));
  if (name == "nbsf") return done(tape_op(fd, MTNBSF, number(1)));
  if (name == "op") return done(tape_op(fd, number(0), 1));
  throw std::invalid_argument("no such call in a tape script: " + word);
}

}  // namespace

// The count of written blocks starts at 0 in each run, so two plays of the same script write the
// same bytes.
std::string play(int fd, const std::string &script, std::set<std::string> *blocks) {
  std::istringstream in(script);
  std::string out;
  int written = 0;
  for (std::string word; in >> word;) {
    // "read=EIO" is played as "read"; a word without an equals sign is kept whole, since substr
    // takes npos as the rest.
    const std::string c = word.substr(0, word.find('='));
    out += (out.empty() ? "" : " ") + c + "=" + call(fd, c, blocks, written);
  }
  return out;
}

std::vector<std::string> results(const std::string &played) {
  std::istringstream in(played);
  std::vector<std::string> r;
  for (std::string word; in >> word;) r.push_back(word.substr(word.find('=') + 1));
  return r;
}

}  // namespace tape_script
