/*
 * Serves the shared part of a data object: its named scalars, its default end of life, and the
 * copying of itself to and from an item store. Persisting and restoring are split in two. A frame
 * method opens the directory, string table and item and closes them again, and in between calls
 * the object back through the object system to write or read the contents, so that a class which
 * extends the contents keeps the frame. The scalar collection is the state most methods share; it
 * is made on demand, may be borrowed from a caller, and is deleted here only when the object owns
 * it. The tables near the end connect these functions and the block's fields to the class
 * definition.
 */
#include "data/dsuper.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "output/procedure_library.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"

namespace qis {

namespace {

// Persist and restore both use this path and the two member names below, so a change here makes
// copies already written unreachable. Each doubled backslash is a single one in the text.
constexpr char META_DIRECTORY[] = "_sys_\\_data_\\_meta_";
constexpr std::size_t META_INFORMATION_BYTES = 100;
constexpr char METADATA[] = "_metadata_";
constexpr char STRINGS[] = "_strings_";
constexpr std::uint32_t KIND_DIRECTORY = 4;
constexpr std::uint32_t KIND_ITEM = 16;
constexpr std::uint32_t OPEN_READ = 1;
constexpr std::uint32_t OPEN_WRITE = 2;
constexpr std::uint32_t OPEN_READ_WHOLE = 0x40001;
constexpr std::uint32_t INFO_STORE_TOKEN = 0x100;
constexpr std::int32_t TABLE_WRITE = 8;

std::int32_t length_of(const char* text) { return static_cast<std::int32_t>(std::strlen(text)); }

// The answer comes back in the item itself, so callers preset it with the value they want to see
// if the call leaves it alone.
status_t get_attribute(void* object, argument_item* item) {
  return wobmth(object, nullptr, OM_GET_ATTRIBUTES, 1, item);
}

// The text is passed as an argument to "%s", not as the format, so a percent sign in it is printed
// as it stands.
void trace(const dsuper_block* b, const method_context* context, std::int32_t id, const char* text) {
  if (tracing(&b->base)) qistrce(context->cls, nullptr, id, "%s", text);
}

// The scalar collection, made on first use.
status_t scalars_of(dsuper_block* b, void** out) {
  // A failed creation leaves the pointer null, because new_associative_array clears its output
  // first; the next call then tries again.
  if (b->data.scalars == nullptr) {
    if (st_failed(
            new_associative_array(b, b->data.pool, KEY_COLL_159, 7, KEY_COLL_160, 10, &b->data.scalars)))
      return ST_SCALARS_FAILED;
    // A collection made here belongs to the object. If the flag stayed at 1, ds_delete would leave
    // the collection undeleted.
    b->data.borrowed_scalars = 0;
  }
  *out = b->data.scalars;
  return ST_OK;
}

// Leaves the fields as they are; the progress state in particular is not advanced here.
status_t ds_init(void* object, const method_context* context, std::int32_t id, std::int32_t, argument_item*) {
  dsuper_block* b = dsuper_of(object, context);
  trace(b, context, id, "Entered.");
  trace(b, context, id, "Exited.");
  return ST_OK;
}

status_t ds_term(void* object, const method_context* context, std::int32_t, std::int32_t count,
                 argument_item* items) {
  dsuper_block* b = dsuper_of(object, context);
  // Only the first item is looked at. KEY_DELETE with 0 sets keep to 1 and the object stays; with
  // 1 it sets keep to 0 and the object is deleted below. Without the item the earlier keep setting
  // decides.
  if (count > 0 && items != nullptr && items[0].key == KEY_DELETE) b->data.keep = items[0].value == 0 ? 1 : 0;
  if (b->data.keep != 0) return ST_OK;
  // The block goes with the object, so nothing may be read from it after this call, and callers
  // must not use the object once a terminate without keep has returned.
  return delete_object(object);
}

status_t ds_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  dsuper_block* b = dsuper_of(object, context);
  // A borrowed collection is left to its owner. This has to happen before the parent's delete,
  // while the block can still be read.
  if (b->data.scalars != nullptr && b->data.borrowed_scalars == 0) delete_object(b->data.scalars);
  b->data.scalars = nullptr;
  // Goes on to the parent class with the caller's own id and items, so the rest of the deletion
  // sees the same request.
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// OM_SET_SCALARS, OM_GET_SCALARS and OM_DELETE_SCALARS: KEY_SCALAR names
// the scalar that the following KEY_VALUE items concern.
status_t ds_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  dsuper_block* b = dsuper_of(object, context);
  void* collection = nullptr;
  // The collection is made here for all three methods, so even a get or a delete on an object
  // without scalars leaves an empty collection behind.
  if (status_t st = scalars_of(b, &collection); st_failed(st)) return st;
  // The name is carried from item to item: SCALAR a, VALUE 1, SCALAR b, VALUE 2 sets a to 1 and b
  // to 2. A failure part way returns at once and does not undo the items already handled.
  text_handle name = nullptr;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    argument_item& item = items[i];
    if (item.key == KEY_SCALAR) {
      name = static_cast<text_handle>(item.address);
      if (id == OM_DELETE_SCALARS) {
        // The collection gets a copy, so whatever it writes into the item does not reach the
        // caller's list.
        argument_item remove = item;
        if (st_failed(wobmth(collection, nullptr, OM_REMOVE, 1, &remove))) return ST_SCALARS_FAILED;
      }
    } else if (item.key == KEY_VALUE && id == OM_SET_SCALARS) {
      // A value that comes before the first name has nothing to belong to and fails the call. In a
      // get the same case is not an error.
      if (name == nullptr || st_failed(qisadvl(collection, name, &item, 1))) return ST_SCALARS_FAILED;
    } else if (item.key == KEY_VALUE && id == OM_GET_SCALARS) {
      // Starts zeroed, so a value asked for before a name is answered with an empty item, not with
      // leftovers of the caller's.
      argument_item found{};
      if (name != nullptr) qisscvl(&found, collection, name, 1);
      item = found;
      // The assignment above replaced the whole item, key included; the caller expects to find its
      // answer under KEY_VALUE.
      item.key = KEY_VALUE;
    }
  }
  return ST_OK;
}

