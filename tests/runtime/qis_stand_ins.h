// Stand-ins for the server and statement classes, which belong to other
// subsystems, under family "qis": the server's OM_PRESENTATION opens
// destination 7 and its KEY_PREFERENCES attribute answers
// server_preferences. Every other class request goes to kivqis.
#pragma once

#include <filesystem>
#include <string>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/class_definition.h"
#include "runtime/entry.h"

namespace qis_fixture {

// Supplies object classes that tests use in place of real ones. Each entry function reads the
// class name from a request and hands define_class a matching definition, or passes on or refuses
// a name it does not know. The bound methods then keep their state in the object's own block or in
// inline globals, which a test fills beforehand or reads afterwards and which outlive a single
// test. Two further structs load real modules into the test's host, for an item store and for
// WHERE clauses; their start comes before any other use and their stop gives everything back.
inline std::int32_t server_preferences = 0;

// Finds its items by key, not by position, and leaves all others as they are. Only a handle of 0
// is replaced by 7; a caller that brings its own handle keeps it.
inline status_t present(void*, const method_context*, std::int32_t, std::int32_t count,
                        argument_item* items) {
  // A plain int and no instance of a class: it serves only as an address that is not null, the
  // same one on each call.
  static int object;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_HANDLE && items[i].value == 0) items[i].value = 7;
    if (items[i].key == KEY_RESULT_OBJECT) items[i].address = &object;
  }
  return ST_OK;
}

// Reads server_preferences at the time of the call, so a test may change the answer between two
// requests. Items with other keys stay untouched and the status is still ST_OK.
inline status_t attributes(void*, const method_context*, std::int32_t, std::int32_t count,
                           argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_PREFERENCES) items[i].value = server_preferences;
  return ST_OK;
}

inline const method_declaration_row rows[] = {{.method_id = OM_PRESENTATION},
                                              {.method_id = OM_GET_ATTRIBUTES}};
// Server and statement share these tables. Each method stands in both: the row declares it, and
// the binding gives the function that runs.
inline const qis::method_to_bind binds[] = {{OM_PRESENTATION, &present, BIND_INSTANCE_METHOD},
                                            {OM_GET_ATTRIBUTES, &attributes, BIND_INSTANCE_METHOD}};

// The request is the address of a pointer to the class request, hence the double step to reach it.
// The class name is taken by its length, not by a terminator.
inline status_t entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // The comparison is exact, so the name has to arrive in lower case although the declarations
  // spell it in capitals.
  if (name == "server" || name == "statement") {
    static const qis::class_declaration server{"QIS", "SERVER", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0,
                                               0,     0};
    static const qis::class_declaration statement{
        "QIS", "STATEMENT", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
    // The definition lives only for this call, but the declaration, rows and bindings it points to
    // are static.
    qis::class_definition d{};
    d.declaration = name == "server" ? &server : &statement;
    d.methods = rows;
    d.bindings = binds;
    return qis::define_class(r, d);
  }
  return kivqis(operation, request);
}

}  // namespace qis_fixture

// Persisted stand-ins under family "ptest" (register persist_entry for it):
//   thing   writes "i" its number and "s" the string index of its label, and
//           reads them back through the tag stream;
//   plain   persists but cannot restore itself;
//   bag     a collection of (name handle, value item) entries from
//           bag_entries, with iterators of class cursor.
#include <utility>
#include <vector>

#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"

