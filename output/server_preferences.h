// The output server's stored destination preferences and its pass-through
// to the template path manager.
//
// The session block holds the destination preferences read from the
// registry (runtime/preferences.h). doPrefs opens every destination they
// name as if a destination statement had named it, "MONOSPACE" first; the
// server's preferences word says whether that is still to be done (-1),
// being done (-2) or done (0). OM_TEMPLATE_PATH hands the template path
// statement to the session's template path manager, and qisgstl / qisgtag
// restore a template or a tagset by name through it.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/server.h"
#include "runtime/string_manager.h"

namespace qis {

// Applies the stored preferences; the caller holds the server's lock (it
// is re-entrant). Answers the status of the last destination statement
// sent; a failure ends the pass. The preferences word is 0 afterwards in
// every case.
status_t doPrefs(void* server, server_block* b);

// Whether two names are equal without regard to case (the session's
// upper-case table; the C library's toupper without a host).
bool same_blind(std::string_view a, std::string_view b);

// OM_PREFERENCES, bound both as the class method of QIS.SERVER (sent to the
// class record: every server of the class is sent OM_PREFERENCES, the first
// failure answered) and as the instance method (item 0, a boolean: false or
// absent marks the preferences to be applied again, true applies them now
// when they are waiting).
status_t server_preferences(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);

// OM_TEMPLATE_PATH: no items clear the path, a true KEY_SHOW shows it, any
// other items are added to it. Answers the path manager's status.
status_t server_template_path(void* object, const method_context* context, std::int32_t id,
                              std::int32_t count, argument_item* items);

// Runs visit on every server of the class under the class lock (released
// in every case); answers the first failure, every server visited.
status_t visit_servers(status_t (*visit)(void* server));

extern "C" {
// Restores the named template: through the session's template path manager
// when object is the output server, else by asking the template object for
// it (OM_EXPORT_OBJ). The name is the text handle when it is nonzero, else
// text and length. Answers the object, or null on any failure.
void* qisgstl(void* object, void* string_manager, text_handle handle, const char* text, std::int32_t length);
// Restores the named tagset through the path manager of server's session
// into the pool of caller (its object owner). Null on any failure.
void* qisgtag(void* server, void* caller, void* string_manager, const char* name, std::int32_t length);
}

}  // namespace qis
