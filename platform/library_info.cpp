// xhlinf2 and xhlcnf2 of the stand-in: the session library's name and path.
#include "platform/library_info.h"

#include <algorithm>
#include <cstring>

#include "host/libraries.h"
#include "host/library_info.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

// The caller holds the state's lock. The name is a fixed field, blank-padded and without a NUL; a
// longer name is cut to fit. Only a pointer to the path is stored, so path must be a string of the
// state, not a temporary.
void fill(library_info_state& s, const std::string& path, library_information* block) {
  std::memset(block->name, ' ', sizeof block->name);
  std::memcpy(block->name, s.name.data(), std::min(s.name.size(), sizeof block->name));
  // The path lives in the host's state for the host's life.
  block->path = path.c_str();
  block->path_length = static_cast<std::int32_t>(path.size());
  block->flags = s.concatenated ? LIBRARY_CONCATENATED : 0;
}

status_t xhlinf2(void*, library_information* block) {
  if (block == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<library_info_state>();
  std::lock_guard<std::mutex> g(s.lock);
  fill(s, s.path, block);
  return ST_OK;
}

// Answers like xhlinf2 but with the concatenated path. The flags that fill derived from the state
// are cleared again, so this block never carries LIBRARY_CONCATENATED; the count in out is
// optional and is always 1.
status_t xhlcnf2(void*, std::int32_t* out, library_information* block) {
  if (block == nullptr) return ST_BAD_ITEM;
  auto& s = host::current().area<library_info_state>();
  std::lock_guard<std::mutex> g(s.lock);
  fill(s, s.concatenated_path, block);
  block->flags = 0;
  if (out != nullptr) *out = 1;
  return ST_OK;
}

installer install_library_info([](host& h) {
  h.set<::host::xhlinf2_slot>(&xhlinf2);
  h.set<::host::xhlcnf2_slot>(&xhlcnf2);
});

}  // namespace

}  // namespace platform