// Looks the target up among the copies already written; *number receives
// the copy number, -1 when there is none.
void find_copy(void* copies, void* target, std::int32_t* number) {
  *number = -1;
  // The collection may answer with a list, in which case the number is in the first item of that
  // list, or with the number in the item itself. Both forms are accepted below. A failed search
  // leaves -1.
  argument_item find[2] = {make_address_item(0, ITEM_OBJECT, target), make_address_item(0, ITEM_ITEM_LIST, nullptr)};
  if (!st_failed(wobmth(copies, nullptr, OM_FIND, 2, find))) {
    const argument_item& found = find[1].type == ITEM_ITEM_LIST && find[1].counted.address != nullptr
                                     ? *static_cast<const argument_item*>(find[1].counted.address)
                                     : find[1];
    *number = found.value;
  }
}

// Item 0 is the object to be written, item 1 the parent under which the directory is opened, item
// 2 a string manager to fall back on, and item 3 receives the copy number.
status_t ds_persist(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  dsuper_block* b = dsuper_of(object, context);
  // Set before the first return, so a call that writes nothing answers -1 and not the caller's old
  // value.
  items[3] = make_int_item(0, -1);
  void* target = items[0].address;
  // The object's own string manager takes precedence over the one in item 2. With neither, or
  // without a target, the call succeeds and writes nothing.
  void* manager = b->data.string_manager != nullptr ? b->data.string_manager : items[2].address;
  if (target == nullptr || manager == nullptr) return ST_OK;
  // The map is kept for the life of the object, so later calls can recognise targets already
  // written. The zero second key asks for one creation parameter only.
  if (b->data.persisted_copies == nullptr &&
      st_failed(new_associative_array(b, b->data.pool, KEY_COLL_162, 0, 0, 0, &b->data.persisted_copies)))
    return ST_PERSIST_FAILED;
  std::int32_t number = -1;
  find_copy(b->data.persisted_copies, target, &number);
  // A target written before is not written again; its caller gets the earlier number. Numbers from
  // 0 up are valid, which is why -1 can mean none.
  if (number >= 0) {
    items[3].value = number;
    return ST_OK;
  }

  void* directory = nullptr;
  void* item = nullptr;
  string_table_record* table = nullptr;
  status_t st = ST_OK;
  // The directory is locked for the task of the object's pool; its entry
  // information goes into a zeroed 100-byte block.
  std::uint8_t information[META_INFORMATION_BYTES] = {};
  host::item_attribute_block attributes{};
  attributes.lock_owner = owning_task(object);
  attributes.extension = reinterpret_cast<const char*>(information);
  attributes.extension_length = sizeof information;
  number = -1;
  // The number goes in as -1 and comes back as that of the generation opened. ds_restore passes
  // the same number to reach the same copy.
  st = host::xysopen(items[1].address, &directory, META_DIRECTORY, length_of(META_DIRECTORY), &number,
                     KIND_DIRECTORY, OPEN_WRITE, &attributes);
  // Each later step runs only while the status is good, and the cleanup goes by null pointers. A
  // failed open therefore has to leave its pointer null, or something never opened would be
  // closed.
  if (st_failed(st)) {
    directory = nullptr;
    number = -1;
  }
  if (!st_failed(st)) {
    // The table is opened before the item because the contents refer to texts by their index in
    // it. The first entry receives the table.
    argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                             make_address_item(0, ITEM_ADDRESS, directory),
                             make_text_item(0, STRINGS, static_cast<std::uint16_t>(length_of(STRINGS))),
                             make_int_item(0, TABLE_WRITE)};
    st = wobmth(manager, nullptr, OM_STRING_TABLE, 4, open);
    table = static_cast<string_table_record*>(open[0].address);
    // Success without a table is turned into a failure, since the contents could not be written
    // without one.
    if (!st_failed(st) && table == nullptr) st = ST_PERSIST_FAILED;
  }
  if (!st_failed(st))
    st = host::xysopen(directory, &item, METADATA, length_of(METADATA), nullptr, KIND_ITEM, OPEN_WRITE,
                       nullptr);
  if (!st_failed(st)) {
    argument_item yourself[4] = {
        make_address_item(0, ITEM_ADDRESS, item), make_address_item(0, ITEM_ADDRESS, table),
        make_address_item(0, ITEM_ADDRESS, directory), make_address_item(0, ITEM_OBJECT, target)};
    // Sent to the object through the object system and not called directly, so a subclass that
    // extends the contents gets its turn. dsuper_persist_yourself itself uses only the first two
    // items.
    st = wobmth(object, nullptr, OM_PERSIST_YOURSELF, 4, yourself);
  } else {
    item = nullptr;
  }
  // Answered even when a later step failed, so the number counts only together with a good status.
  items[3].value = number;
  // Closed in the reverse order of opening: item, string table, directory. A failed close or
  // release fails the whole call, because the copy may then be incomplete.
  if (item != nullptr && st_failed(host::xysclos(item, 1))) st = ST_PERSIST_FAILED;
  if (table != nullptr) {
    argument_item release = make_address_item(0, ITEM_ADDRESS, table);
    if (st_failed(wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &release))) st = ST_PERSIST_FAILED;
  }
  if (directory != nullptr && st_failed(host::xysclos(directory, 1))) st = ST_PERSIST_FAILED;
  if (st_failed(st)) return ST_PERSIST_FAILED;
  // Only a copy written in full stands for the target from now on.
  argument_item add[2] = {make_address_item(0, ITEM_OBJECT, target), make_int_item(0, number)};
  if (st_failed(wobmth(b->data.persisted_copies, nullptr, OM_ADD, 2, add))) return ST_PERSIST_FAILED;
  return ST_OK;
}

