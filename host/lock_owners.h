// The lock owner records of the fast instance lock, whose free list the
// host control block names (lock_owners).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "host/types.h"

// Lock owner record: handed out by vtsgtfr (64 bytes, zeroed), attached to a
// host_lock while a task holds it through the module's fast path, kept on the
// host's free list while unused.
struct lock_owner_record {
  void* reserved0;
  lock_owner_record* next_free;  // word 1
  void* reserved2;
  lock_owner_record* self;  // word 3: set on acquire
  void* owner_task;         // word 4
  host_lock* lock;          // word 5
  std::int32_t waiting;     // word 6: tasks waiting (the host's)
  std::int32_t mode;        // word 7: LOCK_MODE_EXCLUSIVE or LOCK_MODE_SHARED; shared once released
  std::int32_t state;       // word 8
  std::int32_t hold_count;  // word 9
};
static_assert(sizeof(lock_owner_record) <= 64);

constexpr std::int32_t OWNER_HELD_FAST = 0;  // held through the fast path
constexpr std::int32_t OWNER_HELD_HOST = 1;  // taken through the host (vtsgt); left through vtsfr
constexpr std::int32_t OWNER_FREE = 2;       // back on the free list

// Lock modes of an acquire (vtsgt and the fast path); a released record
// reads as shared.
constexpr std::int32_t LOCK_MODE_EXCLUSIVE = 0;
constexpr std::int32_t LOCK_MODE_SHARED = 2;
// The mode word is read by tasks that find the record attached to a lock
// they want (to see whether they may share it) while its holder may be
// leaving, so it is read and written as one atomic word.
inline std::atomic_ref<std::int32_t> owner_mode(lock_owner_record* r) {
  return std::atomic_ref<std::int32_t>(r->mode);
}

// The waiting count: the host raises it while a task waits for the holder
// (vtsgt) and lowers it when that task wakes. A holder leaving on the fast
// path first turns a count of 0 into OWNER_LEAVING, so that no task starts
// to wait on a record whose holder will not wake it; the bit is cleared when
// the record is attached again.
constexpr std::int32_t OWNER_LEAVING = 0x40000000;
inline std::atomic_ref<std::int32_t> waiting_count(lock_owner_record* r) {
  return std::atomic_ref<std::int32_t>(r->waiting);
}

// The host's free list of owner records (one per host). Tasks run in
// parallel, so the list is taken under its guard word.
struct lock_owner_free_list {
  std::atomic<std::uint32_t> guard;
  lock_owner_record* head;
};

// Pushes and pops of the free list, under its guard word (a pop without it
// could take a record another task has just taken and given back).
inline void guard_owner_list(lock_owner_free_list* list) {
  while (list->guard.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
}
inline lock_owner_record* pop_owner_record(lock_owner_free_list* list) {
  guard_owner_list(list);
  lock_owner_record* r = list->head;
  if (r != nullptr) list->head = r->next_free;
  list->guard.store(0, std::memory_order_release);
  return r;
}
// A record made ready to be attached to a lock for a task. Its waiting
// count is only raised and lowered (a task may still be leaving an old wait
// on it); the leaving mark of its last holder is cleared.
inline void prepare_owner_record(lock_owner_record* r, host_lock* lock, void* task, std::int32_t state) {
  r->next_free = nullptr;
  r->self = r;
  std::atomic_ref<void*>(r->owner_task).store(task, std::memory_order_relaxed);
  r->lock = lock;
  waiting_count(r).fetch_and(~OWNER_LEAVING);
  r->state = state;
  r->hold_count = 1;
}

// A record leaves its lock: free, and back on the list (a host without a
// list keeps its records). Its waiting count is left to the tasks that wait.
inline void give_back_owner_record(lock_owner_free_list* list, lock_owner_record* r) {
  r->state = OWNER_FREE;
  r->hold_count = 0;
  std::atomic_ref<void*>(r->owner_task).store(nullptr, std::memory_order_relaxed);
  if (list == nullptr) return;
  guard_owner_list(list);
  r->next_free = list->head;
  list->head = r;
  list->guard.store(0, std::memory_order_release);
}
