// QIS.OUTPUT: one output of a step, from its creation by the output manager
// to its deletion by it. It gathers what the destinations need (data object,
// template, names and labels, notes, scalars, results node) and fills the
// caller's output_descriptor when the output is added and when it ends.
#include "output/output_object.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "data/dsuper.h"
#include "host/ids.h"
#include "host/status.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/registry.h"
#include "host/supervisor_messages.h"
#include "output/procedure_library.h"
#include "output/server_preferences.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/persistence.h"
#include "runtime/string_tables.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/unique_names.h"
#include "templates/template_lookup.h"

namespace qis {

namespace {

// Keeps the record of one output in an output_block and works on it through the methods bound at
// the end. om_new takes the producer's items and fills gaps from the data object; om_add_output
// then settles the name, template, scalars and results node, in that order, and copies the state
// to a descriptor. om_end_output fills a descriptor again, and om_delete undoes links, node and
// memory. om_persist_yourself and restore_parts are the two halves of one stream format and must
// change together. Fields that name other objects are tied to them by reference chains, so that a
// deleted object leaves no field still naming it.
constexpr std::uint16_t NOTE_LIST_GROWTH = 5;
// Handed to qisuniq when om_add_output normalises the output's name.
constexpr std::int32_t NAME_MAXIMUM = 32;
// The value of KEY_PROGRESS at which om_force leaves the data object alone; with another value it
// terminates the data object first.
constexpr std::int32_t PROGRESS_TERMINATED = 3;

output_block* block_of(void* object, const method_context* context) {
  return module_block<output_block>(object, context);
}

class_record* class_of(void* object) { return static_cast<object_header*>(object)->cls; }

// Goes through the cell in the object's own class record, so the object must not be null. Answers
// are written into the caller's items, which is why callers preset them to null or to a default
// such as -1 and read them back afterwards.
status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  return call_cell(class_of(object)->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES, count, items);
}

status_t set_attributes(void* object, std::int32_t count, argument_item* items) {
  return call_cell(class_of(object)->cells[CELL_SET_ATTRIBUTES], object, OM_SET_ATTRIBUTES, count, items);
}

// Null is accepted, so callers can pass a collection or iterator that may not have been made
// without testing it first.
status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  return call_cell(class_of(object)->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Null when the block has no session; new_instance turns that into ST_NO_TASK_BLOCK.
void* root_of(const output_block* b) {
  return b->base.session != nullptr ? b->base.session->root : nullptr;
}

// A new instance of family/name in the output's pool, with more creation
// items after the result item.
status_t new_instance(output_block* b, const char* family, const char* name, std::int32_t more_count,
                      const argument_item* more, void** made) {
  // Four places are taken by the family, class, result and pool items, which leaves room for four
  // more; items beyond that are dropped by the loop's bound. The largest caller, new_collection
  // for a cache, sends three. Item 2 must stay the result item, since the made object is read from
  // there.
  argument_item items[8];
  std::int32_t n = 0;
  items[n++] = text_item(KEY_FAMILY, family);
  items[n++] = text_item(KEY_CLASS, name);
  items[n++] = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
  items[n++] = make_address_item(KEY_POOL, ITEM_ADDRESS, b->pool);
  for (std::int32_t i = 0; i < more_count && n < 8; ++i) items[n++] = more[i];
  void* root = root_of(b);
  if (root == nullptr) return ST_NO_TASK_BLOCK;
  status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, n, items);
  *made = st_failed(st) ? nullptr : items[2].address;
  // A success that answers no object counts as out of memory, so a caller that sees success can
  // use *made without a null test.
  if (!st_failed(st) && *made == nullptr) st = ST_NO_MEMORY;
  return st;
}

// Two shapes of one collection class: the template cache, made by restore_template, and the scalar
// collection, made when the first scalar value arrives or is restored.
status_t new_collection(output_block* b, bool cache, void** made) {
  argument_item more[3];
  std::int32_t n = 0;
  if (cache) {
    more[n++] = make_int_item(KEY_COLL_162, 0);
    more[n++] = make_int_item(KEY_COLL_159, 31);
    more[n++] = make_int_item(KEY_COLL_160, 20);
  } else {
    more[n++] = make_int_item(KEY_COLL_159, 3);
    more[n++] = make_int_item(KEY_COLL_160, 10);
  }
  return new_instance(b, "Collection", "AssociativeArray", n, more, made);
}

// ---- Reference chains ----
// An object's second header word heads a chain of cells (object, next) in
// other objects' fields that refer to it.

void link_data(output_block* b) {
  // Registers the address of the data_object field itself. When the data object's chain is zeroed
  // the field becomes null, and the tests for a null data_object throughout this code then take
  // effect. The cell lies in the block, so it has to be unlinked before the block goes.
  if (b->data_object != nullptr) link_reference(b->data_object, &b->data_object, &b->data_link);
}

// Must run while data_object still names the object, because the chain to search hangs from that
// object; callers clear the field afterwards. If the field is already null the chain was zeroed or
// never joined, and only the cell is reset.
void unlink_data(output_block* b) {
  if (b->data_object != nullptr) unlink_reference(b->data_object, &b->data_link);
  b->data_link = reference_node{};
}

void zero_chain(void* object) { zero_references(object); }

// ---- Notes ----

status_t append_note(output_block* b, note_list* list, void* note) {
  // The list grows when it is full. An empty list has count 0 and capacity 0, so the first note
  // allocates 5 places; the sixth note finds count 5 and capacity 5 and moves the list to one of
  // 10.
  if (list->count >= list->capacity) {
    const std::uint32_t capacity = static_cast<std::uint32_t>(list->count) + NOTE_LIST_GROWTH;
    // The capacity is kept in 16 bits, so a list that would grow past 65535 places is refused
    // before the cast below could cut the number.
    if (capacity > 0xFFFF) return ST_NO_MEMORY;
    auto* grown = static_cast<void**>(b->pool->allocate(b->pool, capacity * sizeof(void*), POOL_ZERO_FILL));
    if (grown == nullptr) return ST_NO_MEMORY;
    if (list->notes != nullptr) {
      std::memcpy(grown, list->notes, list->count * sizeof(void*));
      // The old array is given back with its old capacity, so this must come before the capacity
      // field is changed. A descriptor filled earlier still holds the old array's address and must
      // not be used for notes after this.
      b->pool->release(b->pool, list->notes, list->capacity * sizeof(void*), 0);
    }
    list->notes = grown;
    list->capacity = static_cast<std::uint16_t>(capacity);
  }
  list->notes[list->count++] = note;
  // One field serves both lists: attribute keys that follow in add_note go to the note added last,
  // whichever list it went to.
  b->last_note = note;
  return ST_OK;
}

// Handles two kinds of item. KEY_377 and KEY_378 add a note, given as an object or as a text
// handle, to the first or second list; the other keys set an attribute of the last note added.
// Order in the caller's list therefore matters: a note has to come before its attributes. Unknown
// keys, and notes given as another item type, are passed over with ST_OK.
status_t add_note(void* object, output_block* b, argument_item& it) {
  void* note = nullptr;
  text_handle text = nullptr;
  if (it.type == ITEM_OBJECT) note = it.address;
  if (it.type == ITEM_TEXT_HANDLE) text = static_cast<text_handle>(it.address);
  note_list* list = nullptr;
  switch (it.key) {
    case KEY_377:
      list = &b->first_notes;
      break;
    case KEY_378:
      list = &b->second_notes;
      break;
    case KEY_273:
    case KEY_2343:
    case KEY_TMPL_FLAG_1865: {
      // KEY_273 is treated as another spelling of KEY_2343. The change is made in the caller's
      // item, so the caller's list holds the new key afterwards.
      if (it.key == KEY_273) it.key = KEY_2343;
      if (it.key == KEY_2343 && it.type == ITEM_TEXT && it.counted.length == 1 && it.counted.address != nullptr) {
        const char c = *static_cast<const char*>(it.counted.address);
        // A one-character value C or c is sent on as A; other values go through as given. The
        // length stays 1, so only the address needs to change.
        if (c == 'C' || c == 'c') it.counted.address = "A";
      }
      // An attribute that comes before the first note has nothing to act on and is ignored without
      // failing the whole list.
      if (b->last_note == nullptr) return ST_OK;
      return set_attributes(b->last_note, 1, &it);
    }
    default:
      return ST_OK;
  }
  (void)object;
  if (note == nullptr && text == nullptr) return ST_OK;
  // A note object supplied by the producer only gets the common name, page and flag. If that fails
  // it is not deleted, unlike the title made below, because it was not made here.
  if (note != nullptr) {
    argument_item set[3] = {make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->note_name)),
                            make_int_item(KEY_PAGE, 0), make_boolean_item(KEY_TMPL_FLAG_575, true)};
    if (status_t st = set_attributes(note, 3, set); st_failed(st)) return st;
  } else {
    // A bare text is wrapped in a new title object, so both lists hold objects only and later
    // attribute items can be set on it like on a supplied note.
    if (status_t st = new_instance(b, "template", "title", 0, nullptr, &note); st_failed(st)) return st;
    argument_item set[4] = {make_address_item(KEY_TEXT, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(text)),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->note_name)),
                            make_int_item(KEY_PAGE, 0), make_boolean_item(KEY_TMPL_FLAG_575, true)};
    if (status_t st = set_attributes(note, 4, set); st_failed(st)) {
      // The title is not in a list yet, so nothing else would delete it.
      delete_object(note);
      return st;
    }
  }
  return append_note(b, list, note);
}

