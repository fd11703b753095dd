// A log line being built in the log line buffer (xplogl, xpsf,
// host/supervisor_messages.h).
#pragma once

#include <cstdint>

// A log line being built: the text starts one byte after `text`.
struct log_line {
  std::int32_t length;    // word 5
  std::int32_t capacity;  // bytes the text may hold
  char* text;             // word 15
};
