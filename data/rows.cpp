/*
 * Collects the rows put into a data object in buffers and offers them to the readers registered on
 * it. data_init sizes the buffer, data_put copies each column's value into the current row, and a
 * full buffer goes through flush_rows, whose readers answer how many rows they took. data_term
 * flushes what is left, then finishes the object or starts again at row 1. When best widths are
 * wanted and the rows outgrow one buffer, they go to a temporary store while the readers are
 * paused, and read_spill replays them. The count of running flushes delays a self-deletion until
 * the outermost flush is over.
 */
#include "data/rows.h"

#include <algorithm>
#include <cstring>

#include "data/columns.h"
#include "data/record_sources.h"
#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_messages.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

constexpr std::int32_t SIGNAL_FAILURE = 1012;
constexpr std::int32_t SIGNAL_NO_MEMORY = 1016;
// build_call fills items 0 to 5, so the array data_init allocates must hold this many.
constexpr std::int32_t CALL_ITEMS = 6;

host_pool* pool_of(const data_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// Looks the method's name up by its id so that the message can name the refused call.
status_t wrong_state(std::int32_t id) {
  std::int32_t n = 0;
  const char* name = host::wobsels(id, &n);
  host::wrmksub(1, name, n, nullptr, 0);
  return ST_WRONG_STATE;
}

// Reports the shortage against the method id and gives the status to return, so that callers can
// do both in one statement.
status_t no_memory(void* object, std::int32_t id) {
  host::xobmksb(object, id);
  return ST_OBJ_NO_MEMORY;
}

// A reader's deletion clears t->reader through the reference cell, but the record stays in the
// list. Every walk over the readers must therefore skip records that are no longer live.
bool live(const data_transfer* t) { return t->reader != nullptr; }

// Paused readers count as live, so they keep a terminated object from being deleted.
bool any_live_reader(const data_block* b) {
  for (const data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next)
    if (live(t)) return true;
  return false;
}

// Takes a registration's cell out of its reader's chain of reference cells.
void unlink_reference(data_transfer* t) {
  // When the reader is already gone its chain went with it, so there is nothing to search.
  if (t->reader == nullptr) return;
  auto* h = static_cast<object_header*>(t->reader);
  // Walking the links and not the nodes lets the head of the chain be removed in the same way as
  // any other cell.
  for (reference_node** at = &h->references; *at != nullptr; at = &(*at)->next)
    if (*at == &t->reference) {
      *at = t->reference.next;
      break;
    }
  t->reference.next = nullptr;
  t->reader = nullptr;
}

// Calls a reader's registered method: ids 1 to 4 through the reader's
// fixed cells, any other through the method search.
status_t call_reader(data_transfer* t, argument_item* items) {
  auto* h = static_cast<object_header*>(t->reader);
  // Ids count from 1 and cells from 0, so id 3 is called through cells[2].
  if (t->method_id >= 1 && t->method_id <= 4)
    return call_cell(h->cls->cells[t->method_id - 1], t->reader, t->method_id, CALL_ITEMS, items);
  return wobmth(t->reader, nullptr, t->method_id, CALL_ITEMS, items);
}

// Items 3 and 4 carry the reader's answer back, so the list is built afresh before every call. The
// preset -1 and MOVE_ADVANCE mean that a reader which changes nothing has taken all rows offered.
void build_call(data_transfer* t, argument_item* items, std::uint8_t* first, std::int32_t rows,
                std::int32_t mode) {
  items[0] = make_address_item(0, ITEM_ADDRESS, first);
  items[1] = make_int_item(0, rows);
  items[2] = make_int_item(0, mode);
  items[3] = make_int_item(0, -1);
  items[4] = make_int_item(0, MOVE_ADVANCE);
  items[5] = argument_item{};
  items[5].type = ITEM_ITEM_LIST;
  items[5].counted.length = static_cast<std::uint16_t>(t->datum_count);
  items[5].counted.address = t->datum;
}

// The node holding row number `row`, or null.
row_buffer* node_of(data_block* b, std::int32_t row) {
  for (row_buffer* n = b->rows.first_buffer; n != nullptr; n = n->next) {
    // A node's own count is only written when next_buffer moves on from it, so for the current
    // buffer the count is taken from rows_in_current.
    std::int32_t rows = n == b->rows.current_buffer ? b->rows.rows_in_current : n->rows;
    if (row >= n->first_row && row < n->first_row + rows) return n;
    // Nodes after the current one can be left from before a restart, and their row numbers no
    // longer hold.
    if (n == b->rows.current_buffer) break;
  }
  return nullptr;
}

// The lowest next row of the readers that are not paused; 0 when none.
std::int32_t lowest_next_row(const data_block* b) {
  // 0 can stand for none because row numbers start at 1.
  std::int32_t lowest = 0;
  for (const data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next)
    if (live(t) && t->paused == 0 && (lowest == 0 || t->next_row < lowest)) lowest = t->next_row;
  return lowest;
}

status_t reader_failed(void* object, status_t st) {
  // Codes are compared, not whole statuses, so that either kind of memory shortage raises the
  // memory signal. The status itself is returned unchanged.
  status_t code = st_code(st);
  host::xyesxc(owning_task(object), code == st_code(ST_OBJ_NO_MEMORY) || code == st_code(ST_NO_MEMORY)
                                        ? SIGNAL_NO_MEMORY
                                        : SIGNAL_FAILURE);
  return st;
}

// The best-width pass over the rows of the current buffer.
status_t best_widths(void* object, data_block* b) {
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    if (c->best_kind == BEST_NONE) continue;
    // The state is made on first need and carried from buffer to buffer, so the width takes in all
    // rows seen since the last reset.
    if (c->best == nullptr) {
      c->best = static_cast<best_width_state*>(
          kiv::vmalcp_handler(pool_of(b), sizeof(best_width_state), POOL_ZERO_FILL));
      if (c->best == nullptr) return ST_NO_MEMORY;
    }
    std::int32_t before = c->decimals;
    // The pass starts at the column's value in the first row and steps by the record length, over
    // the rows filled so far.
    zvbest(c->best_kind, b->rows.current_buffer->address + c->row_offset, c->length, b->data.record_length,
           b->rows.rows_in_current, &c->width, &c->decimals, c->best);
    // Decimals that go from zero or more to below zero are the signal to change to the E format
    // with no decimals. A count that was already negative is left alone.
    if (before >= 0 && c->decimals < 0) {
      c->decimals = 0;
      c->format = qisstxt(b->super.string_manager, "E", 1);
    }
  }
  (void)object;
  return ST_OK;
}