status_t ds_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 3 || items == nullptr) return too_few_items(object, id);
  dsuper_block* b = dsuper_of(object, context);
  // The three values are stored before they are checked and stay in the block if the restore
  // fails. The string manager must be in place before the contents are read, as it opens the
  // string table.
  b->data.store_token = items[0].address;
  b->data.copy_number = items[1].value;
  b->data.string_manager = items[2].address;
  if (b->data.store_token == nullptr || b->data.string_manager == nullptr) return ST_RESTORE_FAILED;

  host::item_information_record info{};
  // The directory path starts at the root of the store, while the caller gives only the store's
  // token; this call supplies the root.
  status_t st = host::xysinfo(b->data.store_token, &info, nullptr, 0, -1, 0, INFO_STORE_TOKEN);
  void* directory = nullptr;
  void* item = nullptr;
  string_table_record* table = nullptr;
  host::item_attribute_block cursor{};
  // The open takes the number by address, so it works on a local copy and copy_number keeps what
  // the caller asked for.
  std::int32_t number = b->data.copy_number;
  if (!st_failed(st))
    st = host::xysopen(info.root_token, &directory, META_DIRECTORY, length_of(META_DIRECTORY), &number,
                       KIND_DIRECTORY, OPEN_READ, nullptr);
  if (st_failed(st)) directory = nullptr;
  if (!st_failed(st))
    st = host::xysopen(directory, &item, METADATA, length_of(METADATA), nullptr, KIND_ITEM, OPEN_READ_WHOLE,
                       &cursor);
  if (st_failed(st)) item = nullptr;
  if (!st_failed(st)) {
    // The block filled by the open is handed on below as the stream to read from. It must
    // therefore stay in scope, and the item open, until the contents have been restored.
    cursor.generations = 0;
    argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                             make_address_item(0, ITEM_ADDRESS, directory),
                             make_text_item(0, STRINGS, static_cast<std::uint16_t>(length_of(STRINGS))),
                             make_int_item(0, TABLE_READ)};
    st = wobmth(b->data.string_manager, nullptr, OM_STRING_TABLE, 4, open);
    table = static_cast<string_table_record*>(open[0].address);
    if (!st_failed(st) && table == nullptr) st = ST_RESTORE_FAILED;
  }
  if (!st_failed(st)) {
    argument_item yourself[3] = {make_address_item(0, ITEM_ADDRESS, &cursor),
                                 make_address_item(0, ITEM_ADDRESS, table),
                                 make_address_item(0, ITEM_ADDRESS, b->data.store_token)};
    // Goes through the object system for the same reason as in ds_persist: a subclass reads its
    // own part after the base part.
    st = wobmth(object, nullptr, OM_RESTORE_YOURSELF, 3, yourself);
  }
  // Results of the release and the closes are ignored here, unlike in ds_persist: nothing was
  // written, so they cannot spoil what has been read.
  if (table != nullptr) {
    argument_item release = make_address_item(0, ITEM_ADDRESS, table);
    wobmth(b->data.string_manager, nullptr, OM_DEL_STRING_TABLE, 1, &release);
  }
  if (item != nullptr) host::xysclos(item, 0);
  if (directory != nullptr) host::xysclos(directory, 0);
  return st_failed(st) ? ST_RESTORE_FAILED : ST_OK;
}

