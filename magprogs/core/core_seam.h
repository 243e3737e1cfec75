// What tests reach in the copy core beyond tcore.h: the programs include
// tcore.h only, and nothing here is part of their interface.
#pragma once

// Set, every output write is made at once, one write per block: the engine
// as it was first written, by which its batched writes are judged.  Unset
// (as the programs leave it), writes wait and go to the system many at once.
extern bool t_one_write_per_block;
