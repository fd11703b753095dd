// The stand-in's title lines: what the host's title statements set
// (kivhost print's --title sets them too), read through xtittgt.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct host_titles_state {
  std::mutex lock;
  std::vector<std::string> lines;  // line 1 first
};

}  // namespace platform
