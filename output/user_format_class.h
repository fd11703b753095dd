// QIS.FORMAT, the accessor of one user format, and its subclasses
// FORMAT.KIVREPORT (report markup) and FORMAT.STREAM (item-store streams).
// The three share one module block: the QIS.QIS prefix, the accessor's
// fields, then each subclass's own.
#pragma once

#include <cstdint>

#include "host/format_definitions.h"
#include "host/object_system.h"
#include "host/types.h"
#include "output/user_format.h"
#include "runtime/qis_base.h"

namespace qis {

struct format_block {
  qis_block base;
  format_fields fields;
  // The definition record: the search-list entry that holds the format,
  // the host's definition, and the pool of what the accessor hands out
  // (non-null exactly while a format is loaded).
  format_search_entry search_entry;
  const format_definition* definition;
  host_pool* pool;
  std::int32_t current;      // index of the next entry OM_NEXT hands out
  std::int32_t labels_left;  // of the current multi-label range
  std::int32_t label_index;
  std::uint8_t name_block[64];  // of the control data set; zero when none was made
  format_control_row* row;      // the control data set's row buffer
  void* data_set;
  void* bindings;
  std::int32_t write_failed;
  std::int32_t hlo_letters;
  // FORMAT.KIVREPORT
  char unique_name[44];
  // FORMAT.STREAM: the row buffer of a control data set opened and not yet
  // submitted (null when none).
  format_control_row* pending_row;
};

// Class-definition routines (rows of the class request table).
status_t qisfmt(class_request* request);
status_t qisfmtbi(class_request* request);
status_t qisfmtst(class_request* request);

// Releases a markup writer's collection of written format names: registers
// the release of each entry's record on the collection, then deletes it.
extern "C" status_t qisdfmt(void* datum, void* collection);

// The first item keyed key among items and the lists nested under KEY_ARGS;
// null when none.
argument_item* find_format_item(std::int32_t count, argument_item* items, std::int32_t key);

// The accessor's block of an object of one of these classes.
format_block* format_of(void* object);

// The KEY_PERMANENT attribute of a loaded format: 0 when its catalog lies
// in WORK, else 1; computed once per load.
status_t format_permanent(void* object, std::int32_t* answer);

// The statement that creates formats from a control data set,
// "MAKEFORMATS CNTLIN=LIBRARY.MEMBER", into out (capacity 80). Library and
// member must be plain names (a letter or underscore, then letters, digits
// and underscores; at most 8 and 32 characters): anything else would change
// the statement, and answers ST_BAD_NAME. Answers the length through *length.
status_t cntlin_statement(const char* library, std::int32_t library_length, const char* member,
                          std::int32_t member_length, char out[80], std::int32_t* length);

}  // namespace qis
