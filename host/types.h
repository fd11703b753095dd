// Basic types of the host interface, shared by every module and by the
// stand-in host. In-memory records only: these pass between our modules and
// the host inside one process and are never stored, so they use native
// pointers; field order follows the host's word order.
#pragma once

#include <cstddef>
#include <cstdint>

using status_t = std::uint32_t;

// A routine address as it sits in a vector table. Callers cast it to the
// routine's real type before the call (see host/stub.h).
using routine = void (*)();

template <typename F>
inline routine as_routine(F* f) {
  return reinterpret_cast<routine>(f);
}

// A host-callable descriptor of a module function (made by vir2g / virv2g).
struct host_descriptor {
  routine function;
  void* module_handle;
};

// Memory pool object. The allocate entry returns 0 on failure; flag value 2
// asks for zero-filled memory. The free entry takes either the allocated size
// with flags 0, or size 0 with flags 4.
struct host_pool {
  void* (*allocate)(host_pool* pool, std::uint32_t size, std::uint32_t flags);
  std::int32_t (*release)(host_pool* pool, void* address, std::uint32_t size,
                          std::uint32_t flags);
};

constexpr std::uint32_t POOL_ZERO_FILL = 2;

// Three-word task lock: kind, status, owner record. The owner record belongs
// to the host; a lock is set up by wtsini before first use.
struct host_lock {
  std::uint32_t kind;
  std::uint32_t status;
  void* owner;
};

constexpr std::uint32_t LOCK_KIND = 0x4239256;

// A task's control record (word 36 of the task record): the session record it
// belongs to, its memory pool, and its named-resource tables: resource id r
// names element (r & 0xFFFF) of array (r >> 16), which holds the resource's
// block. Session areas are owners of the same shape.
constexpr unsigned RESOURCE_TABLES = 4;
constexpr unsigned RESOURCES_PER_TABLE = 256;
struct task_control_record {
  void* session_record;                     // word 3
  host_pool* pool;                          // word 6
  void** resource_tables[RESOURCE_TABLES];  // words 7 to 10
};

inline void* resource_block(const task_control_record* owner, std::uint32_t id) {
  unsigned table = id >> 16, index = id & 0xffff;
  if (owner == nullptr || table >= RESOURCE_TABLES || index >= RESOURCES_PER_TABLE) return nullptr;
  void** blocks = owner->resource_tables[table];
  return blocks == nullptr ? nullptr : blocks[index];
}

// The current-task record: the task itself (for task information and task
// creation), its temporary pool (released back to a saved mark) and its
// control record.
struct task_record {
  void* task;                    // word 0
  host_pool* temporary_pool;     // word 12
  task_control_record* control;  // word 36
};

// Locale: session_info->double_byte is nonzero for a double-byte session.
struct locale_session_info {
  std::uint8_t double_byte;  // byte 36
};
struct locale_record {
  const locale_session_info* session_info;  // word 3
};

// The session's five 256-byte translation tables (words 3 to 7).
struct translation_record {
  const std::uint8_t* tables[5];
};

struct encoding_record {
  std::uint32_t encoding_id;  // word 11
};

struct lock_owner_free_list;

// Character classes of the character-class table.
constexpr std::uint8_t CC_UPPER = 1, CC_LOWER = 2, CC_DIGIT = 4, CC_BLANK = 8;

// Host control block: the words the modules read. The current task differs
// from one host task (thread) to another, so it is reached through an
// accessor rather than a stored pointer.
struct host_control_block {
  routine* const* vector_tables;              // word 0, indexed by table number
  std::uint8_t* table_called;                 // word 1, one byte per table number
  task_record* (*current_task)();             // word 4
  const std::uint8_t* upper_case;             // word 6, 256 bytes
  const std::uint8_t* character_class;        // word 8, 256 bytes
  host_pool* default_pool;                    // word 10
  const locale_record* locale;                // word 13
  const translation_record* translations;     // word 27
  const encoding_record* encoding;            // word 33
  lock_owner_free_list* lock_owners;          // head of the free list of lock owner records
  double standard_missing;                    // the session's ordinary missing value "."
  task_record* (*alternate_task)();           // word 56, 0 when unset
  void* kernel_handle;                        // word 82
  std::uint32_t display_manager_active;       // nonzero while the host's display manager runs
};

constexpr unsigned HOST_TABLE_COUNT = 512;
