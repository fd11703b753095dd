// QIS.DATA, the tabular data object: its class, construction and deletion,
// the column descriptor data_column and the column methods. A producer
// declares columns while the object is new; each column knows its texts,
// its storage type and length, its place in the row record (data_row) and
// where a put finds its value.
//
// data_row layout (in memory only), laid out column by column in
// declaration order, each value at the end of the record so far:
//
//   type                  alignment  bytes
//   1  byte               1          1
//   2  short              2          2
//   3, 4 int, long        4          4
//   66 text handle        4          a native pointer
//   5  double             4          the column length (2 to 8: the
//                                    high-order bytes of the double)
//   6, 17, 20 texts       4          a 32-bit length word, then the value:
//                                    length bytes, or for length 0 a native
//                                    pointer to pooled text
//
// The record length is rounded up to 4 when the buffers are sized.
#pragma once

#include <cstdint>

#include "data/best_width.h"
#include "data/dsuper.h"
#include "data/rows.h"
#include "host/object_records.h"

namespace qis {

constexpr status_t ST_BAD_COLUMN_TYPE = 0x801223D1;  // a storage type a column cannot have
constexpr status_t ST_SOURCE_CONFLICT = 0x801223D2;  // two sources or two offsets for one column
constexpr status_t ST_NO_SUCH_COLUMN = 0x801223D3;   // column number or name not in the object
constexpr status_t ST_LENGTH_CUT = 0x001223D4;       // note: a column length was cut to the limit

constexpr std::int32_t MAX_COLUMN_LENGTH = 32767;

// Source kinds.
constexpr std::int32_t SOURCE_NONE = 0;  // values come from the put's address
constexpr std::int32_t SOURCE_DIRECT = 1;
constexpr std::int32_t SOURCE_POINTER = 2;
constexpr std::int32_t SOURCE_COUNTER = 3;

// Offset kinds.
constexpr std::int32_t OFFSET_NONE = 0;
constexpr std::int32_t OFFSET_FIXED = 1;
constexpr std::int32_t OFFSET_POINTER = 2;

// Column flags (first byte of data_column::flags).
constexpr std::uint8_t COLUMN_TYPE17 = 0x10;
constexpr std::uint8_t COLUMN_FROM_UNIQUE_VARIABLE = 0x20;
constexpr std::uint8_t COLUMN_FROM_VARIABLE = 0x40;

// The counter of a counting column: two 8-byte slots, zero-filled; the
// second holds the current count as a 16-bit integer (type 2), a 32-bit
// integer (types 3 and 4) or a double (type 5).
struct column_counter {
  std::uint8_t first[8];
  union {
    std::int16_t count16;
    std::int32_t count32;
    double count_double;
  };
};
static_assert(sizeof(column_counter) == 16);

struct data_column {
  data_column* next;
  text_handle name;
  text_handle template_name;
  text_handle label;
  text_handle format;
  std::int32_t type;  // declared type; 6 is recorded as 20
  std::int32_t length;
  std::int32_t decimals;  // -1 when not given
  std::int32_t width;     // -1 when not given
  std::int32_t effective_decimals;
  std::int32_t effective_width;
  std::int32_t best_kind;  // BEST_...
  void* properties;        // property collection, null when none
  std::int32_t number;     // column count + 1 at declaration
  void* source;            // value address, address of a pointer, or the column_counter
  std::int32_t source_kind;
  union {
    std::int32_t fixed;           // OFFSET_FIXED
    const std::int32_t* pointer;  // OFFSET_POINTER
    double start;                 // counting columns: the counter's start value
  } offset;
  std::int32_t offset_kind;
  std::int32_t stride;  // -1 for a column without a source of its own
  std::int16_t keep_position;
  std::int32_t row_offset;
  std::int32_t repeat_count;
  std::int32_t repeat_cycle;
  std::uint8_t flags[4];      // flags[0]: COLUMN_...; KEY_105 bytes overwrite the start
  std::int32_t storage_type;  // the declared type as given (6 stays 6)
  std::int32_t running_position;
  std::int16_t nul_terminated;  // type 6 declared with a length below 1
  std::int16_t has_properties;
  std::int32_t repeat_counter;
  best_width_state* best;  // made by the first flush that needs it
  // 1 while `properties` is a collection handed over by OM_OVERRIDE_SCALARS:
  // it belongs to the caller and is not deleted with the column.
  std::int16_t borrowed_properties;
};

struct data_fields {
  std::int32_t column_count;  // KEY_NCOLS
  data_column* first;         // KEY_COLUMNS
  data_column* last;
  void* name_scope;                    // where column names are made unique
  std::int32_t record_length;          // KEY_335
  std::int32_t row_at_a_time;          // KEY_332
  std::int32_t rows_per_buffer;        // KEY_333
  std::int32_t bytes_per_buffer;       // KEY_BUFFER_BYTES
  std::int32_t keep_all_rows;          // KEY_KEEP_ALL_ROWS
  std::int32_t best_widths;            // KEY_COLUMN_FLAG
  std::int32_t template_columns;       // 1 once a column names a template
  std::int32_t clear_pooled_pointers;  // 1 while a column keeps pooled text
  std::int32_t own_pool;               // 1: the pool was made by the constructor and goes with the object
};

struct data_block {
  qis_block base;
  dsuper_fields super;
  data_fields data;
  row_fields rows;  // buffers, readers, spill and sources
};

inline data_block* data_of(void* object, const method_context* context) {
  return module_block<data_block>(object, context);
}

// Class-definition routine of QIS.DATA.
status_t qisdatl(class_request* request);

// Lays a value of a storage type and length out at the end of a record of
// *record_length bytes: answers the value's offset and grows the record.
std::int32_t lay_out_value(std::int32_t storage_type, std::int32_t length, std::int32_t* record_length);

}  // namespace qis
