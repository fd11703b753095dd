// Graph templates made in memory, their expression lists, and the template
// path that finds them (see graph_templates.h).
#include "platform/objects/graph_templates.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "host/computed_variables.h"
#include "host/expression_operators.h"
#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "output/output_object.h"
#include "host/where_table.h"
#include "platform/objects/object_system.h"
#include "platform/tasks.h"
#include "runtime/session.h"

namespace platform {

namespace {

constexpr unsigned INTERN = 21;  // qistxt

// The handle is null for an empty text as well as when the host has no QIS table, so a null name
// or label downstream does not tell the two apart.
const void* intern(host& h, const std::string& text) {
  const registered_table* t = h.table(tables::QIS);
  if (t == nullptr || t->table == nullptr || text.empty()) return nullptr;
  auto* f = reinterpret_cast<const void* (*)(const char*, std::int32_t)>(t->table[INTERN]);
  return f(text.data(), static_cast<std::int32_t>(text.size()));
}

// Template names are folded with this both when they are put in a path and when they are looked
// up. The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Deletes through the object's own class cell. For the classes defined here that cell is forget,
// which drops the state held for the object before the parent class deletes it. A null object
// counts as already deleted.
status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Calls a routine through the host's vector tables (a module's table once
// the module registered it); an empty slot answers as a stub does.
template <typename Slot, typename... A>
auto host_call(A... args) {
  // The table is fetched on every call rather than kept, so a module that registers its table
  // later is picked up by the next call.
  routine const* t = host::current().gcb().vector_tables[Slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<typename Slot::type*>(t[Slot::index]);
  using R = decltype(f(args...));
  if (f == nullptr) return ::host::absent_result<R>();
  return f(args...);
}

task_control_record* where_owner() {
  task_record* t = current_task_record();
  return t != nullptr ? t->control : nullptr;
}

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
void free_tree(where_node*& tree) {
  if (tree != nullptr) host_call<::host::xowrfret_slot>(where_owner(), &tree);
  tree = nullptr;
}

// An operator with its arguments, or a computed variable with its own
// expression tree, as one expression-list entry owns it.
struct operator_copy {
  // In a template's own copies op.arguments stays unset, because the copy still moves about. It is
  // filled in only once a list entry has reached its final place (see OM_OBJ_3673).
  exp_op_operator op{};
  std::vector<exp_op_argument> arguments;
  computed_variable computed{};
  bool is_computed = false;
  bool removed = false;
  // This address is the entry's identity: the iterator hands it out under KEY_OPERATOR and
  // OM_REMOVE compares against it. An entry must therefore not move once it is in a list.
  const void* address() const { return is_computed ? static_cast<const void*>(&computed) : &op; }
};

// What a graph template object stands for. The definition is kept whole beside the interned form
// because OM_PERSIST writes it out again and the top level is read from it.
struct template_state {
  graph_template_definition definition;
  const void* name = nullptr;
  std::vector<std::pair<const void*, int>> variables;
  std::vector<operator_copy> operators;  // interned once; lists get copies
  std::vector<computed_variable> computed;  // the parsed trees are the template's
  // The state is the sole owner of its parsed trees. A copied state would release them twice, so
  // it is made once and passed on by moving the pointer to it.
  ~template_state() {
    for (computed_variable& c : computed) free_tree(c.expression);
  }
};

// The state of one expression list. Entries are held by pointer so that their addresses survive
// growth of the vector.
struct list_state {
  std::vector<std::unique_ptr<operator_copy>> entries;
  // Only computed entries own a tree. Operator entries own nothing but their arguments vector,
  // which frees itself.
  ~list_state() {
    for (auto& e : entries)
      if (e->is_computed) free_tree(e->computed.expression);
  }
};

struct iterator_state {
  // The list object's address, looked up again on each call instead of pointing at its state. When
  // the list is gone the lookup fails and the iterator reports its end.
  void* list = nullptr;
  std::size_t position = 0;   // next entry to look at
  // The value -1 means that no entry has been handed out since the last OM_NEXT or OM_RESET.
  std::size_t answered = static_cast<std::size_t>(-1);  // the entry last answered
};

// The state behind the objects of this module, keyed by object address and guarded by one lock.
// The lock is recursive because methods re-enter: OM_RESTORE holds it in template_method and
// fill_state takes it again.
struct templates_area {
  std::recursive_mutex lock;
  std::map<void*, std::unique_ptr<template_state>> templates;
  std::map<void*, std::unique_ptr<list_state>> lists;
  std::map<void*, iterator_state> iterators;
  std::map<void*, std::pair<std::map<std::string, void*>, void*>> paths;  // templates by upper name, the original
};

templates_area& area() { return host::current().area<templates_area>(); }

// Sends OM_NEW to the class and returns the object it puts in the result item, or null when the
// class is not found or refuses. The new object has no state yet: the caller must enter it in the
// area, or its methods answer ST_BAD_ITEM.
object_header* make_object(const char* family, const char* name) {
  class_record* c = find_class(host::current(), family, name);
  if (c == nullptr) return nullptr;
  argument_item made = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
  if (st_failed(call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &made))) return nullptr;
  return static_cast<object_header*>(made.address);
}

// ---- the expression list ----

list_state* list_of(void* object) {
  // The caller must hold the area's lock for as long as it uses the result, since forget can erase
  // the state.
  auto& a = area();
  auto it = a.lists.find(object);
  return it == a.lists.end() ? nullptr : it->second.get();
}

// The methods of an expression list. The list must already be in the area: make_object alone is
// not enough.
status_t list_method(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  list_state* l = list_of(object);
  if (l == nullptr) return ST_BAD_ITEM;
  switch (id) {
    case OM_GET_ATTRIBUTES:
      // The vector's size would be wrong here, since removed entries are still in it. With three
      // entries and one removed the answer is 2.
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
      // Only the list's address is recorded, so several iterators can walk one list independently,
      // and none of them keeps it alive.
      a.iterators[it] = iterator_state{object, 0, static_cast<std::size_t>(-1)};
      items[0] = make_address_item(items[0].key, ITEM_OBJECT, it);
      return ST_OK;
    }
    case OM_REMOVE: {
      // The entry stays where it is, marked: iterators keep their places.
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      // Matching is by address, not by content, so the caller must pass the pointer the iterator
      // gave it. Removing the same entry twice answers ST_NOT_FOUND the second time.
      for (auto& e : l->entries)
        if (e->address() == items[0].address && !e->removed) {
          e->removed = true;
          return ST_OK;
        }
      return ST_NOT_FOUND;
    }
    default: return ST_NO_SUCH_METHOD;
  }
}

// The methods of an iterator. The usual walk reads KEY_AT_END and KEY_OPERATOR, perhaps removes
// the entry from the list, then sends OM_NEXT.
status_t iterator_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  auto found = a.iterators.find(object);
  if (found == a.iterators.end()) return ST_BAD_ITEM;
  iterator_state& i = found->second;
  list_state* l = list_of(i.list);
  // Finds the first entry at or after the position that is not removed, without moving the
  // position itself. The result equals the number of entries when none is left.
  auto current = [&]() -> std::size_t {
    std::size_t p = i.position;
    while (l != nullptr && p < l->entries.size() && l->entries[p]->removed) ++p;
    return l == nullptr ? 0 : p;
  };
  switch (id) {
    case OM_NEXT: {
      // Steps from the entry last handed out, even if it has been removed since. With entries A,
      // B, C, A is answered at 0 and then removed: stepping from 0 gives position 1, so B comes
      // next. Without the remembered entry, current() would already skip to B, the position would
      // become 2 and B would be lost.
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
      // A list that has been deleted reads as ended, not as an error.
      const bool end = l == nullptr || at >= l->entries.size();
      for (std::int32_t k = 0; items != nullptr && k < count; ++k) {
        if (items[k].key == KEY_AT_END) items[k] = make_int_item(KEY_AT_END, end ? 1 : 0);
        if (items[k].key == KEY_OPERATOR) {
          items[k] = make_address_item(KEY_OPERATOR, ITEM_REFERENCE,
                                       end ? nullptr : const_cast<void*>(l->entries[at]->address()));
          // Only handing out an operator marks the entry. Asking for KEY_AT_END alone leaves it
          // unmarked, so OM_NEXT then steps from the first entry not removed.
          if (!end) i.answered = at;
        }
      }
      return ST_OK;
    }
    default: return ST_NO_SUCH_METHOD;
  }
}

