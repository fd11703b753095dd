// QIS.MATRIX: turns one or more matrices ("slices", placed side by side)
// into one table output. Each slice holds doubles, or one text a cell, in
// a storage shape of its own; OM_ADD_SLICE takes a slice, OM_ADD_MATRIX
// publishes them all as a QIS.DATA with optional row-name and row-label
// columns, one column a matrix column, layout scalars and, where the
// caller gave none, decimals computed from the values.
//
// Shapes (cell (i, j) of a slice with leading dimension L):
//
//   r  by rows (default)     data[i*L + j]
//   c  by columns            data[i + j*L]
//   d  diagonal              data[i] when i == j, else 0
//   l  packed lower          0 when i < j, else data[zisub(i, j)]
//   u  packed upper          0 when i > j, else data[zisub(i, j)]
//   s  packed symmetric      data[zisub(i, j)]
//   f  the caller's function (context, i, j)
//
// Shapes other than r and c are read through an accessor into a row
// buffer of the slice, one row at a time. Everything lives in memory only
// (the object's pool, native pointers).
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/types.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr status_t ST_SLICE_SHAPES = 0x801223E8;  // the slices of a matrix differ in rows or columns
constexpr status_t ST_TRUNCATED = 0x0012209D;     // note: a name, label or cell text was cut

// Slice keys without a name elsewhere: for each key descriptor its
// counted-text records, names, element width, stride, 34-byte records,
// pattern, count of names given and prefix.
constexpr std::int32_t KEY_COL_LABEL_RECORDS = 398, KEY_COL_LABELS = 399, KEY_COL_LABEL_WIDTH = 400,
                       KEY_COL_LABEL_STRIDE = 401, KEY_COL_LABEL_RECORDS34 = 402, KEY_COL_LABEL_PATTERN = 417,
                       KEY_COL_LABEL_COUNT = 467, KEY_COL_LABEL_PREFIX = 471;
constexpr std::int32_t KEY_COL_NAME_RECORDS = 403, KEY_COL_NAMES = 404, KEY_COL_NAME_WIDTH = 405,
                       KEY_COL_NAME_STRIDE = 406, KEY_COL_NAME_RECORDS34 = 407, KEY_COL_NAME_COUNT = 468,
                       KEY_COL_NAME_PREFIX = 472;
constexpr std::int32_t KEY_ROW_NAME_RECORDS = 408, KEY_ROW_NAMES = 409, KEY_ROW_NAME_WIDTH = 410,
                       KEY_ROW_NAME_STRIDE = 411, KEY_ROW_NAME_RECORDS34 = 412, KEY_ROW_NAME_PATTERN = 418,
                       KEY_ROW_NAME_COUNT = 469;
constexpr std::int32_t KEY_ROW_LABEL_RECORDS = 413, KEY_ROW_LABELS = 414, KEY_ROW_LABEL_WIDTH = 415,
                       KEY_ROW_LABEL_STRIDE = 416, KEY_ROW_LABEL_COUNT = 470;
constexpr std::int32_t KEY_ROW_HEADING_2 = 395;

constexpr std::int32_t MATRIX_TEXT_MAX = 32767;   // longest name, label or cell text kept
constexpr std::int32_t MATRIX_PREFIX_MAX = 30;    // characters of a prefix
constexpr std::int32_t MATRIX_PREFIXED_MAX = 40;  // prefix and the first slice's text together
constexpr std::int32_t MATRIX_RECORD_TEXT = 32;   // characters of a 34-byte record
constexpr std::int32_t MATRIX_DEFAULT_WIDTH = 12;

// The caller's cell function of shape f.
using matrix_cell_function = double (*)(void* context, std::int32_t row, std::int32_t column);

// Where the names (or labels) of the rows or columns of a slice come from,
// and the text handles made of them.
struct slice_key_descriptor {
  const void* records;             // counted-text records (16 bits, 16-bit length, pointer), native layout
  std::int32_t records_available;  // records the item holds; -1: not said
  std::int32_t width;              // element width of a character array (default 8)
  std::int32_t names_type;         // 67: text handles (10 is taken as 67); any other: a character array
  const void* names;
  std::int32_t names_available;   // elements the names item holds; -1: not said
  std::int32_t stride;            // bytes between names; 0: the default
  const std::uint8_t* records34;  // 34-byte records: a 16-bit length and 32 characters
  std::int32_t records34_available;
  text_handle* handles;  // result: one a row or column, or null
  std::int32_t max_length;
  std::int32_t given;  // names given; -1: all
  std::int32_t prefix_length;
  const char* prefix;
  const char* pattern;  // one %d, counted
  std::int32_t pattern_length;
};

struct matrix_slice {
  matrix_slice* next;
  const double* data;             // KEY_MATRIX_DATA
  matrix_cell_function function;  // KEY_CELL_FUNCTION; the built-in accessor for d, l, s, u
  void* context;                  // KEY_CELL_CONTEXT; the slice itself for d, l, s, u
  double* row_buffer;             // one double a column, for every shape but r and c
  std::int32_t cell_texts_given;
  std::int32_t decimals_value;  // KEY_MATRIX_DECIMALS as a number: one count for every column
  std::int32_t decimals_value_given;
  std::int32_t rows;
  std::int32_t column_offset;
  std::int32_t columns;
  std::int32_t leading;
  const std::int32_t* decimals;  // KEY_MATRIX_DECIMALS as a pointer, or computed
  std::int32_t decimals_count;   // elements `decimals` holds
  slice_key_descriptor row_names, column_labels, row_labels, column_names;
  std::int32_t cell_width;  // KEY_CELL_CHAR_WIDTH
  const char* cell_chars;   // KEY_CELL_CHARS
  std::int32_t cell_chars_available;
  const std::uint8_t* cell_records34;  // KEY_CELL_TEXTS
  std::int32_t cell_records34_available;
  const text_handle* cell_handles_given;  // KEY_CELL_HANDLES
  std::int32_t cell_handles_available;
  text_handle* cell_handles;  // one a cell, laid out as the data would be
  std::int32_t cell_max_length;
  char shape;
  char decimals_option;
  text_handle format;  // "BEST" or "PVALUE" from the options, or null
  status_t refused;    // the failure OM_ADD_SLICE answered for this slice, or 0
};

struct matrix_fields {
  void* manager;
  void* string_manager;
  text_handle* first_labels;  // the first slice's column-label handles
  text_handle* first_names;   // its column-name handles (its labels when it has no names)
  std::int32_t first_columns;  // how many handles each of the two holds: the first slice's columns
  matrix_slice* first;
  matrix_slice* last;
  std::int32_t ul_default;  // 1 once a slice's options hold 'u'
  std::int32_t own_pool;
  std::int32_t column_offset;  // columns of the slices before the last one
  host_pool* pool;
};

struct matrix_block {
  qis_block base;
  matrix_fields matrix;
};

// Class-definition routine of QIS.MATRIX.
status_t qismatd(class_request* request);

}  // namespace qis