// Offers the buffered rows to the readers until none takes more.
status_t reader_loop(void* object, data_block* b, std::int32_t mode) {
  std::int32_t per_buffer = b->data.rows_per_buffer;
  argument_item* items = b->rows.call_items;
  // An object whose record length is 0 has 0 rows per buffer, and its readers are offered nothing
  // here.
  if (per_buffer <= 0 || items == nullptr) return ST_OK;
  for (;;) {
    std::int32_t target = lowest_next_row(b);
    // Stops when no reader is waiting, or when even the one furthest behind has had the last row
    // put.
    if (target == 0 || target > b->super.rows_put) return ST_OK;
    row_buffer* node = node_of(b, target);
    if (node == nullptr) {
      // Rows before the first buffered row were given up when their buffer
      // was reused: a reader that fell behind goes on from the first row
      // still held.
      row_buffer* first = b->rows.first_buffer;
      // Only a row older than the first buffer can be skipped over; one missing for another reason
      // ends the loop.
      if (first == nullptr || target >= first->first_row) return ST_OK;
      for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next)
        if (live(t) && t->paused == 0 && t->next_row < first->first_row) t->next_row = first->first_row;
      continue;
    }
    bool current = node == b->rows.current_buffer;
    std::int32_t rows = current ? b->rows.rows_in_current : node->rows;
    // Two separate questions: pass_progress repeats the round over this buffer while any reader
    // moves on, and progress_in_buffer decides whether to look for another buffer afterwards.
    bool progress_in_buffer = false;
    bool pass_progress = true;
    while (pass_progress) {
      pass_progress = false;
      for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) {
        if (!live(t) || t->paused != 0) continue;
        // A reader standing in another buffer is passed over and gets its turn when the outer loop
        // reaches that buffer.
        if (t->next_row < node->first_row || t->next_row >= node->first_row + rows ||
            t->next_row > b->super.rows_put)
          continue;
        // With a buffer that starts at row 101 and holds 50 rows, a reader at row 121 gets first =
        // 20 and is offered 30 rows.
        std::int32_t first = t->next_row - node->first_row;
        std::int32_t offered = rows - first;
        // The mode goes only with the current buffer; for older ones it is 0, as more rows follow
        // them.
        build_call(t, items, node->address + static_cast<std::size_t>(first) * b->data.record_length, offered,
                   current ? mode : 0);
        // Cleared just before the call, so that a nonzero value afterwards means the list changed
        // during this call.
        b->rows.reader_list_changed = 0;
        status_t st = call_reader(t, items);
        if (st_failed(st)) return reader_failed(object, st);
        // Tells closing_calls that this reader has already been called in this flush.
        t->served = 1;
        if (b->rows.reader_list_changed != 0) {
          // The list may have lost any record, this one included: the pass
          // starts again from the head, and this call counts no progress.
          pass_progress = true;
          break;
        }
        // The answer is held within what was offered: of 30 rows, an answer of 45 counts as 30 and
        // one of -7 as 0.
        std::int32_t consumed = items[3].value == -1 ? offered : std::clamp(items[3].value, 0, offered);
        std::int32_t before = t->next_row;
        // From row 121 with 30 rows taken, MOVE_ADVANCE_AND_MARK leads to row 151 and sets the
        // mark to 150. A later MOVE_TO_MARK comes back to row 151.
        switch (items[4].value) {
          case MOVE_ADVANCE:
            t->next_row += consumed;
            break;
          case MOVE_TO_MARK:
            t->next_row = t->mark + 1;
            break;
          case MOVE_ADVANCE_AND_MARK:
            t->next_row += consumed;
            t->mark = t->next_row - 1;
            break;
          // An unknown move leaves the reader where it is, so it does not count as progress.
          default:
            break;
        }
        // Only a reader that moved on counts: one that keeps going back to
        // its mark would otherwise be offered the same rows for ever.
        if (consumed > 0 && t->next_row > before) {
          pass_progress = true;
          progress_in_buffer = true;
        }
      }
    }
    // Readers that took nothing end the flush; rows still in a buffer can be offered again at the
    // next one.
    if (!progress_in_buffer) return ST_OK;
  }
}

// Calls once with no rows every reader that is not paused and got nothing
// in this flush.
status_t closing_calls(void* object, data_block* b, std::int32_t mode) {
  // This call without rows is how a reader that was offered none learns of the end and its mode.
  argument_item* items = b->rows.call_items;
  if (items == nullptr) return ST_OK;
  bool again = true;
  while (again) {
    again = false;
    for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) {
      if (!live(t) || t->paused != 0 || t->served != 0) continue;
      // Set before the call, because a changed list restarts the walk from the head and this
      // reader must not be called a second time.
      t->served = 1;
      build_call(t, items, nullptr, 0, mode);
      b->rows.reader_list_changed = 0;
      status_t st = call_reader(t, items);
      if (st_failed(st)) return reader_failed(object, st);
      // The record just called may have moved to the free list, so its next link cannot be
      // followed.
      if (b->rows.reader_list_changed != 0) {
        again = true;
        break;
      }
    }
  }
  return ST_OK;
}