// Answers success without acting, so a replay sent to a class that does not replace this method is
// not an error.
status_t ds_replay(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }

// Sends the printout of each scalar to the list object of item 0: the
// name with its value, then the "Data" marker entry.
status_t ds_print_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  dsuper_block* b = dsuper_of(object, context);
  void* list = items[0].address;
  // Looks at the field directly instead of calling scalars_of, so printing does not create a
  // collection.
  if (b->data.scalars == nullptr) return ST_OK;
  argument_item entries = make_int_item(KEY_COUNT, 0);
  if (status_t st = get_attribute(b->data.scalars, &entries); st_failed(st)) return st;
  if (entries.value <= 0) return ST_OK;
  argument_item made = make_result_item();
  if (status_t st = wobmth(b->data.scalars, nullptr, OM_NEW_ITERATOR, 1, &made); st_failed(st)) return st;
  void* iterator = made.address;
  if (iterator == nullptr) return ST_SCALARS_FAILED;
  static const char data_text[] = "Data";
  status_t st = ST_OK;
  // The walk ends at the collection's end; a collection that never says so
  // is not walked past the entries it counted.
  for (std::int32_t walked = 0; walked <= entries.value; ++walked) {
    // Asked before the entry is read, so a position past the last entry is not read. With 2
    // entries, passes 0 and 1 print and pass 2 finds the end here.
    argument_item at_end = make_int_item(KEY_AT_END, 0);
    // The assignment goes to the outer status. Reaching the end leaves it good, and a failure is
    // kept in it and returned after the iterator has been deleted.
    if (st = get_attribute(iterator, &at_end); st_failed(st) || at_end.value != 0) break;
    argument_item name = make_address_item(KEY_ENTRY_KEY, ITEM_TEXT_HANDLE, nullptr);
    argument_item value = make_address_item(KEY_SCALAR_LIST, ITEM_ITEM_LIST, nullptr);
    if (st = get_attribute(iterator, &name); st_failed(st)) break;
    if (st = get_attribute(iterator, &value); st_failed(st)) break;
    const auto* v = static_cast<const argument_item*>(value.counted.address);
    // Values that are addresses, references or objects have no printable form and are passed over,
    // but the iterator still moves on. Only the first item of an entry's value list is printed.
    if (v != nullptr && v->type != ITEM_ADDRESS && v->type != ITEM_REFERENCE && v->type != ITEM_OBJECT) {
      argument_item line[2] = {make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, name.address), *v};
      // The key is changed in the copy made for the line, so the collection's own item stays as it
      // was.
      line[1].key = KEY_VALUE;
      if (st = wobmth(list, nullptr, OM_ADD, 2, line); st_failed(st)) break;
      argument_item marker[2] = {make_text_item(KEY_LABEL, data_text, 4), make_int_item(KEY_376, 2)};
      if (st = wobmth(list, nullptr, OM_ADD, 2, marker); st_failed(st)) break;
    }
    if (st = wobmth(iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) break;
  }
  // Every way out of the loop leads here, so the iterator is deleted after a failure as well.
  delete_object(iterator);
  return st;
}