// Stops at the first item that fails; notes added by earlier items of the same call stay in their
// lists.
status_t om_add_note(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  for (std::int32_t i = 0; i < count && items != nullptr; ++i)
    if (status_t st = add_note(object, b, items[i]); st_failed(st)) return st;
  return ST_OK;
}

// Declared ahead because om_new needs it to clean up after a failed construction.
void release_parts(output_block* b);

// ---- Construction ----

status_t set_text426(output_block* b, const argument_item& it) {
  if (it.type != ITEM_TEXT) return ST_BAD_ITEM;
  // The old bytes go first and the field is emptied, so a failed allocation below leaves an output
  // without the text and not one that names released memory.
  if (b->text426.bytes != nullptr) b->pool->release(b->pool, b->text426.bytes, b->text426.length, 0);
  b->text426 = counted_text{};
  if (it.counted.length == 0 || it.counted.address == nullptr) return ST_OK;
  auto* bytes = static_cast<char*>(b->pool->allocate(b->pool, it.counted.length, 0));
  if (bytes == nullptr) return ST_NO_MEMORY;
  std::memcpy(bytes, it.counted.address, it.counted.length);
  b->text426 = counted_text{it.counted.length, it.counted.length, bytes};
  return ST_OK;
}

bool text_given(const output_block* b, const argument_item& it, text_handle* out) {
  return producer_text(b->string_manager, it, out);
}

// Reads the producer's items into the block. scalar_name is the state carried along: KEY_SCALAR
// sets it and a later KEY_VALUE stores its value under it. It is passed by pointer, so a name
// given before a nested list also holds for values inside that list, and the reverse. When a key
// comes twice, the later item wins for plain fields.
status_t scan_producer_items(void* object, output_block* b, argument_item* items, std::int32_t count,
                             std::int32_t from, text_handle* scalar_name, int depth) {
  for (std::int32_t i = from; i < count; ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME:
        text_given(b, it, &b->name);
        break;
      case KEY_LABEL:
        text_given(b, it, &b->label);
        break;
      case KEY_310:
        // The flag records that a second label was given at all, even an empty one. An empty
        // KEY_310 text leaves second_label null with the flag at 1, which keeps the data object's
        // second label out in om_new and turns contents off in om_add_output, unless a template's
        // export supplies another.
        if (text_given(b, it, &b->second_label)) b->second_label_flag = 1;
        break;
      case KEY_OUTPUT_VIEW:
        text_given(b, it, &b->view_name);
        break;
      case KEY_TEMPLATE:
        // A template may come as an object, used as it is, or as a name, which om_add_output
        // restores only if there is no object.
        if (it.type == ITEM_OBJECT) b->template_object = it.address;
        else text_given(b, it, &b->template_name);
        break;
      case KEY_SCALAR:
        text_given(b, it, scalar_name);
        break;
      case KEY_VALUE:
        // The collection is made on the first value item, so an output without scalars keeps a
        // null field, which compute_scalars and print_scalars skip.
        if (b->scalars == nullptr) {
          if (status_t st = new_collection(b, false, &b->scalars); st_failed(st)) return st;
        }
        // A value with no name before it is dropped. The name is not cleared after use, so a
        // second KEY_VALUE without a new KEY_SCALAR goes to the same name.
        if (*scalar_name != nullptr) {
          if (status_t st = qisadvl(b->scalars, *scalar_name, &it, 1); st_failed(st)) return st;
        }
        break;
      case KEY_NO_DIRECTORY_ENTRY:
        b->no_directory = it.boolean.bit;
        break;
      case KEY_RELOAD_TEMPLATE:
        b->reload = it.boolean.bit;
        break;
      case KEY_SUB_OUTPUT:
        b->nested_sub_output = it.boolean.bit;
        break;
      case KEY_261:
        b->value261 = it.boolean.bit;
        break;
      case KEY_DOC_COPY:
        b->doc_copy = it.boolean.bit;
        break;
      case KEY_1828:
        b->value1828 = it.value;
        break;
      case KEY_426:
        if (status_t st = set_text426(b, it); st_failed(st)) return st;
        break;
      case KEY_273:
      case KEY_377:
      case KEY_378:
      case KEY_TMPL_FLAG_1865:
      case KEY_2343:
        if (status_t st = add_note(object, b, it); st_failed(st)) return st;
        break;
      // The producer's own list is depth 0, so sixteen levels of nesting below it are scanned and
      // a seventeenth fails with ST_BAD_ITEM. A nested list is read from its item 0, whereas
      // om_new starts the outer one at item 2.
      case KEY_ARGS: {
        // A nested list continues the scan; the depth bound keeps a list
        // that contains itself from looping.
        if (depth >= 16) return ST_BAD_ITEM;
        auto* nested = static_cast<argument_item*>(const_cast<void*>(it.counted.address));
        if (nested != nullptr)
          if (status_t st = scan_producer_items(object, b, nested, it.counted.length, 0, scalar_name, depth + 1);
              st_failed(st))
            return st;
        break;
      }
      default:
        break;
    }
  }
  return ST_OK;
}

