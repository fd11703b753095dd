// Macro variables of the stand-in host (tables 31 and 40) over the host's
// macro-variable table (platform/host_functions.h): every owner sees the one
// table of the host. A value handed out by xjsymgc is a copy the caller gives
// back with xjsymfr; copies not given back are reported at the end of a test.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "host/macro_variables.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/host_functions.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

struct handed_out {
  std::mutex lock;
  std::set<char*> values;
};

void* xtanch_impl() { return &host::current().area<macro_variables>(); }
void* yalanch_impl(void*) { return &host::current().area<macro_variables>(); }

status_t xjsymgc_impl(void* tables, const char* name, std::int32_t name_length, char** value_out,
                      std::int32_t* length_out, std::int32_t, std::int32_t) {
  if (value_out != nullptr) *value_out = nullptr;
  if (length_out != nullptr) *length_out = 0;
  if (tables == nullptr || name == nullptr || name_length < 0 || value_out == nullptr || length_out == nullptr)
    return ST_BAD_ITEM;
  std::string key;
  for (std::int32_t i = 0; i < name_length; ++i) {
    char c = name[i];
    if (c == ' ') continue;
    key.push_back(kiv::upper_ascii(c));
  }
  auto& table = *static_cast<macro_variables*>(tables);
  auto it = table.values.find(key);
  if (it == table.values.end()) return ST_NOT_FOUND;
  char* copy = new char[it->second.size() + 1];
  std::memcpy(copy, it->second.data(), it->second.size());
  copy[it->second.size()] = '\0';
  auto& h = host::current().area<handed_out>();
  {
    std::lock_guard<std::mutex> g(h.lock);
    h.values.insert(copy);
  }
  *value_out = copy;
  *length_out = static_cast<std::int32_t>(it->second.size());
  return 0;
}

status_t xjsymfr_impl(void*, char* value) {
  auto& h = host::current().area<handed_out>();
  std::lock_guard<std::mutex> g(h.lock);
  if (h.values.erase(value) == 0) return ST_BAD_ITEM;  // not ours, or given back twice
  delete[] value;
  return 0;
}

installer install_macro_variables([](host& h) {
  h.set<::host::xtanch_slot>(&xtanch_impl);
  h.set<::host::yalanch_slot>(&yalanch_impl);
  h.set<::host::xjsymgc_slot>(&xjsymgc_impl);
  h.set<::host::xjsymfr_slot>(&xjsymfr_impl);
});

leak_check macro_values([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<handed_out>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.values.empty()) out.push_back(std::to_string(s.values.size()) + " macro value(s) not given back");
});

}  // namespace

}  // namespace platform
