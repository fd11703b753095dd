// Host services of the per-file WHERE stack (data-set table 203, slots
// 61-68): open-file enumeration, status recording, the clause editor, the
// WHERE side data set, repositioning and the response-time monitor. What
// they were asked is kept per host for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "host/where_stack.h"

namespace platform {

struct where_stack_state {
  std::vector<status_t> recorded;  // yyorc, in order
  std::vector<std::int32_t> statement_words;  // the file's statement word during each yyorc
  std::int32_t edits = 0;          // yowedit calls
  std::int32_t repositions = 0;    // yopnt calls
  std::int32_t monitor_events = 0; // yoarm calls
  std::uint32_t audit_settings = 0;
};

}  // namespace platform
