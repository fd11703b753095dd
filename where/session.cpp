// WHERE sessions: creation on first use, pool release, the owner's log and
// step ends.
#include "where/session.h"

#include <cstdlib>
#include <cstring>

#include "host/debug_trace.h"
#include "host/kernel_memory.h"
#include "host/kernel_tasks.h"
#include "host/owner_resources.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"

namespace filtr {

// Keeps one WHERE session per owner and the pool its parse data lives in. yowrinit finds or
// creates the session record in the owner's pool and gives it a pool of its own, from which
// session_alloc then serves. Releasing that pool drops all parse data at once but keeps the record
// for the next yowrinit. Memory failures end the step instead of returning null.
void end_step(std::int32_t kind, status_t status) {
  host::yytabrt(kind, status);
  std::abort();  // a host without a step end: nothing sound is left to do
}

// The abort upholds the [[noreturn]] promise if yexit comes back.
void exit_step(std::int32_t code, status_t status) {
  host::yexit(code, status);
  std::abort();
}

void owner_log(where_session* s, const char* text) {
  host::ypsnlog(s != nullptr ? s->owner : nullptr, text, static_cast<std::int32_t>(std::strlen(text)));
}

// Needs a session whose pool exists, so yowrinit must have run since the last release. Callers use
// the result unchecked.
void* session_alloc(where_session* s, std::uint32_t size, bool zero) {
  void* p = s->pool->allocate(s->pool, size, zero ? POOL_ZERO_FILL : 0);
  if (p == nullptr) {
    owner_log(s, "%1zwhere clause processing could not obtain memory.");
    end_step(1, ST_NO_MEMORY);
  }
  return p;
}

// Null is ignored. The pool wants the block's size back, so callers must remember what they
// allocated, as yowspsh does with the old capacity.
void session_free(where_session* s, void* address, std::uint32_t size) {
  if (address != nullptr) s->pool->release(s->pool, address, size, 0);
}

task_control_record* current_owner() {
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr || g->current_task == nullptr) return nullptr;
  task_record* t = g->current_task();
  return t == nullptr ? nullptr : t->control;
}

// Looks up only; null means that no session has been created for this owner yet.
where_session* find_session(task_control_record* owner) {
  owner_resource* r = host::yhrget(owner, OWNER_WHERE_SESSION);
  return r == nullptr ? nullptr : static_cast<where_session*>(r->session);
}

namespace {

// Deletes the session's pool and forgets everything that lived in it.
void release_pool(where_session* s) {
  // Nodes, cells and saves vanish with the pool, so each pointer to them must be reset. Owner,
  // gate and flags survive.
  if (s->pool != nullptr) host::wmpoolr(s->pool);
  s->pool = nullptr;
  s->result = nullptr;
  s->cells = s->cursor = nullptr;
  s->depth = s->capacity = 0;
  s->free_list = nullptr;
  s->chunks = nullptr;
  s->saves = nullptr;
  s->active = 0;
  s->clause_depth = 0;
}

}  // namespace

extern "C" where_session* yowrinit(task_control_record* owner, std::int32_t mode) {
  if (owner == nullptr) owner = current_owner();
  owner_resource* r = host::yhrget(owner, OWNER_WHERE_SESSION);
  if (r == nullptr || owner == nullptr || owner->pool == nullptr) end_step(1, ST_NO_MEMORY);
  auto* s = static_cast<where_session*>(r->session);
  if (s == nullptr) {
    s = static_cast<where_session*>(
        owner->pool->allocate(owner->pool, sizeof(where_session), POOL_ZERO_FILL));
    if (s == nullptr) end_step(1, ST_NO_MEMORY);
    std::memcpy(s->eye_catcher, "YOWSTR", 6);
    s->owner = owner;
    r->session = s;
  }
  // Mode 666 returns the session without a pool; a later call with another mode makes a new one.
  if (mode == 666) {
    release_pool(s);
    return s;
  }
  if (s->pool == nullptr &&
      (st_failed(host::wmrpc(&s->pool, owner->pool, 2000, 2000, 2)) || s->pool == nullptr)) {
    s->pool = nullptr;
    end_step(1, ST_NO_MEMORY);
  }
  return s;
}

// Does nothing for an owner without a session, and does not create one.
extern "C" void yowrterm(task_control_record* owner) {
  if (owner == nullptr) owner = current_owner();
  where_session* s = find_session(owner);
  if (s != nullptr) release_pool(s);
}

extern "C" where_session* yowinit(std::int32_t mode) { return yowrinit(nullptr, mode); }
extern "C" where_session* yowgcb() { return find_session(current_owner()); }
extern "C" where_session* yowrgcb(task_control_record* owner) {
  return find_session(owner == nullptr ? current_owner() : owner);
}

// Creates the session if needed, so the callback can be set before any clause is parsed.
extern "C" void yowgate(gate_callback* callback) { yowrinit(nullptr, 0)->gate = callback; }

where_session* current_session() { return yowrinit(nullptr, 0); }

}  // namespace filtr