// Takes the "_DATA_" entry of a collection of scalar collections as the
// object's scalars; without one the object has none.
status_t ds_override_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  dsuper_block* b = dsuper_of(object, context);
  // The lookup goes by text handle, so the name is first turned into one by the object's string
  // manager.
  text_handle key = qisstxt(b->data.string_manager, "_DATA_", 6);
  argument_item find[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(key)),
                           make_address_item(0, ITEM_OBJECT, nullptr)};
  status_t st = wobmth(items[0].address, nullptr, OM_FIND, 2, find);
  // Not found is a normal answer and means no scalars. Any other failure returns before the
  // present collection has been touched.
  if (st_failed(st) && st_code(st) != st_code(ST_NOT_FOUND)) return st;
  void* found = st_failed(st) ? nullptr : find[1].address;
  if (b->data.scalars != nullptr && b->data.borrowed_scalars == 0) delete_object(b->data.scalars);
  b->data.scalars = found;
  // The new collection still belongs to the one it was found in, so ds_delete must not delete it.
  // With none found the flag is 0, and the next scalar call makes a collection of the object's
  // own.
  b->data.borrowed_scalars = found != nullptr ? 1 : 0;
  return ST_OK;
}

// Offsets count from the start of the whole block, hence the sum of the position of data and that
// of the field within it. A row's type must match its field. Only the row count is closed to
// writing from outside.
const attribute_row attributes[] = {
#define FIELD(member) \
  static_cast<std::int32_t>(offsetof(dsuper_block, data) + offsetof(dsuper_fields, member))
    {.keyword_id = KEY_NAME,
     .block_offset = FIELD(name),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_LABEL,
     .block_offset = FIELD(label),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_310,
     .block_offset = FIELD(third_text),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_PROGRESS,
     .block_offset = FIELD(progress),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_SCALAR,
     .block_offset = FIELD(scalars),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_OBJECT},
    {.keyword_id = KEY_ROWS,
     .block_offset = FIELD(rows_put),
     .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_STRING_MANAGER,
     .block_offset = FIELD(string_manager),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_OBJECT},
    {.keyword_id = KEY_OWNER_DATA,
     .block_offset = FIELD(store_token),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_ADDRESS},
#undef FIELD
};

