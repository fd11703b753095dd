#include "runtime/instance_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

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

// The free list is shared by all tasks: pushes and pops run under its guard
// word (a pop without one could take a record that another task has just
// taken and given back).
void guard(lock_owner_free_list* list) {
  while (list->guard.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
}
void unguard(lock_owner_free_list* list) { list->guard.store(0, std::memory_order_release); }

lock_owner_record* take_record() {
  lock_owner_free_list* list = v_global_gcb_anchor->lock_owners;
  lock_owner_record* r = nullptr;
  if (list != nullptr) {
    guard(list);
    r = list->head;
    if (r != nullptr) list->head = r->next_free;
    unguard(list);
  }
  if (r == nullptr) r = static_cast<lock_owner_record*>(host::vtsgtfr());
  return r;
}

void give_back(lock_owner_record* r) {
  r->state = OWNER_FREE;
  r->hold_count = 0;
  std::atomic_ref<void*>(r->owner_task).store(nullptr, std::memory_order_relaxed);
  lock_owner_free_list* list = v_global_gcb_anchor->lock_owners;
  if (list == nullptr) return;  // the host keeps the record
  guard(list);
  r->next_free = list->head;
  list->head = r;
  unguard(list);
}

void prepare(lock_owner_record* r, host_lock* lock, void* task, std::int32_t state) {
  r->next_free = nullptr;
  r->self = r;
  std::atomic_ref<void*>(r->owner_task).store(task, std::memory_order_relaxed);
  r->lock = lock;
  r->waiting = 0;
  r->state = state;
  r->hold_count = 1;
}

bool attach(host_lock* lock, lock_owner_record* r) {
  void* expected = nullptr;
  return owner_word(lock).compare_exchange_strong(expected, r, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
}

}  // namespace

status_t lock_init(host_lock* lock) { return host::wtsini(lock); }

status_t lock_acquire(host_lock* lock) {
  if (lock == nullptr) return ST_BAD_ITEM;
  if (lock->kind != LOCK_KIND) return host::vtsgt(lock, 0);
  void* me = current_task_identity();
  auto* held = static_cast<lock_owner_record*>(owner_word(lock).load(std::memory_order_acquire));
  if (held == nullptr) {
    lock_owner_record* r = take_record();
    if (r == nullptr) return ST_NO_MEMORY;
    prepare(r, lock, me, OWNER_HELD_FAST);
    if (attach(lock, r)) return lock->status;
    give_back(r);  // another task was first
  } else if (record_task(held) == me) {
    return ST_LOCK_TAKEN_TWICE;
  }
  // Contended: wait among the contenders at the host, then take the owner
  // word as soon as the holder leaves it.
  status_t st = host::vtsgt(lock, 0);
  if (st_failed(st)) return st;
  lock_owner_record* r = take_record();
  if (r == nullptr) {
    host::vtsfr(lock);
    return ST_NO_MEMORY;
  }
  prepare(r, lock, me, OWNER_HELD_HOST);
  for (int spins = 0; !attach(lock, r); ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return st;
}

status_t lock_release(host_lock* lock) {
  if (lock == nullptr) return ST_BAD_ITEM;
  if (lock->kind == LOCK_KIND) {
    auto* r = static_cast<lock_owner_record*>(owner_word(lock).load(std::memory_order_acquire));
    if (r != nullptr && r->hold_count == 1 && record_task(r) == current_task_identity()) {
      bool through_host = r->state == OWNER_HELD_HOST;
      owner_word(lock).store(nullptr, std::memory_order_release);
      give_back(r);
      return through_host ? host::vtsfr(lock) : ST_OK;
    }
  }
  // Not the holder on the fast path (another task, or a lock of another
  // kind): the host decides.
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
