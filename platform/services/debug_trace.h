// Debug trace of the stand-in host (table 197): every internal-error text a
// module reports through xebug is kept for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

class host;

struct debug_trace_state {
  std::mutex lock;
  std::vector<std::string> texts;
};

// A copy of the texts reported so far.
std::vector<std::string> debug_texts(host& h);

}  // namespace platform
