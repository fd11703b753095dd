// Graph templates made in memory, their expression lists, and the template
// path that finds them (see graph_templates.h).
#include "platform/graph_templates.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "host/expression_operators.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "output/output_object.h"
#include "platform/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

constexpr unsigned INTERN = 21;  // qistxt

// Gives the text table's handle for a text, or null when the table is not registered or the text
// is empty. An empty label or result name in a definition therefore becomes a null handle.
const void* intern(host& h, const std::string& text) {
  const registered_table* t = h.table(tables::QIS);
  if (t == nullptr || t->table == nullptr || text.empty()) return nullptr;
  auto* f = reinterpret_cast<const void* (*)(const char*, std::int32_t)>(t->table[INTERN]);
  return f(text.data(), static_cast<std::int32_t>(text.size()));
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Goes through the object's class cell, so for the classes defined below it reaches forget, which
// drops the state kept for the object. A null object counts as already deleted.
status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// An operator with its arguments, as one expression-list entry owns it.
struct operator_copy {
  // op.arguments has to point into the vector of the same copy. In a template's own operators it
  // stays null, and it is set only when an entry is made for a list.
  exp_op_operator op{};
  std::vector<exp_op_argument> arguments;
  bool removed = false;
};

struct template_state {
  graph_template_definition definition;
  // This and the names in variables are handles from intern, not text.
  const void* name = nullptr;
  std::vector<std::pair<const void*, int>> variables;
  std::vector<operator_copy> operators;  // interned once; lists get copies
};

struct list_state {
  // Each entry is allocated on its own so that the address of its op stays fixed. Iterators hand
  // that address out, and OM_REMOVE finds the entry by it.
  std::vector<std::unique_ptr<operator_copy>> entries;
};

struct iterator_state {
  // Held as the list's object address and looked up on every call, so an iterator can outlive its
  // list without following a stale state pointer.
  void* list = nullptr;
  std::size_t position = 0;   // next entry to look at
  // The value -1 means that no operator has been given out since the last move or reset.
  std::size_t answered = static_cast<std::size_t>(-1);  // the entry last answered
};

struct templates_area {
  // One lock guards all four maps. It is recursive because handlers create objects and send
  // messages while holding it, and such a call can come back to a handler on the same thread.
  std::recursive_mutex lock;
  // The objects themselves carry none of this state: each map is keyed by object address, and
  // forget removes the entry when the object is deleted.
  std::map<void*, std::unique_ptr<template_state>> templates;
  std::map<void*, std::unique_ptr<list_state>> lists;
  std::map<void*, iterator_state> iterators;
  // The template pointers are borrowed; erasing a path deletes none of them.
  std::map<void*, std::pair<std::map<std::string, void*>, void*>> paths;  // templates by upper name, the original
};

templates_area& area() { return host::current().area<templates_area>(); }

// Sends OM_NEW to the class and takes the new object from the result item. Null means that the
// class is unknown or that creation failed, and callers treat both alike.
object_header* make_object(const char* family, const char* name) {
  class_record* c = find_class(host::current(), family, name);
  if (c == nullptr) return nullptr;
  argument_item made = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
  if (st_failed(call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &made))) return nullptr;
  return static_cast<object_header*>(made.address);
}

// ---- the expression list ----

list_state* list_of(void* object) {
  // Callers must hold the area's lock, and the pointer is good only while they do, since forget
  // may erase the state. Null means that the object is not a live list.
  auto& a = area();
  auto it = a.lists.find(object);
  return it == a.lists.end() ? nullptr : it->second.get();
}

status_t list_method(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  list_state* l = list_of(object);
  if (l == nullptr) return ST_BAD_ITEM;
  switch (id) {
    case OM_GET_ATTRIBUTES:
      // Only items with the asked key are filled in and the rest stay untouched. Removed entries
      // are still stored, so they have to be left out of the count.
      for (std::int32_t i = 0; items != nullptr && i < count; ++i)
        if (items[i].key == KEY_COUNT)
          items[i] = make_int_item(KEY_COUNT, static_cast<std::int32_t>(std::count_if(
                                                  l->entries.begin(), l->entries.end(),
                                                  [](const auto& e) { return !e->removed; })));
      return ST_OK;
    case OM_NEW_ITERATOR: {
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      object_header* it = make_object("Collection", "Expression_iterator");
      if (it == nullptr) return ST_NO_MEMORY;
      // The new iterator starts at entry 0 with nothing answered. The state must be in place
      // before the object is returned, because iterator_method refuses an object it does not know.
      a.iterators[it] = iterator_state{object, 0, static_cast<std::size_t>(-1)};
      items[0] = make_address_item(items[0].key, ITEM_OBJECT, it);
      return ST_OK;
    }
    case OM_REMOVE: {
      // The entry stays where it is, marked: iterators keep their places.
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      // The address must be one that KEY_OPERATOR gave out for this list; an equal operator at
      // another address does not match. Removing the same entry twice gives ST_NOT_FOUND the
      // second time.
      for (auto& e : l->entries)
        if (&e->op == items[0].address && !e->removed) {
          e->removed = true;
          return ST_OK;
        }
      return ST_NOT_FOUND;
    }
    default: return ST_NO_SUCH_METHOD;
  }
}

