// The instance lock: a host task lock (kind, status, owner record) inside an
// object's module block, held for the whole of a method by objects that
// several tasks reach.
//
// Modes: exclusive, or shared with other shared holders (the host lets a
// shared acquire join a shared holder of the fast path).
//
// Fast path: a free lock of the lightweight kind is taken by attaching an
// owner record (from the host's free list) to its owner word with one
// compare-and-swap, and released by detaching it; tasks run in parallel, so
// the owner word is the one place that says who holds the lock. A contended
// lock, or one of another kind, goes to the host: a contender blocks in the
// host's wait (vtsgt), counted in the holder's record, and the host attaches
// a record for it when it gets the lock. A holder whose record counts
// waiters leaves through the host (vtsfr), which wakes them; one with none
// marks its record as leaving and detaches it without the host. Whoever
// holds the lock has its record attached.
//
// Plain form: one task must not take it twice (a second take answers
// ST_LOCK_TAKEN_TWICE instead of waiting for itself). Re-entrant form: a
// task that already holds the lock proceeds without taking or releasing it.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace qis {

constexpr status_t ST_LOCK_TAKEN_TWICE = 0x80000f04;

// Sets the lock up (when its object is constructed).
status_t lock_init(host_lock* lock);

// Plain form. A failed acquire must end the method: the lock is not held.
status_t lock_acquire(host_lock* lock);
// The same in a mode: LOCK_MODE_EXCLUSIVE (0) or LOCK_MODE_SHARED (2).
// Shared holders hold the lock together; the fast path records the mode in
// the owner record it attaches, and a contended acquire asks the host in
// the same mode. A task must not take a lock it holds on the fast path
// again, in either mode.
status_t lock_acquire(host_lock* lock, std::int32_t mode);
status_t lock_release(host_lock* lock);

// Re-entrant form: *taken tells whether this acquire took the lock and the
// method must release it (lock_release_reentrant with the same flag).
status_t lock_acquire_reentrant(host_lock* lock, bool* taken);
status_t lock_release_reentrant(host_lock* lock, bool taken);

}  // namespace qis
