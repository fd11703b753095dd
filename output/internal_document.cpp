// The internal-document copy (see internal_document.h).
//
// The copy works on a chain of document items: R is the current item and
// T the output object that reads it back, D T's data object. Each step
// that makes a new table publishes it into the document, deletes the old T,
// releases the old R and reads the new table back as the next R and T.
// Every way out (success or failure) releases what the copy holds: the
// ended output, the helpers, the template's collections and iterators, the
// expression-operator object, the last T and R.
//
// Computed variables (phase 2) are resolved against the new table N with
// Resolve_variables: a name that is a numeric scalar becomes a constant, a
// name of a column a reference into N's row buffer. A variable that names
// a column becomes a double column, filled per row by evaluating its
// expression over the row built so far (so it may name columns copied or
// computed before it); one that names no column is evaluated once and
// becomes a scalar of the table.
//
// A column of a new table is filled from the reader's value slot of its
// source column by the source column's storage type: a 16- or 32-bit
// integer becomes a double, anything else is copied as it is.
#include "output/internal_document.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/columns.h"
#include "host/computed_variables.h"
#include "host/expression_operators.h"
#include "host/ids.h"
#include "host/internal_document.h"
#include "host/status.h"
#include "host/kernel_text.h"
#include "host/stub.h"
#include "host/supervisor_memory.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "output/document_paths.h"
#include "output/graph_columns.h"
#include "output/manager.h"
#include "runtime/methods.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

argument_item reference(std::uint16_t key, void* a) { return reference_item(key, a); }

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  return get_object_attributes(object, count, items);
}

// A null object counts as already deleted, so the destructor can pass helpers and iterators that
// were not made. The call goes straight to the delete cell of the object's class, with the
// caller's items passed on.
status_t delete_object(void* object, std::int32_t count = 0, argument_item* items = nullptr) {
  if (object == nullptr) return ST_OK;
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// The OM_NEW_COL items that declare a source column again in a new table:
// its name, label, format, flag, width, decimals and properties, with the
// re-declared type and length (also given back).
std::vector<argument_item> redeclaration(const data_column* c, std::int32_t* type, std::int32_t* length) {
  // The type and length come from redeclared_type and go back to the caller as well, which needs
  // the length for the matching column_copy entry.
  redeclared_type(c, type, length);
  std::vector<argument_item> col = {handle_item(KEY_NAME, c->name),    handle_item(KEY_LABEL, c->label),
                                    make_int_item(KEY_TYPE, *type),    handle_item(KEY_FORMAT, c->format),
                                    make_int_item(KEY_LENGTH, *length), make_int_item(KEY_COLUMN_FLAG, c->best_kind)};
  // A negative width or number of decimals is left out of the declaration. Zero is a real value
  // and is passed on.
  if (c->width >= 0) col.push_back(make_int_item(KEY_WIDTH, c->width));
  if (c->effective_decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c->effective_decimals));
  if (c->properties != nullptr) col.push_back(object_item(KEY_COLUMN_PROPERTIES, c->properties));
  return col;
}

// One column of a new table: where its value comes from.
struct column_copy {
  // Address of the value slot the reader fills for the source column. It is null for a computed
  // column, and in phase1 it stays null until the second attach.
  const void* source;
  std::int32_t length;       // bytes of the new column's value
  std::int32_t source_type;  // storage type of the source column
  // Null marks a copied column. When it is set, the fill step in computed_of_level evaluates it
  // and does not look at source.
  where_node* expression = nullptr;  // a computed column's (the computed list owns it)
};

void copy_value(const column_copy& c, std::uint8_t* to) { copy_redeclared(c.source, c.source_type, c.length, to); }

// Everything one copy holds; released by the destructor on every path.
struct copy_run {
  void* manager;
  manager_block* m;
  // The pool, the document and the anchor are borrowed. The destructor uses the first two to
  // release other things but deletes none of the three.
  host_pool* pool = nullptr;
  void* document = nullptr;
  void* anchor = nullptr;
  void* reader = nullptr;
  void* writer = nullptr;
  void* exp_op = nullptr;
  void* operators = nullptr;
  void* operator_iterator = nullptr;
  void* variables = nullptr;
  void* variable_iterator = nullptr;
  void* computed = nullptr;
  void* computed_iterator = nullptr;
  // Cleared just before copy_graph deletes the output itself, so that the destructor does not
  // delete it a second time.
  void* ended = nullptr;  // the ended output until it is deleted
  void* table_output = nullptr;       // T
  document_item* table_item = nullptr;  // R
  text_handle name = nullptr, label = nullptr;
  // Handles of the key names ___NOBS___ and ___LEVEL___, not the counts or levels themselves. They
  // are the keys under which row counts and computed levels are stored in scalars and column
  // properties.
  text_handle nobs = nullptr, level = nullptr;

  copy_run(void* manager_object) : manager(manager_object), m(output_manager_of(manager_object)) {}
  copy_run(const copy_run&) = delete;
  copy_run& operator=(const copy_run&) = delete;

  // The ended output goes first, then T and R, then the helpers. Iterators come before the
  // collections they walk. Pointers that were not set are null and pass through delete_object
  // without effect, so the same code serves a copy that stopped at an early step.
  ~copy_run() {
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    if (ended != nullptr) delete_object(ended, 1, &keep_pool);
    drop_table();
    for (void* o : {reader, writer, exp_op, operator_iterator, operators, computed_iterator, computed, variable_iterator,
                    variables})
      delete_object(o);
  }

  // Deletes T and releases R.
  void drop_table() {
    // T is deleted before the item it was read from is released. Both pointers are cleared, so a
    // second call does nothing; final_output depends on this, because it drops the table and the
    // destructor calls here again.
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    if (table_output != nullptr) delete_object(table_output, 1, &keep_pool);
    table_output = nullptr;
    if (table_item != nullptr && document != nullptr) {
      argument_item release = reference(0, table_item);
      wobmth(document, nullptr, OM_IDOC_2424, 1, &release);
    }
    table_item = nullptr;
  }

  void* string_manager() const { return m->string_manager; }

  status_t make(void* at, const char* family, const char* cls, std::vector<argument_item> more, void** out) {
    return new_instance(at, family, cls, more, out);
  }

  // The path text of a document item (from the pool; the caller frees it).
  status_t path_of(document_item* item, std::string& text) {
    char* path = nullptr;
    std::int32_t length = 0;
    // A null item is turned into a null path node instead of being dereferenced. The text comes
    // back in pool storage with its length.
    status_t st = docforp(pool, item == nullptr ? nullptr : static_cast<path_node*>(item->path), '\\', nullptr, 0,
                          &path, &length);
    if (st_failed(st)) return st;
    text.assign(path, static_cast<std::size_t>(length));
    // The buffer goes back to the pool once its characters are copied. The size given is at least
    // 1, so an empty path still releases one byte rather than zero.
    pool->release(pool, path, static_cast<std::uint32_t>(std::max(length, 1)), 0);
    return ST_OK;
  }

