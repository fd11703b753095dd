// Symbols of the stand-in host (host table 40, host/symbols.h): the value of
// a macro variable, handed out as a copy the caller gives back with xjsymfr
// (statement.cpp).
#include <cstring>

#include "host/status.h"
#include "host/symbols.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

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
  note_symbol_copy(copy);
  *value_out = copy;
  *length_out = static_cast<std::int32_t>(it->second.size());
  return 0;
}

installer install_symbols([](host& h) { h.set<::host::xjsymgc_slot>(&xjsymgc_impl); });

}  // namespace

}  // namespace platform
