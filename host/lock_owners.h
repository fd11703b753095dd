// The lock owner records of the fast instance lock, whose free list the
// host control block names (lock_owners).
#pragma once

#include <atomic>
#include <cstdint>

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
  std::int32_t reserved7;
  std::int32_t state;       // word 8
  std::int32_t hold_count;  // word 9
};
static_assert(sizeof(lock_owner_record) <= 64);

constexpr std::int32_t OWNER_HELD_FAST = 0;  // held through the fast path
constexpr std::int32_t OWNER_HELD_HOST = 1;  // held after waiting at the host
constexpr std::int32_t OWNER_FREE = 2;       // back on the free list

// The host's free list of owner records (one per host). Tasks run in
// parallel, so the list is taken under its guard word.
struct lock_owner_free_list {
  std::atomic<std::uint32_t> guard;
  lock_owner_record* head;
};
