// A small language for the tests of the tape layer: a script of calls on a
// tape of the layer (an image or a device), each word a call and the result
// it must give, "call=result".  play() makes the calls and writes the script
// again with the results they gave, so a case is a script that must come back
// as it was written.  A word without "=" is a call whose result is written.
//
//   read, readN       tape_read into 32768 or N bytes: the length or errno
//   pass, passN       the same with tape_pass, whose bytes are not looked at
//   passblocks, passblocksN
//                     tape_pass_blocks with n = 32768 or N: "blocks/bytes"
//   passruns, passrunsN
//                     tape_pass_runs with n = 32768 or N, at most two runs:
//                     "SIZExCOUNT,SIZExCOUNT", or "0" for none
//   writeN            a write of N bytes: the length or errno
//   batchN,NxK,...    one tape_write_blocks of these blocks (NxK: K of N
//                     bytes): the count of blocks written whole, and ":" and
//                     errno when that is not all of them
//   status            MTIOCGET: "mt_fileno/mt_blkno", or errno
//   nop, eom, rew, fsfN, weofN, nbsfN (N: 1 when left out), opN (operation
//   N, count 1)       an MTIOCTOP request: "ok" or errno
//
// errno is written by name ("EIO", "ENOMEM").
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tape_script {

// The name of an errno value, as a script writes it.
std::string errname(int e);

// The name of what a read met (tape_met::kind): "block", "mark", ...
std::string met_name(int kind);

// MTIOCGET on fd as a script writes it: "mt_fileno/mt_blkno", or errno.
std::string status(int fd);

// The block lengths of a batch word's list "N,NxK,...".
std::vector<uint32_t> batch_lengths(const std::string &list);

// The bytes of the blocks of a batch as play() writes them, the first one
// the pattern record number first.
std::string batch_data(const std::vector<uint32_t> &lens, int first);

// Plays script on fd.  With blocks, every block read must be byte for byte
// one of them (the blocks a tape was built with), and the blocks written are
// added to them; a block read that is not one of them gives "read=NOT:N".
std::string play(int fd, const std::string &script, std::set<std::string> *blocks = nullptr);

// The results of a script as play() wrote them, word by word.
std::vector<std::string> results(const std::string &played);

}  // namespace tape_script
