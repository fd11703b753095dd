// The host's item-store services: table 374, whose routines take the same
// arguments as the item-store module's table 375 and are forwarded to it by
// the host; the records exchanged with both tables; and the host services the
// item-store module uses to open files and lock entries (resource locks,
// member locks, output validation) and to bracket its routines (the task's
// engine-call depth).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// A library's engine as the item store sees it: the file query answers 0
// when the member exists and ST_MEMBER_ABSENT when it does not.
constexpr status_t ST_MEMBER_ABSENT = 0x3809;
struct library_engine {
  status_t (*file_query)(const std::uint32_t* library_reference, const char* member, std::int32_t length);
};

// The host's description of an item-store file to open (yseopis, yseattr).
struct store_open_request {
  std::int16_t name_length;
  char member_name[32];                 // out: the name as the open left it
  const std::uint8_t* separator_options;  // byte 4: path separator; null or 0: backslash
  host_pool* parent_pool;
  std::uint32_t library_reference[5];   // word 0 names the library; word 3 with the name identifies the store
  std::uint32_t mode;                   // 1 input, 2 output, 8 update; 0x400000: no member lock, no force
  const library_engine* engine;
  void* lock_owner;
  std::uint32_t page_size;              // 0: the device default
  std::uint32_t kept_words[2];
  std::uint8_t options;                 // bit 7: entries get no date stamps
};

constexpr std::uint32_t STORE_INPUT = 1, STORE_OUTPUT = 2, STORE_UPDATE = 8;
constexpr std::uint32_t STORE_NO_MEMBER_LOCK = 0x400000;

// Attributes given to yseopen and yseattu, filled back by other opens.
struct item_attribute_block {
  std::uint32_t generations;     // a numbered directory's highest generation issued
  std::uint32_t separator;       // filled back
  const char* extension;
  std::uint32_t extension_length;
  const char* label;
  std::uint32_t label_length;
  void* lock_owner;              // 0: the current task's
  const std::uint8_t* content;   // whole content (read open with 0x40001)
  std::uint32_t content_length;
  double created;
  double modified;
};

// What yseinfo answers; a field is written only when its mask bit is asked
// for (mask 0x1 asks for all), except where noted.
struct item_information_record {
  std::uint32_t kind;              // 0x2: kind byte, mark bit 7 included
  const char* path;                // 0x4 (in the opening's path buffer)
  std::uint32_t path_length;
  const char* extension;           // 0x8
  std::uint32_t extension_length;
  const char* link;                // 0x10; always written: null for other kinds
  std::uint32_t link_length;
  const char* label;               // 0x20
  std::uint32_t label_length;
  std::uint32_t generation_counter;  // 0x40: of the numbered directory concerned
  std::uint32_t length;            // 0x80: data length (directory: entries)
  std::uint32_t stored_length;     // 0x2000; always written
  void* root_token;                // 0x100
  std::int16_t member_name_length; // 0x200
  char member_name[32];
  std::uint32_t own_generations;   // 0x400
  double created;                  // 0x800
  double modified;                 // 0x1000 (created when 0)
  std::uint32_t generation;        // 0x4000; always written
  char alias[8];                   // 0x8000
};

// A host resource lock request (yzlrlok, yzlrnlk): the resource's 16-byte
// name, the handle (in: the enclosing handle or lock context; out: the new
// handle), the owner, the level and the operation (2 lock, 3 release).
struct resource_lock_request {
  std::uint8_t name[16];
  void* handle;
  void* owner;
  std::uint32_t level;
  std::uint32_t operation;
};
// Another owner holds a conflicting level.
constexpr status_t ST_RESOURCE_IN_USE = 0x8001F835;

// Table 39 (slots 9 and on belong to the item-store area).
KIV_STUB(tables::LIBRARIES, 9, status_t, yzlrlok, (resource_lock_request * request), (request))
KIV_STUB(tables::LIBRARIES, 10, status_t, yzlrnlk, (resource_lock_request * request), (request))
// Member lock: operation 8 registers a new member, 4 gives a lock context
// (*context out), 2 releases the context with every lock inside it.
KIV_STUB(tables::LIBRARIES, 11, status_t, yyhlock,
         (std::int32_t operation, std::uint32_t flags, void* owner, const std::uint32_t* library_reference,
          void** context),
         (operation, flags, owner, library_reference, context))