// Empties the current buffer after a flush of a put: the next node of the
// chain when rows are kept (made on first need), else the same buffer.
status_t next_buffer(void* object, data_block* b, std::int32_t id) {
  row_buffer* current = b->rows.current_buffer;
  if (b->rows.keep_buffers != 0 || b->data.keep_all_rows != 0) {
    // The count has to be saved in the node now, because rows_in_current is about to be set to 0
    // for the next buffer.
    current->rows = b->rows.rows_in_current;
    // A node can already be here after restart_rows went back to the first buffer; it is then
    // filled again and not allocated anew.
    row_buffer* next = current->next;
    if (next == nullptr) {
      host_pool* pool = pool_of(b);
      next = static_cast<row_buffer*>(kiv::vmalcp_handler(pool, sizeof(row_buffer), POOL_ZERO_FILL));
      if (next == nullptr) return no_memory(object, id);
      next->address = static_cast<std::uint8_t*>(kiv::vmalcp_handler(
          pool, static_cast<std::uint32_t>(std::max(b->data.bytes_per_buffer, 4)), POOL_ZERO_FILL));
      if (next->address == nullptr) {
        // The new node is not yet in the chain, so it is given back and the chain stays as it was.
        kiv::vmfree_handler(pool, next, sizeof(row_buffer), 0);
        return no_memory(object, id);
      }
      current->next = next;
    }
    b->rows.current_buffer = next;
  } else {
    b->rows.rows_before_current = b->super.rows_put;
    // A type 20 column of length 0 holds the address of a pooled copy in the row. The addresses
    // are zeroed before the buffer is reused; the copies themselves are not freed here.
    if (b->data.clear_pooled_pointers != 0) {
      for (data_column* c = b->data.first; c != nullptr; c = c->next) {
        if (c->type != 20 || c->length != 0) continue;
        for (std::int32_t r = 0; r < b->rows.rows_in_current; ++r)
          std::memset(current->address + static_cast<std::size_t>(r) * b->data.record_length + c->row_offset,
                      0, sizeof(void*));
      }
    }
  }
  // After 50 rows the buffer starts at row 51. A reused node gets its new number here too, which
  // node_of relies on.
  b->rows.current_buffer->first_row = b->super.rows_put + 1;
  b->rows.current_buffer->rows = 0;
  b->rows.rows_in_current = 0;
  return ST_OK;
}

// Back to the first buffer and row 1 (BY-group and forced terminations).
void restart_rows(data_block* b) {
  // The chain of buffers is kept. Only the first is renumbered here; later nodes get their number
  // when next_buffer reaches them again.
  b->rows.rows_in_current = 0;
  b->rows.current_buffer = b->rows.first_buffer;
  b->rows.rows_before_current = 0;
  b->super.rows_put = 0;
  if (b->rows.first_buffer != nullptr) b->rows.first_buffer->first_row = 1;
}

void reset_best_widths(data_block* b) {
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    if (c->best_kind == BEST_NONE) continue;
    // Puts back the width and decimals from before the pass changed them and empties the state,
    // whose memory is kept for the next group.
    c->width = c->effective_width;
    c->decimals = c->effective_decimals;
    if (c->best != nullptr) std::memset(c->best, 0, sizeof *c->best);
  }
}

// Ends a method that ran a flush: a self-deletion asked for during it is
// carried out now that nothing of the object is on the stack.
status_t after_flush(void* object, data_block* b, status_t st) {
  // Only the outermost flush finds the count at 0 and carries the deletion out. The caller must
  // not touch b after this returns, and a flush failure takes precedence over the deletion's
  // status.
  if (--b->rows.flushing > 0 || b->rows.delete_pending == 0) return st;
  b->rows.delete_pending = 0;
  status_t deleted = delete_object(object);
  return st_failed(st) ? st : deleted;
}

// The address a column's value is read from for row i of a put.
const std::uint8_t* value_address(data_column* c, const std::uint8_t* put_address, std::int32_t put_stride,
                                  std::int32_t i) {
  std::int32_t repeat = std::max(c->repeat_count, 1);
  const std::uint8_t* at = nullptr;
  if (c->source_kind == SOURCE_NONE) {
    if (put_address == nullptr) return nullptr;
    // With a repeat of 2 and a cycle of 3, rows 0 to 5 use values 0, 0, 1, 1, 2, 2 and row 6
    // starts at 0 again. Without a cycle, row i uses value i.
    std::int64_t step = c->repeat_cycle > 0 ? (i / repeat) % c->repeat_cycle : i;
    at = put_address + static_cast<std::int64_t>(put_stride) * step;
  } else {
    switch (c->source_kind) {
      case SOURCE_DIRECT:
        if (c->source == nullptr) return nullptr;
        at = static_cast<const std::uint8_t*>(c->source) + c->running_position;
        break;
      case SOURCE_POINTER: {
        if (c->source == nullptr) return nullptr;
        const void* word = nullptr;
        // The source is a list of addresses here; the running position steps through the list, not
        // through the values. The copy allows the word to lie at any alignment.
        std::memcpy(&word, static_cast<const std::uint8_t*>(c->source) + c->running_position, sizeof word);
        at = static_cast<const std::uint8_t*>(word);
        break;
      }
      default:  // SOURCE_COUNTER: the counter holds one value, at its count slot
        at = reinterpret_cast<const std::uint8_t*>(&static_cast<column_counter*>(c->source)->count_double);
        break;
    }
    // The address was taken before this step, so the row uses the old position. With a repeat of
    // 2, a stride of 8 and a cycle of 3, the position becomes 8 after row 1, 16 after row 3 and 0
    // again after row 5.
    if (c->source_kind != SOURCE_COUNTER) {
      if (c->repeat_counter >= repeat) {
        c->repeat_counter = 1;
        if (c->repeat_cycle > 0 && (i / repeat) % c->repeat_cycle == c->repeat_cycle - 1)
          c->running_position = 0;
        else
          c->running_position += c->stride;
      } else {
        ++c->repeat_counter;
      }
    }
    // An empty address in the list becomes ST_BAD_ITEM in store_value.
    if (at == nullptr) return nullptr;
  }
  // The offset is added last, so for a pointer source it applies to the address that was read and
  // not to the list.
  if (c->offset_kind == OFFSET_FIXED) at += c->offset.fixed;
  if (c->offset_kind == OFFSET_POINTER && c->offset.pointer != nullptr) at += *c->offset.pointer;
  return at;
}

