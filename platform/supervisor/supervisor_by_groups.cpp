// BY groups of data sets being read, and boolean named options, in the
// stand-in host (host/supervisor_by_groups.h).
#include "platform/supervisor/by_groups.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/status.h"
#include "host/supervisor_by_groups.h"
#include "host/types.h"
#include "platform/services/data_sets.h"
#include "platform/host.h"
#include "platform/supervisor/options.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// The key is the address of the open data set; the lock guards the map for set_by_variables and
// by_of.
struct by_group_state {
  std::mutex lock;
  std::map<const open_data_set*, std::vector<std::size_t>> by;  // variable indexes (from 0) per data set
};

// The BY variables of a data set the host reads, or false.
bool by_of(const open_data_set* handle, data_set*& ds, std::vector<std::size_t>& indexes) {
  host& h = host::current();
  ds = handle != nullptr ? find_data_set(h, handle) : nullptr;
  if (ds == nullptr) return false;
  auto& s = h.area<by_group_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto at = s.by.find(handle);
  // The list is copied while the lock is held, so the caller works on its own copy. A known data
  // set without BY variables answers true with an empty list; only an unknown or null handle
  // answers false.
  indexes = at != s.by.end() ? at->second : std::vector<std::size_t>{};
  return true;
}

// Reports the BY variables in two parallel arrays taken from the caller's pool. The outputs are
// cleared first and filled last, so a failure after the argument check, or a data set without BY
// variables, leaves a zero count and null arrays.
status_t xbyvinf_impl(open_data_set* handle, host_pool* pool, std::int32_t* count_out, std::int32_t** numbers_out,
                      void*** values_out) {
  if (pool == nullptr || count_out == nullptr || numbers_out == nullptr || values_out == nullptr) return ST_BAD_ITEM;
  *count_out = 0;
  *numbers_out = nullptr;
  *values_out = nullptr;
  data_set* ds = nullptr;
  std::vector<std::size_t> indexes;
  if (!by_of(handle, ds, indexes)) return ST_NOT_FOUND;
  if (indexes.empty()) return ST_OK;
  const auto n = static_cast<std::uint32_t>(indexes.size());
  auto* numbers = static_cast<std::int32_t*>(pool->allocate(pool, n * sizeof(std::int32_t), POOL_ZERO_FILL));
  auto* values = static_cast<void**>(pool->allocate(pool, n * sizeof(void*), POOL_ZERO_FILL));
  if (numbers == nullptr || values == nullptr) {
    if (numbers != nullptr) pool->release(pool, numbers, n * sizeof(std::int32_t), 0);
    if (values != nullptr) pool->release(pool, values, n * sizeof(void*), 0);
    return ST_NO_MEMORY;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    // Indexes count from 0 but the numbers reported count from 1, so index 2 is given as 3. The
    // value is an address inside the observation buffer, not a copy, so it shows what that buffer
    // holds when it is read.
    numbers[i] = static_cast<std::int32_t>(indexes[i] + 1);
    values[i] = ds->record().observation + ds->variables()[indexes[i]].offset;
  }
  *count_out = static_cast<std::int32_t>(n);
  *numbers_out = numbers;
  *values_out = values;
  return ST_OK;
}

status_t xbyline_impl(open_data_set* handle, char* buffer, std::int32_t capacity, std::int32_t* length_out) {
  if (length_out == nullptr) return ST_BAD_ITEM;
  data_set* ds = nullptr;
  std::vector<std::size_t> indexes;
  if (!by_of(handle, ds, indexes)) return ST_NOT_FOUND;
  std::string line;
  for (std::size_t i : indexes) {
    if (!line.empty()) line += ' ';
    // Values are shown without the blanks of their field.
    std::string value = ds->shown(i);
    const std::size_t first = value.find_first_not_of(' ');
    value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(' ') - first + 1);
    line += ds->variables()[i].name + "=" + value;
  }
  const std::size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
  const std::size_t n = std::min(room, line.size());
  // The copy is cut to the buffer without a terminator, while the length reported is that of the
  // whole line: 20 characters into a capacity of 8 copies 8 and reports 20. A null buffer only
  // measures.
  if (n > 0) std::memcpy(buffer, line.data(), n);
  *length_out = static_cast<std::int32_t>(line.size());
  return ST_OK;
}

// Boolean options are named options whose text says yes or no; one the
// session never set has the host's default.
status_t xoptbgt_impl(const char* name, std::int32_t* value_out) {
  if (name == nullptr || value_out == nullptr) return ST_BAD_ITEM;
  const std::string key = kiv::upper_ascii(name);
  auto& s = host::current().area<option_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto at = s.named.find(key);
  if (at == s.named.end()) {
    // BYLINE is the one option with a default here, and it is on.
    if (key != "BYLINE") return ST_NOT_FOUND;
    *value_out = 1;
    return ST_OK;
  }
  // NO before the option's own name also turns it off, as NOBYLINE does for BYLINE.
  const std::string v = kiv::upper_ascii(at->second);
  *value_out = v == "0" || v == "NO" || v == "OFF" || v == "NO" + key ? 0 : 1;
  return ST_OK;
}

installer install_by_groups([](host& h) {
  h.set<::host::xbyvinf_slot>(&xbyvinf_impl);
  h.set<::host::xbyline_slot>(&xbyline_impl);
  h.set<::host::xoptbgt_slot>(&xoptbgt_impl);
});

}  // namespace

// Replaces the BY list of a data set. Indexes follow the order of names, not of the variables;
// names that match no variable are left out, and if none match, or the data set is unknown, the
// old entry is removed.
void set_by_variables(host& h, const open_data_set* record, const std::vector<std::string>& names) {
  data_set* ds = find_data_set(h, record);
  std::vector<std::size_t> indexes;
  if (ds != nullptr)
    for (const std::string& name : names)
      for (std::size_t i = 0; i < ds->variables().size(); ++i)
        if (kiv::upper_ascii(ds->variables()[i].name) == kiv::upper_ascii(name)) {
          indexes.push_back(i);
          break;
        }
  auto& s = h.area<by_group_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (indexes.empty())
    s.by.erase(record);
  else
    s.by[record] = indexes;
}

}  // namespace platform
