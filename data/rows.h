// Row buffers, readers and flushes of QIS.DATA. A producer initialises the
// object (OM_INIT sizes the first row buffer), puts rows (OM_PUT copies one
// data_row per row into the current buffer) and terminates it (OM_TERM).
// Readers register with OM_INIT_TRANSFER; every full buffer, and every
// termination, is handed to them synchronously through a transfer_call
// until no reader takes more rows.
//
// The records here live in memory only (the object's pool), with native
// pointers.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"

namespace qis {

constexpr status_t ST_BUFFER_SIZE_CONFLICT = 0x801223D5;  // rows and bytes per buffer both set
constexpr status_t ST_UNKNOWN_TRANSFER = 0x801223D6;      // a registration not in the reader list

// Why a flush runs; handed to readers in item 2 of a transfer_call.
constexpr std::int32_t FLUSH_ORDINARY = 0;   // a full buffer, row at a time, OM_FLUSH
constexpr std::int32_t FLUSH_FINAL = 1;      // plain OM_TERM
constexpr std::int32_t FLUSH_BY_END = 2;     // KEY_BY_END: end of a BY group, object stays open
constexpr std::int32_t FLUSH_FORCED = 3;     // KEY_FORCE
constexpr std::int32_t FLUSH_REQUESTED = 4;  // KEY_2670

// How a reader moves after a call (item 4 of a transfer_call).
constexpr std::int32_t MOVE_ADVANCE = 1;
constexpr std::int32_t MOVE_TO_MARK = 2;
constexpr std::int32_t MOVE_ADVANCE_AND_MARK = 3;

// Most rows a buffer sized from the page gets, and most bytes.
constexpr std::int32_t MAX_PAGE_ROWS = 200;
constexpr std::int32_t MAX_BUFFER_BYTES = 16384;

// The source of a counted-text column (storage type 20): the value part of
// a counted-text argument item.
struct counted_text_source {
  std::uint16_t unused;
  std::uint16_t length;
  std::uint32_t spare;
  const char* text;
};

// One node of the buffer chain. A node holds the rows first_row,
// first_row + 1 ... of the rows put: rows_in_current of them while it is
// the current node, `rows` once the put has moved past it.
struct row_buffer {
  std::uint8_t* address;
  row_buffer* next;
  std::int32_t first_row;
  std::int32_t rows;
};

// One reader registration. `reference` sits in the reader object's chain of
// reference cells and names the reader field, so deleting the reader
// clears it; a cleared registration is skipped by flushes.
struct data_transfer {
  data_transfer* next;  // reader list, or the free list once unregistered
  void* reader;
  reference_node reference;
  std::int32_t method_id;
  argument_item* datum;  // the reader's own items (KEY_DATUM)
  std::int16_t datum_count;
  std::int32_t keep_rows;
  std::int32_t next_row;  // from 1: the first row not yet taken
  std::int32_t mark;
  std::int32_t paused;
  std::int32_t served;  // called during the current flush
};

// A column's source fields, saved while a spill is read back.
struct column_save {
  void* source;
  std::int32_t source_kind;
  std::uint8_t offset[8];
  std::int32_t offset_kind;
  std::int32_t stride;
  std::int32_t running_position;
  std::int32_t repeat_counter;
  std::uint8_t flags[4];
};

struct row_fields {
  row_buffer* first_buffer;
  row_buffer* current_buffer;
  std::int32_t rows_in_current;
  std::int32_t rows_before_current;  // rows put when the current buffer was last emptied (reuse mode)
  data_transfer* free_transfers;
  data_transfer* first_reader;
  data_transfer* last_reader;
  argument_item* call_items;  // the six items of a transfer_call
  std::uint8_t reader_list_changed;
  std::uint8_t keep_buffers;  // some reader asked for KEY_KEEP_ROWS
  void* spill_store;          // item token of the temporary store, null when none
  void* table_helper;
  data_transfer* helper_registration;  // the helper's, while a spill is open
  column_save* saved_sources;
  std::uint8_t* scratch_record;
  // Record sources (data set, persisted copy).
  void* data_set_source;
  void** store_slots;  // one value slot per restored column
  std::int32_t store_slot_count;
  // Flushes running on the stack, and a self-deletion asked for while one
  // ran (the last reader left during a call): the outermost flush's method
  // deletes the object once the flush is over.
  std::int32_t flushing;
  std::uint8_t delete_pending;
};

struct data_block;

// Methods of QIS.DATA (bound in its class definition).
status_t data_init(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t data_put(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items);
status_t data_flush(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items);
status_t data_term(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t data_init_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t data_term_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
// OM_PAUSE_TRANSFER and OM_RESUME_TRANSFER.
status_t data_pause_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items);
// OM_NOTE and OM_READ: nothing to do.
status_t data_nothing(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);

// What the object's delete releases of the row path: every registration
// leaves its reader's chain of reference cells (no reader keeps a cell
// inside the object's pool once the object is gone), the table helper is
// deleted, a spill store still open is discarded and a data set still
// open for reading is closed.
void release_rows(data_block* b);

// Flushes the buffered rows to the readers with a flush mode.
status_t flush_rows(void* object, data_block* b, std::int32_t mode);

}  // namespace qis