// Construction runs in a fixed order: the parent's constructor, the pool, the manager's own items,
// the producer's nested list, and last the defaults from the data object. Item 0 is the result
// place, so the scans start at 1. The string manager has to be set before the note name and the
// producer's texts are made from it.
status_t om_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  // The creation keys, remembered before the parent's constructor runs.
  const argument_item* producer = nullptr;
  host_pool* pool = nullptr;
  // Looks for just two keys ahead of the rest: the pool must be known before anything is
  // allocated, and the producer's list is read only after the manager's items are in the block.
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_ARGS) producer = &items[i];
    if (items[i].key == KEY_POOL) pool = static_cast<host_pool*>(items[i].address);
  }
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  output_block* b = block_of(made, context);
  // Traced by hand: a failed constructor deletes the block the trace reads.
  const bool traced = tracing(&b->base);
  if (traced) qistrce(context->cls, nullptr, id, "%s", "Entered.");
  // Without a pool of its own the output uses the default pool, which it
  // must then never release.
  b->own_pool = pool != nullptr ? 1 : 0;
  b->pool = pool != nullptr ? pool : v_global_gcb_anchor->default_pool;
  // The parent's constructor changes only item 0.
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_HANDLE:
        b->handle = it.value;
        break;
      case KEY_STRING_MANAGER:
        b->string_manager = it.address;
        break;
      case KEY_OUTPUT_OWNER:
        b->template_cache = it.address;
        break;
      case KEY_DIRECTORY:
        b->directory = it.address;
        break;
      // Until om_add_output runs, node names the parent folder and own_node is 0. Code that wants
      // the output's own node must test own_node as well.
      case KEY_PARENT_NODE:
        b->node = static_cast<path_node*>(it.address);
        break;
      case KEY_SUB_OUTPUT:
        b->sub_output = it.boolean.bit;
        break;
      case KEY_OUTPUT_VIEW:
        if (it.type == ITEM_TEXT_HANDLE) b->view_name = static_cast<text_handle>(it.address);
        break;
      default:
        break;
    }
  }
  b->note_name = qisstxt(b->string_manager, "note", 4);
  // -1 means not computed yet and lets compute_scalars run; 0 is a valid result that stops it from
  // running again. fill shows -1 as 0.
  b->scalar_count = -1;
  // -1 stands for a row count that is not known, the same value rows_of answers without a data
  // object.
  b->rows_at_add = b->rows_at_end = -1;
  if (producer != nullptr && producer->counted.address != nullptr) {
    auto* list = static_cast<argument_item*>(const_cast<void*>(producer->counted.address));
    const std::int32_t n = producer->counted.length;
    // Item 0 of the producer's list is not looked at here; item 1 is the data object, and is
    // ignored if it is not an object item. The list must have both places before item 1 can be
    // read.
    if (n >= 2) {
      b->data_object = list[1].type == ITEM_OBJECT ? list[1].address : nullptr;
      link_data(b);
    }
    text_handle scalar_name = nullptr;
    // Starts after the two positional items. Passes the made object, not the object the
    // constructor was called on.
    st = scan_producer_items(made, b, list, n, 2, &scalar_name, 0);
    if (st_failed(st)) {
      // Traced before the parent's delete below, since the class and block are not to be touched
      // after it.
      if (traced) qistrce(context->cls, nullptr, id, "%s", "Exited.");
      // No half-made output is left behind: the caller never sees it.
      unlink_data(b);
      b->data_object = nullptr;
      // At this point the collection can only be one made by the scan above, so it is this
      // constructor's to delete.
      delete_object(b->scalars);
      b->scalars = nullptr;
      // Parts in a shared pool are returned one by one. A pool given by the caller is left to the
      // caller on this path.
      if (b->own_pool == 0) release_parts(b);
      // Calls the parent's delete, not om_delete: the output has no node of its own yet, and its
      // link and parts were dealt with above.
      call_cell(context->parent->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
      items[0].address = nullptr;
      return st;
    }
  }
  if (b->data_object != nullptr) {
    argument_item get[3] = {make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_310, ITEM_TEXT_HANDLE, nullptr)};
    // Fills only what the producer left open, so a producer's name or label wins over the data
    // object's. For the second label the flag is tested, not the handle, so that one given empty
    // on purpose stays empty.
    get_attributes(b->data_object, 3, get);
    if (b->name == nullptr) b->name = static_cast<text_handle>(get[0].address);
    if (b->label == nullptr) b->label = static_cast<text_handle>(get[1].address);
    if (b->second_label_flag == 0 && get[2].address != nullptr) {
      b->second_label = static_cast<text_handle>(get[2].address);
      b->second_label_flag = 1;
    }
  }
  if (traced) qistrce(context->cls, nullptr, id, "%s", "Exited.");
  return ST_OK;
}

// ---- Adding and ending ----

std::int32_t rows_of(void* data) {
  if (data == nullptr) return -1;
  argument_item get = make_int_item(KEY_ROWS, -1);
  if (st_failed(get_attributes(data, 1, &get))) return -1;
  return get.value;
}

// Clears the descriptor first, so values from an earlier use do not survive. Notes, scalar array
// and text are passed as addresses, not copied: the descriptor holds good only while the output
// lives and those parts are not replaced, for instance by a note list that grows.
void fill(const output_block* b, void* object, output_descriptor* d) {
  *d = output_descriptor{};
  d->output = object;
  d->data_object = b->data_object;
  d->template_object = b->template_object;
  d->replaced_template = b->replaced_template;
  d->string_manager = b->string_manager;
  d->scalar_array = b->scalar_array;
  d->word6 = 0;
  d->first_capacity = b->first_notes.capacity;
  d->first_count = b->first_notes.count;
  d->first_notes = b->first_notes.notes;
  d->second_capacity = b->second_notes.capacity;
  d->second_count = b->second_notes.count;
  d->second_notes = b->second_notes.notes;
  d->name = b->name;
  d->template_name = b->template_name;
  d->replaced_template_name = b->replaced_template_name;
  d->label = b->label;
  d->second_label = b->second_label;
  d->view_name = b->view_name;
  d->node = b->node;
  d->handle = b->handle;
  // Before compute_scalars the count is -1; readers of the descriptor get 0 with a null array
  // instead.
  d->scalar_count = b->scalar_count < 0 ? 0 : b->scalar_count;
  d->text_length = b->text426.length;
  d->text_length_again = b->text426.length_again;
  d->text = b->text426.bytes;
  d->no_directory = b->no_directory;
  d->nested_sub_output = b->nested_sub_output;
  d->value261 = b->value261;
  d->value1828 = b->value1828;
  d->sub_output = b->sub_output;
  d->doc_copy = b->doc_copy;
}

// Null means that the caller gave no descriptor. om_add_output and om_end_output treat that as an
// error; om_export takes it as nothing to do.
output_descriptor* descriptor_of(std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr) return nullptr;
  return static_cast<output_descriptor*>(items[0].address);
}

// Restores the template named by the template name through the session's
// template path manager. Answers the restore's status.
status_t restore_template(output_block* b) {
  // A new cache holds nothing, so the reload case below matters only for a cache that was there
  // before, such as one handed in through KEY_OUTPUT_OWNER.
  if (b->template_cache == nullptr) {
    if (status_t st = new_collection(b, true, &b->template_cache); st_failed(st)) return st;
  } else if (b->reload != 0 && b->template_name != nullptr) {
    // The cache is keyed by the first word of the name's handle.
    argument_item replace[2] = {argument_item{}, make_address_item(0, ITEM_OBJECT, nullptr)};
    // Puts a null object under the template's key before the restore, so that the entry cached for
    // that name is replaced. The key is the handle's folded_crc as a signed long and has to be
    // formed the same way as the cache's other keys.
    replace[0].type = ITEM_LONG;
    replace[0].value = static_cast<std::int32_t>(b->template_name->folded_crc);
    wobmth(b->template_cache, nullptr, OM_ADD, 2, replace);
  }
  session_control_block* s = b->base.session;
  void* manager = s != nullptr ? s->template_path_manager : nullptr;
  if (manager == nullptr) return ST_TEMPLATE_NOT_FOUND;
  // The first three items are input, the fourth receives the template and the last names the pool.
  // The template is read back from items[3], so the order is fixed.
  argument_item items[5] = {
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->template_name)),
      make_address_item(0, ITEM_OBJECT, b->string_manager), make_address_item(0, ITEM_OBJECT, b->template_cache),
      make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(KEY_POOL, ITEM_ADDRESS, b->pool)};
  status_t st = wobmth(manager, nullptr, OM_RESTORE, 5, items);
  // Cleared on failure, so callers can test template_object alone and do not go on with a template
  // from before.
  b->template_object = st_failed(st) ? nullptr : items[3].address;
  return st;
}

// The family and class of an object's class, compared case-blind with
// either (an empty text is not compared).
bool class_named(void* object, std::string_view family, std::string_view name) {
  const class_record* c = class_of(object);
  if (c == nullptr || c->name == nullptr) return false;
  const std::string_view whole(c->name, static_cast<std::size_t>(c->name_length));
  const std::size_t dot = whole.find('.');
  const std::string_view own_family = dot == std::string_view::npos ? std::string_view() : whole.substr(0, dot);
  const std::string_view own_name = dot == std::string_view::npos ? whole : whole.substr(dot + 1);
  return (!family.empty() && same_blind(own_family, family)) || (!name.empty() && same_blind(own_name, name));
}

}  // namespace

// The family is left empty and so not compared: a class called STATGRAPH matches in whatever
// family it is, in upper or lower case.
bool statgraph_class(void* object) { return class_named(object, "", "STATGRAPH"); }

// True means that the item was a text, not that it had characters: an empty text answers true with
// a null handle, which lets a producer blank a value. False leaves *out as it was, so an item of a
// wrong type does not destroy an earlier value. A text handle is passed on as it is; characters
// are turned into one by the string manager.
bool producer_text(void* string_manager, const argument_item& it, text_handle* out) {
  if (it.type == ITEM_TEXT_HANDLE) {
    *out = static_cast<text_handle>(it.address);
    return true;
  }
  if (it.type != ITEM_TEXT) return false;
  *out = it.counted.address != nullptr && it.counted.length > 0
             ? qisstxt(string_manager, static_cast<const char*>(it.counted.address), it.counted.length)
             : nullptr;
  return true;
}

