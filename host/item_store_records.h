// The records exchanged with the host's item-store services (table 374)
// and the item-store module's table 375, and those of the services the
// item-store module uses to open files and lock entries (resource locks,
// member locks, output validation) and to bracket its routines.
#pragma once

#include <cstdint>

#include "host/types.h"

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

// Engine-call depth of the current task: adds delta and answers the new
// depth; *pending gets bit 0 when the host asked for the task to be deleted,
// bit 1 when a poll is pending.
constexpr std::uint32_t TASK_DELETE_PENDING = 1, TASK_POLL_PENDING = 2;

}  // namespace host