status_t iterator_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  auto found = a.iterators.find(object);
  if (found == a.iterators.end()) return ST_BAD_ITEM;
  iterator_state& i = found->second;
  // Null once the list has been deleted; the iterator then reports its end instead of failing.
  list_state* l = list_of(i.list);
  // Finds the first entry at or after position that is not removed. It leaves position alone, so
  // asking for attributes repeatedly does not advance the iterator.
  auto current = [&]() -> std::size_t {
    std::size_t p = i.position;
    while (l != nullptr && p < l->entries.size() && l->entries[p]->removed) ++p;
    return l == nullptr ? 0 : p;
  };
  switch (id) {
    case OM_NEXT: {
      // The step is taken from the entry last answered, even if it has been removed since. With
      // entries 0, 1 and 2, answer 0, remove it, then call OM_NEXT: position becomes 1. Starting
      // from current() would skip the removed 0, land on 1 and set position to 2, so entry 1 would
      // never be seen.
      const std::size_t at = i.answered != static_cast<std::size_t>(-1) && i.answered >= i.position ? i.answered : current();
      i.position = at + 1;
      i.answered = static_cast<std::size_t>(-1);
      return ST_OK;
    }
    case OM_RESET:
      i.position = 0;
      i.answered = static_cast<std::size_t>(-1);
      return ST_OK;
    case OM_GET_ATTRIBUTES: {
      const std::size_t at = current();
      const bool end = l == nullptr || at >= l->entries.size();
      for (std::int32_t k = 0; items != nullptr && k < count; ++k) {
        if (items[k].key == KEY_AT_END) items[k] = make_int_item(KEY_AT_END, end ? 1 : 0);
        if (items[k].key == KEY_OPERATOR) {
          items[k] = make_address_item(KEY_OPERATOR, ITEM_REFERENCE, end ? nullptr : &l->entries[at]->op);
          // Remembered only when an operator was really handed out; asking for KEY_AT_END alone
          // does not pin the entry.
          if (!end) i.answered = at;
        }
      }
      return ST_OK;
    }
    default: return ST_NO_SUCH_METHOD;
  }
}

