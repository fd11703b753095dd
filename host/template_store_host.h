// Host routines behind the template path: the session's default library and
// the comparison of member references (table 30, slots 400 to 407; slots 402
// to 407 are free).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// A member reference as the host compares them: an 8-character blank-padded
// library reference, the member name and an 8-character member type.
struct member_reference {
  char library[8];
  const char* member;
  std::int32_t member_length;
  char type[8];
};

namespace host {

// Fills the 8-character blank-padded name of the session's default library.
KIV_STUB(tables::SUPERVISOR, 400, status_t, xhldflb, (char* name_out), (name_out))
// 0 when the two references name the same member, nonzero otherwise.
KIV_STUB(tables::SUPERVISOR, 401, std::int32_t, xdcomp,
         (const member_reference* a, const member_reference* b), (a, b))

}  // namespace host
