// The stand-in's session library (xhlinf2, xhlcnf2): a name and a path that
// tests may set.
#pragma once

#include <mutex>
#include <string>

namespace platform {

struct library_info_state {
  std::mutex lock;
  std::string name = "WORK";
  std::string path = "/tmp/kiv-work";
  bool concatenated = false;  // true: xhlinf2 asks for xhlcnf2
  std::string concatenated_path = "/tmp/kiv-work-1";
};

}  // namespace platform
