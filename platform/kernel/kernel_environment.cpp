// The running system and the session's symbols in the stand-in host
// (host/kernel_environment.h).
//
// Setting macro variables of the stand-in host (xjsympc, xjsympn) in the
// host's one macro-variable table, which xjsymgc reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/kernel_environment.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/services/host_functions.h"
#include "platform/kernel/kernel_environment.h"

namespace platform {

namespace {

bool usable_name(void* tables, const char* name, std::int32_t name_length) {
  return tables != nullptr && name != nullptr && name_length > 0;
}

status_t xjsympc_impl(void* tables, const char* name, std::int32_t name_length, const char* value,
                      std::int32_t length, std::int32_t) {
  if (!usable_name(tables, name, name_length) || length < 0 || (value == nullptr && length > 0))
    return ST_BAD_ITEM;
  set_macro_variable(host::current(), std::string(name, static_cast<std::size_t>(name_length)),
                     length > 0 ? std::string(value, static_cast<std::size_t>(length)) : std::string());
  return ST_OK;
}

status_t xjsympn_impl(void* tables, const char* name, std::int32_t name_length, double value, std::int32_t) {
  if (!usable_name(tables, name, name_length)) return ST_BAD_ITEM;
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%.15g", value);
  set_macro_variable(host::current(), std::string(name, static_cast<std::size_t>(name_length)),
                     std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0));
  return ST_OK;
}

status_t wzosinf_impl(char* out) {
  std::memcpy(out, "LINUX   X86_64  ", 16);
  return ST_OK;
}

// A member name: a letter or "_", then letters, digits or "_", 32 at most.
// The stand-in knows no other kind of name.
std::int32_t znamver_impl(const char* name, std::int32_t length, std::int32_t kind) {
  if (kind != ::host::NAME_KIND_MEMBER || name == nullptr || length <= 0 || length > 32) return 0;
  for (std::int32_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return 0;
  }
  return 1;
}

installer install_symbol_setters([](host& h) {
  h.set<::host::znamver_slot>(&znamver_impl);
  h.set<::host::xjsympc_slot>(&xjsympc_impl);
  h.set<::host::xjsympn_slot>(&xjsympn_impl);
  h.set<::host::wzosinf_slot>(&wzosinf_impl);
});

}  // namespace

// Environment variables for the style templates' restore. A host's own
// table of values (set by tests and by the kivhost program) comes first;
// a name it does not hold is read from the process environment.
namespace {

status_t wzosvar_impl(const char* name, std::int32_t name_length, char* buffer, std::int32_t capacity,
                      std::int32_t* length_out) {
  if (length_out != nullptr) *length_out = 0;
  if (name == nullptr || name_length <= 0 || buffer == nullptr || capacity < 0) return ST_BAD_ARGUMENT;
  const std::string key(name, static_cast<std::size_t>(name_length));
  auto& state = host::current().area<environment_state>();
  std::string value;
  if (auto it = state.values.find(key); it != state.values.end()) {
    if (!it->second.has_value()) return ST_NOT_FOUND;
    value = *it->second;
  } else {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return ST_NOT_FOUND;
    value = v;
  }
  const std::size_t n =
      value.size() < static_cast<std::size_t>(capacity) ? value.size() : static_cast<std::size_t>(capacity);
  std::memcpy(buffer, value.data(), n);
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(n);
  return ST_OK;
}

installer install_environment([](host& h) { h.set<::host::wzosvar_slot>(&wzosvar_impl); });

}  // namespace

void set_environment(host& h, const std::string& name, const std::string& value) {
  h.area<environment_state>().values[name] = value;
}
void unset_environment(host& h, const std::string& name) { h.area<environment_state>().values[name].reset(); }

}  // namespace platform
