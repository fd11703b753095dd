// Print options of the stand-in host's channels (0 log, 1 print): xpselec
// selects a channel before its options are set, xpopset sets one. Every call
// is recorded, so a test can see an option turned on and the selection
// around it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class host;

struct print_call {
  enum kind_t { select, set_option } kind;
  std::int32_t channel;
  std::int32_t first;   // select: the selection; set_option: the option
  std::int32_t second;  // set_option: the value
  bool operator==(const print_call&) const = default;
};

struct print_option_state {
  std::mutex lock;
  std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> options;  // (channel, option) -> value
  std::map<std::int32_t, std::int32_t> selection;                         // channel -> selection
  std::vector<print_call> calls;
};

// The value of a channel's print option (0 when never set).
std::int32_t print_option(host& h, std::int32_t channel, std::int32_t option);

}  // namespace platform