// The OM_DELETE method shared by the four classes installed below. It drops the object's state and
// then lets the parent class delete the object itself.
status_t forget(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  {
    auto& a = area();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    // Erasing a key that is not there does nothing, so the object's class need not be checked.
    // Erasing a list or a template also releases its expression trees.
    a.lists.erase(object);
    a.iterators.erase(object);
    a.templates.erase(object);
    a.paths.erase(object);
  }
  // Comes after the erasing and outside the lock. Once the parent has deleted the object its
  // address may be given to a new one, which must not inherit old state.
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// The state of the graph template object o, made from a definition (texts
// interned, expressions parsed); replaces any state o had.
void fill_state(host& h, void* o, const graph_template_definition& definition) {
  // The new state is built completely before it is put in the area, so a template never shows a
  // half-filled one.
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
      // The kind decides which field of value is filled: a number is stored directly, while the
      // other kinds store the handle of their text.
      if (a.kind == ARGUMENT_NUMBER)
        arg.value.number = a.number;
      else
        arg.value.handle = intern(h, a.text);
      c.arguments.push_back(arg);
    }
    // The count is final here and is copied with the operator. The pointer to the arguments is not
    // set, since each list copy must point at its own vector.
    c.op.argument_count = static_cast<std::int32_t>(c.arguments.size());
    t->operators.push_back(std::move(c));
  }
  for (const graph_computed& g : definition.computed) {
    computed_variable v{intern(h, g.name), g.level, nullptr, g.label.empty() ? nullptr : intern(h, g.label)};
    where_node* tree = nullptr;
    // An empty expression, or one the parser answers with other than 0, leaves the expression
    // null. The variable is still listed and the template is still made.
    if (!g.expression.empty() &&
        host_call<::host::xowrpars_slot>(where_owner(), g.expression.data(), static_cast<std::int32_t>(g.expression.size()), &tree) == 0)
      v.expression = tree;
    t->computed.push_back(v);
  }
  auto& a = h.area<templates_area>();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  // Any earlier state is destroyed by this assignment and its trees are released. Lists already
  // handed out are unaffected, as they hold copies.
  a.templates[o] = std::move(t);
}