// A pooled copy of a text; its address goes into the row.
status_t pooled_copy(data_block* b, const char* text, std::int32_t length, std::uint8_t* slot) {
  // An empty text puts a null address into the row. The copy has no terminating zero, so its
  // length must be stored beside it.
  char* copy = nullptr;
  if (length > 0) {
    copy = static_cast<char*>(kiv::vmalcp_handler(pool_of(b), static_cast<std::uint32_t>(length), 0));
    if (copy == nullptr) return ST_OBJ_NO_MEMORY;
    std::memcpy(copy, text, static_cast<std::size_t>(length));
  }
  std::memcpy(slot, &copy, sizeof copy);
  return ST_OK;
}

// The length lies in the 4 bytes just before the value, so a column stored this way needs that
// room ahead of its row offset.
void store_length(std::uint8_t* value, std::int32_t length) { std::memcpy(value - 4, &length, 4); }

// Copies length characters, blank-filling the rest of the width.
void copy_padded(std::uint8_t* value, std::int32_t width, const char* text, std::int32_t length) {
  // The text AB in a width of 5 becomes AB and three blanks. The length must not exceed the width:
  // the callers cut it first, since nothing is cut here.
  if (length > 0) std::memcpy(value, text, static_cast<std::size_t>(length));
  if (width > length) std::memset(value + length, ' ', static_cast<std::size_t>(width - length));
}

// Stores one column's value into a row by its storage type.
status_t store_value(data_block* b, data_column* c, const std::uint8_t* from, std::uint8_t* row,
                     bool doc_copy) {
  std::uint8_t* value = row + c->row_offset;
  std::int32_t type = c->storage_type;
  // A replayed value is the text itself and not a counted_text_source, so it must be read the way
  // type 6 is.
  if (doc_copy && type == 20) type = 6;
  if (from == nullptr) return ST_BAD_ITEM;
  switch (type) {
    case 1:
      *value = *from;
      break;
    case 2:
      std::memcpy(value, from, 2);
      break;
    case 3:
    case 4:
      std::memcpy(value, from, 4);
      break;
    case 66:
      std::memcpy(value, from, sizeof(text_handle));
      break;
    case 5: {
      // A shortened value from a variable is taken from the end of its 8 bytes: length 3 copies
      // bytes 5 to 7, and length 8 copies all. A doc copy was shortened when first stored, so it
      // is read from its start.
      bool high_end = (c->flags[0] & (COLUMN_FROM_VARIABLE | COLUMN_FROM_UNIQUE_VARIABLE)) != 0 && !doc_copy;
      std::memcpy(value, high_end ? from + 8 - c->length : from, static_cast<std::size_t>(c->length));
      break;
    }
    case 20: {
      counted_text_source source;
      std::memcpy(&source, from, sizeof source);
      // A null text is accepted when its length is 0 and is then stored as an empty value.
      if (source.text == nullptr && source.length > 0) return ST_BAD_ITEM;
      if (c->length == 0) {
        if (status_t st = pooled_copy(b, source.text, source.length, value); st_failed(st)) return st;
        store_length(value, source.length);
      } else {
        // The text is cut to the column's width, and the stored length leaves out the blanks that
        // fill it.
        std::int32_t n = std::min<std::int32_t>(source.length, c->length);
        copy_padded(value, c->length, source.text, n);
        store_length(value, n);
      }
      break;
    }
    case 6:
    case 17: {
      const char* text = reinterpret_cast<const char*>(from);
      if (c->nul_terminated != 0) {
        // The text must end in a zero byte here, as the column's width does not limit the search
        // for it.
        std::int32_t n = static_cast<std::int32_t>(std::strlen(text));
        if (c->length > 0) {
          n = std::min(n, c->length);
          copy_padded(value, c->length, text, n);
        } else if (!doc_copy) {
          if (status_t st = pooled_copy(b, text, n, value); st_failed(st)) return st;
        }
        store_length(value, n);
      } else {
        // Without a terminating zero and without a width nothing says where the text ends.
        if (c->length == 0) return ST_BAD_ITEM;
        std::memcpy(value, text, static_cast<std::size_t>(c->length));
        // Type 6 records the length wzstrip gives, type 17 the full width.
        store_length(value, type == 6 ? kiv::wzstrip(text, c->length) : c->length);
      }
      break;
    }
    default:
      break;
  }
  // The counter moves on after the copy, so the row holds the number from before the step: a type
  // 5 counter at 1.0 stores 1.0 and then stands at 2.0.
  if (c->source_kind == SOURCE_COUNTER) {
    auto* counter = static_cast<column_counter*>(c->source);
    switch (c->storage_type) {
      case 2:
        ++counter->count16;
        break;
      case 3:
      case 4:
        ++counter->count32;
        break;
      case 5:
        counter->count_double += 1.0;
        break;
      default:
        break;
    }
  }
  return ST_OK;
}

// The address is only compared, not followed, so an address that is not in the list simply gives
// null. previous is set on a match only, and is null there when the record is the head.
data_transfer* find_registration(data_block* b, const void* record, data_transfer** previous) {
  data_transfer* before = nullptr;
  for (data_transfer* t = b->rows.first_reader; t != nullptr; before = t, t = t->next)
    if (t == record) {
      if (previous != nullptr) *previous = before;
      return t;
    }
  return nullptr;
}

