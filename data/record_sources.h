// Record sources of QIS.DATA: a data object filled from a host data set
// (its variables become the columns, its observations the rows) or from a
// copy persisted earlier in an item store, whose rows are read back through
// the outside table helper ("QIS"/"Table_helper") into the value slots the
// restore gave the columns. The same read-back serves the spill of the
// best-width pass (data/rows.h).
#pragma once

#include <cstdint>

#include "host/data_set_requests.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/open_data_sets.h"
#include "host/types.h"

namespace qis {

// A data set the object reads (zero-filled from the object's pool when
// first needed).
struct data_set_source {
  std::uint8_t* open_request;  // 652 bytes; null when the data set was given open
  open_data_set* handle;
  double* values;   // one slot per variable (from 1): numeric values are bound here
  char** pointers;  // one per variable (from 1): the buffer a character value is bound to
  void* bindings;   // the read bindings
  std::int32_t variables;
  std::int32_t given;  // 1: handed in open; neither opened nor closed here
  host::data_set_read_request read;
};

struct data_block;

status_t data_data_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);
status_t data_start_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);
// OM_STOP_SOURCE: nothing to stop.
status_t data_stop_source(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);

// Drops what a data-set source still holds (the object's delete).
void release_data_set_source(data_block* b);

// Makes a table helper in the object's pool; *out receives it.
status_t new_table_helper(void* object, data_block* b, void** out);

// Reads the rows under token back through a table helper (a new one when
// helper is null; that one is deleted at the end, a given one detached)
// and puts each as a stored copy; after the last row the object is
// terminated, kept, with the helper's end code. Nothing is put and the
// object is not terminated when the helper has no row at all.
status_t start_src_is(void* object, data_block* b, void* token, void* helper);

}  // namespace qis