namespace {

// Collects the scalar collections that apply to the output, nearest first: the data object's, the
// output's own, then those attached to the folders from the parent node upwards. With both
// collections and two folders of which one has something attached, the array has 3 entries. Must
// run before om_add_output replaces the node field.
status_t compute_scalars(output_block* b) {
  // A second call keeps the first array. After a failed allocation the count is still -1, so a
  // later call tries again.
  if (b->scalar_count != -1) return ST_OK;
  // The first two places can go to the data object and the output, which leaves at least 62 for
  // folders; the loop stops when the array is full, and attachments further up are left out.
  void* found[64];
  std::int32_t n = 0;
  if (b->data_object != nullptr) {
    argument_item get = make_address_item(KEY_SCALAR, ITEM_OBJECT, nullptr);
    if (!st_failed(get_attributes(b->data_object, 1, &get)) && get.address != nullptr) found[n++] = get.address;
  }
  if (b->scalars != nullptr) found[n++] = b->scalars;
  // The parent node: the node field before the output's own node is made.
  for (path_node* p = b->node; p != nullptr && n < 64; p = p->parent)
    if (p->attached != nullptr) found[n++] = p->attached;
  if (n != 0) {
    // Allocated to the exact size, because release_parts gives it back with scalar_count as the
    // number of places.
    auto* array = static_cast<void**>(b->pool->allocate(b->pool, static_cast<std::uint32_t>(n) * sizeof(void*), 0));
    if (array == nullptr) return ST_NO_MEMORY;
    std::memcpy(array, found, static_cast<std::size_t>(n) * sizeof(void*));
    b->scalar_array = array;
  }
  b->scalar_count = n;
  return ST_OK;
}

// Runs once the producer's items are in the block. The template comes before the labels, because
// its export may replace them, and the scalars come before the export, which needs them. The
// results node is made last from the final name and labels. A template that cannot be restored
// does not stop the add: the output is still placed and described, and the failure is answered at
// the end.
status_t om_add_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  output_descriptor* d = descriptor_of(count, items);
  if (d == nullptr) return too_few_items(object, id);
  // The manager is optional and is used only to send the OM_DEST request for a document copy.
  void* manager = count >= 2 ? items[1].address : nullptr;
  b->rows_at_add = rows_of(b->data_object);

  if (b->name != nullptr) {
    // Only normalised, as a name of at most 32 characters: two outputs of a
    // step may share a name. They stay apart by their place in the results
    // (each its own node), and a selection tells them apart by occurrence
    // ("Table#2" is the second output named Table).
    void* scope = nullptr;
    // Works on the name field in place, so the test for a null name has to come after it: it
    // covers both an output that had no name and one whose name is null after normalising.
    qisuniq(b->string_manager, nullptr, &scope, &b->name, NAME_MAXIMUM, 4, UNIQUE_NORMALISE_ONLY);
    release_scope(&scope);
  }
  if (b->name == nullptr) return ST_BAD_NAME;

  status_t result = ST_OK;
  // A template object from the producer wins over a name; with neither, the output goes on without
  // a template.
  if (b->template_object == nullptr && b->template_name != nullptr) result = restore_template(b);

  session_control_block* s = b->base.session;
  // While the session has an open document, an output with a STATGRAPH template is added with the
  // document's table template instead. A doc_copy of -1 keeps the output out of this exchange.
  if (b->template_object != nullptr && s != nullptr && s->document != nullptr &&
      s->document->destination != nullptr && b->doc_copy != -1 && statgraph_class(b->template_object)) {
    // The original pair must be saved before template_name is overwritten. Both go to the
    // descriptor, so the receiver of the output can still reach the template that was exchanged.
    b->replaced_template = b->template_object;
    b->replaced_template_name = b->template_name;
    b->template_name = qisstxt(b->string_manager, "Base.Document.Table", 19);
    b->template_object = nullptr;
    // restore_template works from template_name, so the new name has to be in the block before
    // this call.
    status_t restored = restore_template(b);
    if (st_failed(restored)) result = restored;
    b->doc_copy = 1;
    if (manager != nullptr) {
      argument_item dest = make_text_item(KEY_DEST, "INTERNAL_DOCUMENT", 17);
      if (status_t st = wobmth(manager, nullptr, OM_DEST, 1, &dest); st_failed(st)) return st;
    }
  }

  // Still sees the parent folder in the node field; once add_step_node has run, the chain would
  // start at the output's own node.
  if (status_t st = compute_scalars(b); st_failed(st)) return st;

  bool contents = true;
  if (b->template_object != nullptr) {
    // The export writes its flags here and the code below reads a single byte of them, so the
    // array must be large enough for what the export writes.
    std::uint8_t flags[14] = {};
    argument_item scalar_list{};
    scalar_list.type = ITEM_OBJECT_LIST;
    scalar_list.counted.length = static_cast<std::uint16_t>(b->scalar_count);
    // compute_scalars stores at most 64 entries, so the count fits the 16-bit length. The count is
    // no longer -1 here, as that call has succeeded.
    scalar_list.counted.address = b->scalar_array;
    argument_item exp[4] = {scalar_list, make_address_item(0, ITEM_ADDRESS, flags),
                            make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_310, ITEM_TEXT_HANDLE, nullptr)};
    exp[3].spare = 0x8030;
    if (status_t st = wobmth(b->template_object, nullptr, OM_EXPORT, 4, exp); st_failed(st)) return st;
    // A label from the template replaces the producer's or the data object's; a null answer leaves
    // the label in place.
    if (exp[2].address != nullptr) b->label = static_cast<text_handle>(exp[2].address);
    // The spare word tells whether the second label is to be taken: at zero or below it is, even
    // when its handle is null, so a template can blank the second label. Otherwise the earlier one
    // stays.
    if (static_cast<std::int32_t>(exp[3].spare) <= 0) {
      b->second_label = static_cast<text_handle>(exp[3].address);
      b->second_label_flag = 1;
    }
    contents = (flags[TEMPLATE_CONTENTS_BYTE] & TEMPLATE_CONTENTS_MASK) != 0;
  }
  // Without a second label of its own the output uses the label for both. One that was given but
  // is null means that no contents entry is wanted, whatever the template's flag says.
  if (b->second_label_flag == 0) b->second_label = b->label;
  if (b->second_label_flag != 0 && b->second_label == nullptr) contents = false;

  if (b->directory != nullptr && b->no_directory == 0) {
    text_handle shown = b->second_label_flag != 0 || b->second_label != nullptr ? b->second_label : b->label;
    // Item 0 works both ways: it carries the parent folder in and the new node out. The label
    // shown is the second one if set, and a second label blanked on purpose stays blank here and
    // does not fall back to the label.
    argument_item add[9] = {
        make_address_item(KEY_NODE, ITEM_ADDRESS, b->node),
        make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(b->name)),
        make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(shown)),
        make_boolean_item(KEY_LEAF, true),
        make_boolean_item(294, true),
        make_boolean_item(KEY_295, contents),
        make_int_item(KEY_TYPE, 2),
        make_boolean_item(KEY_SUB_OUTPUT, b->sub_output != 0),
        make_boolean_item(KEY_DOC_COPY, b->doc_copy != 0)};
    // Passes the field's own value in place of the truth value made above, since doc_copy knows
    // more than on and off: -1 is tested for earlier in this method.
    add[8].boolean.bit = b->doc_copy;
    // On failure node still names the parent and own_node is still 0, so om_delete does not remove
    // the parent folder by mistake.
    if (status_t st = add_step_node(b->directory, 9, add); st_failed(st)) return st;
    b->node = static_cast<path_node*>(add[0].address);
    b->own_node = 1;
  } else {
    // An output without an entry in the results must not keep naming the parent folder as if it
    // were its own place; later code reads null as no place.
    b->node = nullptr;
  }
  fill(b, object, d);
  return result;
}

// Changes nothing in the block but the row count at the end. The descriptor is filled afresh, so
// notes or attributes changed since the add are in it.
status_t om_end_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  output_descriptor* d = descriptor_of(count, items);
  if (d == nullptr) return too_few_items(object, id);
  b->rows_at_end = rows_of(b->data_object);
  fill(b, object, d);
  return ST_OK;
}

// Gives the current state without counting rows or changing the block. Called without a descriptor
// it does nothing and still succeeds.
status_t om_export(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (output_descriptor* d = descriptor_of(count, items); d != nullptr) fill(b, object, d);
  return ST_OK;
}

// ---- Forcing, replaying, scalars ----

