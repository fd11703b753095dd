// The stand-in's results window: a listener "task" per creation request that
// records what it was started with and what it receives, the dispatcher
// yield and priority calls, and the session's text-encoding mode.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct listener_record {
  std::string module;  // the module name the task runs
  std::int32_t kind = 0;
  void* session = nullptr;  // from its argument record
  void* block = nullptr;
  std::int32_t priority = 0;
};

struct results_window_state {
  std::mutex lock;
  std::vector<listener_record> listeners;
  std::vector<std::pair<std::int32_t, std::string>> received;  // kind, data
  std::int32_t yields = 0;
  bool refuse_tasks = false;  // xytcret fails
  std::int32_t encoding_mode = 0;
  // "LIBRARY.MEMBER" of the session's results store: the item store an
  // open without parent opens for the empty name (and for ".", which
  // creates it); empty: the session has none.
  std::string results_store;
  // True: the session takes over the results store as it is (the open
  // that would make it anew opens it for update).
  bool keep_results_store = false;
};

}  // namespace platform
