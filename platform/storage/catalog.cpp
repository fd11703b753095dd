// The stand-in's catalog entries (host table 39: xhoopen, xhoread,
// xhoclos), apart from the block service in libraries.cpp.
#include "platform/storage/catalog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/catalog.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"

namespace platform {

// Catalog entries of the stand-in: an entry is a list of records under a
// (type, name) key; an opening reads them in order. Openings still held at
// the end of a test are reported as leaks.
namespace {

struct opening {
  std::vector<std::string> records;  // a copy: a replaced entry does not change an opening
  std::size_t next = 0;
};

struct catalog_state {
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> entries;  // key: type (8 bytes) + name
  std::map<opening*, std::unique_ptr<opening>> open;
};

catalog_state& catalog_entries() { return host::current().area<catalog_state>(); }

std::string padded_type(const std::string& type) {
  std::string t = type.substr(0, 8);
  t.resize(8, ' ');
  return t;
}

status_t xhoopen(const catalog_entry_block* entry, void** handle) {
  if (entry == nullptr || handle == nullptr || entry->name_length > 32) return CATALOG_BAD_REQUEST;
  *handle = nullptr;
  std::string key = std::string(entry->type, 8) + std::string(entry->name, entry->name_length);
  auto& s = catalog_entries();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.entries.find(key);
  if (found == s.entries.end()) return CATALOG_NOT_FOUND;
  auto o = std::make_unique<opening>();
  o->records = found->second;
  *handle = o.get();
  s.open.emplace(o.get(), std::move(o));
  return 0;
}

status_t xhoread(void* handle, void* record, std::int32_t capacity, std::int32_t* length) {
  auto& s = catalog_entries();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.open.find(static_cast<opening*>(handle));
  if (found == s.open.end() || record == nullptr || capacity < 0 || length == nullptr) return CATALOG_BAD_REQUEST;
  opening& o = *found->second;
  *length = 0;
  if (o.next >= o.records.size()) return CATALOG_END;
  const std::string& r = o.records[o.next++];
  const std::size_t n = std::min(r.size(), static_cast<std::size_t>(capacity));
  std::memcpy(record, r.data(), n);
  *length = static_cast<std::int32_t>(n);
  return 0;
}

status_t xhoclos(void* handle) {
  auto& s = catalog_entries();
  std::lock_guard<std::mutex> g(s.lock);
  return s.open.erase(static_cast<opening*>(handle)) == 1 ? 0 : CATALOG_BAD_REQUEST;
}

installer install_catalog([](host& h) {
  h.set<::host::xhoopen_slot>(&xhoopen);
  h.set<::host::xhoread_slot>(&xhoread);
  h.set<::host::xhoclos_slot>(&xhoclos);
});

leak_check check_catalog([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<catalog_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.open.empty()) found.push_back(std::to_string(s.open.size()) + " catalog entries still open");
});

}  // namespace

void put_catalog_entry(host& h, const std::string& name, const std::string& type,
                       std::vector<std::string> records) {
  auto& s = h.area<catalog_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.entries[padded_type(type) + name] = std::move(records);
}

}  // namespace platform