// ---- saving and restoring ----
//
// The graph template's "_def_" item (written by OM_PERSIST into its
// directory of a template store, read back by OM_RESTORE) is text, one
// record a line, fields separated by tabs:
//
//   graph 1
//   name <NAME>
//   top <LEVEL>
//   var <KIND> <NAME>
//   op <CODE> <LEVEL> <RESULT> <LABEL> <ARGUMENT COUNT>
//   arg <KIND> <KEYWORD> <NUMBER> <TEXT>          (the op's arguments follow it)
//   computed <LEVEL> <NAME> <LABEL> <EXPRESSION>
//
// A text holding a tab or a line end is refused when saving. Reading
// refuses any damage (an unknown record, a bad number, an argument without
// its operator, more than the bounds below) with ST_BAD_STREAM.

constexpr std::size_t MAX_RECORDS = 4096;
// 1,048,576 bytes, checked before the bytes are copied into a string.
constexpr std::size_t MAX_DEF_BYTES = 1 << 20;

bool plain(const std::string& t) { return t.find_first_of("\t\r\n") == std::string::npos; }

// Writes the records in the order of the format above. On false the text in out has been built but
// must not be used: some field held a tab or a line end and would be split wrongly on reading.
bool encode_definition(const graph_template_definition& d, std::string& out) {
  // Each field brings its own leading tab. The callers add the result with &=, which does not
  // short-circuit, so every field is written even after one has failed.
  auto field = [&](const std::string& t) {
    out += '\t';
    out += t;
    return plain(t);
  };
  auto number = [](double v) {
    char b[40];
    // Seventeen significant digits are enough for a double to be read back as the same value: 4 is
    // written as 4, and 0.1 as 0.10000000000000001.
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  bool ok = true;
  out = "graph\t1\n";
  out += "name";
  ok &= field(d.name);
  out += "\ntop\t" + std::to_string(d.top_level) + "\n";
  for (const auto& [name, kind] : d.variables) {
    out += "var\t" + std::to_string(kind);
    ok &= field(name);
    out += '\n';
  }
  for (const graph_operator& o : d.operators) {
    out += "op\t" + std::to_string(o.code) + "\t" + std::to_string(o.level);
    ok &= field(o.result);
    ok &= field(o.label);
    // The count tells the reader how many arg records belong to this operator. The operator of
    // Graphs.Sequence ends with 1 and is followed by a single arg record, with an empty keyword,
    // the number 0 and the text Y.
    out += "\t" + std::to_string(o.arguments.size()) + "\n";
    for (const graph_argument& a : o.arguments) {
      out += "arg\t" + std::to_string(a.kind);
      ok &= field(a.name);
      out += "\t" + number(a.number);
      ok &= field(a.text);
      out += '\n';
    }
  }
  for (const graph_computed& c : d.computed) {
    out += "computed\t" + std::to_string(c.level);
    ok &= field(c.name);
    ok &= field(c.label);
    ok &= field(c.expression);
    out += '\n';
  }
  return ok;
}

// Reads a whole number from -1000000 to 1000000 and leaves v alone on failure. The text must be
// used up to its last character, so "12x" is refused. The length limit turns away long digit
// strings before conversion.
bool whole_int(const std::string& t, int& v) {
  if (t.empty() || t.size() > 11) return false;
  char* end = nullptr;
  const long n = std::strtol(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || n < -1000000 || n > 1000000) return false;
  v = static_cast<int>(n);
  return true;
}

// Fills d record by record, so d may be partly filled when the answer is false.
// decode_graph_definition covers this by reading into a temporary.
bool decode_definition(const std::uint8_t* bytes, std::size_t length, graph_template_definition& d) {
  if (bytes == nullptr || length > MAX_DEF_BYTES) return false;
  const std::string text(reinterpret_cast<const char*>(bytes), length);
  std::size_t at = 0, records = 0;
  // The arg records still owed to the last operator. It is set by an op record and counted down by
  // each arg.
  std::size_t arguments_due = 0;
  bool header = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last record may lack its line end.
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    // Splits the line at its tabs and keeps empty fields, so an absent label still holds its
    // place. The search for a tab may run into later lines, hence the test against end. The line
    // "var", 2, Y gives three fields.
    for (std::size_t p = at;;) {
      const std::size_t tab = text.find('\t', p);
      if (tab == std::string::npos || tab > end) {
        f.push_back(text.substr(p, end - p));
        break;
      }
      f.push_back(text.substr(p, tab - p));
      p = tab + 1;
    }
    at = end + 1;
    if (++records > MAX_RECORDS) return false;
    const std::string& kind = f[0];
    // The very first line must be the header with format number 1. Even a blank line before it is
    // refused.
    if (!header) {
      if (kind != "graph" || f.size() != 2 || f[1] != "1") return false;
      header = true;
      continue;
    }
    // While arguments are owed nothing else may come between them, not even a blank line.
    if (arguments_due > 0 && kind != "arg") return false;
    int a = 0, b = 0;
    if (kind == "name" && f.size() == 2) {
      d.name = f[1];
    } else if (kind == "top" && f.size() == 2 && whole_int(f[1], a)) {
      d.top_level = a;
    } else if (kind == "var" && f.size() == 3 && whole_int(f[1], a) && !f[2].empty()) {
      d.variables.emplace_back(f[2], a);
    } else if (kind == "op" && f.size() == 6 && whole_int(f[1], a) && whole_int(f[2], b) && a > 0) {
      int n = 0;
      if (!whole_int(f[5], n) || n < 0 || static_cast<std::size_t>(n) > MAX_RECORDS) return false;
      d.operators.push_back(graph_operator{a, f[3], f[4], b, {}});
      // With a count of 0 the next record may be of any kind.
      arguments_due = static_cast<std::size_t>(n);
    } else if (kind == "arg" && f.size() == 5 && arguments_due > 0 && whole_int(f[1], a)) {
      char* stop = nullptr;
      const double v = std::strtod(f[3].c_str(), &stop);
      // The test for an empty field is needed on its own: strtod reads nothing from it and stops
      // at its end, which would otherwise pass as a complete number.
      if (f[3].empty() || stop != f[3].c_str() + f[3].size()) return false;
      d.operators.back().arguments.push_back(graph_argument{f[2], a, v, f[4]});
      --arguments_due;
    } else if (kind == "computed" && f.size() == 5 && whole_int(f[1], a) && !f[2].empty()) {
      // The record holds the label before the expression, while graph_computed takes the
      // expression first, so fields 3 and 4 change places here.
      d.computed.push_back(graph_computed{f[2], a, f[4], f[3]});
    } else if (!(kind.empty() && f.size() == 1)) {
      // Reached by unknown kinds and by known ones with a wrong field count or a bad number. Blank
      // lines alone are let through.
      return false;
    }
  }
  // Empty text fails for want of a header, and text cut off among an operator's arguments fails
  // because some are still owed.
  return header && arguments_due == 0;
}

