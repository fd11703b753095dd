// QIS.FACTOID: a fact list. Facts (a name, a label and a value) arrive one
// OM_ADD at a time into up to five slots; OM_TERM publishes them as one
// table output: a QIS.DATA whose row k holds the k-th fact of every slot,
// four columns a slot (Name, Label, cValue the value as text, nValue the
// value as number), with the layout options as scalars.
//
// Facts live in memory only, in the object's pool (native pointers). Each
// slot keeps four source pointers that the output's columns read through;
// the rows are put by aiming them at each slot's next fact in turn.
#pragma once

#include <cstdint>

#include "data/dsuper.h"
#include "data/rows.h"
#include "host/object_records.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr std::int32_t FACT_SLOTS_MAX = 5;  // the column names of the name table cover five slots
constexpr std::int32_t FACT_SLOTS_DEFAULT = 5;
constexpr std::int32_t FACT_NAME_TABLE_SIZE = 32;  // 12 scalar names, then 4 column names a slot
constexpr std::int32_t FACT_ROWS_PER_BUFFER_MAX = 100;
constexpr std::int32_t FACT_FORMAT_TEXT_MAX = 50;  // characters of a KEY_FORMAT text read
constexpr std::int32_t FACT_VALUE_TEXT_MAX = 256;  // characters a formatted value is given

// Entries of the task's fact-list name table.
enum fact_name : std::int32_t {
  FACT_SPILL,
  FACT_SEPARATOR,
  FACT_LABEL_JUST,
  FACT_VALUE_JUST,
  FACT_TS,
  FACT_NEWPAGE,
  FACT_CONTENTS,
  FACT_HEADER_TEXT,
  FACT_WMIN,
  FACT_WMAX,
  FACT_LMIN,
  FACT_LMAX,
  FACT_FIRST_COLUMN  // Name1, Label1, cValue1, nValue1, Name2, ...
};

struct fact_record {
  fact_record* next;  // in its slot
  text_handle name;
  std::int32_t name_length;
  text_handle label;
  std::int32_t label_length;
  counted_text_source text;  // the value as text; the characters are a copy in the object's pool
  std::int32_t numeric;      // 1: the text was formatted from a number
  double value;              // the value as a number; the missing value until one is given
};

struct fact_slot {
  fact_record* current;  // head of the slot's list; the fact of the row being put
  fact_record* last;
  // What the slot's columns read through, aimed at the current fact.
  const text_handle* name_source;
  const text_handle* label_source;
  const counted_text_source* text_source;
  const double* value_source;
};

struct factoid_fields {
  std::int32_t flag370;   // KEY_370: stored and answered only
  std::int32_t spill;     // KEY_366
  std::int32_t newpage;   // KEY_372
  std::int32_t contents;  // KEY_295
  std::int32_t ts;        // KEY_371
  std::int32_t facts_added;
  text_handle template_name;  // KEY_TEMPLATE
  text_handle name;           // KEY_NAME, KEY_LABEL, KEY_310: texts of the output's data object
  text_handle label;
  text_handle third_text;
  text_handle header;       // KEY_HEADER: also the label when none is set
  text_handle* name_table;  // the task's, FACT_NAME_TABLE_SIZE handles
  std::uint8_t separator;   // KEY_FACT_SEPARATOR: non-zero widens labels by one
  std::uint8_t label_just;  // KEY_LABEL_JUST
  std::uint8_t value_just;  // KEY_VALUE_JUST
  void* manager;
  void* string_manager;
  std::int32_t slots_per_row;  // 1 to FACT_SLOTS_MAX
  std::int32_t highest_slot;   // index (from 0) of the highest slot used
  fact_slot* slots;
  host_pool* shared_pool;  // the task's shared pool when the object lives in it
  std::int32_t doc_copy;   // KEY_DOC_COPY
  std::int32_t own_pool;   // 1: the pool was made by the constructor and goes with the object
};

struct factoid_block {
  qis_block base;
  dsuper_fields super;
  factoid_fields fact;
};

// Class-definition routine of QIS.FACTOID.
status_t qisfact(class_request* request);

}  // namespace qis