// Holds the same ids as the bindings below, in the same order; a method added to one table belongs
// in the other too.
const method_declaration_row methods[] = {{.method_id = OM_INIT},
                                          {.method_id = OM_DELETE},
                                          {.method_id = OM_SET_SCALARS},
                                          {.method_id = OM_GET_SCALARS},
                                          {.method_id = OM_DELETE_SCALARS},
                                          {.method_id = OM_INIT_TRANSFER},
                                          {.method_id = OM_TERM_TRANSFER},
                                          {.method_id = OM_TERM},
                                          {.method_id = OM_DATA_SOURCE},
                                          {.method_id = OM_START_SOURCE},
                                          {.method_id = OM_STOP_SOURCE},
                                          {.method_id = OM_DUMP},
                                          {.method_id = OM_PERSIST},
                                          {.method_id = OM_RESTORE},
                                          {.method_id = OM_REPLAY},
                                          {.method_id = OM_PERSIST_YOURSELF},
                                          {.method_id = OM_RESTORE_YOURSELF},
                                          {.method_id = OM_PRINT_SCALARS},
                                          {.method_id = OM_OVERRIDE_SCALARS}};

// A null function declares the method without code in this class. The three scalar ids share one
// function, which tells them apart by the id it is called with.
const method_to_bind bindings[] = {
    {OM_INIT, &ds_init, BIND_INSTANCE_METHOD},
    {OM_DELETE, &ds_delete, BIND_INSTANCE_METHOD},
    {OM_SET_SCALARS, &ds_scalars, BIND_INSTANCE_METHOD},
    {OM_GET_SCALARS, &ds_scalars, BIND_INSTANCE_METHOD},
    {OM_DELETE_SCALARS, &ds_scalars, BIND_INSTANCE_METHOD},
    {OM_INIT_TRANSFER, nullptr, BIND_INSTANCE_METHOD},
    {OM_TERM_TRANSFER, nullptr, BIND_INSTANCE_METHOD},
    {OM_TERM, &ds_term, BIND_INSTANCE_METHOD},
    {OM_DATA_SOURCE, nullptr, BIND_INSTANCE_METHOD},
    {OM_START_SOURCE, nullptr, BIND_INSTANCE_METHOD},
    {OM_STOP_SOURCE, nullptr, BIND_INSTANCE_METHOD},
    {OM_DUMP, nullptr, BIND_INSTANCE_METHOD},
    {OM_PERSIST, &ds_persist, BIND_INSTANCE_METHOD},
    {OM_RESTORE, &ds_restore, BIND_INSTANCE_METHOD},
    {OM_REPLAY, &ds_replay, BIND_INSTANCE_METHOD},
    {OM_PERSIST_YOURSELF, &dsuper_persist_yourself, BIND_INSTANCE_METHOD},
    {OM_RESTORE_YOURSELF, &dsuper_restore_yourself, BIND_INSTANCE_METHOD},
    {OM_PRINT_SCALARS, &ds_print_scalars, BIND_INSTANCE_METHOD},
    {OM_OVERRIDE_SCALARS, &ds_override_scalars, BIND_INSTANCE_METHOD},
};

// The text of a stored string index: NO_INDEX stands for none; any other
// index must name an entry of the loaded table.
status_t restore_text(string_table_record* table, std::uint16_t index, text_handle* out) {
  *out = nullptr;
  if (index == NO_INDEX) return ST_OK;
  // A lookup that succeeds but yields no text counts as a failure too, so a null text after
  // success can only mean NO_INDEX.
  if (st_failed(qisrstr(table, out, index)) || *out == nullptr) return ST_RESTORE_FAILED;
  return ST_OK;
}

}  // namespace