  // Reads the table at path back: the new R and T, the old ones gone.
  status_t read_back(const std::string& path) {
    // The first two items are empty slots that the document fills with the new R and T. The table
    // is found by its path text, so the caller needs no pointer to the item it has just finished.
    argument_item table[5] = {reference(0, nullptr), object_item(0, nullptr),
                              make_text_item(KEY_DOC_NAME, path.data(), static_cast<std::uint16_t>(path.size())),
                              make_address_item(KEY_2561, ITEM_ADDRESS, pool), object_item(KEY_STRING_MANAGER, string_manager())};
    status_t st = wobmth(document, nullptr, OM_IDOC_NEW_TABLE, 5, table);
    if (st_failed(st)) return st;
    // The old pair is dropped once the new one has been read. If the read fails, T and R still
    // hold the old table and the destructor releases them.
    drop_table();
    table_item = static_cast<document_item*>(table[0].address);
    table_output = table[1].address;
    return st;
  }

  // T's data object and owner data; D's column list and count.
  struct source {
    // These pointers describe the current T. publish replaces T through read_back, so a source
    // taken before a publish must not be used after it; the steps that need one call source_of
    // again.
    void* data = nullptr;
    void* owner = nullptr;
    void* scalars = nullptr;  // D's
    data_column* columns = nullptr;
    std::int32_t count = 0;
  };
  status_t source_of(source& s) {
    // Two questions are asked in turn: T gives its data object and owner data, then the data
    // object gives its scalars and columns. A table without a data object is a failure, so callers
    // may use data unchecked, while scalars can be null and has to be tested.
    argument_item t[2] = {object_item(KEY_DATA_OBJECT, nullptr), make_address_item(KEY_OWNER_DATA, ITEM_ADDRESS, nullptr)};
    if (status_t st = get_attributes(table_output, 2, t); st_failed(st)) return st;
    s.data = t[0].address;
    s.owner = t[1].address;
    if (s.data == nullptr) return ST_FAIL;
    argument_item d[3] = {object_item(KEY_SCALAR, nullptr), make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr),
                          make_int_item(KEY_NCOLS, 0)};
    if (status_t st = get_attributes(s.data, 3, d); st_failed(st)) return st;
    s.scalars = d[0].address;
    s.columns = static_cast<data_column*>(d[1].address);
    s.count = d[2].value;
    return ST_OK;
  }

  // Attaches the reader to the source's data object and gives back the row count. list_key is used
  // only together with a list: phase1 passes its selected columns under KEY_SORT_SPEC,
  // final_output its computed columns under KEY_TMPL_FLAG_2276.
  status_t attach(const source& s, std::uint16_t list_key, const std::vector<std::int32_t>* list, std::int64_t* rows) {
    std::vector<argument_item> a = {object_item(0, s.data), object_item(0, string_manager()),
                                    make_address_item(0, ITEM_ADDRESS, s.owner)};
    // A null list adds no item, whereas an empty list is still sent as an array of length 0. The
    // array is passed by address, so the vector must last through the call.
    if (list != nullptr) {
      argument_item l{};
      l.key = list_key;
      l.type = ITEM_ARRAY_2;
      l.counted.length = static_cast<std::uint16_t>(list->size());
      l.counted.address = list->data();
      a.push_back(l);
    }
    if (status_t st = wobmth(reader, nullptr, OM_ATTACH, static_cast<std::int32_t>(a.size()), a.data()); st_failed(st))
      return st;
    // The count is asked for as a double, but the answer may come back with another item type.
    // Both forms are read, and a double is cut to a whole number.
    argument_item n = double_item(KEY_RESULT_ROWS, 0);
    if (status_t st = wobmth(reader, nullptr, OM_GET_ATTRIBUTES, 1, &n); st_failed(st)) return st;
    *rows = static_cast<std::int64_t>(n.type == ITEM_DOUBLE ? n.real : n.value);
    return ST_OK;
  }

  // Publishes the new data object N, its row buffer filled by fill before
  // each row, and reads it back.
  template <typename Fill>
  status_t publish(void* n, std::int64_t rows, Fill fill) {
    // The anchor's KEY_2399 item goes into the first slot of the next call as the parent. The same
    // slot then gives back the new node, so made[0] is both input and output.
    argument_item parent = reference(KEY_2399, nullptr);
    if (status_t st = get_attributes(anchor, 1, &parent); st_failed(st)) return st;
    std::string_view name = text(this->name), label = text(this->label);
    argument_item made[2] = {reference(0, parent.address),
                             make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size()))};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_2518, 2, made); st_failed(st)) return st;
    auto* node = static_cast<document_item*>(made[0].address);
    argument_item describe[6] = {reference(0, node), make_int_item(0, 2), make_int_item(0, 4097), object_item(0, nullptr),
                                 make_boolean_item(KEY_2417, false),
                                 make_text_item(KEY_LABEL, label.data(), static_cast<std::uint16_t>(label.size()))};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_780, 6, describe); st_failed(st)) return st;
    // Loads the first source row before the loop, because fill reads the reader's current row.
    // With 3 rows the reader gets 4 OM_NEXT calls, this one and one after each of 3 puts; with 0
    // rows it gets this one and nothing is put.
    if (status_t st = wobmth(reader, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
    text_handle table_template = qisstxt(string_manager(), "Base.Document.Table", 19);
    argument_item args[5] = {object_item(0, nullptr), object_item(KEY_DATA_OBJECT, n), handle_item(KEY_NAME, this->name),
                             handle_item(KEY_LABEL, this->label), handle_item(KEY_TEMPLATE, table_template)};
    // The output's own arguments travel as one counted list under KEY_ARGS. The length must match
    // the number of entries in args, which lives on this frame and has to last until make returns.
    argument_item nested{};
    nested.key = KEY_ARGS;
    nested.type = ITEM_ITEM_LIST;
    nested.counted.length = 5;
    nested.counted.address = args;
    void* o = nullptr;
    if (status_t st = make(m->root, "qis", "output",
                           {make_address_item(KEY_POOL, ITEM_ADDRESS, pool), object_item(KEY_STRING_MANAGER, string_manager()),
                            object_item(KEY_SCALAR, nullptr), object_item(KEY_OUTPUT_OWNER, nullptr), nested},
                           &o);
        st_failed(st))
      return st;
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    void* transfer = nullptr;
    bool writing = false;
    // Undoes the steps taken so far, latest first: the transfer if one is open, the writer if it
    // was set up, then the output object and the new node. The caller gets the status that caused
    // the failure, not one from the undoing. N is left alone, since the guard in the calling
    // method deletes it.
    auto abandon = [&](status_t st) {
      if (transfer != nullptr) {
        argument_item t = make_address_item(0, ITEM_ADDRESS, transfer);
        wobmth(n, nullptr, OM_TERM_TRANSFER, 1, &t);
      }
      if (writing) wobmth(writer, nullptr, OM_DETACH, 0, nullptr);
      delete_object(o, 1, &keep_pool);
      argument_item release = reference(0, node);
      wobmth(document, nullptr, OM_IDOC_2519, 1, &release);
      return st;
    };
    // OM_ADD_OUTPUT receives this descriptor by address, and the same one is joined to the node
    // and later passed to OM_END_OUTPUT. It must therefore stay in place until the output has been
    // ended.
    output_descriptor d{};
    argument_item add = reference(0, &d);
    if (status_t st = wobmth(o, nullptr, OM_ADD_OUTPUT, 1, &add); st_failed(st)) return abandon(st);
    // The writer gets the address of the node's store, not its value, so the node has to be held
    // for as long as the writer is attached.
    argument_item setup[4] = {object_item(0, n), object_item(0, string_manager()),
                              make_address_item(0, ITEM_ADDRESS, &node->store), object_item(0, document)};
    if (status_t st = wobmth(writer, nullptr, OM_HELPER_SETUP, 4, setup); st_failed(st)) return abandon(st);
    writing = true;
    argument_item join[2] = {reference(0, node), reference(0, &d)};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_2427, 2, join); st_failed(st)) return abandon(st);
    // Registers the writer as a reader of N, with OM_HELPER_ROWS as the method to call. That is
    // how a row put into N reaches the new document table. The first item gives back the transfer,
    // which is needed to end it again.
    argument_item reg[3] = {make_address_item(KEY_TRANSFER, ITEM_ADDRESS, nullptr), object_item(KEY_READER, writer),
                            make_int_item(KEY_READER_METHOD, OM_HELPER_ROWS)};
    if (status_t st = wobmth(n, nullptr, OM_INIT_TRANSFER, 3, reg); st_failed(st)) return abandon(st);
    transfer = reg[0].address;
    // fill writes the bound row buffer, the put passes that row on, and only then does the reader
    // move. Moving the reader earlier would overwrite the source values before they are copied.
    for (std::int64_t r = 0; r < rows; ++r) {
      fill();
      if (status_t st = wobmth(n, nullptr, OM_PUT, 0, nullptr); st_failed(st)) return abandon(st);
      if (status_t st = wobmth(reader, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return abandon(st);
    }
    std::string path;
    // read_back looks the table up by path, so the path is copied out while the node is still
    // held.
    if (status_t st = path_of(node, path); st_failed(st)) return abandon(st);
    // KEY_DELETE 0 keeps N in existence after it is terminated. The transfer is still ended
    // through N below, and the owned guard of the calling method deletes it later.
    argument_item keep = make_int_item(KEY_DELETE, 0);
    if (status_t st = wobmth(n, nullptr, OM_TERM, 1, &keep); st_failed(st)) return abandon(st);
    argument_item t = make_address_item(0, ITEM_ADDRESS, transfer);
    if (status_t st = wobmth(n, nullptr, OM_TERM_TRANSFER, 1, &t); st_failed(st)) return abandon(st);
    // Cleared so that a failure in one of the next steps does not make abandon end the same
    // transfer twice.
    transfer = nullptr;
    if (status_t st = wobmth(writer, nullptr, OM_HELPER_FINISH, 0, nullptr); st_failed(st)) return abandon(st);
    argument_item end = reference(0, &d);
    if (status_t st = wobmth(o, nullptr, OM_END_OUTPUT, 1, &end); st_failed(st)) return abandon(st);
    wobmth(writer, nullptr, OM_DETACH, 0, nullptr);
    writing = false;
    delete_object(o, 1, &keep_pool);
    o = nullptr;
    // The first call takes both items; the second is given a count of 1 and so sees just the node.
    argument_item finish[2] = {reference(0, node), make_boolean_item(KEY_2425, true)};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_2424, 2, finish); st_failed(st)) return st;
    if (status_t st = wobmth(document, nullptr, OM_IDOC_2517, 1, finish); st_failed(st)) return st;
    // The reader is still attached to the data object of the old T, which read_back deletes. It
    // has to let go first, and the next step attaches it to the new table.
    wobmth(reader, nullptr, OM_DETACH, 0, nullptr);
    return read_back(path);
  }

  // Gives a view of the string manager's own characters, not a copy. A null handle, a failed
  // lookup or a null text gives an empty view, so an output without a name or label is published
  // with an empty one.
  std::string_view text(text_handle h) const {
    const char* t = nullptr;
    std::int32_t n = 0;
    if (h == nullptr || st_failed(qisgstr(string_manager(), h, &t, &n)) || t == nullptr) return {};
    return {t, static_cast<std::size_t>(n)};
  }

  // A failure leaves null in out. Success can give null too, so callers test the pointer before
  // they make an iterator. The collection then belongs to the copy, which deletes it.
  status_t template_collection(void* graph_template, std::uint16_t key, void** out) {
    argument_item get = object_item(key, nullptr);
    status_t st = wobmth(graph_template, nullptr, OM_OBJ_3673, 1, &get);
    *out = st_failed(st) ? nullptr : get.address;
    return st;
  }

  status_t iterator_of(void* collection, void** out) {
    argument_item it = object_item(0, nullptr);
    status_t st = wobmth(collection, nullptr, OM_NEW_ITERATOR, 1, &it);
    *out = st_failed(st) ? nullptr : it.address;
    return st;
  }

  // A new scalar collection of the copy's own whose parent scope is the
  // source's scalars (when it has any); deleted again when the link fails.
  status_t linked_scalars(const source& s, void** out) {
    *out = nullptr;
    void* scalars = nullptr;
    if (status_t st = make(m->root, "Collection", "AssociativeArray",
                           {make_address_item(KEY_POOL, ITEM_ADDRESS, pool), make_int_item(KEY_COLL_162, 0)}, &scalars);
        st_failed(st))
      return st;
    // The link is sent to the source's collection with the new one as its argument. Later
    // additions are sent to the new collection, so they are not written to D's scalars.
    if (s.scalars != nullptr) {
      argument_item link = object_item(0, scalars);
      if (status_t st = wobmth(s.scalars, nullptr, OM_LINK_COLLECTION, 1, &link); st_failed(st)) {
        delete_object(scalars);
        return st;
      }
    }
    *out = scalars;
    return ST_OK;
  }

  status_t phase1(std::int32_t variable_count);
  // The count goes both in and out. Handled variables are removed from the collection, and the
  // caller needs the reduced count for the next level.
  status_t computed_of_level(std::int32_t level, std::int32_t* computed_count);
  status_t declare_copies(const source& s, void* n, std::vector<column_copy>& copies);
  status_t bind_row(void* n, std::vector<std::uint8_t>& row, std::vector<std::uint8_t*>& at);
  status_t operators_of_level(std::int32_t level, std::int32_t* operator_count);
  status_t final_output(const output_descriptor* d, std::int32_t count, argument_item* items, std::int32_t* doc_copy);
};

