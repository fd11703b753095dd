// The stand-in host's internal document and its table helper: the host
// pieces that carry a graph output's tables between the output module's
// steps (the internal DOCUMENT destination, its document object, and the
// outside class "Qis"/"Table_helper").
//
//   DOCUMENT.QIA       the destination agent the output server opens for
//                      the session's internal document; its attributes
//                      KEY_INTERNAL_DOCUMENT (the document object) and
//                      KEY_2399 (by reference: the parent item of new
//                      document items)
//   DOCUMENT.DOCUMENT  the document object: document items (host
//                      document_item records) made with OM_IDOC_2518,
//                      read back with OM_IDOC_NEW_TABLE as an output object
//                      of class DOCUMENT.TABLE over a new data object,
//                      released with OM_IDOC_2424 / OM_IDOC_2519
//   DOCUMENT.TABLE     the read-back output: KEY_DATA_OBJECT, KEY_OWNER_DATA
//                      (the stored table), KEY_STRING_MANAGER, KEY_SCALAR,
//                      KEY_NAME, KEY_LABEL; deleting it deletes its data
//                      object, or, while that still has a reader, leaves it
//                      to the document's end
//   QIS.TABLE_HELPER   one class, two roles. Record source: OM_ATTACH
//                      {data object, string manager, owner data (a stored
//                      table) [, KEY_SORT_SPEC list of column numbers: only
//                      those are read]} binds each column of the data object
//                      to a value slot of the helper and places each row's
//                      values there at OM_NEXT (KEY_AT_END answered, the
//                      last values kept past the end, KEY_TEXT_OUT copies
//                      the first listed value), KEY_RESULT_ROWS, OM_RESET,
//                      OM_DETACH. Record sink: OM_HELPER_SETUP {data object,
//                      string manager, address of a document item's store
//                      field, document}, OM_HELPER_ROWS (the reader method
//                      a data object offers its row buffers to),
//                      OM_HELPER_FINISH (the rows and the data object's
//                      column layout and scalars become the item's stored
//                      table), OM_DETACH. A sink into an item store (no
//                      document given) is refused with ST_BAD_ITEM, and so is
//                      a source attached to owner data that is no stored
//                      table: the data objects' spill and persisted read-back
//                      still need a helper of the caller's.
//
// Stored tables keep texts as text handles of the session's string manager
// and values decoded from the row records, so they outlive the data
// objects that wrote them; they go with the host.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/internal_document.h"
#include "host/items.h"
#include "platform/host.h"

namespace platform {

// One named property or scalar: a text handle name and its value item
// (types 3, 5 and 66 are kept; counted texts are copied into text).
struct stored_property {
  const void* name;
  argument_item value;
  std::string text;
  std::string name_text;  // the name's text when captured: the handle may not outlive its step
};

struct stored_column {
  const void* name = nullptr;
  const void* label = nullptr;
  const void* format = nullptr;
  std::int32_t type = 5;  // storage type: 1, 2, 3, 4, 5, 6 (all texts) or 66
  std::int32_t length = 8;
  std::int32_t width = -1;
  std::int32_t decimals = -1;
  std::int32_t flag = 0;
  std::vector<stored_property> properties;
};

// One value of a row: a number (types 1 to 5), a handle (66) or a text.
struct stored_cell {
  double number = 0;
  const void* handle = nullptr;
  std::string text;
};

struct stored_table {
  std::vector<stored_column> columns;
  std::vector<std::vector<stored_cell>> rows;
  std::vector<stored_property> scalars;
};

struct document_state {
  std::mutex lock;
  std::list<std::unique_ptr<stored_table>> tables;
  std::int32_t next_sequence = 1;
  std::vector<std::string> calls;  // "2518 Name", "new_table \Name#1", ... in call order
  std::vector<void*> deferred;     // read-back data objects deleted with the document
};

// Declares DOCUMENT.QIA, DOCUMENT.DOCUMENT, DOCUMENT.TABLE and
// QIS.TABLE_HELPER.
void install_internal_document(host& h);

document_state& documents_of(host& h);

// True when owner data names a table the host stored.
bool known_table(host& h, const void* owner_data);

// The table stored in the live document item of a sequence number, or null.
const stored_table* document_table(host& h, std::int32_t sequence);

}  // namespace platform