namespace qis_fixture {

// The field restored is set to 1 only by thing_restore, so a test can tell an object that was read
// back from one that was newly made.
struct thing_block {
  std::int32_t number;
  qis::text_handle label;
  std::int32_t restored;
};

// Item 0 is where the record is written and item 1 the string table. The label itself goes into
// the table, and only its index is written after the number.
inline status_t thing_persist(void* object, const method_context* context, std::int32_t, std::int32_t count,
                              argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  auto* b = module_block<thing_block>(object, context);
  auto* table = static_cast<qis::string_table_record*>(items[1].address);
  std::uint16_t index = 0xFFFF;
  if (st_failed(qis::qissstr(table, b->label, &index, 0))) return ST_PERSIST_FAILED;
  // The number comes first and the index second. thing_restore reads a u32 and then a u16, so a
  // change to this format has to be made there too.
  return st_failed(host::xyswrit(items[0].address, "is", b->number, static_cast<std::int32_t>(index)))
             ? ST_PERSIST_FAILED
             : ST_OK;
}

inline status_t thing_restore(void* object, const method_context* context, std::int32_t, std::int32_t count,
                              argument_item* items) {
  // Four items are demanded although only the first two are used here.
  if (count < 4) return ST_TOO_FEW_ITEMS;
  auto* b = module_block<thing_block>(object, context);
  auto* stream = static_cast<qis::tag_stream*>(items[0].address);
  std::uint32_t number = 0;
  std::uint16_t index = 0;
  if (st_failed(qis::read_u32(stream, &number)) || st_failed(qis::read_u16(stream, &index)))
    return ST_RESTORE_FAILED;
  // The number travels as unsigned bits and is cast back, so -1 is read as 0xFFFFFFFF and becomes
  // -1 again.
  b->number = static_cast<std::int32_t>(number);
  // Set before the label is looked up, so it is 1 even when qisrstr then fails. A failed read of
  // the number or index leaves the block unchanged.
  b->restored = 1;
  return qis::qisrstr(static_cast<qis::string_table_record*>(items[1].address), &b->label, index);
}

using bag_entry = std::pair<qis::text_handle, argument_item>;
// One list serves all bags and cursors alike, whichever instance is asked, so two bags in one test
// have the same content.
inline std::vector<bag_entry> bag_entries;
inline host_pool* bag_pool = nullptr;  // a bag's KEY_POOL: where what is restored for it goes

// An index into bag_entries. A position equal to the size of the list, or beyond it, means the
// end.
struct cursor_block {
  std::size_t position;
};

inline status_t bag_attributes(void*, const method_context*, std::int32_t, std::int32_t count,
                               argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_COUNT) items[i].value = static_cast<std::int32_t>(bag_entries.size());
    if (items[i].key == KEY_POOL) items[i].address = bag_pool;
  }
  return ST_OK;
}

// Needs a session, because the cursor is made below the session's root, and needs persist_entry
// registered under "ptest", because the cursor is created by family and class name. The cursor
// comes back in item 0, and a failure to make it is passed on as the status.
inline status_t bag_iterator(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 1) return ST_TOO_FEW_ITEMS;
  qis::session_control_block* s = qis::qisggcb(nullptr);
  argument_item make[3] = {make_text_item(KEY_FAMILY, "ptest", 5), make_text_item(KEY_CLASS, "cursor", 6),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  status_t st = qis::wobmth(s->root, nullptr, OM_NEW_INSTANCE, 3, make);
  items[0] = make_address_item(0, ITEM_OBJECT, make[2].address);
  return st;
}

inline status_t cursor_attributes(void* object, const method_context* context, std::int32_t, std::int32_t count,
                                  argument_item* items) {
  auto* c = module_block<cursor_block>(object, context);
  for (std::int32_t i = 0; i < count; ++i) {
    bool end = c->position >= bag_entries.size();
    if (items[i].key == KEY_AT_END) items[i].value = end ? 1 : 0;
    // KEY_AT_END has been answered by now. Past the end there is no entry to read, so the rest of
    // the loop is skipped to keep the index within the list.
    if (end) continue;
    if (items[i].key == KEY_ENTRY_KEY)
      items[i].address = const_cast<qis::text_handle_data*>(bag_entries[c->position].first);
    // Copies the whole item, its key included, so the caller's KEY_ENTRY_VALUE is overwritten.
    // That is why this test comes last.
    if (items[i].key == KEY_ENTRY_VALUE) items[i] = bag_entries[c->position].second;
  }
  return ST_OK;
}

// Serves both OM_ATTACH and OM_NEXT and tells them apart by the method id: attaching goes to
// position 0, next adds one. With two entries the positions run 0, 1 and then 2, which is the end.
inline status_t cursor_step(void* object, const method_context* context, std::int32_t id, std::int32_t,
                            argument_item*) {
  auto* c = module_block<cursor_block>(object, context);
  c->position = id == OM_NEXT ? c->position + 1 : 0;
  return ST_OK;
}