status_t forget(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  {
    // Serves all four classes, so it erases the object from every map; where it is absent that
    // does nothing. The inner block ends the lock before the parent's delete runs, so foreign code
    // is not called with the lock held.
    auto& a = area();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    a.lists.erase(object);
    a.iterators.erase(object);
    a.templates.erase(object);
    a.paths.erase(object);
  }
  // The parent's cell finishes the deletion, and its status is the one returned.
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// ---- the graph template ----

status_t template_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  auto found = a.templates.find(object);
  if (found == a.templates.end()) return ST_BAD_ITEM;
  template_state& t = *found->second;
  switch (id) {
    case OM_EXPORT:
      for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        argument_item& it = items[i];
        if (it.key == KEY_TOP_LEVEL) it = make_int_item(it.key, t.definition.top_level);
        if (it.key == KEY_VARIABLE_COUNT) it = make_int_item(it.key, static_cast<std::int32_t>(t.variables.size()));
        if (it.key == KEY_COMPUTED_COUNT) it = make_int_item(it.key, 0);
        if (it.key == KEY_OPERATOR_COUNT) it = make_int_item(it.key, static_cast<std::int32_t>(t.operators.size()));
        // The label is always answered as a null handle, whatever the definition holds.
        if (it.key == KEY_LABEL) it = make_address_item(it.key, ITEM_TEXT_HANDLE, nullptr);
      }
      return ST_OK;
    case OM_GET_ATTRIBUTES:
      for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        if (items[i].key == KEY_NAME) items[i] = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(t.name));
        if (items[i].key == KEY_VIEW) items[i] = make_text_item(KEY_VIEW, "graph", 5);
      }
      return ST_OK;
    case OM_OBJ_3673: {
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      if (items[0].key == KEY_VARIABLE_LIST) {
        class_record* c = collection_class(host::current(), "AssociativeArray");
        argument_item made = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
        if (status_t st = call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &made); st_failed(st)) return st;
        // Each variable goes in as two items, its name handle and then its kind, both with key 0.
        for (const auto& [name, kind] : t.variables) {
          argument_item add[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(name)), make_int_item(0, kind)};
          send_method(made.address, OM_ADD, 2, add);
        }
        // Only type and address are replaced, so the item keeps the key the caller asked with.
        items[0].type = ITEM_OBJECT;
        items[0].address = made.address;
        return ST_OK;
      }
      if (items[0].key == KEY_OPERATOR_LIST) {
        object_header* list = make_object("Collection", "Expressions");
        if (list == nullptr) return ST_NO_MEMORY;
        auto l = std::make_unique<list_state>();
        // The list gets its own copies, so an OM_REMOVE on it leaves the template whole and the
        // next request starts with the full set again.
        for (const operator_copy& o : t.operators) {
          auto e = std::make_unique<operator_copy>(o);
          // Copying the struct copied the pointer but gave the vector new storage, so the pointer
          // is set again here. The vector must not grow afterwards or the pointer would dangle.
          e->op.arguments = e->arguments.empty() ? nullptr : e->arguments.data();
          e->op.result = nullptr;
          l->entries.push_back(std::move(e));
        }
        a.lists[list] = std::move(l);
        items[0].type = ITEM_OBJECT;
        items[0].address = list;
        return ST_OK;
      }
      // A request for another key succeeds with a null object, so callers must test the address as
      // well as the status.
      items[0].type = ITEM_OBJECT;
      items[0].address = nullptr;
      return ST_OK;
    }
    default: return ST_OK;
  }
}

// ---- the template path ----

status_t path_restore(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Item 0 carries the name, item 1 an address used to read a text handle, and item 3 receives the
  // object; hence at least four.
  if (count < 4 || items == nullptr) return ST_TOO_FEW_ITEMS;
  void* original = nullptr;
  void* found = nullptr;
  {
    auto& a = area();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    auto p = a.paths.find(object);
    if (p == a.paths.end()) return ST_BAD_ITEM;
    original = p->second.second;
    std::string name;
    // The name may arrive as counted text or as a handle that the text table turns into
    // characters. If neither can be read it stays empty, and the lookup falls through to the
    // original path unless an empty name was registered.
    if (items[0].type == ITEM_TEXT && items[0].counted.address != nullptr) {
      name.assign(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
    } else if (items[0].type == ITEM_TEXT_HANDLE && items[0].address != nullptr) {
      const registered_table* t = host::current().table(tables::QIS);
      auto* gstr = reinterpret_cast<status_t (*)(void*, const void*, const char**, std::int32_t*)>(t->table[43]);
      const char* text = nullptr;
      std::int32_t n = 0;
      if (!st_failed(gstr(items[1].address, items[0].address, &text, &n)) && text != nullptr)
        name.assign(text, static_cast<std::size_t>(n));
    }
    auto f = p->second.first.find(upper(name));
    if (f != p->second.first.end()) found = f->second;
  }
  // From here on the lock is released, so the original path is called without it. The object
  // returned is the registered one itself, not a copy.
  if (found != nullptr) {
    items[3] = make_address_item(items[3].key, ITEM_OBJECT, found);
    return ST_OK;
  }
  if (original == nullptr) return 0x80122005;
  // The items go on unchanged, so the original path sees the caller's request exactly as it came,
  // and its status is passed back.
  return send_method(original, OM_RESTORE, count, items);
}

}  // namespace

// Both make_graph_template and the memory_templates constructor call this before make_object,
// which can only find classes that have been defined. OM_DELETE is bound to forget in each class,
// so no map keeps an entry for a deleted object.
void install_graph_templates(host& h) {
  define_host_class(h, "TEMPLATE", "STATGRAPH", 8,
                    {{OM_DELETE, &forget},
                     {OM_EXPORT, &template_method},
                     {OM_GET_ATTRIBUTES, &template_method},
                     {OM_OBJ_3673, &template_method}});
  define_host_class(h, "Collection", "Expressions", 8,
                    {{OM_DELETE, &forget},
                     {OM_GET_ATTRIBUTES, &list_method},
                     {OM_NEW_ITERATOR, &list_method},
                     {OM_REMOVE, &list_method}});
  define_host_class(h, "Collection", "Expression_iterator", 8,
                    {{OM_DELETE, &forget},
                     {OM_NEXT, &iterator_method},
                     {OM_RESET, &iterator_method},
                     {OM_GET_ATTRIBUTES, &iterator_method}});
  define_host_class(h, "TEMPLATE", "MEMORY_PATH", 8, {{OM_DELETE, &forget}, {OM_RESTORE, &path_restore}});
}