// Builds a table of just the columns that the template's variables select, in the order in which
// they are first selected. The reader is attached twice: first to learn the row count, which must
// be a scalar before N is made, and then with the list of selected columns. Entry i of numbers and
// of copies both describe column i + 1 of N, so the two must grow together.
status_t copy_run::phase1(std::int32_t variable_count) {
  source s;
  if (status_t st = source_of(s); st_failed(st)) return st;
  if (status_t st = iterator_of(variables, &variable_iterator); st_failed(st)) return st;
  std::int64_t rows = 0;
  if (status_t st = attach(s, 0, nullptr, &rows); st_failed(st)) return st;
  // S: a collection of the copy's own whose parent scope is D's scalars;
  // the new table owns it.
  void* scalars = nullptr;
  if (status_t st = linked_scalars(s, &scalars); st_failed(st)) return st;
  // Stores the row count as the scalar ___NOBS___. copy_graph looks for this scalar and skips
  // phase 1 for a table that has it.
  argument_item nobs_value[2] = {handle_item(KEY_SCALAR, nobs), double_item(KEY_VALUE, static_cast<double>(rows))};
  void* n = nullptr;
  status_t made = wobmth(scalars, nullptr, OM_ADD, 2, nobs_value);
  if (!st_failed(made))
    made = make(manager, "qis", "data",
                {make_address_item(KEY_POOL, ITEM_ADDRESS, pool), make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                 handle_item(KEY_NAME, name), object_item(KEY_SCALAR, scalars)},
                &n);
  // Until N exists the scalars belong to this method, so a failure of either step deletes them
  // here. Once N is made it owns them, and deleting them separately would free them twice.
  if (st_failed(made)) {
    delete_object(scalars);
    return made;
  }
  // N is the copy's until its table is read back.
  struct owned {
    void* object;
    // This also runs after a successful publish, which terminates N but leaves the object for its
    // caller to delete.
    ~owned() { delete_object(object); }
  } table{n};
  // One entry per column of N: a variable selects at most one column, and
  // variables that select one column share it.
  std::vector<std::int32_t> numbers;
  std::vector<column_copy> copies;
  // A negative count would turn into a huge unsigned size and make reserve throw, so it is raised
  // to 0. The loop below does nothing for such a count.
  numbers.reserve(static_cast<std::size_t>(std::max(variable_count, 0)));
  for (std::int32_t v = 0; v < variable_count; ++v) {
    argument_item entry[2] = {handle_item(KEY_ENTRY_KEY, nullptr), make_int_item(KEY_ENTRY_VALUE, 0)};
    if (status_t st = get_attributes(variable_iterator, 2, entry); st_failed(st)) return st;
    // The iterator moves on before the entry is examined, so the continue statements below cannot
    // leave it standing on the same variable.
    if (status_t st = wobmth(variable_iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
    auto k = static_cast<text_handle>(entry[0].address);
    const std::int32_t kind = entry[1].value;
    text_handle wanted = nullptr;
    // Kind 2 names its column indirectly: the variable is a scalar whose text is the column name.
    // Kind 5 is itself the column name. With a scalar X holding the text Age, a kind 2 variable X
    // and a kind 5 variable Age both select column Age. Other kinds select no column and are
    // passed over.
    if (kind == 2) {
      argument_item found{};
      if (st_failed(qisscvl(&found, scalars, k, 1)) || found.type != ITEM_TEXT || found.counted.address == nullptr)
        continue;
      wanted = qisstxt(string_manager(), static_cast<const char*>(found.counted.address), found.counted.length);
    } else if (kind == 5) {
      wanted = k;
    } else {
      continue;
    }
    // Names are compared by folded_crc, not by their characters. A column without a name matches
    // just a null wanted name. The first match wins, and a variable that matches no column is
    // skipped without failing the copy.
    data_column* c = s.columns;
    while (c != nullptr && (c->name == nullptr ? wanted != nullptr : c->name->folded_crc != (wanted == nullptr ? 0 : wanted->folded_crc)))
      c = c->next;
    if (c == nullptr) continue;
    // A column another variable brought in already is shared: the
    // variable's name joins the column's properties, and N gets the
    // column once (a second declaration would repeat its name).
    const auto taken = std::find(numbers.begin(), numbers.end(), c->number);
    if (taken != numbers.end()) {
      // A kind 5 variable has the column's own name, so there is nothing to add to the column.
      if (kind != 2) continue;
      argument_item drop = handle_item(KEY_SCALAR, k);
      wobmth(n, nullptr, OM_DELETE_SCALARS, 1, &drop);
      // Column numbers of N start at 1 while positions in numbers start at 0: a column found at
      // position 2 is column 3 of N.
      argument_item set[3] = {make_int_item(KEY_COLUMN_NUMBER, static_cast<std::int32_t>(taken - numbers.begin()) + 1),
                              handle_item(KEY_SCALAR, k), handle_item(KEY_VALUE, wanted)};
      if (status_t st = wobmth(n, nullptr, OM_SET_COL, 3, set); st_failed(st)) return st;
      continue;
    }
    std::int32_t type = 0, length = 0;
    std::vector<argument_item> col = redeclaration(c, &type, &length);
    // Gives the column its row count, which Resolve_variables later reads to work out
    // maximum_rows. A column that has properties was already declared with them, so the pair is
    // not added there.
    if (c->properties == nullptr) {
      col.push_back(handle_item(KEY_SCALAR, nobs));
      col.push_back(double_item(KEY_VALUE, static_cast<double>(rows)));
    }
    // Records the variable's name in the column's properties with the column name as its value,
    // and takes it out of N's scalars. Resolve_variables uses the pair to get from X to Age, for
    // instance, and then to the column itself.
    if (kind == 2) {
      col.push_back(handle_item(KEY_SCALAR, k));
      col.push_back(handle_item(KEY_VALUE, wanted));
      argument_item drop = handle_item(KEY_SCALAR, k);
      wobmth(n, nullptr, OM_DELETE_SCALARS, 1, &drop);
    }
    if (status_t st = wobmth(n, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
      return st;
    // Both lists grow only after N has accepted the column, which keeps their positions in step
    // with N's column numbers. The source address is filled in further down.
    numbers.push_back(c->number);
    copies.push_back(column_copy{nullptr, length, c->storage_type});
  }
  // The iterator goes before the collection it walks, and both pointers are cleared so that the
  // destructor does not delete them again.
  delete_object(variable_iterator);
  variable_iterator = nullptr;
  delete_object(variables);
  variables = nullptr;
  if (status_t st = attach(s, KEY_SORT_SPEC, &numbers, &rows); st_failed(st)) return st;
  // The source addresses are known once the reader is attached.
  for (std::size_t i = 0; i < numbers.size(); ++i)
    for (data_column* c = s.columns; c != nullptr; c = c->next)
      if (c->number == numbers[i]) copies[i].source = c->source;
  // N is given addresses inside this buffer, so it must outlive publish and must not be resized
  // after bind_row.
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t*> at;
  if (status_t st = bind_row(n, row, at); st_failed(st)) return st;
  return publish(n, rows, [&] {
    for (std::size_t i = 0; i < copies.size() && i < at.size(); ++i) copy_value(copies[i], at[i]);
  });
}

// Declares the columns of the current table in N in their order and adds one entry to copies for
// each, so positions match. The source addresses are taken here, so the reader must be attached
// before this is called.
status_t copy_run::declare_copies(const source& s, void* n, std::vector<column_copy>& copies) {
  for (data_column* c = s.columns; c != nullptr; c = c->next) {
    std::int32_t type = 0, length = 0;
    std::vector<argument_item> col = redeclaration(c, &type, &length);
    if (status_t st = wobmth(n, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
      return st;
    copies.push_back(column_copy{c->source, length, c->storage_type});
  }
  return ST_OK;
}

// Ends the declaration of N's columns and ties N to a row buffer. Columns must be declared before
// this call, because the buffer's size and the offsets are read from N after OM_INIT. at[i] is
// then where the value of column i + 1 is written.
status_t copy_run::bind_row(void* n, std::vector<std::uint8_t>& row, std::vector<std::uint8_t*>& at) {
  if (status_t st = wobmth(n, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  argument_item layout[2] = {make_int_item(KEY_335, 0), make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr)};
  if (status_t st = get_attributes(n, 2, layout); st_failed(st)) return st;
  // The buffer is zeroed and has 8 bytes more than the length N reports, with that length taken as
  // at least 1: a length of 24 gives 32 bytes and a length of 0 gives 9. It gets its full size
  // here, before addresses into it are handed out.
  row.assign(static_cast<std::size_t>(std::max(layout[0].value, 1)) + 8, 0);
  at.clear();
  std::int32_t number = 1;
  for (auto* c = static_cast<data_column*>(layout[1].address); c != nullptr; c = c->next, ++number) {
    at.push_back(row.data() + c->row_offset);
    argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, number),
                            make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data() + c->row_offset)};
    if (status_t st = wobmth(n, nullptr, OM_SET_COL, 2, set); st_failed(st)) return st;
  }
  return ST_OK;
}

// The computed variables of one level: a new table with every column of
// the current one and a column per variable that names a column; the
// others become scalars of it.
status_t copy_run::computed_of_level(std::int32_t level, std::int32_t* computed_count) {
  // Looks for the first variable of this level before making anything, so a level without one
  // costs no new table. The break skips both the iterator's move and the increment: if the third
  // variable is the first match, scanned is 2 and the iterator still stands on it, where the
  // second loop takes over.
  std::int32_t scanned = 0;
  bool found = false;
  for (; scanned < *computed_count && !found; ++scanned) {
    argument_item get = reference(KEY_OPERATOR, nullptr);
    if (status_t st = get_attributes(computed_iterator, 1, &get); st_failed(st)) return st;
    const auto* v = static_cast<const computed_variable*>(get.address);
    if (v != nullptr && v->level == level) {
      found = true;
      break;
    }
    if (status_t st = wobmth(computed_iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
  }
  // The search ran to the end of the collection, so the iterator is put back to the start for the
  // next level.
  if (!found) return wobmth(computed_iterator, nullptr, OM_RESET, 0, nullptr);

  source s;
  if (status_t st = source_of(s); st_failed(st)) return st;
  std::int64_t rows = 0;
  if (status_t st = attach(s, 0, nullptr, &rows); st_failed(st)) return st;
  void* scalars = nullptr;
  if (status_t st = linked_scalars(s, &scalars); st_failed(st)) return st;
  void* n = nullptr;
  if (status_t st = make(manager, "qis", "data",
                         {make_address_item(KEY_POOL, ITEM_ADDRESS, pool), make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                          handle_item(KEY_NAME, name), object_item(KEY_SCALAR, scalars)},
                         &n);
      st_failed(st)) {
    delete_object(scalars);
    return st;
  }
  struct owned {
    void* object;
    ~owned() { delete_object(object); }
  } table{n};
  std::vector<column_copy> copies;
  if (status_t st = declare_copies(s, n, copies); st_failed(st)) return st;

  task_control_record* owner = host::xmpownr(pool);
  // Record passed when an expression that names no column is evaluated. The evaluator takes a
  // record address, but such an expression has no column offsets to read from it.
  std::uint8_t constant_record[16] = {};
  for (; scanned < *computed_count; ++scanned) {
    argument_item get = reference(KEY_OPERATOR, nullptr);
    if (status_t st = get_attributes(computed_iterator, 1, &get); st_failed(st)) return st;
    // Moves on before the variable is removed from the collection further down, so the iterator
    // does not stand on an entry that is gone.
    if (status_t st = wobmth(computed_iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
    auto* v = static_cast<computed_variable*>(get.address);
    if (v == nullptr || v->level != level) continue;
    // Names are resolved against N, so a variable computed earlier in this loop is already found
    // there as a column or a scalar. The reference kind starts at 1 and the row count at 0;
    // Resolve_variables raises the count and sets the kind to 5 once a column is named.
    resolution_context context{n, nullptr, 1, string_manager(), 0.0};
    const bool resolved = v->expression != nullptr &&
                          host::xowrcusr(owner, v->expression, &Resolve_variables, &context) == 0;
    // The kind is still 1 if no column was named. The row count is then 0 for an expression
    // without names, or 1 if names became constants, so the value is the same for the whole table
    // and one evaluation is enough.
    if (resolved && context.reference_kind == 1 && context.maximum_rows <= 1.0) {
      where_node result{};
      host::xoweval(v->expression, constant_record, &result);
      // A result that is not a number adds no scalar, and the variable is still removed below.
      if (result.type == WN_LITN) {
        argument_item add[2] = {handle_item(KEY_SCALAR, static_cast<text_handle>(v->name)),
                                double_item(KEY_VALUE, result.litn.value)};
        if (status_t st = wobmth(scalars, nullptr, OM_ADD, 2, add); st_failed(st)) return st;
      }
    } else if (resolved) {
      // The column carries two property pairs. Its row count is the largest among the columns it
      // names, so 50 and 80 give 80. Its level is what final_output later looks for to recognise
      // computed columns.
      std::vector<argument_item> col = {handle_item(KEY_NAME, static_cast<text_handle>(v->name)),
                                        handle_item(KEY_LABEL, static_cast<text_handle>(v->label)),
                                        make_int_item(KEY_TYPE, 5),
                                        make_int_item(KEY_LENGTH, 8),
                                        handle_item(KEY_SCALAR, nobs),
                                        double_item(KEY_VALUE, context.maximum_rows),
                                        handle_item(KEY_SCALAR, this->level),
                                        make_int_item(KEY_VALUE, v->level)};
      // Lets a later expression refer to the column by its label: Resolve_variables finds the
      // label in the properties and replaces it with the column's name.
      if (v->label != nullptr) {
        col.push_back(handle_item(KEY_SCALAR, static_cast<text_handle>(v->label)));
        col.push_back(handle_item(KEY_VALUE, static_cast<text_handle>(v->name)));
      }
      // A column that N refuses does not fail the copy. It gets no entry in copies, because an
      // extra entry would shift the values of the columns after it.
      if (!st_failed(wobmth(n, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data())))
        copies.push_back(column_copy{nullptr, 8, 5, v->expression});
    }
    // A variable of this level is removed whether it became a scalar, a column or neither, so it
    // is not met again at a lower level.
    argument_item remove = reference(KEY_SCALAR, v);
    if (status_t st = wobmth(computed, nullptr, OM_REMOVE, 1, &remove); st_failed(st)) return st;
  }

  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t*> at;
  if (status_t st = bind_row(n, row, at); st_failed(st)) return st;
  // Written to a row where the expression gives no number. Without the global anchor the value is
  // 0.
  const double missing = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing : 0.0;
  status_t st = publish(n, rows, [&] {
    // Goes from left to right in N's column order. The copied columns were declared first, so
    // their values are in the buffer before the first expression is evaluated.
    for (std::size_t i = 0; i < copies.size() && i < at.size(); ++i) {
      if (copies[i].expression == nullptr) {
        copy_value(copies[i], at[i]);
        continue;
      }
      // A computed column reads the row as built so far.
      where_node result{};
      // The name leaves of the expression hold row offsets set by Resolve_variables, so it reads
      // its operands straight from the buffer being filled.
      host::xoweval(copies[i].expression, row.data(), &result);
      const double value = result.type == WN_LITN ? result.litn.value : missing;
      std::memcpy(at[i], &value, 8);
    }
  });
  if (st_failed(st)) return st;
  // The count is read again because variables were removed: with 5 variables and 2 of them on this
  // level, the next level starts with 3. The iterator then returns to the start.
  argument_item left = make_int_item(KEY_COUNT, 0);
  if (status_t g = get_attributes(computed, 1, &left); st_failed(g)) return g;
  *computed_count = left.value;
  return wobmth(computed_iterator, nullptr, OM_RESET, 0, nullptr);
}

// Finds the first operator of the level and starts one run for that level. The run receives the
// whole operator collection and the level number, so the loop stops after it instead of starting a
// run per operator.
status_t copy_run::operators_of_level(std::int32_t level, std::int32_t* operator_count) {
  for (std::int32_t i = 0; i < *operator_count; ++i) {
    argument_item get = reference(KEY_OPERATOR, nullptr);
    if (status_t st = get_attributes(operator_iterator, 1, &get); st_failed(st)) return st;
    const auto* op = static_cast<const exp_op_operator*>(get.address);
    if (op != nullptr && op->level == level) {
      // The first two items carry the current T and R in and the resulting pair out.
      argument_item start[5] = {object_item(0, table_output), reference(0, table_item), object_item(0, operators),
                                make_int_item(0, level), double_item(KEY_RESULT_ROWS, 0)};
      // The run ends the source output and its item on every path.
      table_output = nullptr;
      table_item = nullptr;
      status_t st = wobmth(exp_op, nullptr, OM_START_SOURCE, 5, start);
      // The slots are taken over before the status is tested, so whatever the run left in them is
      // released by the destructor if it failed.
      table_output = start[0].address;
      table_item = static_cast<document_item*>(start[1].address);
      if (st_failed(st)) return st;
      // Read again after the run, since copy_graph uses the count to decide whether a lower level
      // has operators left to look for.
      argument_item n = make_int_item(KEY_COUNT, 0);
      if (status_t s = get_attributes(operators, 1, &n); st_failed(s)) return s;
      *operator_count = n.value;
      break;
    }
    if (status_t st = wobmth(operator_iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
  }
  // Reached both after a run and when the level has no operator; in either case the next level
  // searches from the start.
  return wobmth(operator_iterator, nullptr, OM_RESET, 0, nullptr);
}

// Sends the rows of the last table to an output made with the replaced template. No new table is
// built here: the output is added over D itself, and the rows pass from the reader through D. Once
// the output exists, a failing row does not return at once, because D and the output must still be
// ended.
status_t copy_run::final_output(const output_descriptor* d, std::int32_t count, argument_item* items,
                                std::int32_t* doc_copy) {
  // No further table is published after this point, so the writer can go.
  delete_object(writer);
  writer = nullptr;
  source s;
  if (status_t st = source_of(s); st_failed(st)) return st;
  if (*doc_copy > 0) {
    if (status_t st = wobmth(manager, nullptr, OM_DEST, 0, nullptr); st_failed(st)) return st;
    *doc_copy = 0;
  }
  // Collects the columns that computed_of_level marked with a level above 0. A column of level 2
  // is listed; one of level 0 is not, nor is a copied column without the property.
  std::vector<std::int32_t> computed;
  for (data_column* c = s.columns; c != nullptr; c = c->next) {
    argument_item v{};
    if (c->properties != nullptr && !st_failed(qisscvl(&v, c->properties, level, 1)) && v.type == ITEM_INT &&
        v.value > 0)
      computed.push_back(c->number);
  }
  std::int64_t rows = 0;
  if (status_t st = attach(s, KEY_TMPL_FLAG_2276, &computed, &rows); st_failed(st)) return st;
  argument_item outside = make_boolean_item(KEY_DOC_COPY, true);
  outside.boolean.bit = -1;
  // The first item is the slot for the new output. It can stay null even when the call succeeds,
  // which is why it is tested separately below.
  argument_item add[8] = {object_item(0, nullptr),
                          object_item(KEY_DATA_OBJECT, s.data),
                          handle_item(KEY_TEMPLATE, d->replaced_template_name),
                          outside,
                          handle_item(KEY_NAME, name),
                          handle_item(KEY_LABEL, label),
                          make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                          object_item(KEY_STRING_MANAGER, string_manager())};
  if (status_t st = wobmth(manager, nullptr, OM_ADD_OUTPUT, 8, add); st_failed(st)) return st;
  void* final_output = add[0].address;
  status_t st = ST_OK;
  if (final_output == nullptr) return ST_FAIL;  // refused and reported by the manager
  // The same pattern as in publish, with one row loaded before the loop and the next one after
  // each put. There is no fill step, since the reader is attached to the very object that is being
  // put.
  if (st = wobmth(reader, nullptr, OM_NEXT, 0, nullptr); !st_failed(st))
    for (std::int64_t r = 0; r < rows; ++r) {
      if (st = wobmth(s.data, nullptr, OM_PUT, 0, nullptr); st_failed(st)) break;
      if (st = wobmth(reader, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) break;
    }
  if (!st_failed(st)) {
    wobmth(reader, nullptr, OM_DETACH, 0, nullptr);
    // The caller's path items are filled while the output still exists, and just when the rows
    // went through. A path that cannot be read gives null and is not treated as a failure.
    for (std::int32_t i = 0; items != nullptr && i < count; ++i)
      if (items[i].key == KEY_PATH_OUT) {
        argument_item path = handle_item(KEY_PATH, nullptr);
        items[i].address = st_failed(get_attributes(final_output, 1, &path)) ? nullptr : path.address;
      }
  }
  // D is terminated (and kept) before its read-back output goes, which
  // leaves D to the document while the final output's readers hold it.
  argument_item keep = make_int_item(KEY_DELETE, 0);
  status_t terminated = wobmth(s.data, nullptr, OM_TERM, 1, &keep);
  drop_table();
  argument_item end = object_item(KEY_1863, final_output);
  status_t ended = wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end);
  // The earliest failure is the one reported: first the rows, then the termination of D, then the
  // end of the output.
  if (st_failed(st)) return st;
  if (st_failed(terminated)) return terminated;
  return ended;
}

}  // namespace

namespace {

// Makes the name leaf the numeric constant value.
status_t make_constant(where_node* node, resolution_context* context, double value) {
  // The name part is cleared before the literal is written, so the clearing cannot touch the new
  // value.
  std::memset(&node->name, 0, sizeof node->name);
  node->type = WN_LITN;
  // A negative length marks a number, here one of 8 bytes. Resolve_variables uses the same sign
  // for numeric columns.
  node->length_attribute = -8;
  node->litn.value = value;
  node->litn.date_kind = 0;
  // A constant counts as one row but does not lower a count already taken from a column: 0 becomes
  // 1, while 100 stays 100.
  if (context->maximum_rows == 0.0) context->maximum_rows = 1.0;
  return ST_OK;
}

// Two null names are the same and a null name differs from a real one. Otherwise folded_crc
// decides, as in phase1.
bool same_identity(text_handle a, text_handle b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->folded_crc == b->folded_crc;
}

bool numeric_type(std::int32_t type) { return type == 2 || type == 3 || type == 4 || type == 5; }

}  // namespace

// Turns one name leaf into a constant or a column reference. The scalars of the data object are
// asked first: a number ends the search, while a text replaces the name and the search goes on
// among the columns. If no column matches, a scalar text that reads as a number is the last
// resort. Besides the leaf, it updates the reference kind and row count in the context, which
// computed_of_level reads afterwards.
status_t Resolve_variables(where_node* node, void* context_word) {
  if (node == nullptr) return ST_OK;
  auto* context = static_cast<resolution_context*>(context_word);
  if (context == nullptr || context->data == nullptr) return ST_FAIL;
  argument_item d[3] = {object_item(KEY_SCALAR, nullptr), make_address_item(KEY_COLUMNS, ITEM_REFERENCE, nullptr),
                        make_int_item(KEY_NCOLS, 0)};
  if (status_t st = get_attributes(context->data, 3, d); st_failed(st)) return st;
  void* scalars = d[0].address;
  auto* columns = static_cast<data_column*>(d[1].address);
  const std::int32_t column_count = d[2].value;
  if (node->type != WN_NAME) return ST_FAIL;
  // The stored length is held between 0 and the room of the name field, so a length outside that
  // range cannot make the lookup read beyond the field.
  const std::int32_t length = std::clamp<std::int32_t>(node->name.name_length, 0, WHERE_NAME_ROOM);
  text_handle name = qisstxt(context->string_manager, node->name.name, length);
  if (name == nullptr) return ST_FAIL;
  std::string scalar_text;
  bool scalar_is_text = false;
  if (scalars != nullptr) {
    argument_item v{};
    // The status is not tested. The item starts zeroed, and type 0 is treated as a name that is
    // not among the scalars.
    qisscvl(&v, scalars, name, 1);
    switch (v.type) {
      case 0: {
        // An alias leads from the name to another scalar, which must be a double to be used.
        // computed_of_level passes no alias collection, so the step is skipped for its
        // expressions.
        argument_item alias{}, target{};
        if (context->aliases != nullptr && !st_failed(qisscvl(&alias, context->aliases, name, 1)) &&
            alias.type == ITEM_TEXT_HANDLE && alias.address != nullptr &&
            !st_failed(qisscvl(&target, scalars, static_cast<text_handle>(alias.address), 1)) &&
            target.type == ITEM_DOUBLE)
          return make_constant(node, context, target.real);
        break;
      }
      // Just the low 16 bits count, read with their sign: a value of 65535 gives -1.
      case ITEM_SHORT: return make_constant(node, context, static_cast<std::int16_t>(v.value));
      case ITEM_INT:
      case ITEM_LONG: return make_constant(node, context, v.value);
      case ITEM_DOUBLE: return make_constant(node, context, v.real);
      case ITEM_TEXT:
        if (v.counted.address != nullptr) {
          // The text takes the place of the name, so a scalar X holding Age leads to column Age.
          // It is also kept for the attempt to read it as a number at the end.
          scalar_text.assign(static_cast<const char*>(v.counted.address), v.counted.length);
          name = qisstxt(context->string_manager, scalar_text.data(), static_cast<std::int32_t>(scalar_text.size()));
          scalar_is_text = true;
        }
        break;
      case ITEM_TEXT_HANDLE: {
        const char* t = nullptr;
        std::int32_t n = 0;
        if (v.address != nullptr &&
            !st_failed(qisgstr(context->string_manager, static_cast<text_handle>(v.address), &t, &n)) && t != nullptr) {
          scalar_text.assign(t, static_cast<std::size_t>(std::max(n, 0)));
          name = static_cast<text_handle>(v.address);
          scalar_is_text = true;
        }
        break;
      }
      default: break;
    }
  }
  std::int32_t number = 1;
  for (data_column* c = columns; c != nullptr && number <= column_count; c = c->next, ++number) {
    // The properties of a column can map the name to another one, as phase1 sets up for its
    // variables. If the name is X and column Age maps X to Age, the name becomes Age and matches
    // that same column just below. The replaced name stays in force for the columns that follow.
    if (c->properties != nullptr && name != nullptr) {
      argument_item p{};
      if (!st_failed(qisscvl(&p, c->properties, name, 0)) && p.type == ITEM_TEXT_HANDLE && p.address != nullptr)
        name = static_cast<text_handle>(p.address);
    }
    if (!same_identity(c->name, name)) continue;
    // Raises the row count to that of this column if it is larger, so after several names the
    // context holds the maximum. A column without the property leaves it unchanged.
    if (c->properties != nullptr) {
      argument_item rows{};
      text_handle nobs = qisstxt(context->string_manager, "___NOBS___", 10);
      if (!st_failed(qisscvl(&rows, c->properties, nobs, 0)) && rows.type == ITEM_DOUBLE &&
          rows.real > context->maximum_rows)
        context->maximum_rows = rows.real;
    }
    // Marks the expression as one that names a column, so computed_of_level evaluates it per row
    // even if the column has a single row.
    context->reference_kind = 5;
    // The leaf stays a name leaf. The offset is relative to the start of N's row buffer, which is
    // the record later passed to the evaluator.
    node->name.variable_number = c->number;
    node->name.value_length = static_cast<std::int16_t>(c->length);
    node->name.offset = c->row_offset;
    // A numeric column is a double of its length; a text column its text.
    node->length_attribute =
        static_cast<std::int16_t>(numeric_type(c->storage_type) || c->type == 5 ? -c->length : c->length);
    return ST_OK;
  }
  // Tried after the columns, so a text such as 2020 refers to a column of that name if there is
  // one and becomes the constant 2020 if not.
  if (scalar_is_text) {
    // A scalar text that reads as a number is that constant; any other
    // text leaves the name unresolved.
    double value = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->standard_missing : 0.0;
    host::numeric_input_request request{static_cast<std::int32_t>(scalar_text.size()), scalar_text.data(),
                                        static_cast<std::int32_t>(scalar_text.size()), &value, 8};
    if (host::wzifmn(&request) == 0) return make_constant(node, context, value);
  }
  return ST_FAIL;
}

// Takes over the ended output: it is deleted on success and on failure, so the caller must not use
// it afterwards. The stored table is read back, reduced to the template's variables, extended
// level by level and sent to a final output. Each stage leaves its result as the current T and R
// for the next, and a return at any stage lets the destructor of copy_run release what is held.
status_t copy_graph(void* manager, void* output, output_descriptor* d, std::int32_t count, argument_item* items,
                    std::int32_t* doc_copy) {
  copy_run c(manager);
  c.ended = output;
  c.pool = object_pool(output);
  session_control_block* s = c.m->base.session;
  // Without a session, a document or a destination the anchor stays null, and the copy stops with
  // ST_BAD_ITEM before anything is built.
  c.anchor = s != nullptr && s->document != nullptr ? s->document->destination : nullptr;
  if (c.anchor == nullptr || c.pool == nullptr || d->replaced_template == nullptr) return ST_BAD_ITEM;
  c.nobs = qisstxt(c.string_manager(), "___NOBS___", 10);
  c.level = qisstxt(c.string_manager(), "___LEVEL___", 11);
  // Read before the ended output is deleted, because the tables built along the way and the final
  // output carry the same name and label.
  argument_item names[2] = {handle_item(KEY_NAME, nullptr), handle_item(KEY_LABEL, nullptr)};
  if (status_t st = get_attributes(output, 2, names); st_failed(st)) return st;
  c.name = static_cast<text_handle>(names[0].address);
  c.label = static_cast<text_handle>(names[1].address);
  argument_item doc = object_item(KEY_INTERNAL_DOCUMENT, nullptr);
  if (status_t st = get_attributes(c.anchor, 1, &doc); st_failed(st)) return st;
  c.document = doc.address;
  if (c.document == nullptr) return ST_BAD_ITEM;

  std::uint32_t work[4] = {};
  // The template fills in the top level and the three counts. The top level starts at -1 and the
  // counts at 0, so if it leaves them untouched the level loop does not run.
  argument_item exported[6] = {make_address_item(0, ITEM_OBJECT_LIST, nullptr), make_address_item(0, ITEM_ADDRESS, work),
                               make_int_item(KEY_TOP_LEVEL, -1), make_int_item(KEY_VARIABLE_COUNT, 0),
                               make_int_item(KEY_COMPUTED_COUNT, 0), make_int_item(KEY_OPERATOR_COUNT, 0)};
  exported[0].counted.length = 0;
  if (status_t st = wobmth(d->replaced_template, nullptr, OM_EXPORT, 6, exported); st_failed(st)) return st;
  const std::int32_t top = exported[2].value, variable_count = exported[3].value;
  std::int32_t operator_count = exported[5].value;
  std::int32_t computed_count = exported[4].value;
  if (computed_count != 0) {
    if (status_t st = c.template_collection(d->replaced_template, KEY_COMPUTED_LIST, &c.computed); st_failed(st))
      return st;
    if (c.computed != nullptr)
      if (status_t st = c.iterator_of(c.computed, &c.computed_iterator); st_failed(st)) return st;
  }
  if (operator_count != 0) {
    if (status_t st = c.template_collection(d->replaced_template, KEY_OPERATOR_LIST, &c.operators); st_failed(st))
      return st;
    // The collection can be null even though the count is not zero. The iterator and the
    // expression-operator object are then not made, and the level loop tests for both.
    if (c.operators != nullptr) {
      if (status_t st = c.iterator_of(c.operators, &c.operator_iterator); st_failed(st)) return st;
      if (status_t st = c.make(c.m->root, "Qis", "Exp_op", {make_address_item(KEY_POOL, ITEM_ADDRESS, c.pool)}, &c.exp_op);
          st_failed(st))
        return st;
    }
  }
  // One reader and one writer serve the tables that publish builds. The reader walks the current
  // table while the writer stores the new one, so two separate helpers are needed.
  if (status_t st = c.make(c.m->root, "Qis", "Table_helper", {make_address_item(KEY_2561, ITEM_ADDRESS, c.pool)}, &c.reader);
      st_failed(st))
    return st;
  if (status_t st = c.make(c.m->root, "Qis", "Table_helper", {make_address_item(KEY_2561, ITEM_ADDRESS, c.pool)}, &c.writer);
      st_failed(st))
    return st;

  // The table of the ended output, read back.
  std::string_view name = c.text(c.name);
  argument_item unused[2] = {reference(0, d->node), make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size()))};
  if (status_t st = wobmth(c.document, nullptr, OM_IDOC_2518, 2, unused); st_failed(st)) return st;
  // The path of this item is copied into text now, since the table has to be found again after the
  // ended output is gone.
  argument_item current = reference(KEY_2399, nullptr);
  if (status_t st = get_attributes(c.anchor, 1, &current); st_failed(st)) return st;
  std::string path;
  if (status_t st = c.path_of(static_cast<document_item*>(current.address), path); st_failed(st)) return st;
  argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, c.pool);
  void* ended = c.ended;
  // Cleared before the call, so the destructor does not try again even if this delete fails.
  c.ended = nullptr;
  if (status_t st = delete_object(ended, 1, &keep_pool); st_failed(st)) return st;
  if (status_t st = c.read_back(path); st_failed(st)) return st;

  // Phase 1: the template's variables, unless the table carries its row
  // count already.
  copy_run::source src;
  if (status_t st = c.source_of(src); st_failed(st)) return st;
  argument_item found{};
  const bool counted = src.scalars != nullptr && !st_failed(qisscvl(&found, src.scalars, c.nobs, 1)) && found.type != 0;
  if (!counted) {
    if (status_t st = c.template_collection(d->replaced_template, KEY_VARIABLE_LIST, &c.variables); st_failed(st))
      return st;
    // Without a variable collection there is nothing to select from, and the table that was read
    // back goes on unchanged.
    if (c.variables != nullptr)
      if (status_t st = c.phase1(variable_count); st_failed(st)) return st;
  }

  // The levels, highest first: the computed variables of a level, then
  // its operators.
  if (computed_count != 0 || operator_count != 0)
    for (std::int32_t level = top; level >= 0; --level) {
      // The count is tested again at each level because computed_of_level lowers it; once it
      // reaches 0, the remaining levels skip the search.
      if (c.computed != nullptr && c.computed_iterator != nullptr && computed_count != 0)
        if (status_t st = c.computed_of_level(level, &computed_count); st_failed(st)) return st;
      if (c.exp_op != nullptr && c.operator_iterator != nullptr && operator_count != 0)
        if (status_t st = c.operators_of_level(level, &operator_count); st_failed(st)) return st;
    }

  return c.final_output(d, count, items, doc_copy);
}

}  // namespace qis