// Unlike the entry for "qis", this one has no other module to turn to, so an unknown name is
// refused with ST_NOT_IN_MODULE. The block size given for a class must fit the type its methods
// ask module_block for.
inline status_t persist_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "thing") {
    static const qis::class_declaration decl{"PTEST", "THING", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_PERSIST_YOURSELF},
                                                  {.method_id = OM_RESTORE_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_PERSIST_YOURSELF, &thing_persist, BIND_INSTANCE_METHOD},
                                                {OM_RESTORE_YOURSELF, &thing_restore, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, sizeof(thing_block), {}, binds};
  } else if (name == "plain") {
    static const qis::class_declaration decl{"PTEST", "PLAIN", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_PERSIST_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_PERSIST_YOURSELF, &thing_persist, BIND_INSTANCE_METHOD}};
    // Uses the same block and the same persist method as thing, so it writes an equal record, but
    // nothing is bound to read it back.
    d = {&decl, rows, {}, sizeof(thing_block), {}, binds};
  } else if (name == "bag") {
    static const qis::class_declaration decl{"PTEST", "BAG", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_GET_ATTRIBUTES}, {.method_id = OM_NEW_ITERATOR}};
    static const qis::method_to_bind binds[] = {{OM_GET_ATTRIBUTES, &bag_attributes, BIND_INSTANCE_METHOD},
                                                {OM_NEW_ITERATOR, &bag_iterator, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "cursor") {
    static const qis::class_declaration decl{"PTEST", "CURSOR", "BASE.OBJECT", nullptr, false, 0, 3, 3, 0, 0, 0};
    static const method_declaration_row rows[] = {
        {.method_id = OM_GET_ATTRIBUTES}, {.method_id = OM_ATTACH}, {.method_id = OM_NEXT}};
    static const qis::method_to_bind binds[] = {{OM_GET_ATTRIBUTES, &cursor_attributes, BIND_INSTANCE_METHOD},
                                                {OM_ATTACH, &cursor_step, BIND_INSTANCE_METHOD},
                                                {OM_NEXT, &cursor_step, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, sizeof(cursor_block), {}, binds};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

}  // namespace qis_fixture

// An item store for persistence tests: the real item-store module loaded
// into the test's host, a library "PLIB" in a temporary directory, and the
// store "PLIB.STORE" whose root is `root` while it is open.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/storage/block_io.h"
#include "platform/host.h"

namespace qis_fixture {

// The usual course is start, create, any number of reopen and bytes, then stop. root is null
// whenever the store is closed, and close relies on that.
struct test_store {
  std::string directory;
  platform::loaded_module* module = nullptr;
  void* root = nullptr;

  status_t start(platform::host& h) {
    const std::string path = std::string(KIV_MODULE_DIR) + "/kivpages.so";
    // When the load fails, no directory has been made yet. When a later step fails, the module
    // stays loaded, so stop is still needed after a failed start.
    status_t st = h.load(path, &module);
    if (st_failed(st)) return st;
    // An array that can be written, because mkdtemp replaces the X characters in place with the
    // name it chose.
    char pattern[] = "/tmp/kivqis-store-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return ST_BAD_ITEM;
    // Recorded only after mkdtemp has succeeded, so stop never tries to remove a directory that
    // was not made here.
    directory = pattern;
    platform::assign_library(h, 9, "PLIB", directory);
    return ST_OK;
  }
  // A new store; its root entry gets the type tag when one is given.
  status_t create(const char* tag = nullptr, std::uint32_t tag_length = 0) {
    host::item_attribute_block a{};
    a.extension = tag;
    a.extension_length = tag_length;
    // The attribute block is passed only when there is a tag. A store that is still open should be
    // closed first, since root is overwritten here.
    return host::xysopen(nullptr, &root, "PLIB.STORE", 10, nullptr, 1, 0xA, tag != nullptr ? &a : nullptr);
  }
  // Does nothing when no store is open. root is cleared even if the closing fails, so the same
  // handle is not closed twice.
  status_t close() {
    status_t st = root != nullptr ? host::xysclos(root, 1) : ST_OK;
    root = nullptr;
    return st;
  }
  status_t reopen(std::uint32_t flags = 1) {
    // The status of this close is dropped, and the caller sees only that of the opening. A test
    // that cares whether the closing worked calls close itself first.
    close();
    return host::xysopen(nullptr, &root, "PLIB.STORE", 10, nullptr, 1, flags, nullptr);
  }
  // The whole content of an item under the root.
  std::string bytes(const std::string& name, status_t* st = nullptr) {
    void* t = nullptr;
    host::item_attribute_block a{};
    status_t s = host::xysopen(root, &t, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 16,
                               0x40001, &a);
    std::string out;
    if (!st_failed(s)) {
      // The content is copied out before the item is closed. A failed opening gives an empty
      // string just as an empty item does, and only the status in st tells them apart.
      out.assign(reinterpret_cast<const char*>(a.content), a.content_length);
      host::xysclos(t, 0);
    }
    if (st != nullptr) *st = s;
    return out;
  }
  void stop(platform::host& h) {
    // The store is closed while its module is still loaded, and the directory is removed last.
    // Each field is reset on the way, so a second stop finds nothing to do.
    close();
    if (module != nullptr) h.unload(module);
    module = nullptr;
    if (!directory.empty()) {
      // With an error code, remove_all reports a failure here instead of throwing, and files left
      // behind do not fail the test.
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
      directory.clear();
    }
  }
};

}  // namespace qis_fixture

// The real WHERE module loaded into the test's host (table 37), for tests of
// stored trees and conditional format lists; WHERE work runs for the
// current task's owner.
#include "platform/tasks.h"

namespace qis_fixture {

// Reopening a test_store with these flags lets a test write it again.
constexpr std::uint32_t STORE_UPDATE_OPEN = 8;

struct where_module {
  platform::loaded_module* module = nullptr;

  status_t start(platform::host& h) { return h.load(std::string(KIV_MODULE_DIR) + "/kivfiltr.so", &module); }
  // Takes the current task's record without a check for null, so parse, print and stop must run
  // where a task is current.
  static task_control_record* owner() { return platform::current_task_record()->control; }
  // Parses a WHERE clause into a tree of the owner's session.
  static where_node* parse(const std::string& text) {
    where_node* tree = nullptr;
    status_t st = host::xowrpars(owner(), text.data(), static_cast<std::int32_t>(text.size()), &tree);
    // A clause that cannot be parsed gives null, and the status is lost.
    return st_failed(st) ? nullptr : tree;
  }
  // The tree printed back as WHERE text.
  static std::string print(where_node* tree, bool quoted = false) {
    // The printed chunks are made with this pool, so their text is joined into a string of its own
    // before the pool is deleted.
    host_pool* scratch = host::xmpoolc(0, 1024, 0);
    std::int32_t count = 0;
    say_chunk* first = nullptr;
    status_t st = (quoted ? host::xowrsyq : host::xowrsod)(owner(), scratch, tree, 200, 200, &count, &first);
    // A failure yields a text of its own, so that it cannot be mistaken for a tree that prints as
    // nothing.
    std::string out = st_failed(st) ? "<print failed>" : "";
    for (say_chunk* c = first; c != nullptr && !st_failed(st); c = c->next)
      out.append(c->text(), static_cast<std::size_t>(c->used));
    host::xmpoold(scratch);
    return out;
  }
  void stop(platform::host& h) {
    if (module == nullptr) return;
    // Ends the WHERE work of the owner while the code for it is still loaded; the unload has to
    // come after.
    host::xowrterm(owner());
    h.unload(module);
    module = nullptr;
  }
};

}  // namespace qis_fixture

// Stand-ins under family "ostest" for objects stored under an object-store
// node (register objstore_entry for it):
//   stored   restores itself from the node's directory (item 0 the directory
//            token): reads the u32 of item "payload" into its block;
//   inert    binds no restore method.
namespace qis_fixture {

struct stored_block {
  std::uint32_t payload;
  void* owner;
};

inline status_t stored_restore(void* object, const method_context* context, std::int32_t, std::int32_t count,
                               argument_item* items) {
  // Item 3 is read as the owner further down, so fewer than four items cannot be served.
  if (count < 4) return ST_TOO_FEW_ITEMS;
  auto* b = module_block<stored_block>(object, context);
  void* token = nullptr;
  status_t st = host::xysopen(items[0].address, &token, "payload", 7, nullptr, 16, 1, nullptr);
  // A missing payload item ends here, with the block left as it was.
  if (st_failed(st)) return st;
  st = host::xysread(token, "i", &b->payload);
  // The item is closed whether or not the read worked, and the read's status is the one returned.
  // The owner is also set in both cases.
  host::xysclos(token, 0);
  b->owner = items[3].address;
  return st;
}

inline status_t objstore_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "stored") {
    static const qis::class_declaration decl{"OSTEST", "STORED", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_RESTORE}};
    static const qis::method_to_bind binds[] = {{OM_RESTORE, &stored_restore, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, sizeof(stored_block), {}, binds};
  } else if (name == "inert") {
    static const qis::class_declaration decl{"OSTEST", "INERT", "BASE.OBJECT", nullptr, false, 0, 0, 0, 0, 0, 0};
    // No rows and no bindings, so the class can be instantiated but adds no method of its own.
    d = {&decl, {}, {}, 8, {}, {}};
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

}  // namespace qis_fixture

// Under family "ostest" too: a manager whose OM_NEW_INSTANCE makes a
// "lines" object whatever family and class it is asked for (it records
// them in made_requests), and "lines", whose OM_ADD collects a listing:
// texts join the current line, control -2 ends it, -3 and -4 add "[" and
// "]" lines, -5 keeps the line open.
namespace qis_fixture {

// Holds finished lines only; text that no -2 has ended yet is not here.
inline std::vector<std::string> dumped_lines;
inline std::vector<std::string> made_requests;

inline status_t lines_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Static, so that a line can be built up over several calls; the object is ignored, and all
  // instances write to the same line. The texts "a" and "b" followed by -2 give the one line "ab".
  // Text left without a -2 is carried into the next call, even in another test.
  static std::string current;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].type == ITEM_TEXT) {
      current.append(static_cast<const char*>(items[i].counted.address), items[i].counted.length);
    } else if (items[i].value == -2) {
      dumped_lines.push_back(current);
      current.clear();
    } else if (items[i].value == -3 || items[i].value == -4) {
      // The bracket is pushed at once and the open line is left alone: "x", -3, -2 gives "[" first
      // and then "x". Any other control, -5 among them, matches no branch and changes nothing.
      dumped_lines.push_back(items[i].value == -3 ? "[" : "]");
    }
  }
  return ST_OK;
}