// The host passed in should be the current one: make_object searches the current host's classes
// and the handlers read its area, while the state is stored in the area of h. A null result means
// that the object could not be made.
void* make_graph_template(host& h, const graph_template_definition& definition) {
  install_graph_templates(h);
  object_header* o = make_object("TEMPLATE", "STATGRAPH");
  if (o == nullptr) return nullptr;
  auto t = std::make_unique<template_state>();
  t->definition = definition;
  t->name = intern(h, definition.name);
  for (const auto& [name, kind] : definition.variables) t->variables.emplace_back(intern(h, name), kind);
  for (const graph_operator& g : definition.operators) {
    operator_copy c;
    c.op.code = g.code;
    c.op.result_name = intern(h, g.result);
    c.op.level = g.level;
    c.op.label = intern(h, g.label);
    for (const graph_argument& a : g.arguments) {
      exp_op_argument arg{};
      arg.name = a.name.empty() ? nullptr : intern(h, a.name);
      arg.kind = a.kind;
      // The kind decides whether the number or the handle is filled in, so a reader must look at
      // the kind first.
      if (a.kind == ARGUMENT_NUMBER)
        arg.value.number = a.number;
      else
        arg.value.handle = intern(h, a.text);
      c.arguments.push_back(arg);
    }
    // Only the count is set here. The arguments pointer stays null until OM_OBJ_3673 makes a list
    // entry with its own storage.
    c.op.argument_count = static_cast<std::int32_t>(c.arguments.size());
    t->operators.push_back(std::move(c));
  }
  auto& a = h.area<templates_area>();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  // Until this entry exists the handlers answer ST_BAD_ITEM for the object, so the object is
  // returned only after it.
  a.templates[o] = std::move(t);
  return o;
}

const std::vector<graph_template_definition>& shipped_graph_templates() {
  // Built once on the first call, which C++ makes safe between threads; the returned reference
  // stays valid for the rest of the program.
  static const std::vector<graph_template_definition> shipped = [] {
    std::vector<graph_template_definition> v;
    // The rows of one variable, numbered.
    graph_template_definition sequence;
    sequence.name = "Graphs.Sequence";
    sequence.variables = {{"Y", 2}};
    // An argument gives name, kind, number and text in that order. The empty name becomes a null
    // handle when the template is made, and the 0 goes unused because the kind is not
    // ARGUMENT_NUMBER.
    sequence.operators = {{OPERATOR_NUMERATE, "Obs", "Observation", 0, {{"", ARGUMENT_DYNAMIC, 0, "Y"}}}};
    v.push_back(sequence);
    // Lags at level 1, then centred lags and row numbers over their table.
    graph_template_definition lagged;
    lagged.name = "Graphs.Lags";
    lagged.variables = {{"Y", 2}};
    // Matches the highest level used by the operators below, and OM_EXPORT reports it as
    // KEY_TOP_LEVEL.
    lagged.top_level = 1;
    lagged.operators = {
        {OPERATOR_LAGS, "Lag", "Lag", 1, {{"", ARGUMENT_DYNAMIC, 0, "Y"}, {"Max", ARGUMENT_NUMBER, 4, ""}}},
        {OPERATOR_CLAGS, "CLag", "Centred lag", 0, {{"Max", ARGUMENT_NUMBER, 2, ""}}},
        {OPERATOR_NUMERATE, "Obs", "Observation", 0, {{"", ARGUMENT_DYNAMIC, 0, "Y"}}}};
    v.push_back(lagged);
    // The rows a WHERE clause keeps (level 1), numbered (level 0).
    graph_template_definition subset;
    subset.name = "Graphs.Subset";
    subset.variables = {{"Y", 2}};
    subset.top_level = 1;
    // The WHERE operator has no arguments, so its list entry carries a count of 0 and a null
    // pointer.
    subset.operators = {{OPERATOR_WHERE, "Where", "Where", 1, {}},
                        {OPERATOR_NUMERATE, "Obs", "Observation", 0, {{"", ARGUMENT_DYNAMIC, 0, "Y"}}}};
    v.push_back(subset);
    // Autocorrelations and partial autocorrelations by lag.
    graph_template_definition correlogram;
    correlogram.name = "Graphs.Correlogram";
    correlogram.variables = {{"Y", 2}};
    // Shared by the two correlation operators. The lag operator cannot use it, because its limit
    // is named "Max" and not "NLags"; both limits are 4.
    const std::vector<graph_argument> lags = {{"", ARGUMENT_DYNAMIC, 0, "Y"}, {"NLags", ARGUMENT_NUMBER, 4, ""}};
    correlogram.operators = {
        {OPERATOR_LAGS, "Lag", "Lag", 0, {{"", ARGUMENT_DYNAMIC, 0, "Y"}, {"Max", ARGUMENT_NUMBER, 4, ""}}},
        {OPERATOR_ACF, "ACF", "Autocorrelation", 0, lags},
        {OPERATOR_ACF + 5, "PACF", "Partial autocorrelation", 0, lags}};
    v.push_back(correlogram);
    // An additive decomposition with a season of 4.
    graph_template_definition decomposition;
    decomposition.name = "Graphs.Decomposition";
    decomposition.variables = {{"Y", 2}};
    // All three operators take the same arguments and differ only in the offset added to
    // OPERATOR_DCOMP, so they describe parts of one decomposition.
    const std::vector<graph_argument> season = {{"", ARGUMENT_DYNAMIC, 0, "Y"},
                                                {"Seasonality", ARGUMENT_NUMBER, 4, ""},
                                                {"Mode", ARGUMENT_DYNAMIC, 0, "ADD"}};
    decomposition.operators = {{OPERATOR_DCOMP + 1, "TCC", "Trend-cycle", 0, season},
                               {OPERATOR_DCOMP + 3, "SC", "Seasonal", 0, season},
                               {OPERATOR_DCOMP + 6, "SA", "Adjusted", 0, season}};
    v.push_back(decomposition);
    return v;
  }();
  return shipped;
}

