// Stand-ins for the server and statement classes, which belong to other
// subsystems, under family "qis": the server's OM_PRESENTATION opens
// destination 7 and its KEY_PREFERENCES attribute answers
// server_preferences. Every other class request goes to kivqis.
#pragma once

#include <string>

#include "host/ids.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/entry.h"

namespace qis_fixture {

// Being inline, this is one variable for all source files that include the header, and a value set
// by one test stays until it is set again.
inline std::int32_t server_preferences = 0;

inline status_t present(void*, const method_context*, std::int32_t, std::int32_t count,
                        argument_item* items) {
  // The static gives callers a stable, non-null address that outlives the call and must not be
  // freed.
  static int object;
  for (std::int32_t i = 0; i < count; ++i) {
    // Only an empty handle is filled in; one that already has a value passes through unchanged.
    if (items[i].key == KEY_HANDLE && items[i].value == 0) items[i].value = 7;
    if (items[i].key == KEY_RESULT_OBJECT) items[i].address = &object;
  }
  return ST_OK;
}

inline status_t attributes(void*, const method_context*, std::int32_t, std::int32_t count,
                           argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_PREFERENCES) items[i].value = server_preferences;
  return ST_OK;
}

inline const method_declaration_row rows[] = {{.method_id = OM_PRESENTATION},
                                              {.method_id = OM_GET_ATTRIBUTES}};
// Both classes share these rows and bindings, so a server and a statement answer the same two
// methods.
inline const qis::method_to_bind binds[] = {{OM_PRESENTATION, &present, BIND_INSTANCE_METHOD},
                                            {OM_GET_ATTRIBUTES, &attributes, BIND_INSTANCE_METHOD}};

inline status_t entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The class name is counted, so it is copied with its length before comparing. The comparison is
  // exact and expects lower case.
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server" || name == "statement") {
    // The declarations are static because the definition holds only a pointer to them, which must
    // stay valid after this function returns.
    static const qis::class_declaration server{"QIS", "SERVER", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0,
                                               0,     0};
    static const qis::class_declaration statement{
        "QIS", "STATEMENT", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
    qis::class_definition d{};
    d.declaration = name == "server" ? &server : &statement;
    d.methods = rows;
    d.bindings = binds;
    return qis::define_class(r, d);
  }
  return kivqis(operation, request);
}

}  // namespace qis_fixture
