// Setting macro variables of the stand-in host (xjsympc, xjsympn) in the
// host's one macro-variable table, which xjsymgc reads.
#include <cstdio>
#include <string>

#include "host/dynamic_styles_host.h"
#include "host/status.h"
#include "platform/host.h"
#include "platform/host_functions.h"

namespace platform {

namespace {

// Two setters store a macro variable, one from counted text and one from a number. Both check the
// tables pointer and the name first, then build strings and pass them to the current host's table;
// the tables pointer is only tested for null.
bool usable_name(void* tables, const char* name, std::int32_t name_length) {
  return tables != nullptr && name != nullptr && name_length > 0;
}

status_t xjsympc_impl(void* tables, const char* name, std::int32_t name_length, const char* value,
                      std::int32_t length, std::int32_t) {
  // A null value is accepted only with length zero, which sets the variable to empty text.
  if (!usable_name(tables, name, name_length) || length < 0 || (value == nullptr && length > 0))
    return ST_BAD_ITEM;
  set_macro_variable(host::current(), std::string(name, static_cast<std::size_t>(name_length)),
                     length > 0 ? std::string(value, static_cast<std::size_t>(length)) : std::string());
  return ST_OK;
}

status_t xjsympn_impl(void* tables, const char* name, std::int32_t name_length, double value, std::int32_t) {
  if (!usable_name(tables, name, name_length)) return ST_BAD_ITEM;
  char text[40];
  // At most fifteen significant digits, without trailing zeros: 0.1 gives 0.1 and 1e15 gives
  // 1e+15.
  const int n = std::snprintf(text, sizeof text, "%.15g", value);
  set_macro_variable(host::current(), std::string(name, static_cast<std::size_t>(name_length)),
                     std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0));
  return ST_OK;
}

installer install_symbol_setters([](host& h) {
  h.set<::host::xjsympc_slot>(&xjsympc_impl);
  h.set<::host::xjsympn_slot>(&xjsympn_impl);
});

}  // namespace

}  // namespace platform