// Saves or restores every column's source fields.
void save_sources(data_block* b, bool save) {
  // Saved entries and columns are matched by position alone, so no column may be added, removed or
  // moved between the save and the restore.
  column_save* s = b->rows.saved_sources;
  for (data_column* c = b->data.first; c != nullptr; c = c->next, ++s) {
    if (save) {
      s->source = c->source;
      s->source_kind = c->source_kind;
      // The offset holds either a number or an address, so its bytes are copied without regard to
      // which.
      std::memcpy(s->offset, &c->offset, sizeof s->offset);
      s->offset_kind = c->offset_kind;
      s->stride = c->stride;
      s->running_position = c->running_position;
      s->repeat_counter = c->repeat_counter;
      std::memcpy(s->flags, c->flags, sizeof s->flags);
    } else {
      c->source = s->source;
      c->source_kind = s->source_kind;
      std::memcpy(&c->offset, s->offset, sizeof s->offset);
      c->offset_kind = s->offset_kind;
      c->stride = s->stride;
      c->running_position = s->running_position;
      c->repeat_counter = s->repeat_counter;
      std::memcpy(c->flags, s->flags, sizeof s->flags);
    }
  }
}

// Routes every row from now on into a temporary item store through the
// table helper, while the readers wait: their rows are replayed once the
// best widths are known. Open tokens are closed on a failure.
status_t open_spill(void* object, data_block* b) {
  host::item_attribute_block attributes{};
  attributes.lock_owner = owning_task(object);
  void* store = nullptr;
  if (status_t st = host::xysopen(nullptr, &store, ".", 1, nullptr, 1, 2, &attributes); st_failed(st))
    return st;
  auto fail = [&](status_t st) {
    host::xysclos(store, 4);
    b->rows.spill_store = nullptr;
    return st;
  };
  b->rows.spill_store = store;
  // The helper is kept in the object after the replay; release_rows deletes it.
  if (b->rows.table_helper == nullptr)
    if (status_t st = new_table_helper(object, b, &b->rows.table_helper); st_failed(st)) return fail(st);
  // The readers are paused before the helper is registered, which leaves the helper as the one
  // reader that takes rows.
  for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) t->paused = 1;
  std::int32_t keep_all = b->data.keep_all_rows;
  // Makes data_init_transfer start the helper at row 1. With 50 rows already put it would
  // otherwise start at row 51 and miss the buffer now being flushed.
  b->data.keep_all_rows = 1;
  argument_item reg[3] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                          make_address_item(KEY_READER, ITEM_OBJECT, b->rows.table_helper),
                          make_int_item(KEY_READER_METHOD, OM_HELPER_ROWS)};
  status_t st = wobmth(object, nullptr, OM_INIT_TRANSFER, 3, reg);
  b->data.keep_all_rows = keep_all;
  if (st_failed(st)) return fail(st);
  // data_init_transfer has put the address of the new registration into item 0.
  b->rows.helper_registration = static_cast<data_transfer*>(reg[0].address);
  if (b->super.string_manager == nullptr) b->super.string_manager = qisgsm();
  argument_item setup[4] = {
      make_address_item(0, ITEM_OBJECT, object), make_address_item(0, ITEM_OBJECT, b->super.string_manager),
      make_address_item(0, ITEM_ADDRESS, store), make_address_item(0, ITEM_OBJECT, nullptr)};
  if (st = wobmth(b->rows.table_helper, nullptr, OM_HELPER_SETUP, 4, setup); st_failed(st)) return fail(st);
  if (b->rows.saved_sources == nullptr) {
    // One block holds a save entry for each column and, behind them, one record that serves as the
    // columns' source during the replay.
    std::size_t saves = sizeof(column_save) * static_cast<std::size_t>(std::max(b->data.column_count, 0));
    auto* block = static_cast<std::uint8_t*>(kiv::vmalcp_handler(
        pool_of(b),
        static_cast<std::uint32_t>(saves + static_cast<std::size_t>(std::max(b->data.record_length, 4))),
        POOL_ZERO_FILL));
    if (block == nullptr) return fail(ST_NO_MEMORY);
    b->rows.saved_sources = reinterpret_cast<column_save*>(block);
    b->rows.scratch_record = block + saves;
  }
  // read_spill points every column at the scratch record, so the real sources are saved here while
  // they still stand.
  save_sources(b, true);
  return ST_OK;
}

