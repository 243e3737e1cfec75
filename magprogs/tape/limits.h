// The largest block every tool of the suite takes: what a read asks for at
// most, what a copy's buffer holds, and the top of every -b.
#pragma once

#include <cstdint>

inline constexpr int32_t max_blksize = 1048576;