constexpr std::uint32_t KIND_ITEM = 16;
constexpr std::uint32_t OPEN_WRITE = 2;
constexpr std::uint32_t READ_WHOLE = 0x40001;

// OM_PERSIST: item 0 the template's directory.
status_t persist_template(const template_state& t, std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  std::string text;
  // Encoding comes before the item is opened, so a definition that cannot be written leaves the
  // store untouched.
  if (!encode_graph_definition(t.definition, text)) return ST_PERSIST_FAILED;
  void* item = nullptr;
  status_t st = host_call<::host::xysopen_slot>(items[0].address, &item, "_def_", 5, nullptr, KIND_ITEM, OPEN_WRITE, nullptr);
  if (st_failed(st)) return ST_PERSIST_FAILED;
  st = host_call<::host::xyswrit_slot>(item, "*S", static_cast<std::int32_t>(text.size()), text.data());
  // The item is closed even when the write failed, and a failed close also fails the whole save.
  const status_t closed = host_call<::host::xysclos_slot>(item, 1);
  return st_failed(st) || st_failed(closed) ? ST_PERSIST_FAILED : ST_OK;
}

// OM_RESTORE: item 0 the template's directory.
status_t restore_template(host& h, void* object, std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  void* item = nullptr;
  ::host::item_attribute_block whole{};
  status_t st = host_call<::host::xysopen_slot>(items[0].address, &item, "_def_", 5, nullptr, KIND_ITEM, READ_WHOLE, &whole);
  if (st_failed(st)) return ST_BAD_STREAM;
  graph_template_definition d;
  // Decoding happens while the item is still open, since the content comes from the block the open
  // call filled. The definition holds its own strings, so nothing refers to the content after the
  // close. Null content is passed as length 0 and refused.
  const bool read = decode_graph_definition(whole.content, whole.content != nullptr ? whole.content_length : 0, d);
  host_call<::host::xysclos_slot>(item, 0);
  if (!read) return ST_BAD_STREAM;
  // Reached only with a complete definition, so a failed restore leaves the object's earlier state
  // as it was.
  fill_state(h, object, d);
  return ST_OK;
}

