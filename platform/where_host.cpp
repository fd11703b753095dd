/*
 * Ends a step by exception and gives run_step the place to catch it. The two installed slot
 * routines go through end_the_step, which appends a step_end to the current host's step_state and
 * then throws step_unwind. That type is local to this source, so code reaching either slot must
 * run inside run_step. The installer also adds the WHERE message and status texts to
 * message_state.
 */
#include "platform/where_host.h"

#include <map>
#include <memory>

#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/owner_resources.h"
#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tasks.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/tasks.h"

namespace platform {

namespace {

// Unwinds from a step end to run_step.
struct step_unwind {
  status_t status;
};

[[noreturn]] void end_the_step(std::int32_t kind, status_t status, bool exit) {
  auto& s = host::current().area<step_state>();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.ends.push_back(step_end{kind, status, exit});
  }
  throw step_unwind{status};
}

void yytabrt(std::int32_t kind, status_t status) { end_the_step(kind, status, false); }
// The exit code travels in the same step_end member as the abort kind; the true flag tells the two
// apart.
void yexit(std::int32_t code, status_t status) { end_the_step(code, status, true); }

installer install_where_host([](host& h) {
  h.set<::host::yytabrt_slot>(&yytabrt);
  h.set<::host::yexit_slot>(&yexit);
  auto& m = h.area<message_state>();
  m.catalogue[{58, 65}] = "A name at position %1 is longer than 32 characters and was cut.";
  m.catalogue[{58, 70}] = "Too many items in a WHERE list at position %1.";
  m.status_texts[0x8001D006] = "WHERE clause processing could not obtain memory for the clause text.";
  m.status_texts[0x8001D007] = "WHERE clause processing could not make a routine callable.";
  m.status_texts[0x8001D008] = "Syntax error in WHERE clause.";
  m.status_texts[0x8001D014] = "A special string is not allowed in a WHERE clause.";
  m.status_texts[st_code(0x0401D015)] = "The operator <> is read as not equal.";
});

}  // namespace

status_t run_step(const std::function<void()>& work) {
  try {
    work();
  } catch (const step_unwind& e) {
    // A step ended with status 0 must not look like a normal return, so it answers 0x80000000.
    // Exceptions of other types pass through.
    return e.status == 0 ? 0x80000000u : e.status;
  }
  return ST_OK;
}

}  // namespace platform
