// Host services the item-store module uses besides block I/O: date and time,
// catalogue texts, numbered messages with values, and the module's anchor
// block that the host keeps across all tasks. Kernel slots 64 to 95 and
// supervisor slots 64 to 95 belong to this area.
#pragma once

#include "host/compression.h"
#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Kinds of the kind-word table.
constexpr unsigned KIND_WORD_STORE = 0, KIND_WORD_DIRECTORY = 1, KIND_WORD_ITEM = 2, KIND_WORD_LINK = 3,
                   KIND_WORD_GENERAL = 4;

struct kind_word {
  std::int32_t length;
  const char* text;
};

// The item-store module's anchor block: the host-wide list of open stores and
// its lock, the two compression request templates and the kind words.
struct itemstore_anchor {
  void* store_list;
  host_lock list_lock;
  void* list_owner;
  std::int32_t list_recursion;
  host_pool* pool;
  compression_request data_template;
  compression_request directory_template;
  kind_word kind_words[5];
};

// Now as a host date-time value: seconds since the start of 1960, with
// fractions.
KIV_STUB(tables::KERNEL, 64, status_t, wzdttme, (double* now), (now))
// Catalogue text (set, number); the length out receives the full length.
KIV_STUB(tables::KERNEL, 65, status_t, wkread,
         (std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (set, number, buffer, capacity, length_out))
// The anchor block of the item-store module.
KIV_STUB(tables::KERNEL, 66, itemstore_anchor*, yhanchr, (), ())

// Raise message (set, number) with a text and a number as its values.
KIV_STUB(tables::SUPERVISOR, 64, status_t, ypmrlog,
         (std::int32_t set, std::int32_t number, const char* text, std::int32_t length, std::int32_t value),
         (set, number, text, length, value))

}  // namespace host