inline status_t manager_new_instance(void*, const method_context*, std::int32_t, std::int32_t count,
                                     argument_item* items) {
  if (count < 3) return ST_TOO_FEW_ITEMS;
  // Items 0 and 1 are taken by position as family and class and joined with a dot. This happens
  // before the object is made, so a request is recorded even if making it fails.
  made_requests.push_back(std::string(static_cast<const char*>(items[0].counted.address), items[0].counted.length) +
                          "." +
                          std::string(static_cast<const char*>(items[1].counted.address), items[1].counted.length));
  argument_item make[3] = {make_text_item(KEY_FAMILY, "ostest", 6), make_text_item(KEY_CLASS, "lines", 5),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  // Sent to the session's root and not to the manager, whose own OM_NEW_INSTANCE is this very
  // function. It needs a session, and listing_entry registered under "ostest", as objstore_entry
  // does not know "lines".
  status_t st = qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 3, make);
  items[2] = make_address_item(0, ITEM_OBJECT, make[2].address);
  return st;
}

// Names it does not know go on to objstore_entry, so registering this one function serves "stored"
// and "inert" as well as "lines" and "manager".
inline status_t listing_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  qis::class_definition d{};
  if (name == "lines") {
    static const qis::class_declaration decl{"OSTEST", "LINES", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_ADD}};
    static const qis::method_to_bind binds[] = {{OM_ADD, &lines_add, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else if (name == "manager") {
    static const qis::class_declaration decl{"OSTEST", "MANAGER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_NEW_INSTANCE}};
    static const qis::method_to_bind binds[] = {{OM_NEW_INSTANCE, &manager_new_instance, BIND_INSTANCE_METHOD}};
    d = {&decl, rows, {}, 8, {}, binds};
  } else {
    return objstore_entry(operation, request);
  }
  return qis::define_class(r, d);
}

}  // namespace qis_fixture
