// The single-byte codes of a tape's labels and text: each byte's Unicode
// character, learnt once from the system's iconv (EBCDIC code pages as IBM
// systems wrote them, cp037 for IBM standard labels), never from a table of
// our own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// A byte's character in a code, or code_unmapped.
inline constexpr uint32_t code_unmapped = 0xFFFFFFFF;
using code_table = std::array<uint32_t, 256>;

// The table of cp037 (IBM037), the code of IBM standard labels, made on the
// first call and kept: nullptr when the system's iconv does not know it (a
// static program on a system without its gconv modules), when no EBCDIC
// label can be read.
const code_table *code_cp037();

// The table of the single-byte code `name` as iconv names it ("IBM500",
// "CP1047"): 0, or -1 with errno set (EINVAL: iconv knows no such code).
// A byte the code does not map is code_unmapped.
int code_table_of(const char *name, code_table &t);

// A character of the printable ASCII range: what label fields hold.
inline bool code_printable_ascii(uint32_t c) { return c >= 0x20 && c < 0x7F; }

// Bytes in lower-case hexadecimal, as the JSON forms give them.
std::string code_hex(std::string_view bytes);