// ---- the graph template ----

status_t template_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  auto& a = area();
  std::lock_guard<std::recursive_mutex> g(a.lock);
  // Handled before the lookup because an object just made by OM_NEW has no state yet: this method
  // is what gives it one.
  if (id == OM_RESTORE) return restore_template(host::current(), object, count, items);
  if (id == OM_RESTORE_YOURSELF) return ST_BAD_STREAM;  // kept whole in its directory, never inside a stream
  auto found = a.templates.find(object);
  if (found == a.templates.end()) return ST_BAD_ITEM;
  template_state& t = *found->second;
  switch (id) {
    case OM_PERSIST: return persist_template(t, count, items);
    case OM_EXPORT:
      // Answers are written into the caller's items in place. Items with other keys are left as
      // they came.
      for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        argument_item& it = items[i];
        if (it.key == KEY_TOP_LEVEL) it = make_int_item(it.key, t.definition.top_level);
        if (it.key == KEY_VARIABLE_COUNT) it = make_int_item(it.key, static_cast<std::int32_t>(t.variables.size()));
        if (it.key == KEY_COMPUTED_COUNT) it = make_int_item(it.key, static_cast<std::int32_t>(t.computed.size()));
        if (it.key == KEY_OPERATOR_COUNT) it = make_int_item(it.key, static_cast<std::int32_t>(t.operators.size()));
        if (it.key == KEY_LABEL) it = make_address_item(it.key, ITEM_TEXT_HANDLE, nullptr);
      }
      return ST_OK;
    case OM_GET_ATTRIBUTES:
      for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        if (items[i].key == KEY_NAME) items[i] = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(t.name));
        if (items[i].key == KEY_VIEW) items[i] = make_text_item(KEY_VIEW, "graph", 5);
      }
      return ST_OK;
    // The key of item 0 chooses which list is made. Each request makes a new object filled from
    // the template, so what a caller removes from one list does not show in the next.
    case OM_OBJ_3673: {
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      if (items[0].key == KEY_VARIABLE_LIST) {
        class_record* c = collection_class(host::current(), "AssociativeArray");
        argument_item made = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
        if (status_t st = call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &made); st_failed(st)) return st;
        // Each variable goes in as a pair, its interned name and its kind, such as Y with 2.
        for (const auto& [name, kind] : t.variables) {
          argument_item add[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(name)), make_int_item(0, kind)};
          send_method(made.address, OM_ADD, 2, add);
        }
        items[0].type = ITEM_OBJECT;
        items[0].address = made.address;
        return ST_OK;
      }
      if (items[0].key == KEY_OPERATOR_LIST) {
        object_header* list = make_object("Collection", "Expressions");
        if (list == nullptr) return ST_NO_MEMORY;
        auto l = std::make_unique<list_state>();
        for (const operator_copy& o : t.operators) {
          // The copy has its own arguments vector, so the list does not depend on the template's
          // state living on.
          auto e = std::make_unique<operator_copy>(o);
          // Must follow the copying, so that the pointer names this entry's own buffer. Moving the
          // entry's pointer into the list afterwards does not move the buffer.
          e->op.arguments = e->arguments.empty() ? nullptr : e->arguments.data();
          e->op.result = nullptr;
          l->entries.push_back(std::move(e));
        }
        // From here on the list's methods can find their entries.
        a.lists[list] = std::move(l);
        items[0].type = ITEM_OBJECT;
        items[0].address = list;
        return ST_OK;
      }
      if (items[0].key == KEY_COMPUTED_LIST) {
        object_header* list = make_object("Collection", "Expressions");
        if (list == nullptr) return ST_NO_MEMORY;
        auto l = std::make_unique<list_state>();
        for (const computed_variable& c : t.computed) {
          auto e = std::make_unique<operator_copy>();
          e->is_computed = true;
          e->computed = c;
          // Replaces the template's tree, which the line above copied as a bare pointer, with a
          // copy of its own. Sharing it would have the list and the template both release the same
          // tree.
          e->computed.expression = c.expression != nullptr ? host_call<::host::xowrcpyt_slot>(where_owner(), c.expression) : nullptr;
          l->entries.push_back(std::move(e));
        }
        a.lists[list] = std::move(l);
        items[0].type = ITEM_OBJECT;
        items[0].address = list;
        return ST_OK;
      }
      // A key that names none of the three lists is answered with a null object and ST_OK, so
      // callers must test the address and not just the status.
      items[0].type = ITEM_OBJECT;
      items[0].address = nullptr;
      return ST_OK;
    }
    default: return ST_OK;
  }
}