// Reads a spill back once the widths are known: the readers, resumed, get
// every row again through the table helper.
status_t read_spill(void* object, data_block* b, std::int32_t mode) {
  // The replay runs through the object's own put and term methods, which read and change these
  // fields, so their values are noted first.
  std::int32_t best = b->data.best_widths, keep = b->super.keep, progress = b->super.progress;
  status_t st = wobmth(b->rows.table_helper, nullptr, OM_HELPER_FINISH, 0, nullptr);
  host::item_information_record info{};
  // The store's member name is needed to open it again below, so it is asked for before the store
  // is closed.
  status_t info_st = host::xysinfo(b->rows.spill_store, &info, nullptr, 0, -1, 0, 0x200);
  host::xysclos(b->rows.spill_store, 1);
  b->rows.spill_store = nullptr;
  for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) t->paused = 0;
  if (data_transfer* helper = b->rows.helper_registration; helper != nullptr) {
    b->rows.helper_registration = nullptr;
    // After a final term the object already counts as terminated. Ending the helper's registration
    // could then delete it if no other reader is live, so it is marked as kept for this call.
    b->super.keep = 1;
    argument_item drop = make_address_item(0, ITEM_ADDRESS, helper);
    wobmth(object, nullptr, OM_TERM_TRANSFER, 1, &drop);
    b->super.keep = keep;
  }
  // Failures are looked at only now, so that the readers are resumed and the helper's registration
  // is gone in either case.
  if (st_failed(st)) return st;
  if (st_failed(info_st)) return info_st;
  // With this off, the replayed rows are neither measured nor spilled a second time.
  b->data.best_widths = 0;
  // data_put refuses a terminated object, so the state goes back for the replay and is restored
  // afterwards.
  b->super.progress = PROGRESS_INITIALISED;
  restart_rows(b);
  host::item_attribute_block attributes{};
  attributes.lock_owner = owning_task(object);
  void* store = nullptr;
  void* directory = nullptr;
  std::int32_t path_length = std::clamp<std::int32_t>(info.member_name_length, 0, sizeof info.member_name);
  st = host::xysopen(nullptr, &store, info.member_name, path_length, nullptr, 1, 1, &attributes);
  if (st_failed(st)) store = nullptr;
  if (!st_failed(st)) st = host::xysopen(store, &directory, "_data_", 6, nullptr, 4, 1, &attributes);
  if (st_failed(st)) directory = nullptr;
  if (!st_failed(st)) {
    std::int32_t n = 1;
    for (data_column* c = b->data.first; c != nullptr && !st_failed(st); c = c->next, ++n) {
      // Each column now reads its value from its own place in the scratch record.
      argument_item set[2] = {
          make_int_item(KEY_COLUMN_NUMBER, n),
          make_address_item(KEY_ADDRESS, ITEM_ADDRESS, b->rows.scratch_record + c->row_offset)};
      st = wobmth(object, nullptr, OM_SET_COL, 2, set);
      // Offsets and the variable flags belong to the original source and would shift the address
      // within the scratch record.
      c->offset_kind = OFFSET_NONE;
      c->flags[0] &= static_cast<std::uint8_t>(~(COLUMN_FROM_VARIABLE | COLUMN_FROM_UNIQUE_VARIABLE));
    }
  }
  if (!st_failed(st)) st = start_src_is(object, b, directory, b->rows.table_helper);
  // Runs after a failure as well, so the columns do not stay bound to the scratch record.
  save_sources(b, false);
  b->data.best_widths = best;
  b->super.progress = progress;
  if (mode == FLUSH_BY_END || mode == FLUSH_FORCED) {
    restart_rows(b);
    reset_best_widths(b);
  }
  // The directory was opened through the store, so it is closed first.
  if (directory != nullptr) host::xysclos(directory, 0);
  if (store != nullptr) host::xysclos(store, 4);
  return st;
}

}  // namespace

status_t flush_rows(void* object, data_block* b, std::int32_t mode) {
  // The widths take in the current buffer before any reader sees it.
  if (b->data.best_widths != 0 && b->rows.current_buffer != nullptr)
    if (status_t st = best_widths(object, b); st_failed(st)) return st;
  // Only an ordinary flush opens the spill. When all rows fit in the one buffer, the ending flush
  // has the final widths already and hands the rows straight to the readers.
  if (b->data.best_widths != 0 && mode == FLUSH_ORDINARY && b->rows.spill_store == nullptr)
    if (status_t st = open_spill(object, b); st_failed(st)) return st;
  for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) t->served = 0;
  if (status_t st = reader_loop(object, b, mode); st_failed(st)) return st;
  // Readers that were offered no rows in an ending flush still have to hear of the end.
  if (mode != FLUSH_ORDINARY) return closing_calls(object, b, mode);
  return ST_OK;
}

void release_rows(data_block* b) {
  // The cells in the readers' chains are part of this object's records. Left there, they would be
  // followed after this object's memory is gone.
  for (data_transfer* t = b->rows.first_reader; t != nullptr; t = t->next) unlink_reference(t);
  if (b->rows.spill_store != nullptr) host::xysclos(b->rows.spill_store, 4);
  b->rows.spill_store = nullptr;
  delete_object(b->rows.table_helper);
  b->rows.table_helper = nullptr;
  release_data_set_source(b);
}

status_t data_init(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  data_block* b = data_of(object, context);
  if (b->super.progress != PROGRESS_NEW) return wrong_state(id);
  b->super.progress = PROGRESS_INITIALISED;
  data_fields& d = b->data;
  // A negative value means not set; only one of the two sizes may be given.
  bool rows_set = d.rows_per_buffer >= 0;
  bool bytes_set = d.bytes_per_buffer >= 0;
  if (rows_set && bytes_set) return ST_BUFFER_SIZE_CONFLICT;
  // Rounds up to a multiple of 4: a record of 10 bytes becomes 12.
  d.record_length = (d.record_length + 3) / 4 * 4;
  std::int32_t record = d.record_length;
  if (d.row_at_a_time != 0) {
    d.bytes_per_buffer = record;
  } else if (!rows_set && !bytes_set) {
    std::int32_t description[2] = {0, 0};
    if (st_failed(host::xpoutl(description))) description[1] = 0;
    // A host without a page length still gets a buffer of one row.
    std::int32_t rows = std::clamp(description[1], 1, MAX_PAGE_ROWS);
    // The product is formed in 64 bits and capped before it is narrowed, so a long record cannot
    // overflow it.
    d.bytes_per_buffer = static_cast<std::int32_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(rows) * record, MAX_BUFFER_BYTES));
  } else if (bytes_set) {
    // A given size smaller than one record is raised so that a row fits.
    d.bytes_per_buffer = std::max(d.bytes_per_buffer, record);
  }
  std::int64_t size = 0;
  if (record > 0) {
    // With 12-byte records, 10 rows asked for give 132 bytes, one row more than asked. A size of
    // 100 bytes is cut to 96, which is 8 whole rows.
    if (rows_set)
      size = (static_cast<std::int64_t>(d.rows_per_buffer) + 1) * record;
    else
      size = static_cast<std::int64_t>(d.bytes_per_buffer) / record * record;
  }
  size = std::min<std::int64_t>(size, INT32_MAX / 2);
  host_pool* pool = pool_of(b);
  auto* node = static_cast<row_buffer*>(kiv::vmalcp_handler(pool, sizeof(row_buffer), POOL_ZERO_FILL));
  if (node == nullptr) return no_memory(object, id);
  for (;;) {
    // At least a word, so that an object without columns still has a buffer.
    node->address = static_cast<std::uint8_t*>(kiv::vmalcp_handler(
        pool, static_cast<std::uint32_t>(std::max<std::int64_t>(size, 4)), POOL_ZERO_FILL));
    if (node->address != nullptr) break;
    // A buffer that cannot be had is tried at half the size, as long as it still holds one record:
    // 96, 48, 24 and 12 bytes for a 12-byte record, then it gives up.
    size /= 2;
    if (size < record || size == 0) {
      kiv::vmfree_handler(pool, node, sizeof(row_buffer), 0);
      return no_memory(object, id);
    }
  }
  node->first_row = 1;
  b->rows.first_buffer = b->rows.current_buffer = node;
  b->rows.rows_in_current = 0;
  // Both limits are set from the block actually obtained, which can be smaller than the one asked
  // for. Without columns the row count is 0.
  d.bytes_per_buffer = static_cast<std::int32_t>(size);
  d.rows_per_buffer = record > 0 ? static_cast<std::int32_t>(size / record) : 0;
  b->rows.call_items = static_cast<argument_item*>(
      kiv::vmalcp_handler(pool, sizeof(argument_item) * CALL_ITEMS, POOL_ZERO_FILL));
  if (b->rows.call_items == nullptr) return no_memory(object, id);
  // The parent's init comes last, once the buffer stands, and gets the caller's items, which are
  // not read here.
  return wobmth(object, context->parent, OM_INIT, count, items);
}

