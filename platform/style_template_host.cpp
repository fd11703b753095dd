// Environment variables for the style templates' restore. A host's own
// table of values (set by tests and by the kivhost program) comes first;
// a name it does not hold is read from the process environment.
#include "platform/style_template_host.h"

#include <cstdlib>
#include <cstring>

#include "host/status.h"
#include "host/style_template_host.h"
#include "platform/host.h"

namespace platform {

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
