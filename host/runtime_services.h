// Host routines that the kivqis runtime adds to the shared tables: task
// information (kernel, table 0, slots 128 to 159), and the log line buffer
// with its formatter (supervisor, table 30, slots 128 to 159); and the lock
// owner records of the fast instance lock, whose free list the host control
// block names (lock_owners).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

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

// A log line being built: the text starts one byte after `text`.
struct log_line {
  std::int32_t length;    // word 5
  std::int32_t capacity;  // bytes the text may hold
  char* text;             // word 15
};

namespace host {

// Task information: the name of a task (a task record's task word).
KIV_STUB(tables::KERNEL, 128, status_t, wtinfo, (void* task, const char** name_out, std::int32_t* length_out),
         (task, name_out, length_out))

// The current task's line buffer of a channel (0 log).
KIV_STUB(tables::SUPERVISOR, 128, log_line*, xplogl, (std::int32_t channel), (channel))
// Appends text formatted by the host (printf directives) to the selected
// channel's line; the line is cut at its capacity.
KIV_STUB(tables::SUPERVISOR, 129, status_t, xpsf,
         (const char* format, std::int32_t length, std::va_list* args), (format, length, args))
// Writes the channel's line and empties it.
KIV_STUB(tables::SUPERVISOR, 130, status_t, xplflsh, (std::int32_t channel), (channel))

}  // namespace host
