// Trace message formats of the storage engine (yhedmsg) and the end of a
// trace block (yhedmbf). Message 29 is the WHERE program's: %1 to %4 are
// the values of its step; message 25 is the close's, %1 the member name.
#include "platform/storage/engine_trace.h"

#include <map>
#include <mutex>
#include <utility>

#include "host/engine_trace.h"
#include "platform/host.h"

namespace platform {

namespace {

struct trace_state {
  std::mutex lock;
  std::int32_t ended = 0;
};

const std::map<std::pair<std::int32_t, std::int32_t>, const char*>& formats() {
  static const std::map<std::pair<std::int32_t, std::int32_t>, const char*> texts{
      {{25, 0}, "Close of member %1 begins."},
      {{25, 1}, "Close of member %1: the open is already closed."},
      {{25, 2}, "Close of member %1: the open block is not the engine's."},
      {{29, 0}, "WHERE program %2: no later record can qualify (evaluation %1)."},
      {{29, 1}, "WHERE program %2: every later record qualifies (evaluation %1)."},
      {{29, 2}, "WHERE program %4: node %1 passed %2 list entries (evaluation %3)."},
      {{29, 3}, "WHERE program %4: node %1 keeps its list entries up to %2 (evaluation %3)."},
      {{29, 4}, "WHERE program %3: node %1 decided %4 (evaluation %2)."},
  };
  return texts;
}

const char* yhedmsg(std::int32_t number, std::int32_t step, const char*) {
  auto it = formats().find({number, step});
  return it == formats().end() ? nullptr : it->second;
}

status_t yhedmbf(std::int32_t, std::int32_t) {
  auto& s = host::current().area<trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.ended;
  return ST_OK;
}

installer install_engine_trace([](host& h) {
  h.set<::host::yhedmsg_slot>(&yhedmsg);
  h.set<::host::yhedmbf_slot>(&yhedmbf);
});

}  // namespace

std::int32_t trace_blocks_ended(host& h) {
  auto& s = h.area<trace_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.ended;
}

}  // namespace platform
