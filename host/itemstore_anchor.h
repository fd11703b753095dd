// The item-store module's anchor block that the host keeps across all tasks
// (yhanchr) and the kind words in it.
#pragma once

#include "host/compression.h"
#include "host/types.h"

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

}  // namespace host
