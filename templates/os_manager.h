// QIS.OS_MANAGER, the template path manager: the session's ordered list of
// template stores (each with an access mode and a name separator) in which
// templates are looked up, saved and deleted, and a stack of saved paths.
// One per session, shared by every task of it: every method but OM_NEW and
// OM_DELETE holds the manager's instance lock (re-entrant for its holder)
// for its whole run. The instance block is os_manager_block
// (templates/template_store.h).
#pragma once

#include "host/module.h"
#include "templates/template_store.h"

namespace qis {

// Class-definition routine of QIS.OS_MANAGER (class request "qis",
// "os_manager").
status_t qisosm(class_request* request);

// Gives a manager the default path: KIVUSER.TEMPLAT (update), then
// DIVUDID.TMPLSYS (read).
status_t qissitm(void* manager);

// Access filter of OM_REMOVE that matches any access.
constexpr std::int32_t ANY_ACCESS = 547;
// KEY_PATH_POSITION value that appends.
constexpr std::int32_t POSITION_END = 943;

}  // namespace qis