object_header* data_root(const dsuper_block* b) {
  // The session recorded in the block is preferred; the lookup is made only for a block that has
  // none.
  session_control_block* s = b->base.session != nullptr ? b->base.session : qisggcb(nullptr);
  return s != nullptr ? s->root : nullptr;
}

status_t new_associative_array(const dsuper_block* b, host_pool* pool, std::int32_t key_a,
                               std::int32_t value_a, std::int32_t key_b, std::int32_t value_b, void** out) {
  *out = nullptr;
  object_header* root = data_root(b);
  if (root == nullptr) return ST_NO_SESSION;
  // The pool and the two parameters come last, so that leaving one out only needs a shorter count
  // or a shift of the items behind it.
  argument_item make[6] = {make_text_item(KEY_FAMILY, "Collection", 10),
                           make_text_item(KEY_CLASS, "AssociativeArray", 16),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                           make_int_item(static_cast<std::uint16_t>(key_a), value_a),
                           make_int_item(static_cast<std::uint16_t>(key_b), value_b)};
  std::int32_t n = key_b != 0 ? 6 : 5;
  // The parameters move down one place to close the gap. With one parameter and no pool the count
  // goes from 5 to 4: family, class, result and that parameter.
  if (pool == nullptr) {  // the host's default pool: no KEY_POOL item
    make[3] = make[4];
    make[4] = make[5];
    --n;
  }
  status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, n, make);
  if (st_failed(st)) return st;
  *out = make[2].address;
  // A creation that reports success but delivers no object is turned into an error, so callers may
  // rely on the object after a good status.
  return *out != nullptr ? ST_OK : ST_NOT_FOUND;
}

status_t construct_in_pool(void* object, const method_context* context, std::int32_t count,
                           argument_item* items, host_pool** pool, host_pool** made) {
  // The changes below are made in this copy and do not show in the caller's list. The caller must
  // pass at least item 0, because it receives the new object.
  std::vector<argument_item> own(items, items + count);
  *pool = nullptr;
  *made = nullptr;
  for (argument_item& i : own) {
    // The task item is blanked, not removed, so the other items keep their positions, the result
    // in item 0 above all.
    if (i.key == KEY_TASK) i.key = 0;
    // A pool item that holds null counts as no pool. If several name a pool, the last one is used.
    if (i.key == KEY_POOL && i.address != nullptr) *pool = static_cast<host_pool*>(i.address);
  }
  if (*pool == nullptr) {
    if (st_failed(host::wmrpc(made, v_global_gcb_anchor->default_pool, 0, 1024, 128)) || *made == nullptr)
      return ST_OBJ_NO_MEMORY;
    *pool = *made;
    // Appended after the loop, because growing the vector can move its items and would invalidate
    // the loop's reference.
    own.push_back(make_address_item(KEY_POOL, ITEM_ADDRESS, *pool));
  }
  status_t st = parent_new(context, object, static_cast<std::int32_t>(own.size()), own.data());
  // Only the result goes back to the caller.
  items[0] = own[0];
  if (st_failed(st) || items[0].address == nullptr) {
    // Only a pool made here is deleted; one supplied by the caller is left alone. Clearing the
    // output afterwards keeps the caller from deleting it a second time.
    if (*made != nullptr) host::xmpoold(*made);
    *made = nullptr;
    return st_failed(st) ? st : ST_OBJ_NO_MEMORY;
  }
  return st;
}

void* owning_task(void* object) {
  auto* h = static_cast<object_header*>(object);
  // Either link may be missing, and the answer is then null; ds_persist passes it on as the lock
  // owner just the same.
  if (h->instance == nullptr || h->instance->owner == nullptr) return nullptr;
  return h->instance->owner->task;
}

status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  auto* h = static_cast<object_header*>(object);
  // The cell comes from the object's own class, so deletion starts at the most derived class even
  // when called from base code.
  return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