status_t om_force(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  output_block* b = block_of(object, context);
  // The manager is the object item: sent directly it is item 0; through
  // the manager's dependent notification the event and datum items come
  // first and the manager last.
  void* manager = nullptr;
  // Takes the first object item, wherever it stands, which serves both ways of being called.
  for (std::int32_t i = 0; items != nullptr && i < count && manager == nullptr; ++i)
    if (items[i].type == ITEM_OBJECT) manager = items[i].address;
  status_t term = ST_OK;
  {
    // The trace ends before the end at the manager, which deletes the output.
    trace_scope t(&b->base, context->cls, id);
    if (manager == nullptr) return too_few_items(object, id);
    if (b->data_object != nullptr) {
      argument_item progress = make_int_item(KEY_PROGRESS, 0);
      // If the data object cannot tell its progress it is not terminated here. The item starts at
      // 0, so an answer has to be set for the test to see PROGRESS_TERMINATED.
      if (!st_failed(get_attributes(b->data_object, 1, &progress)) && progress.value != PROGRESS_TERMINATED) {
        argument_item closed = make_address_item(0, ITEM_ADDRESS, nullptr);
        wobmth(b->data_object, nullptr, OM_NODE_CLOSED, 1, &closed);
        argument_item force = make_boolean_item(KEY_FORCE, true);
        // The status is kept and not returned at once, because the end at the manager still has to
        // follow.
        term = wobmth(b->data_object, nullptr, OM_TERM, 1, &force);
      }
    }
  }
  argument_item end = make_address_item(0, ITEM_OBJECT, object);
  status_t ended = wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end);
  // Only local values are used after the manager's call, since the object may be gone. The
  // termination's failure came first and is answered in preference to the manager's.
  return st_failed(term) ? term : ended;
}

status_t om_replay(void* object, const method_context* context, std::int32_t id, std::int32_t, argument_item*) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  status_t st = ST_OK;
  // The template is replayed only if it was given as an object without a name. The data object
  // comes after it: first its replay, then the start of its source, and a failure stops the
  // sequence.
  if (b->template_name == nullptr && b->template_object != nullptr) {
    st = wobmth(b->template_object, nullptr, OM_REPLAY, 0, nullptr);
    if (st_failed(st)) return st;
  }
  if (b->data_object == nullptr) return st;
  st = wobmth(b->data_object, nullptr, OM_REPLAY, 0, nullptr);
  if (st_failed(st)) return st;
  return wobmth(b->data_object, nullptr, OM_START_SOURCE, 0, nullptr);
}

status_t om_override_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  void* given = items[0].address;
  // The given collection holds parts under names; the output's own scalars are looked up as
  // "_OUTPUT_", and the whole collection then goes on to the data object, which takes its own
  // part.
  text_handle key = qisstxt(b->string_manager, "_OUTPUT_", 8);
  argument_item find[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(key)),
                           make_address_item(0, ITEM_OBJECT, nullptr)};
  status_t st = wobmth(given, nullptr, OM_FIND, 2, find);
  if (!st_failed(st)) {
    b->scalars = find[1].address;
  } else if (st_code(st) == st_code(ST_NOT_FOUND)) {
    // Not found is a normal answer and leaves the output without scalars of its own. Another
    // failure returns before the scalars field or the data object is touched.
    b->scalars = nullptr;
  } else {
    return st;
  }
  if (b->data_object == nullptr) return ST_OK;
  argument_item pass = make_address_item(0, ITEM_OBJECT, given);
  return wobmth(b->data_object, nullptr, OM_OVERRIDE_SCALARS, 1, &pass);
}

// Sends list every printable scalar of the output's collection, each
// followed by its owner line, then lets the data object add its own.
status_t print_scalars(output_block* b, void* list, void** iterator) {
  argument_item n = make_int_item(KEY_COUNT, 0);
  if (b->scalars != nullptr && !st_failed(get_attributes(b->scalars, 1, &n)) && n.value > 0) {
    argument_item make = make_address_item(0, ITEM_OBJECT, nullptr);
    if (status_t st = wobmth(b->scalars, nullptr, OM_NEW_ITERATOR, 1, &make); st_failed(st)) return st;
    *iterator = make.address;
    for (;;) {
      argument_item get[3] = {make_int_item(KEY_AT_END, 0), make_address_item(KEY_ENTRY_KEY, ITEM_TEXT_HANDLE, nullptr),
                              make_address_item(KEY_SCALAR_LIST, ITEM_ITEM_LIST, nullptr)};
      // The position is asked before each use: a new iterator is read first and moved on only at
      // the end of the loop, so the first entry is not skipped.
      if (status_t st = get_attributes(*iterator, 3, get); st_failed(st)) return st;
      if (get[0].value != 0) break;
      const auto* value = static_cast<const argument_item*>(get[2].counted.address);
      // Values that are addresses, references or objects have no printable form and are skipped,
      // together with their owner line.
      if (value != nullptr && get[2].counted.length >= 1 && value->type != ITEM_ADDRESS &&
          value->type != ITEM_REFERENCE && value->type != ITEM_OBJECT) {
        // Copies are rekeyed for the list, so the collection's stored value keeps its own key.
        argument_item entry[2] = {get[1], *value};
        entry[0].key = KEY_LABEL;
        entry[1].key = KEY_VALUE;
        if (status_t st = wobmth(list, nullptr, OM_ADD, 2, entry); st_failed(st)) return st;
        argument_item owner[2] = {make_text_item(KEY_LABEL, "Output", 6), make_int_item(KEY_376, 2)};
        if (status_t st = wobmth(list, nullptr, OM_ADD, 2, owner); st_failed(st)) return st;
      }
      if (status_t st = wobmth(*iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
    }
  }
  if (b->data_object == nullptr) return ST_OK;
  argument_item pass = make_address_item(0, ITEM_OBJECT, list);
  return wobmth(b->data_object, nullptr, OM_PRINT_SCALARS, 1, &pass);
}

// Deletes the iterator after success and failure alike; with no scalars it is still null, which
// delete_object accepts.
status_t om_print_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  void* iterator = nullptr;
  status_t st = print_scalars(b, items[0].address, &iterator);
  delete_object(iterator);
  return st;
}

// ---- Deleting ----

// What the output took from a pool it shares with others.
void release_parts(output_block* b) {
  host_pool* p = b->pool;
  if (p == nullptr) return;
  for (note_list* l : {&b->first_notes, &b->second_notes}) {
    if (l->notes != nullptr) p->release(p, l->notes, l->capacity * sizeof(void*), 0);
    *l = note_list{};
  }
  if (b->scalar_array != nullptr)
    p->release(p, b->scalar_array, static_cast<std::uint32_t>(b->scalar_count) * sizeof(void*), 0);
  b->scalar_array = nullptr;
  if (b->text426.bytes != nullptr) p->release(p, b->text426.bytes, b->text426.length, 0);
  b->text426 = counted_text{};
}

// Takes the output apart from the outside in: the open data directory, the results node, the links
// in both directions, the parts, the object itself and last the pool. Item 0 may carry KEY_1863,
// which keeps the pool alive, or a pool address that selects how the pool goes.
status_t om_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  output_block* b = block_of(object, context);
  bool keep_pool = false;
  void* given_pool = nullptr;
  {
    trace_scope t(&b->base, context->cls, id);
    if (count >= 1 && items != nullptr) {
      keep_pool = items[0].key == KEY_1863;
      given_pool = items[0].address;
    }
    bool restored = false;
    // Set only by restore_parts, so the token also tells that the output was restored and that its
    // data object was made in the output's pool.
    if (b->data_directory_token != nullptr) {
      host::xysclos(b->data_directory_token, 0);
      b->data_directory_token = nullptr;
      restored = true;
    }
    // Only the output's own node goes: before its add the node field names
    // the parent folder, which is not the output's to close.
    if (b->directory != nullptr && b->no_directory == 0 && b->node != nullptr && b->own_node != 0) {
      argument_item del = make_address_item(KEY_NODE, ITEM_ADDRESS, b->node);
      wobmth(b->directory, nullptr, OM_DELETE, 1, &del);
      b->node = nullptr;
    }
    // The pointer is saved because the field is cleared before the chain of the data object may
    // have to be zeroed. Unlinking comes first and takes this block's cell out of that chain.
    void* data = b->data_object;
    unlink_data(b);
    b->data_object = nullptr;
    // The data object of a restored output lives in the output's pool, so other fields that name
    // it are set to null before that pool can go.
    if (restored && data != nullptr) zero_chain(data);
    // Clears the fields elsewhere that name this output, such as the output field of the helper,
    // which then knows not to end it again.
    zero_chain(object);
  }
  // Read into a local now, because the block must not be read after the parent's delete.
  host_pool* pool = b->own_pool != 0 ? b->pool : nullptr;
  // With a pool of its own the parts go together with the pool; only what lies in a shared pool is
  // returned piece by piece.
  if (pool == nullptr) release_parts(b);
  // The object system's record of the output goes first, so that it never
  // names memory the pool release below frees.
  status_t st = call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  // Ends here when the caller asked to keep the pool, or when it is the shared default pool, which
  // other users still need.
  if (keep_pool || pool == nullptr) return st;
  if (given_pool == pool) {
    host::wmpoolr(pool);
  } else {
    host::xmpoold(pool);
  }
  return ST_OK;
}


