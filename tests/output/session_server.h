// Ending a session's output server in a test's tear-down.
#pragma once

#include "host/object_records.h"
#include "host/status.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace session_server {

// Deletes the session's server while the session (and the pool its path
// manager uses) still stands. The session's own reference to the server is
// taken off the server's reference list first, so the delete does not
// clear a cell of a session the test goes on using. ST_OK when there is no
// server.
inline status_t end(qis::session_control_block* session) {
  if (session == nullptr || session->server == nullptr) return ST_OK;
  void* server = session->server;
  auto* header = static_cast<object_header*>(server);
  for (reference_node** p = &header->references; *p != nullptr; p = &(*p)->next)
    if (*p == reinterpret_cast<reference_node*>(&session->server)) {
      *p = (*p)->next;
      break;
    }
  session->server = nullptr;
  return call_cell(header->cls->cells[CELL_DELETE], server, OM_DELETE, 0, nullptr);
}

}  // namespace session_server
