#include "runtime/instance_lock.h"

#include <atomic>

#include "host/kernel_tasks.h"
#include "host/lock_owners.h"
#include "host/status.h"
#include "host/types.h"

namespace qis {

namespace {

void* current_task_identity() {
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr) return nullptr;
  task_record* t = g->alternate_task != nullptr ? g->alternate_task() : nullptr;
  if (t == nullptr && g->current_task != nullptr) t = g->current_task();
  return t == nullptr ? nullptr : t->task;
}

std::atomic_ref<void*> owner_word(host_lock* lock) { return std::atomic_ref<void*>(lock->owner); }

void* record_task(lock_owner_record* r) {
  return std::atomic_ref<void*>(r->owner_task).load(std::memory_order_relaxed);
}

lock_owner_record* take_record() {
  lock_owner_free_list* list = v_global_gcb_anchor->lock_owners;
  lock_owner_record* r = list != nullptr ? pop_owner_record(list) : nullptr;
  if (r == nullptr) r = static_cast<lock_owner_record*>(host::vtsgtfr());
  return r;
}

// A released record reads as shared.
void give_back(lock_owner_record* r) {
  owner_mode(r).store(LOCK_MODE_SHARED, std::memory_order_relaxed);
  give_back_owner_record(v_global_gcb_anchor->lock_owners, r);
}

bool attach(host_lock* lock, lock_owner_record* r) {
  void* expected = nullptr;
  return owner_word(lock).compare_exchange_strong(expected, r, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
}

}  // namespace

status_t lock_init(host_lock* lock) { return host::wtsini(lock); }

status_t lock_acquire(host_lock* lock) { return lock_acquire(lock, LOCK_MODE_EXCLUSIVE); }

status_t lock_acquire(host_lock* lock, std::int32_t mode) {
  if (lock == nullptr) return ST_BAD_ITEM;
  if (mode != LOCK_MODE_EXCLUSIVE) mode = LOCK_MODE_SHARED;
  if (lock->kind != LOCK_KIND) return host::vtsgt(lock, mode);
  void* me = current_task_identity();
  for (;;) {
    auto* held = static_cast<lock_owner_record*>(owner_word(lock).load(std::memory_order_acquire));
    if (held == nullptr) {
      lock_owner_record* r = take_record();
      if (r == nullptr) return ST_NO_MEMORY;
      prepare_owner_record(r, lock, me, OWNER_HELD_FAST);
      owner_mode(r).store(mode, std::memory_order_relaxed);
      if (attach(lock, r)) {
        // The lock's status word is what the acquire answers. A failing
        // one fails the caller, who then never releases: the lock is let
        // go here (through the host when a task already waits on it).
        const status_t st = lock->status;
        if (st_failed(st)) lock_release(lock);
        return st;
      }
      give_back(r);  // another task was first
      continue;
    }
    if (record_task(held) == me) return ST_LOCK_TAKEN_TWICE;
    // Held by another task: the host blocks this task, counted among the
    // holder's waiters, and attaches a record for it when the holder leaves
    // (or, when both want the lock shared, lets it share at once).
    return host::vtsgt(lock, mode);
  }
}

status_t lock_release(host_lock* lock) {
  if (lock == nullptr) return ST_BAD_ITEM;
  if (lock->kind == LOCK_KIND) {
    auto* r = static_cast<lock_owner_record*>(owner_word(lock).load(std::memory_order_acquire));
    std::int32_t none = 0;
    // Nobody waits: mark the record as leaving (no task starts to wait on
    // it from now on) and leave without the host.
    if (r != nullptr && r->state == OWNER_HELD_FAST && r->hold_count == 1 &&
        record_task(r) == current_task_identity() &&
        waiting_count(r).compare_exchange_strong(none, OWNER_LEAVING, std::memory_order_seq_cst)) {
      owner_word(lock).store(nullptr, std::memory_order_seq_cst);
      give_back(r);
      return ST_OK;
    }
  }
  // Tasks wait (the host wakes them), the caller is not the holder, or the
  // lock is of another kind: the host decides.
  return host::vtsfr(lock);
}

status_t lock_acquire_reentrant(host_lock* lock, bool* taken) {
  *taken = false;
  if (lock == nullptr) return ST_BAD_ITEM;
  status_t st = host::wtstid(lock, 1);
  if (st_code(st) == ST_LOCK_HELD_BY_CALLER) return ST_OK;
  if (st_failed(st)) return st;
  // A lock held on the fast path is not known to the host.
  if (lock->kind == LOCK_KIND) {
    auto* r = static_cast<lock_owner_record*>(owner_word(lock).load(std::memory_order_acquire));
    if (r != nullptr && record_task(r) == current_task_identity()) return ST_OK;
  }
  st = lock_acquire(lock);
  if (st_failed(st)) return st;
  *taken = true;
  return st;
}

status_t lock_release_reentrant(host_lock* lock, bool taken) { return taken ? lock_release(lock) : ST_OK; }

}  // namespace qis