// ---- the template path ----

status_t path_restore(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Looks a name up among the templates in memory and passes on to the original path what is not
  // there. Item 0 is the name and item 3 receives the object; item 1 is used only to read a name
  // given as a handle.
  if (count < 4 || items == nullptr) return ST_TOO_FEW_ITEMS;
  void* original = nullptr;
  void* found = nullptr;
  {
    auto& a = area();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    auto p = a.paths.find(object);
    if (p == a.paths.end()) return ST_BAD_ITEM;
    original = p->second.second;
    // Stays empty when item 0 is of neither kind below or its text cannot be read. The lookup then
    // normally finds nothing and the request goes to the original path.
    std::string name;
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
    // The keys are in upper case already, so folding the name asked for makes the match ignore
    // case: graphs.box finds GRAPHS.BOX.
    auto f = p->second.first.find(upper(name));
    if (f != p->second.first.end()) found = f->second;
  }
  if (found != nullptr) {
    // The registered object itself is handed out, not a copy, so each restore of a name gives the
    // same object.
    items[3] = make_address_item(items[3].key, ITEM_OBJECT, found);
    return ST_OK;
  }
  if (original == nullptr) return 0x80122005;
  // Sent with the lock released and the items unchanged, so the original path sees the request
  // just as it was made.
  return send_method(original, OM_RESTORE, count, items);
}

}  // namespace