// ---- Persisted form ----
// {l 4, s view name, s template name, *c the KEY_426 text}, the scalar
// collection, {s second label, i second-label flag, b template object
// without name}. The caller writes the template and data object
// references after it.

status_t om_persist_yourself(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (count < 2 || items == nullptr || b->data_object == nullptr) return ST_PERSIST_FAILED;
  void* token = items[0].address;
  auto* table = static_cast<string_table_record*>(items[1].address);
  // NO_INDEX is the stored form of no string; read_text turns it back into a null handle.
  std::uint16_t index[2] = {NO_INDEX, NO_INDEX};
  std::uint16_t second = NO_INDEX;
  if (st_failed(qissstr(table, b->view_name, &index[0], 1)) || st_failed(qissstr(table, b->template_name, &index[1], 1)) ||
      st_failed(qissstr(table, b->second_label, &second, 0)))
    return ST_PERSIST_FAILED;
  // Length 0 is written when there is no text, and the reader then skips the bytes.
  const std::int32_t length = b->text426.bytes != nullptr ? b->text426.length : 0;
  if (st_failed(host::xyswrit(token, "l2s*c", 4, index, length, b->text426.bytes))) return ST_PERSIST_FAILED;
  void* iterator = nullptr;
  status_t st = qisstsc(token, b->scalars, &iterator, table);
  // Deleted before the status is tested, so that a failed write does not leave the iterator
  // behind.
  delete_object(iterator);
  if (st_failed(st)) return ST_PERSIST_FAILED;
  // 1 only for a template that has no name to be found by again; the reader then expects the
  // template object itself in the stream, after this byte.
  const std::int32_t template_byte = b->template_object != nullptr && b->template_name == nullptr ? 1 : 0;
  if (st_failed(host::xyswrit(token, "sib", static_cast<std::int32_t>(second), b->second_label_flag, template_byte)))
    return ST_PERSIST_FAILED;
  return ST_OK;
}

// Tells a missing string from a broken one: NO_INDEX gives a null handle and ST_OK, while an index
// that the table cannot turn into a string fails the restore.
status_t read_text(string_table_record* table, tag_stream* stream, text_handle* out) {
  std::uint16_t index = NO_INDEX;
  *out = nullptr;
  if (st_failed(read_u16(stream, &index))) return ST_RESTORE_FAILED;
  if (index == NO_INDEX) return ST_OK;
  return st_failed(qisrstr(table, out, index)) || *out == nullptr ? ST_RESTORE_FAILED : ST_OK;
}

// Items 0 to 2 are the stream, the string table and the store, 3 to 5 belong to the template and
// data object restores, and from 6 on a name and label may follow. On a failure it returns at once
// and leaves what it has made in the block, where the fields name it for the deletion.
status_t restore_parts(output_block* b, void* object, std::int32_t count, argument_item* items) {
  auto* stream = static_cast<tag_stream*>(items[0].address);
  auto* table = static_cast<string_table_record*>(items[1].address);
  void* store = items[2].address;
  if (stream == nullptr || table == nullptr) return ST_RESTORE_FAILED;
  b->string_manager = table->manager;
  // A name or label given here stays: the data object's are taken at the end only if these are
  // null.
  for (std::int32_t i = 6; i < count; ++i) {
    if (items[i].key == KEY_NAME) b->name = static_cast<text_handle>(items[i].address);
    if (items[i].key == KEY_LABEL) b->label = static_cast<text_handle>(items[i].address);
  }
  std::uint32_t version = 0;
  if (st_failed(read_u32(stream, &version)) || st_failed(read_text(table, stream, &b->view_name)) ||
      st_failed(read_text(table, stream, &b->template_name)))
    return ST_RESTORE_FAILED;
  // The byte count is the stream's word: it is trusted only as far as the
  // bytes that are really there.
  std::uint32_t length = 0;
  // The length is kept in 16 bits below: 70000 would become 4464 by the cast, so anything over
  // 65535 is refused instead.
  if (st_failed(read_u32(stream, &length)) || length > bytes_left(stream) || length > 0xFFFF) return ST_RESTORE_FAILED;
  if (length > 0) {
    // The new bytes are read completely before the old text is released, so a failed read leaves
    // the old one in place.
    auto* bytes = static_cast<char*>(b->pool->allocate(b->pool, length, 0));
    if (bytes == nullptr) return ST_RESTORE_FAILED;
    if (st_failed(read_bytes(stream, bytes, length))) {
      b->pool->release(b->pool, bytes, length, 0);
      return ST_RESTORE_FAILED;
    }
    if (b->text426.bytes != nullptr) b->pool->release(b->pool, b->text426.bytes, b->text426.length, 0);
    b->text426 = counted_text{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(length), bytes};
  }
  std::uint32_t scalars = 0;
  // A count greater than the number of bytes left is refused, which bounds the loop before a
  // collection is made for it.
  if (st_failed(read_u32(stream, &scalars)) || scalars > bytes_left(stream)) return ST_RESTORE_FAILED;
  if (scalars > 0 && b->scalars == nullptr && st_failed(new_collection(b, false, &b->scalars))) return ST_RESTORE_FAILED;
  for (std::uint32_t i = 0; i < scalars; ++i) {
    text_handle name = nullptr;
    argument_item value{};
    if (st_failed(qisrssc(stream, &name, &value, table, object)) || name == nullptr) return ST_RESTORE_FAILED;
    // The status is held back until the value's memory is released, so that a failed store does
    // not keep it.
    status_t st = qisadvl(b->scalars, name, &value, 1);
    // An array value was copied by the collection.
    if (value.type >= 20 && value.type <= 37 && value.counted.address != nullptr)
      b->pool->release(b->pool, const_cast<void*>(value.counted.address), 0, 4);
    if (st_failed(st)) return ST_RESTORE_FAILED;
  }
  std::uint32_t flag = 0;
  std::uint8_t template_byte = 0;
  if (st_failed(read_text(table, stream, &b->second_label)) || st_failed(read_u32(stream, &flag)) ||
      st_failed(read_byte(stream, &template_byte)))
    return ST_RESTORE_FAILED;
  b->second_label_flag = static_cast<std::int32_t>(flag);
  if (template_byte == 1) {
    if (st_failed(qisrsob(stream, b->pool, &b->template_object, table, nullptr, nullptr)) || b->template_object == nullptr)
      return ST_RESTORE_FAILED;
    // Such a template needs a second step: it continues reading from the same stream, so this has
    // to happen before the data object is read.
    if (class_named(b->template_object, "Report", "Graph")) {
      argument_item again[5] = {make_address_item(0, ITEM_ADDRESS, stream), make_address_item(0, ITEM_ADDRESS, table),
                                make_address_item(0, ITEM_ADDRESS, store), make_int_item(0, items[5].value),
                                make_address_item(0, ITEM_OBJECT, items[3].address)};
      if (st_failed(wobmth(b->template_object, nullptr, OM_RESTORE_YOURSELF, 5, again))) return ST_RESTORE_FAILED;
    }
  }
  void* data = nullptr;
  // Made, not restored from the stream: its rows come from the store below.
  if (st_failed(qisrsob(stream, b->pool, &data, nullptr, b->string_manager, nullptr)) || data == nullptr)
    return ST_RESTORE_FAILED;
  // Stored and linked before the store is opened, so that a failure from here on leaves a data
  // object that om_delete can find and unlink.
  b->data_object = data;
  link_data(b);
  host::item_attribute_block attributes{};  // the lock owner: the current task
  if (st_failed(host::xysopen(store, &b->data_directory_token, "_data_", 6, nullptr, 4, 1, &attributes))) {
    // A token from a failed open must not stay, because om_delete closes whatever the field names.
    b->data_directory_token = nullptr;
    return ST_RESTORE_FAILED;
  }
  // The data object fills its rows from the directory just opened. The token stays in the block
  // after this and is closed by om_delete.
  argument_item restore[3] = {make_address_item(0, ITEM_ADDRESS, b->data_directory_token),
                              make_int_item(0, items[4].value), make_address_item(0, ITEM_OBJECT, b->string_manager)};
  if (st_failed(wobmth(data, nullptr, OM_RESTORE, 3, restore))) return ST_RESTORE_FAILED;
  argument_item ask[2] = {make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr),
                          make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, nullptr)};
  get_attributes(data, 2, ask);
  if (b->name == nullptr) b->name = static_cast<text_handle>(ask[0].address);
  if (b->label == nullptr) b->label = static_cast<text_handle>(ask[1].address);
  b->second_label = b->label;
  return ST_OK;
}