// Output validation of a file reference: block size, largest and default page
// size; ST_FILE_READ_ONLY (0x80003828) when the library cannot be written.
KIV_STUB(tables::LIBRARIES, 12, status_t, wcvfout,
         (const std::uint32_t* library_reference, std::uint32_t* block_size, std::uint32_t* largest,
          std::uint32_t* default_size),
         (library_reference, block_size, largest, default_size))
// The library engine of a library reference (the host builds requests with it).
KIV_STUB(tables::LIBRARIES, 13, const library_engine*, yhlengn, (const std::uint32_t* library_reference),
         (library_reference))

// Engine-call depth of the current task: adds delta and answers the new
// depth; *pending gets bit 0 when the host asked for the task to be deleted,
// bit 1 when a poll is pending.
constexpr std::uint32_t TASK_DELETE_PENDING = 1, TASK_POLL_PENDING = 2;
KIV_STUB(tables::KERNEL, 67, std::int32_t, wtcdpth, (std::int32_t delta, std::uint32_t* pending),
         (delta, pending))
KIV_STUB(tables::KERNEL, 68, status_t, wtdelet, (void* task, std::int32_t a, std::int32_t b), (task, a, b))
KIV_STUB(tables::KERNEL, 69, status_t, wtpoll, (), ())

// Table 374: the item-store services. Slot n forwards entry n of table 375.
KIV_STUB(tables::ITEM_STORE_SERVICES, 5, status_t, xysopis, (store_open_request * request, void** handle),
         (request, handle))
KIV_STUB(tables::ITEM_STORE_SERVICES, 6, status_t, xysopen,
         (void* parent, void** token, const char* name, std::int32_t length, std::int32_t* number,
          std::uint32_t kind, std::uint32_t flags, item_attribute_block* attributes),
         (parent, token, name, length, number, kind, flags, attributes))
KIV_STUB(tables::ITEM_STORE_SERVICES, 7, status_t, xysinfo,
         (void* token, item_information_record* record, const char* name, std::int32_t length,
          std::int32_t number, std::uint32_t flags, std::uint32_t mask),
         (token, record, name, length, number, flags, mask))
KIV_STUB(tables::ITEM_STORE_SERVICES, 8, status_t, xyscopy,
         (void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
          const char* target_name, std::int32_t target_length, std::int32_t* target_number, std::uint32_t flags),
         (source, name, length, number, target, target_name, target_length, target_number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 9, status_t, xysmove,
         (void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
          const char* target_name, std::int32_t target_length, std::int32_t* target_number, std::uint32_t flags),
         (source, name, length, number, target, target_name, target_length, target_number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 10, status_t, xysdel,
         (void* token, const char* name, std::int32_t length, std::int32_t* number, std::uint32_t flags),
         (token, name, length, number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 13, status_t, xysclos, (void* token, std::uint32_t options), (token, options))
KIV_STUB(tables::ITEM_STORE_SERVICES, 14, status_t, xyspnt, (void* token, std::int32_t position), (token, position))
KIV_STUB(tables::ITEM_STORE_SERVICES, 15, status_t, xysattu,
         (void* token, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
          std::uint32_t mask, item_attribute_block* attributes),
         (token, name, length, number, kind, mask, attributes))
KIV_STUB(tables::ITEM_STORE_SERVICES, 16, status_t, xysattr,
         (store_open_request * request, std::int32_t operation, std::uint32_t* flags), (request, operation, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 17, status_t, xysstat,
         (void* token, std::int32_t operation, std::uint32_t* flag), (token, operation, flag))

// The pack-format routines take their values as C variable arguments; their
// slots hold the module's routines themselves.
using pack_routine = status_t(void* token, const char* format, ...);
using xyswrit_slot = slot<tables::ITEM_STORE_SERVICES, 11, pack_routine>;
using xysread_slot = slot<tables::ITEM_STORE_SERVICES, 12, pack_routine>;
template <typename... A>
inline status_t xyswrit(void* token, const char* format, A... values) {
  auto f = reinterpret_cast<pack_routine*>(slot_routine(xyswrit_slot::table, xyswrit_slot::index));
  return f == nullptr ? ST_NO_ROUTINE : f(token, format, values...);
}
template <typename... A>
inline status_t xysread(void* token, const char* format, A... values) {
  auto f = reinterpret_cast<pack_routine*>(slot_routine(xysread_slot::table, xysread_slot::index));
  return f == nullptr ? ST_NO_ROUTINE : f(token, format, values...);
}

}  // namespace host