// Copies rows into the buffer and flushes whenever it is full. Without KEY_ADDRESS, the columns
// must have sources of their own.
status_t data_put(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  data_block* b = data_of(object, context);
  if (b->super.progress != PROGRESS_INITIALISED && b->super.progress != PROGRESS_RECEIVING)
    return wrong_state(id);
  if (b->rows.current_buffer == nullptr) return no_memory(object, id);
  b->super.progress = PROGRESS_RECEIVING;
  const std::uint8_t* address = nullptr;
  std::int32_t stride = 4, rows = 1;
  bool doc_copy = false;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    switch (items[i].key) {
      case KEY_ADDRESS:
        address = static_cast<const std::uint8_t*>(items[i].address);
        break;
      case KEY_STRIDE:
        stride = items[i].value;
        break;
      case KEY_ROW_COUNT:
        rows = items[i].value;
        break;
      case KEY_DOC_COPY:
        doc_copy = items[i].boolean.bit != 0;
        break;
      default:
        host::xobmksb(object, id);
        return ST_UNKNOWN_KEY;
    }
  }
  // Each put starts again at the beginning of a column's source, unless the column keeps its
  // position from one put to the next.
  for (data_column* c = b->data.first; c != nullptr; c = c->next)
    if (c->keep_position == 0) {
      c->running_position = 0;
      c->repeat_counter = 1;
    }
  status_t result = ST_OK;
  // Flushes the current buffer and empties it for the next row; `ended` is
  // set when the put has to stop (a failed flush or a pending self-delete).
  auto flush_full = [&](bool* ended) {
    ++b->rows.flushing;
    result = flush_rows(object, b, FLUSH_ORDINARY);
    // A count of 1 means this is the outermost flush, the only one allowed to carry out the
    // deletion.
    bool pending = b->rows.delete_pending != 0 && b->rows.flushing == 1;
    if (st_failed(result) || pending) {
      *ended = true;
      // The object may be gone after this, so ended makes the put return at once without touching
      // b.
      return after_flush(object, b, result);
    }
    --b->rows.flushing;
    // The buffer is emptied only after a flush that succeeded, so a failure keeps its rows.
    status_t st = next_buffer(object, b, id);
    *ended = st_failed(st);
    return st;
  };
  for (std::int32_t i = 0; i < rows; ++i) {
    // A buffer too small for a single row has no place to write to. Rows without any bytes are let
    // through.
    if (b->data.rows_per_buffer <= 0 && b->data.record_length > 0) return no_memory(object, id);
    if (b->rows.rows_in_current > 0 && b->rows.rows_in_current >= b->data.rows_per_buffer) {
      // A flush that failed left the buffer full, its rows not yet taken:
      // they are offered again before this row can have a place.
      bool ended = false;
      if (status_t st = flush_full(&ended); ended) return st;
    }
    std::uint8_t* row = b->rows.current_buffer->address +
                        static_cast<std::size_t>(b->rows.rows_in_current) * b->data.record_length;
    for (data_column* c = b->data.first; c != nullptr; c = c->next) {
      const std::uint8_t* from = value_address(c, address, stride, i);
      // A failure here leaves the row uncounted, because the counts below rise only after the last
      // column. The next row put is written over it.
      if (status_t st = store_value(b, c, from, row, doc_copy); st_failed(st)) {
        if (st == ST_OBJ_NO_MEMORY) host::xobmksb(object, id);
        return st;
      }
    }
    ++b->super.rows_put;
    ++b->rows.rows_in_current;
    // With no columns the limit is 0, so each row is flushed as soon as it is counted.
    if (b->rows.rows_in_current >= b->data.rows_per_buffer || b->data.row_at_a_time != 0) {
      bool ended = false;
      if (status_t st = flush_full(&ended); ended) return st;
    }
  }
  return result;
}

// The buffer is not emptied here. Each reader's next_row keeps it from being offered rows it has
// already taken.
status_t data_flush(void* object, const method_context* context, std::int32_t id, std::int32_t,
                    argument_item*) {
  data_block* b = data_of(object, context);
  if (b->rows.current_buffer == nullptr) return no_memory(object, id);
  if (b->super.progress == PROGRESS_NEW) return wrong_state(id);
  ++b->rows.flushing;
  return after_flush(object, b, flush_rows(object, b, FLUSH_ORDINARY));
}

