// Library information of a session (table 39, slots 256 and 257): the name
// and path of the library that output-delivery work files go to.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// The 27-word block the host fills (in memory only): words 0 and 1 the
// library name (8 characters, blank-padded), word 4 the library's path with
// its length in word 6, byte 28 flags (bit value 1: the library is a
// concatenation, to be described by xhlcnf2 instead), word 12 the host
// session.
struct library_information {
  char name[8];
  std::int32_t words2_3[2];
  const char* path;
  std::int32_t word5;
  std::int32_t path_length;
  std::uint8_t flags;  // byte 28
  std::uint8_t bytes29_31[3];
  std::int32_t words8_11[4];
  void* session;
  std::int32_t words13_26[14];
};

constexpr std::uint8_t LIBRARY_CONCATENATED = 1;

namespace host {

// Fills the block for the task's session library.
KIV_STUB(tables::LIBRARIES, 256, status_t, xhlinf2, (void* task, library_information* block), (task, block))
// Fills the block for a concatenated library; out receives the number of
// members of the concatenation.
KIV_STUB(tables::LIBRARIES, 257, status_t, xhlcnf2,
         (void* task, std::int32_t* out, library_information* block), (task, out, block))

}  // namespace host