memory_templates::memory_templates(host& h, qis::session_control_block* session,
                                   std::map<std::string, void*> templates)
    : session_(session) {
  install_graph_templates(h);
  // Without a session the classes are still defined, but no path is made or put in place.
  if (session_ == nullptr) return;
  object_header* path = make_object("TEMPLATE", "MEMORY_PATH");
  if (path == nullptr) return;
  // Kept for two uses: path_restore falls back to it for unknown names, and the destructor puts it
  // back.
  original_ = session_->template_path_manager;
  std::map<std::string, void*> by_name;
  // Keys are upper-cased because path_restore upper-cases the name it looks for. Names that differ
  // only in case fall together, and the later one in map order wins.
  for (auto& [name, object] : templates) by_name[upper(name)] = object;
  // The document table template: a table template made in memory, with
  // the view an output asks every named template for.
  argument_item made[3] = {make_text_item(KEY_FAMILY, "template", 8), make_text_item(KEY_CLASS, "table", 5),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  // Failure here is tolerated: the path is still installed, only without the table template.
  if (session_->root != nullptr && !st_failed(send_method(session_->root, OM_NEW_INSTANCE, 3, made))) {
    table_ = made[2].address;
    // Setting sends the negated key, where the get handlers above compare the plain one. The cast
    // wraps it into 16 bits, so a key of 5 would travel as 65531.
    argument_item view[2] = {make_text_item(static_cast<std::uint16_t>(-KEY_VIEW), "table", 5),
                             make_address_item(static_cast<std::uint16_t>(-KEY_NAME), ITEM_TEXT_HANDLE,
                                               const_cast<void*>(intern(h, "Base.Document.Table")))};
    send_method(table_, OM_SET_ATTRIBUTES, 2, view);
    // Written after the loop, so it replaces a template the caller supplied under the same name.
    by_name["BASE.DOCUMENT.TABLE"] = table_;
  }
  {
    auto& a = h.area<templates_area>();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    // The path's state is stored before the session is pointed at it, since path_restore refuses a
    // path it does not know. by_name is moved from here and must not be used again.
    a.paths[path] = {std::move(by_name), original_};
  }
  path_ = path;
  session_->template_path_manager = path_;
}

memory_templates::~memory_templates() {
  if (path_ == nullptr) return;
  // The original is put back only if this path is still the current one, so a manager installed
  // later is left in place. It happens before the delete, so that the session does not keep a
  // pointer to a deleted path.
  if (session_->template_path_manager == path_) session_->template_path_manager = original_;
  delete_object(path_);
  // Only the path and the table template made by the constructor are deleted; the templates passed
  // in remain the caller's to delete.
  delete_object(table_);
}

}  // namespace platform
