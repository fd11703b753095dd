// The records of the ordered tree (host table 10, host/ordered_tree.h) and
// of the callback sort (host table 472, host/callback_sort.h).
#pragma once

#include <cstdint>

#include "host/types.h"

namespace host {

// Ordered tree, table 10. A node starts with the container's three words;
// the caller's fields, the key among them, follow.
struct ordered_tree_links {
  void* link;   // left subtree; after ztrelst, the next larger node
  void* right;  // right subtree
  std::intptr_t height;
};

// Key kind of a double key.
constexpr std::int32_t TREE_KEY_DOUBLE = -7;

// Callback sort, table 472.
//
// The caller's routines: start and finish take the routine area; get fills
// a record buffer of the record length and answers SORT_END_OF_RECORDS when
// no record is left; put takes each record once, in key order. Each is
// handed to the host as a host-callable descriptor (vir2g).
struct sort_routine_area;
using sort_area_routine = status_t(sort_routine_area* area);
using sort_record_routine = status_t(sort_routine_area* area, void* record);

constexpr status_t SORT_END_OF_RECORDS = 0x801;

// One key of the key list: its bytes start at the record's start (one key).
// Key type 1: a double made byte-comparable; 2: text bytes; 3: an integer,
// most significant byte first, compared as a signed number. Descending keys
// arrive complemented, so the host sorts every key's bytes ascending and
// the direction only marks them.
struct sort_key_entry {
  std::int32_t key_length;
  std::int32_t payload_offset;
  std::int16_t key_type;
  std::int16_t direction;  // 1 ascending, 2 descending
  std::uint8_t reserved[8];
};
static_assert(sizeof(sort_key_entry) == 20);

constexpr std::int16_t SORT_KEY_DOUBLE = 1;
constexpr std::int16_t SORT_KEY_TEXT = 2;
constexpr std::int16_t SORT_KEY_INTEGER = 3;

// The part of the sort control block handed to every routine.
struct sort_routine_area {
  void* context;               // the caller's sort context
  std::int32_t record_mode;    // 1
  void* key_descriptor;        // the caller's description of its key
  std::int32_t record_length;  // as the caller set it up
  std::uint64_t records_to_read;
  std::uint64_t records_read;  // kept by the get routine
  std::uint64_t records_put;   // kept by the put routine
  routine routines[8];         // get, put, six more (null)
  // Descriptors of routines[]; descriptors[0] holds the start routine
  // until the start wrapper takes it.
  const host_descriptor* descriptors[8];
  host_pool* pool;                  // the sort's pool
  std::uint8_t key_count;           // set by the start routine
  std::int32_t key_mode;            // 1
  sort_key_entry* keys;             // key list, set by the start routine
  std::int32_t key_length;          // set by the start routine
  std::int32_t key_area_length;     // set by the start routine
  std::int32_t sort_record_length;  // set by the start routine; what the host sorts
  void* context_copy;               // the sort context again
  status_t memory_status;           // ST_NO_MEMORY
};

constexpr unsigned SORT_GET = 0;
constexpr unsigned SORT_PUT = 1;

struct sort_control_block {
  routine start;                             // module address of the start routine
  routine finish;                            // module address of the finish routine
  const host_descriptor* start_descriptor;   // called with &area
  const host_descriptor* finish_descriptor;  // null: none
  sort_routine_area area;
};

}  // namespace host