// Keys it does not know are ignored here, unlike in data_put.
status_t data_term(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  data_block* b = data_of(object, context);
  if (b->rows.current_buffer == nullptr) return no_memory(object, id);
  if (b->super.progress == PROGRESS_NEW) return wrong_state(id);
  bool requested = false, by_end = false, forced = false;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    switch (items[i].key) {
      case KEY_2670:
        requested = items[i].value != 0;
        break;
      case KEY_BY_END:
        by_end = items[i].value != 0;
        break;
      case KEY_FORCE:
        forced = items[i].value != 0;
        break;
      case KEY_DELETE:
        // The sense is reversed: KEY_DELETE 0 sets keep to 1. Without the item, keep stays as it
        // was.
        b->super.keep = items[i].value == 0 ? 1 : 0;
        break;
      default:
        break;
    }
  }
  // The first flag that is set wins, in this order. A requested flush neither ends the object nor
  // restarts its rows.
  std::int32_t mode = requested ? FLUSH_REQUESTED
                      : by_end  ? FLUSH_BY_END
                      : forced  ? FLUSH_FORCED
                                : FLUSH_FINAL;
  ++b->rows.flushing;
  status_t st = flush_rows(object, b, mode);
  if (st_failed(st) || b->rows.delete_pending != 0) return after_flush(object, b, st);
  // Taken off before the deletion check below, so that a count above 0 there means an enclosing
  // flush.
  --b->rows.flushing;
  if (mode == FLUSH_FINAL) b->super.progress = PROGRESS_TERMINATED;
  if (b->data.best_widths != 0 && b->rows.spill_store != nullptr) return read_spill(object, b, mode);
  if (mode == FLUSH_FINAL) {
    // While a reader is live the object stays, and data_term_transfer deletes it when the last one
    // leaves.
    if (b->super.keep == 0 && !any_live_reader(b)) {
      // Called from inside one of its own flushes: the flush deletes it.
      if (b->rows.flushing > 0) {
        b->rows.delete_pending = 1;
        return ST_OK;
      }
      return delete_object(object);
    }
  } else if (mode == FLUSH_BY_END || mode == FLUSH_FORCED) {
    restart_rows(b);
    reset_best_widths(b);
  }
  return ST_OK;
}

// Registers a reader behind those already there, so readers are called in the order they
// registered. Item 0 is overwritten with the registration, which the caller needs to pause or end
// it.
status_t data_init_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  data_block* b = data_of(object, context);
  transfer_request request;
  std::int32_t keep_rows = 0;
  status_t st = read_transfer_items(object, id, count, items, &request, [&](const argument_item& item) {
    if (item.key != KEY_KEEP_ROWS) return false;
    keep_rows = item.value;
    return true;
  });
  if (st != ST_OK) return st;
  // Records of ended registrations are used again before a new one is allocated.
  data_transfer* t = b->rows.free_transfers;
  if (t != nullptr) {
    b->rows.free_transfers = t->next;
  } else {
    t = static_cast<data_transfer*>(kiv::vmalcp_handler(pool_of(b), sizeof(data_transfer), POOL_ZERO_FILL));
    if (t == nullptr) return no_memory(object, id);
  }
  *t = data_transfer{};
  t->reader = request.reader;
  auto* header = static_cast<object_header*>(request.reader);
  // Enters the record's cell in the reader's chain, so that deleting the reader clears t->reader
  // and the record is no longer live.
  t->reference.object = &t->reader;
  t->reference.next = header->references;
  header->references = &t->reference;
  t->method_id = request.method_id;
  t->datum = request.datum;
  t->datum_count = request.datum_count;
  t->keep_rows = keep_rows;
  // With 50 rows put, a new reader starts at row 51, or at row 1 when all rows are kept.
  t->next_row = b->data.keep_all_rows != 0 ? 1 : b->super.rows_put + 1;
  if (b->rows.last_reader != nullptr)
    b->rows.last_reader->next = t;
  else
    b->rows.first_reader = t;
  b->rows.last_reader = t;
  // Holds for the whole object: from now on next_buffer goes on to another buffer and does not
  // reuse the current one.
  if (keep_rows != 0) b->rows.keep_buffers = 1;
  items[0] = make_address_item(KEY_TRANSFER, ITEM_ADDRESS, t);
  return ST_OK;
}

status_t data_term_transfer(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  data_block* b = data_of(object, context);
  if (count < 1 || items == nullptr) return ST_UNKNOWN_TRANSFER;
  data_transfer* previous = nullptr;
  data_transfer* t = find_registration(b, items[0].address, &previous);
  if (t == nullptr) return ST_UNKNOWN_TRANSFER;
  if (previous != nullptr)
    previous->next = t->next;
  else
    b->rows.first_reader = t->next;
  // The tail must follow when the last record goes, or the next registration would be linked
  // behind a freed one.
  if (b->rows.last_reader == t) b->rows.last_reader = previous;
  unlink_reference(t);
  // Tells a loop that is calling a reader right now to start again from the head, because t->next
  // is about to join the free list.
  b->rows.reader_list_changed = 1;
  t->next = b->rows.free_transfers;
  b->rows.free_transfers = t;
  // The last live reader leaving a terminated object that is not kept takes the object with it, or
  // leaves that to the running flush.
  if (b->super.progress == PROGRESS_TERMINATED && !any_live_reader(b) && b->super.keep == 0) {
    if (b->rows.flushing > 0) {
      b->rows.delete_pending = 1;
      return ST_OK;
    }
    return delete_object(object);
  }
  return ST_OK;
}

// Serves both pausing and resuming, told apart by the id. A resumed reader goes on from its next
// row, and an unknown registration is ignored.
status_t data_pause_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  data_block* b = data_of(object, context);
  if (count < 1 || items == nullptr) return ST_OK;
  if (data_transfer* t = find_registration(b, items[0].address, nullptr); t != nullptr)
    t->paused = id == OM_PAUSE_TRANSFER ? 1 : 0;
  return ST_OK;
}

status_t data_nothing(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_OK;
}

}  // namespace qis
