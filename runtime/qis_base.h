// QIS.QIS, the base class of every class of this module but the object
// store. Its part of the module block, at the start of the block shared by
// the classes of an object's chain, names the session: every method of a
// derived class finds the session block and the trace switch through it.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/session.h"
#include "runtime/trace.h"

namespace qis {

struct qis_block {
  session_control_block* session;        // word 0
  std::uint32_t* session_flags;          // word 1: &session->session_flags
  session_control_block* session_again;  // word 2
};

// Class-definition routine of QIS.QIS.
status_t qis(class_request* request);

// True when the session's trace switch is on for an object of the chain.
inline bool tracing(const qis_block* block) {
  return block != nullptr && block->session != nullptr && (block->session->flags & TRACE_SWITCH) != 0;
}

// Traces a method's entry and exit (for the life of the scope) when the
// session's trace switch is on.
class trace_scope {
 public:
  trace_scope(const qis_block* b, class_record* c, std::int32_t i) : block_(b), cls_(c), id_(i) {
    if (tracing(block_)) qistrce(cls_, nullptr, id_, "%s", "Entered.");
  }
  ~trace_scope() {
    if (tracing(block_)) qistrce(cls_, nullptr, id_, "%s", "Exited.");
  }
  trace_scope(const trace_scope&) = delete;
  trace_scope& operator=(const trace_scope&) = delete;

 private:
  const qis_block* block_;
  class_record* cls_;
  std::int32_t id_;
};

}  // namespace qis
