// QIS.DSUPER, the abstract base of every data object: name, label and a
// third text, the progress state, the rows put, the keep flag, the string
// manager that owns the texts, and a collection of named scalars. It serves
// the scalar methods, the frame of persisting a data object into an item
// store and restoring it, and default initialise and terminate; the reader
// and source methods are left to the subclasses.
//
// A persisted copy is one numbered generation of the directory
// "_sys_\_data_\_meta_" under the parent given, holding the members
// "_strings_" (the copy's string table) and "_metadata_", whose base part
// is (pack-format letters, machine byte order, values aligned to their
// size):
//
//   offset  width  field
//   0       4      "l" version word, 4 (read back without a check)
//   4       2      "s" string-table index of the name
//   6       2      "s" string-table index of the label
//   8       4      "i" scalar count N
//   12      ...    N named scalars: 2-aligned 16-bit name index, then the
//                  value as one parameter-block item
//
// A subclass appends its own part after this.
#pragma once

#include <cstdint>

#include "host/object_system.h"
#include "host/types.h"
#include "host/status.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

constexpr status_t ST_SCALARS_FAILED = 0x801223D0;  // the scalar collection refused a change

constexpr std::int32_t KEY_SCALAR_LIST = 3343;

// Progress states.
constexpr std::int32_t PROGRESS_NEW = 0;
constexpr std::int32_t PROGRESS_INITIALISED = 1;
constexpr std::int32_t PROGRESS_RECEIVING = 2;
constexpr std::int32_t PROGRESS_TERMINATED = 3;

// The version word that opens the base part of "_metadata_".
constexpr std::int32_t DSUPER_STREAM_VERSION = 4;

struct dsuper_fields {
  text_handle name;           // KEY_NAME
  text_handle label;          // KEY_LABEL
  text_handle third_text;     // KEY_310
  std::int32_t progress;      // KEY_PROGRESS: PROGRESS_...
  void* scalars;              // KEY_SCALAR: AssociativeArray, made on first use
  std::int32_t copy_number;   // of the persisted copy this object was restored from
  void* persisted_copies;     // target object -> copy number written for it
  std::int32_t rows_put;      // KEY_ROWS
  std::int32_t keep;          // 1: not deleted when it terminates
  std::int32_t private_pool;  // 1: everything the object allocates goes with its pool
  void* string_manager;       // KEY_STRING_MANAGER
  void* store_token;          // KEY_OWNER_DATA: store the object was restored from
  // The object's pool, recorded by the subclass constructor (null: the
  // host's default pool).
  host_pool* pool;
  // 1 while the scalar collection is one handed over by OM_OVERRIDE_SCALARS:
  // it belongs to the caller and is not deleted with the object.
  std::int32_t borrowed_scalars;
};

struct dsuper_block {
  qis_block base;
  dsuper_fields data;
};

// The block of any object of a data-object class.
inline dsuper_block* dsuper_of(void* object, const method_context* context) {
  return module_block<dsuper_block>(object, context);
}

// Class-definition routine of QIS.DSUPER.
status_t qisdsul(class_request* request);

// The object-system root of an object's session (null without a session).
object_header* data_root(const dsuper_block* b);

// Makes a "Collection"/"AssociativeArray" in the pool with two creation
// parameters (key 0 for none); *out receives it.
status_t new_associative_array(const dsuper_block* b, host_pool* pool, std::int32_t key_a,
                               std::int32_t value_a, std::int32_t key_b, std::int32_t value_b, void** out);

// The constructor part every data class shares: the parent's OM_NEW runs on
// the caller's items (a task item dropped) with the caller's KEY_POOL, or
// with a pool made for the object when none is given; *made is that pool
// (null when the caller's is used). On failure a made pool is deleted and
// item 0 names no object.
status_t construct_in_pool(void* object, const method_context* context, std::int32_t count,
                           argument_item* items, host_pool** pool, host_pool** made);

// The items of OM_INIT_TRANSFER every data class reads: the reader (item 1),
// the method it is called with (item 2), then KEY_DATUM and any key the
// class takes itself (extra(item) answers whether it took it). A missing or
// unknown item marks the call failed and answers its status.
struct transfer_request {
  void* reader = nullptr;
  std::int32_t method_id = 0;
  argument_item* datum = nullptr;
  std::int16_t datum_count = 0;
};

template <typename Extra>
status_t read_transfer_items(void* object, std::int32_t id, std::int32_t count, argument_item* items,
                             transfer_request* r, Extra extra) {
  status_t st = ST_OK;
  if (count < 3 || items == nullptr)
    st = ST_TOO_FEW_ITEMS;
  else if ((r->reader = items[1].address) == nullptr)
    st = ST_BAD_ITEM;
  for (std::int32_t i = 3; st == ST_OK && i < count; ++i) {
    if (items[i].key == KEY_DATUM) {
      r->datum = static_cast<argument_item*>(const_cast<void*>(items[i].counted.address));
      r->datum_count = static_cast<std::int16_t>(items[i].counted.length);
    } else if (!extra(items[i])) {
      st = ST_UNKNOWN_KEY;
    }
  }
  if (st != ST_OK) {
    host::xobmksb(object, id);
    return st;
  }
  r->method_id = items[2].value;
  return ST_OK;
}

// Deletes an object through its class's fixed delete cell; null is ignored.
status_t delete_object(void* object);

// The task that owns an object's pool (the lock owner named in the item
// attribute blocks of its stores), or null.
void* owning_task(void* object);

// The base part of OM_PERSIST_YOURSELF and OM_RESTORE_YOURSELF, for the
// subclasses that extend them.
status_t dsuper_persist_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items);
status_t dsuper_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items);

}  // namespace qis