status_t om_restore_yourself(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  // restore_parts reads items 0 to 5 without further tests; a name and label after them are
  // optional.
  if (count < 6 || items == nullptr) return ST_RESTORE_FAILED;
  return restore_parts(b, object, count, items);
}

// KEY_PATH: the output's place as the internal document names it, resolved
// from "\folder\...\name" built at its full length.
status_t path_attribute(void* object, const method_context* context, std::int32_t operation, std::int32_t count,
                        argument_item* items) {
  output_block* b = block_of(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  // Refused because the path is worked out on each request and has no field to store a value in.
  if (operation == 1) return ST_BAD_ARGUMENT;
  // The answer is preset to null, and an output without a node, a session document or an internal
  // document answers that null with ST_OK, not an error.
  items[0] = make_address_item(items[0].key, ITEM_TEXT_HANDLE, nullptr);
  if (b->node == nullptr) return ST_OK;
  char* folder = nullptr;
  std::int32_t length = 0;
  if (status_t st = qisforp(b->node, b->pool, 0, '\\', 0, b->string_manager, &folder, &length); st_failed(st)) return st;
  std::string path = "\\" + std::string(folder != nullptr ? folder : "", static_cast<std::size_t>(length));
  // The folder text was copied into the string, so it goes back to the pool at once. The size
  // counts one character more than the length.
  if (folder != nullptr) b->pool->release(b->pool, folder, static_cast<std::uint32_t>(length + 1), 0);
  const char* name = nullptr;
  std::int32_t name_length = 0;
  if (b->name != nullptr && !st_failed(qisgstr(b->string_manager, b->name, &name, &name_length)) && name != nullptr)
    path += "\\" + std::string(name, static_cast<std::size_t>(name_length));
  const session_control_block* s = b->base.session;
  void* document = s != nullptr && s->document != nullptr ? s->document->destination : nullptr;
  if (document == nullptr) return ST_OK;
  argument_item get = make_address_item(KEY_INTERNAL_DOCUMENT, ITEM_OBJECT, nullptr);
  if (st_failed(get_attributes(document, 1, &get)) || get.address == nullptr) return ST_OK;
  // A counted text has a 16-bit length, so a longer path is cut at 65535 characters and does not
  // wrap round to a short one.
  argument_item resolve[3] = {make_text_item(0, path.data(), static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), 0xFFFF))),
                              make_address_item(KEY_TASK, ITEM_ADDRESS, nullptr),
                              make_text_item(KEY_PATHNAME, nullptr, 0)};
  if (status_t st = wobmth(get.address, nullptr, OM_RESOLVE_PATH, 3, resolve); st_failed(st)) return st;
  std::string_view resolved = text_of(resolve[2]);
  // The resolved text is made into a handle first and its buffer released after, as the characters
  // are read from that buffer.
  items[0].address = const_cast<text_handle_data*>(
      qisstxt(b->string_manager, resolved.data(), static_cast<std::int32_t>(resolved.size())));
  if (resolve[2].counted.address != nullptr)
    b->pool->release(b->pool, const_cast<void*>(resolve[2].counted.address), 0, 4);
  return ST_OK;
}


// ---- OM_INFO ----
// The output's description on the print channel: heading, name, label,
// template, the data object's own name and label when they differ, and its
// place in the results.

constexpr std::int32_t INFO_SET = 580;

// A null handle, or one the string manager cannot resolve, gives an empty string, so the print
// code needs no tests of its own.
std::string handle_string(void* manager, text_handle h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(manager, h, &t, &n)) || t == nullptr) return {};
  return std::string(t, static_cast<std::size_t>(n));
}