status_t dsuper_persist_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items) {
  if (count < 2 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr) {
    host::xobmksb(object, id);
    return ST_PERSIST_FAILED;
  }
  dsuper_block* b = dsuper_of(object, context);
  void* token = items[0].address;
  auto* table = static_cast<string_table_record*>(items[1].address);
  std::uint16_t name = NO_INDEX, label = NO_INDEX;
  // Both indexes are needed before the write below, since they are part of it. A text without an
  // index assigned would be stored as NO_INDEX, which restore_text reads back as none.
  if (st_failed(qissstr(table, b->data.name, &name, 1)) ||
      st_failed(qissstr(table, b->data.label, &label, 0)))
    return ST_PERSIST_FAILED;
  // The letters set the widths, whatever the size of the arguments: 4 + 2 + 2 gives 8 bytes, so
  // the scalar count that follows starts at offset 8. Any change must be matched in
  // dsuper_restore_yourself.
  if (st_failed(host::xyswrit(token, "lss", DSUPER_STREAM_VERSION, static_cast<std::int32_t>(name),
                              static_cast<std::int32_t>(label))))
    return ST_PERSIST_FAILED;
  void* iterator = nullptr;
  // Called even without a collection, because the restore reads a scalar count in every case.
  status_t st = qisstsc(token, b->data.scalars, &iterator, table);
  // The iterator is an object of the collection's class: it is deleted as
  // one even when its memory would go with the object's pool.
  delete_object(iterator);
  return st_failed(st) ? ST_PERSIST_FAILED : ST_OK;
}

status_t dsuper_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                 std::int32_t count, argument_item* items) {
  if (count < 2 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr) {
    host::xobmksb(object, id);
    return ST_RESTORE_FAILED;
  }
  dsuper_block* b = dsuper_of(object, context);
  auto* stream = static_cast<tag_stream*>(items[0].address);
  auto* table = static_cast<string_table_record*>(items[1].address);
  std::uint32_t version = 0, scalars = 0;
  std::uint16_t name = 0, label = 0;
  // The reads must follow the order of writing, and the chain stops at the first failure. Looking
  // up a text uses only the table and takes nothing from the stream. Fields filled before a
  // failure keep their new values.
  if (st_failed(read_u32(stream, &version)) || st_failed(read_u16(stream, &name)) ||
      st_failed(restore_text(table, name, &b->data.name)) || st_failed(read_u16(stream, &label)) ||
      st_failed(restore_text(table, label, &b->data.label)) || st_failed(read_u32(stream, &scalars)))
    return ST_RESTORE_FAILED;
  void* collection = nullptr;
  // With a count of 0 no collection is made, so an object persisted without scalars comes back
  // without one.
  if (scalars > 0 && st_failed(scalars_of(b, &collection))) return ST_RESTORE_FAILED;
  // Each scalar takes at least its name index and an item head: a count
  // beyond what the stream can hold fails at the first short read.
  for (std::uint32_t i = 0; i < scalars; ++i) {
    text_handle scalar = nullptr;
    argument_item value{};
    if (st_failed(qisrssc(stream, &scalar, &value, table, collection))) return ST_RESTORE_FAILED;
    argument_item set[2] = {
        make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(scalar)), value};
    // The value arrives with whatever key the read gave it, and ds_scalars skips items whose key
    // it does not know. Without this line the scalar would be dropped silently.
    set[1].key = KEY_VALUE;
    // Set through the object's own method rather than put into the collection directly, so a
    // subclass that replaces the scalar method takes part in the restore.
    if (st_failed(wobmth(object, nullptr, OM_SET_SCALARS, 2, set))) return ST_RESTORE_FAILED;
  }
  return ST_OK;
}

status_t qisdsul(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "DSUPER");
  d.methods = methods;
  d.attributes = attributes;
  // The size must be that of the struct the attribute offsets were computed from; otherwise the
  // rows would point outside the block.
  d.module_block_size = static_cast<std::int32_t>(sizeof(dsuper_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