// Runs again for every template made and every memory_templates, so defining the same classes
// repeatedly has to stay harmless.
void install_graph_templates(host& h) {
  define_host_class(h, "TEMPLATE", "STATGRAPH", 8,
                    {{OM_DELETE, &forget},
                     {OM_PERSIST, &template_method},
                     {OM_RESTORE, &template_method},
                     {OM_RESTORE_YOURSELF, &template_method},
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

// The new object belongs to the caller. Putting it in a memory_templates does not hand it over, as
// that deletes only its own path and table template.
void* make_graph_template(host& h, const graph_template_definition& definition) {
  install_graph_templates(h);
  object_header* o = make_object("TEMPLATE", "STATGRAPH");
  if (o == nullptr) return nullptr;
  fill_state(h, o, definition);
  return o;
}

// The graph templates the shipped template store holds. A new one is a
// definition here: its name, its variables (2: a role the producer names a
// column for, 5: a column name), its operators ({code, result, label,
// level, arguments}), its computed variables ({name, level, WHERE
// expression, label}) and its top level; `kivhost templates` saves it with
// the others and examples/make-templates.sh remakes the store.
const std::vector<graph_template_definition>& shipped_graph_templates() {
  // Built once, on the first call. The reference returned stays good until the program ends.
  static const std::vector<graph_template_definition> shipped = [] {
    // The argument most operators below share: it has no keyword and names the variable Y.
    const graph_argument y{"", ARGUMENT_DYNAMIC, 0, "Y"};
    std::vector<graph_template_definition> v;
    // The rows of one variable, numbered.
    v.push_back({"Graphs.Sequence", {{"Y", 2}}, {{OPERATOR_NUMERATE, "Obs", "Observation", 0, {y}}}, 0, {}});
    // Lags at level 1, then centred lags and row numbers over their table.
    v.push_back({"Graphs.Lags",
                 {{"Y", 2}},
                 {{OPERATOR_LAGS, "Lag", "Lag", 1, {y, {"Max", ARGUMENT_NUMBER, 4, ""}}},
                  {OPERATOR_CLAGS, "CLag", "Centred lag", 0, {{"Max", ARGUMENT_NUMBER, 2, ""}}},
                  {OPERATOR_NUMERATE, "Obs", "Observation", 0, {y}}},
                 1,
                 {}});
    // The values of one variable in ascending order beside the rows.
    v.push_back({"Graphs.Sorted", {{"Y", 2}}, {{OPERATOR_SORT, "Sorted", "Sorted", 0, {y}}}, 0, {}});
    // A histogram: the bins' midpoints and heights.
    v.push_back({"Graphs.Histogram", {{"Y", 2}}, {{OPERATOR_BIN, "Bin", "Bin", 0, {y}}}, 0, {}});
    // A box plot: the statistics of one variable, then its outliers.
    v.push_back({"Graphs.Box", {{"Y", 2}}, {{OPERATOR_BOX, "Box", "Box", 0, {y}}}, 0, {}});
    // Computed variables at level 1: a constant (a scalar of the table),
    // then the variable scaled by it; then the rows numbered.
    v.push_back({"Graphs.Scaled",
                 {{"Y", 2}},
                 {{OPERATOR_NUMERATE, "Obs", "Observation", 0, {y}}},
                 1,
                 {{"Factor", 1, "100 / 40", ""}, {"Scaled", 1, "Y * Factor", "Scaled"}}});
    // The rows a WHERE clause keeps (level 1), numbered (level 0).
    v.push_back({"Graphs.Subset",
                 {{"Y", 2}},
                 {{OPERATOR_WHERE, "Where", "Where", 1, {}}, {OPERATOR_NUMERATE, "Obs", "Observation", 0, {y}}},
                 1,
                 {}});
    // Autocorrelations and partial autocorrelations by lag.
    const std::vector<graph_argument> lags = {y, {"NLags", ARGUMENT_NUMBER, 4, ""}};
    v.push_back({"Graphs.Correlogram",
                 {{"Y", 2}},
                 {{OPERATOR_LAGS, "Lag", "Lag", 0, {y, {"Max", ARGUMENT_NUMBER, 4, ""}}},
                  {OPERATOR_ACF, "ACF", "Autocorrelation", 0, lags},
                  {OPERATOR_ACF + 5, "PACF", "Partial autocorrelation", 0, lags}},
                 0,
                 {}});
    // An additive decomposition with a season of 4.
    const std::vector<graph_argument> season = {
        y, {"Seasonality", ARGUMENT_NUMBER, 4, ""}, {"Mode", ARGUMENT_DYNAMIC, 0, "ADD"}};
    // All three operators get the same arguments, so they describe one decomposition. Mode is a
    // text argument, so its ADD is interned like a variable's name.
    v.push_back({"Graphs.Decomposition",
                 {{"Y", 2}},
                 {{OPERATOR_DCOMP + 1, "TCC", "Trend-cycle", 0, season},
                  {OPERATOR_DCOMP + 3, "SC", "Seasonal", 0, season},
                  {OPERATOR_DCOMP + 6, "SA", "Adjusted", 0, season}},
                 0,
                 {}});
    // A histogram (level 1), then over its table the normal density and a
    // kernel density of the same variable, each as high as the bars: the
    // fits read the bars' layout from the binned column.
    v.push_back({"Graphs.Density",
                 {{"Y", 2}},
                 {{OPERATOR_BIN, "Bin", "Bin", 1, {y}},
                  {OPERATOR_NORMAL, "Normal", "Normal", 0, {y}},
                  {OPERATOR_KERNEL, "Kernel", "Kernel", 0, {y}}},
                 1,
                 {}});
    // A scatter of Y against X with the 95% confidence ellipse of the
    // mean, published as scalars of the table.
    const graph_argument x{"", ARGUMENT_DYNAMIC, 0, "X"};
    // The order of the arguments matters here: they have no keywords, so only their places tell X
    // from Y.
    v.push_back({"Graphs.Ellipse", {{"X", 2}, {"Y", 2}}, {{OPERATOR_ELLIPSE, "Ellipse", "Ellipse", 0, {x, y}}}, 0, {}});
    return v;
  }();
  return shipped;
}

memory_templates::memory_templates(host& h, qis::session_control_block* session,
                                   std::map<std::string, void*> templates)
    : session_(session) {
  install_graph_templates(h);
  // Leaving here, or below when no path can be made, sets no path, and the destructor then has
  // nothing to undo.
  if (session_ == nullptr) return;
  object_header* path = make_object("TEMPLATE", "MEMORY_PATH");
  if (path == nullptr) return;
  original_ = session_->template_path_manager;
  std::map<std::string, void*> by_name;
  // Names that differ only in case become one entry, and the later in map order wins: of "ABC" and
  // "abc" the template under "abc" is kept.
  for (auto& [name, object] : templates) by_name[upper(name)] = object;
  // The document table template: a table template made in memory, with
  // the view an output asks every named template for.
  argument_item made[3] = {make_text_item(KEY_FAMILY, "template", 8), make_text_item(KEY_CLASS, "table", 5),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  // If the table template cannot be made, the path is still set up without it.
  if (session_->root != nullptr && !st_failed(send_method(session_->root, OM_NEW_INSTANCE, 3, made))) {
    table_ = made[2].address;
    // The keys are sent negated and wrapped to 16 bits, so a key of 5 would go out as 65531.
    argument_item view[2] = {make_text_item(static_cast<std::uint16_t>(-KEY_VIEW), "table", 5),
                             make_address_item(static_cast<std::uint16_t>(-KEY_NAME), ITEM_TEXT_HANDLE,
                                               const_cast<void*>(intern(h, "Base.Document.Table")))};
    send_method(table_, OM_SET_ATTRIBUTES, 2, view);
    // Takes the place of any template the caller passed under this name.
    by_name["BASE.DOCUMENT.TABLE"] = table_;
  }
  {
    auto& a = h.area<templates_area>();
    std::lock_guard<std::recursive_mutex> g(a.lock);
    // Must come before the path is set in the session: a restore sent to a path with no state
    // answers ST_BAD_ITEM.
    a.paths[path] = {std::move(by_name), original_};
  }
  path_ = path;
  session_->template_path_manager = path_;
}

memory_templates::~memory_templates() {
  if (path_ == nullptr) return;
  // The original goes back only if this path is still the one in use. With two of these nested,
  // the inner one has the outer path as its original, so ending the inner first and then the outer
  // brings the session back step by step.
  if (session_->template_path_manager == path_) session_->template_path_manager = original_;
  delete_object(path_);
  // The table template goes after the path that listed it. It may be null, which delete_object
  // accepts.
  delete_object(table_);
}

bool encode_graph_definition(const graph_template_definition& definition, std::string& text) {
  return encode_definition(definition, text);
}

bool decode_graph_definition(const std::uint8_t* bytes, std::size_t length, graph_template_definition& definition) {
  // Read into a temporary, so the caller's definition is unchanged when the text is refused.
  graph_template_definition read;
  if (!decode_definition(bytes, length, read)) return false;
  definition = std::move(read);
  return true;
}

}  // namespace platform