// Plain means an ASCII letter or underscore first, then letters, digits or underscores: "Table_1"
// is plain, while "1st", "My Table" and an empty text are not.
bool plain_name(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// A text quoted by quote_me's mode: names that are not plain names become
// name literals (mode 3); labels that begin or end with a blank are
// enclosed in quotes (mode 2).
std::string quoted(std::string text, std::int32_t mode) {
  // In mode 2 blanks inside a label do not count: "Net Sales" stays as it is and " Sales" is
  // quoted.
  const bool needed = mode == 3 ? !plain_name(text) : !text.empty() && (text.front() == ' ' || text.back() == ' ');
  if (!needed) return text;
  std::string buffer = text;
  // Room for every character doubled, with eight to spare for what is put around the text: "
  // Sales" has 6 characters and gets a buffer of 20. quote_me works in place, so the buffer must
  // have its full size before the call.
  buffer.resize(text.size() * 2 + 8);
  const std::int32_t n = quote_me(buffer.data(), static_cast<std::int32_t>(text.size()), mode,
                                  static_cast<std::int32_t>(buffer.size()));
  // A negative answer means that it could not be quoted; the text is then printed as it was.
  if (n < 0) return text;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Passes addresses into the caller's strings without copying them. They live until the end of the
// calling expression, and the message is written before this returns.
void info_line(std::int32_t number, std::initializer_list<std::string> values) {
  std::vector<message_value> v;
  for (const std::string& t : values) v.push_back({t.data(), static_cast<std::int32_t>(t.size())});
  host::xpmlogv(INFO_SET, number, v.data(), static_cast<std::int32_t>(v.size()));
}

status_t om_info(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  output_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  // Outputs that are not entered in the results are not described, and the answer is still ST_OK.
  if (b->directory == nullptr || b->no_directory != 0) return ST_OK;
  const session_control_block* s = b->base.session;
  const std::uint32_t flags = s != nullptr ? s->flags : 0;
  const bool own_channel = ((flags >> 16) & 0x1) != 0 && (*b->base.session_flags & 0x4) != 0;
  // The channel chosen here is put back by the second call at the end of the method, so no return
  // may be added between the two.
  host::xpselec(0, own_channel ? -2 : -1);
  const bool taken = count >= 1 && items != nullptr && items[0].boolean.bit != 0;
  // The heading depends on item 0: message 118 when it is set, 744 when it is off or not given.
  info_line(taken ? 118 : 744, {});
  const std::string name = handle_string(b->string_manager, b->name);
  info_line(119, {quoted(name, 3)});
  // The same choice as for the results node in om_add_output, so the label printed is the label
  // shown there. A second label that is set but null prints an empty label line.
  const bool second = b->second_label_flag != 0 || b->second_label != nullptr;
  const std::string label = handle_string(b->string_manager, second ? b->second_label : b->label);
  if (second || b->label != nullptr) info_line(120, {quoted(label, 2)});
  if (b->template_name != nullptr) info_line(121, {handle_string(b->string_manager, b->template_name)});
  if (b->data_object != nullptr) {
    argument_item ask[3] = {make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_310, ITEM_TEXT_HANDLE, nullptr)};
    if (!st_failed(get_attributes(b->data_object, 3, ask))) {
      auto data_name = static_cast<text_handle>(ask[0].address);
      // Handles are compared, not characters; the line is printed only when the data object's name
      // is another handle than the output's.
      if (data_name != nullptr && data_name != b->name)
        info_line(122, {quoted(handle_string(b->string_manager, data_name), 3)});
      auto data_second = static_cast<text_handle>(ask[2].address);
      auto data_label = static_cast<text_handle>(ask[1].address);
      if (data_second != nullptr && data_second != b->second_label)
        info_line(123, {quoted(handle_string(b->string_manager, data_second), 2)});
      else if (data_label != nullptr && data_label != b->label)
        info_line(123, {quoted(handle_string(b->string_manager, data_label), 2)});
    }
  }
  // own_node is tested because before the add the field names the parent folder, and its parent
  // would give a wrong path.
  if (b->node != nullptr && b->own_node != 0) {
    // Builds the path of the parent only; the lines below add the output's own name or label. The
    // text comes from the pool and is released once copied, and a failure gives an empty path.
    auto folder_path = [&](std::int32_t mode, bool texts) {
      char* text = nullptr;
      std::int32_t length = 0;
      std::string out;
      if (!st_failed(qisforp(b->node->parent, b->pool, mode, '.', texts ? 1 : 0, b->string_manager, &text, &length)) &&
          text != nullptr) {
        out.assign(text, static_cast<std::size_t>(length));
        b->pool->release(b->pool, text, static_cast<std::uint32_t>(length + 1), 0);
      }
      return out;
    };
    const std::string path = folder_path(0, ((flags >> 8) & 0x10) != 0);
    // The dot is printed only after a path: parent "Means.Class" and name "Summary" give
    // Means.Class.Summary, while an empty path gives Summary alone.
    info_line(125, {path, path.empty() ? "" : ".", name});
    if (((flags >> 8) & 0x20) != 0) {
      const std::string labelled = folder_path(1, false);
      info_line(126, {labelled, labelled.empty() ? "" : ".", quoted(label, 2)});
    }
  }
  info_line(128, {});
  host::xpselec(0, 0);
  return ST_OK;
}

// ---- Declaration ----

constexpr std::int32_t field(std::size_t offset) { return static_cast<std::int32_t>(offset); }
// Offsets are taken from the structure, so output_block may be reordered without touching the
// tables below.
#define OUT_FIELD(member) field(offsetof(output_block, member))

// Each method declared here has its function in the bindings table below; a new method needs a row
// in both.
const method_declaration_row methods[] = {
    {.method_id = OM_NEW},          {.method_id = OM_EXPORT},           {.method_id = OM_DELETE},
    {.method_id = OM_ADD_NOTE},     {.method_id = OM_ADD_OUTPUT},       {.method_id = OM_END_OUTPUT},
    {.method_id = OM_PERSIST_YOURSELF}, {.method_id = OM_RESTORE_YOURSELF}, {.method_id = OM_FORCE},
    {.method_id = OM_REPLAY},       {.method_id = OM_INFO},             {.method_id = OM_PRINT_SCALARS},
    {.method_id = OM_OVERRIDE_SCALARS}};

// Most rows are served straight from the field at the offset. KEY_PATH has no field, hence -1, and
// is answered by path_attribute, which the last binding ties to it. The read-write rows let others
// set a field directly, without the work the methods here do, such as linking.
const attribute_row attributes[] = {
    {.keyword_id = KEY_DATA_OBJECT, .block_offset = OUT_FIELD(data_object), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_OBJECT},
    {.keyword_id = KEY_TEMPLATE, .block_offset = OUT_FIELD(template_object), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_OBJECT},
    {.keyword_id = KEY_REPLACED_TEMPLATE, .block_offset = OUT_FIELD(replaced_template), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_OBJECT},
    {.keyword_id = KEY_TEMPLATE_NAME, .block_offset = OUT_FIELD(template_name), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_STRING_MANAGER, .block_offset = OUT_FIELD(string_manager), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_OBJECT},
    {.keyword_id = KEY_OUTPUT_NODE, .block_offset = OUT_FIELD(node), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_ADDRESS},
    {.keyword_id = KEY_426, .block_offset = OUT_FIELD(text426), .access = ATTRIBUTE_COUNTED_TEXT, .type = ITEM_TEXT},
    {.keyword_id = KEY_HANDLE, .block_offset = OUT_FIELD(handle), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_LONG},
    {.keyword_id = KEY_NAME, .block_offset = OUT_FIELD(name), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_LABEL, .block_offset = OUT_FIELD(label), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_508, .block_offset = OUT_FIELD(view_name), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_PARENT_NODE, .block_offset = OUT_FIELD(directory), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_OBJECT},
    {.keyword_id = KEY_TEMPLATE_CACHE, .block_offset = OUT_FIELD(template_cache), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_OBJECT},
    {.keyword_id = KEY_2588, .block_offset = OUT_FIELD(first_notes), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_OBJECT_LIST},
    {.keyword_id = KEY_2589, .block_offset = OUT_FIELD(second_notes), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_OBJECT_LIST},
    {.keyword_id = KEY_SCALAR, .block_offset = OUT_FIELD(scalars), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_OBJECT},
    {.keyword_id = KEY_OWNER_DATA, .block_offset = OUT_FIELD(data_directory_token), .access = ATTRIBUTE_READ_ONLY, .type = ITEM_ADDRESS},
    {.keyword_id = KEY_DOC_COPY, .block_offset = OUT_FIELD(doc_copy), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT},
    {.keyword_id = KEY_PATH, .block_offset = -1, .access = ATTRIBUTE_READ_ONLY, .type = ITEM_TEXT_HANDLE},
};

const dynamic_storage_row dynamic_rows[] = {{0x800, OUT_FIELD(text426)}};

const method_to_bind bindings[] = {{OM_NEW, &om_new, BIND_CLASS_METHOD},
                                   {OM_EXPORT, &om_export, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &om_delete, BIND_INSTANCE_METHOD},
                                   {OM_ADD_NOTE, &om_add_note, BIND_INSTANCE_METHOD},
                                   {OM_ADD_OUTPUT, &om_add_output, BIND_INSTANCE_METHOD},
                                   {OM_END_OUTPUT, &om_end_output, BIND_INSTANCE_METHOD},
                                   {OM_PERSIST_YOURSELF, &om_persist_yourself, BIND_INSTANCE_METHOD},
                                   {OM_RESTORE_YOURSELF, &om_restore_yourself, BIND_INSTANCE_METHOD},
                                   {OM_FORCE, &om_force, BIND_INSTANCE_METHOD},
                                   {OM_REPLAY, &om_replay, BIND_INSTANCE_METHOD},
                                   {OM_INFO, &om_info, BIND_INSTANCE_METHOD},
                                   {OM_PRINT_SCALARS, &om_print_scalars, BIND_INSTANCE_METHOD},
                                   {OM_OVERRIDE_SCALARS, &om_override_scalars, BIND_INSTANCE_METHOD},
                                   {KEY_PATH, &path_attribute, BIND_ATTRIBUTE_HANDLER}};

}  // namespace

// Puts the cell at the head of the object's chain. The cell and the field are used by address, so
// both must stay where they are until the cell is unlinked or the chain is zeroed, and a cell must
// not be linked twice.
void link_reference(void* object, void** field, reference_node* cell) {
  auto* header = static_cast<object_header*>(object);
  cell->object = field;
  cell->next = header->references;
  header->references = cell;
}

// Walks the links by address, so the head and a middle cell are taken out in the same way. A cell
// that is not in the chain changes nothing. The cell's own words are left as they are; unlink_data
// resets them.
void unlink_reference(void* object, reference_node* cell) {
  auto* header = static_cast<object_header*>(object);
  for (reference_node** p = &header->references; *p != nullptr; p = &(*p)->next) {
    if (*p == cell) {
      *p = cell->next;
      break;
    }
  }
}

void zero_references(void* object) {
  auto* header = static_cast<object_header*>(object);
  reference_node* n = header->references;
  // The head is cleared before the walk, and each next is read before its cell is wiped, since the
  // cell is the only place that holds it. Afterwards every cell is free to be linked again.
  header->references = nullptr;
  while (n != nullptr) {
    reference_node* next = n->next;
    // The field the cell names stops naming the object.
    if (n->object != nullptr) *static_cast<void**>(n->object) = nullptr;
    n->object = nullptr;
    n->next = nullptr;
    n = next;
  }
}

// For code that has no method context: the block is found through the object's own class record,
// so the object has to be an output. Null gives null.
output_block* output_of(void* output) {
  if (output == nullptr) return nullptr;
  return reinterpret_cast<output_block*>(static_cast<char*>(output) + class_of(output)->module_block_offset);
}

// Joins the tables above into the class definition. The block size is that of the whole
// output_block, and the declaration is looked up by the family and class names.
status_t qisouto(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "OUTPUT");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = sizeof(output_block);
  d.dynamic_rows = dynamic_rows;
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
