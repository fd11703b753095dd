// Writing catalog entries in the stand-in (host table 30, slots 408-415):
// each write stores the whole entry again, so that a reader sees what was
// written so far; handles still open at the end of a test are leaks.
#include "host/document_host.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/catalog.h"
#include "platform/host.h"

namespace platform {

namespace {

// Gathers the records of catalog entries that are open for writing. Opening stores an empty entry
// and hands out the address of its writing as the handle; each accepted record joins the list kept
// there and the whole list is stored again. Closing only drops the handle, since the catalog
// already has the last state. The writers and the leak check share one map per host, guarded by
// its mutex.
struct writing {
  std::string name;
  std::string type;
  std::vector<std::string> records;
};

struct writing_state {
  std::mutex lock;
  // Keyed by the address given out as handle, so a caller's pointer is looked up and not followed.
  std::map<writing*, std::unique_ptr<writing>> open;
};

writing_state& state() { return host::current().area<writing_state>(); }

status_t xhowopn(const catalog_entry_block* entry, std::int32_t mode, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  if (entry == nullptr || handle == nullptr || entry->name_length > 32 || mode != CATALOG_WRITE)
    return CATALOG_BAD_REQUEST;
  auto w = std::make_unique<writing>();
  w->name.assign(entry->name, entry->name_length);
  w->type.assign(entry->type, 8);
  put_catalog_entry(host::current(), w->name, w->type, {});
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *handle = w.get();
  // emplace takes w by reference, so the key is read before ownership moves into the map.
  s.open.emplace(w.get(), std::move(w));
  return 0;
}

status_t xhowrit(void* handle, const void* record, std::int32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.open.find(static_cast<writing*>(handle));
  // A zero length adds an empty record, but the pointer must still be non-null.
  if (found == s.open.end() || record == nullptr || length < 0) return CATALOG_BAD_REQUEST;
  writing& w = *found->second;
  w.records.emplace_back(static_cast<const char*>(record), static_cast<std::size_t>(length));
  put_catalog_entry(host::current(), w.name, w.type, w.records);
  return 0;
}

status_t xhowcls(void* handle) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.open.erase(static_cast<writing*>(handle)) == 1 ? 0 : CATALOG_BAD_REQUEST;
}

installer install_document_host([](host& h) {
  h.set<::host::xhowopn_slot>(&xhowopn);
  h.set<::host::xhowrit_slot>(&xhowrit);
  h.set<::host::xhowcls_slot>(&xhowcls);
});

leak_check check_document_host([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<writing_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.open.empty())
    found.push_back(std::to_string(s.open.size()) + " catalog entries still open for writing");
});

}  // namespace

}  // namespace platform
