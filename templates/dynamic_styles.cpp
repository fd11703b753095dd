// Dynamic style values: OM_FORMAT_VAL computes a style's deferred
// attributes from one cell value, and the binding of the cell-value
// placeholders of dynamic style expressions.
//
// Each deferred record gives a text (a formatted value, the result of a
// WHERE expression, or a dynamic variable's value) that is parsed as its
// attribute's value into a scratch record and stored with OM_SET_STYLE; an
// empty scratch record (kind 0) replaces a value computed for an earlier
// cell. Temporary texts come from the style's pool and are all given back
// before the method returns.
//
// A placeholder leaf is rewritten in place into a data reference: the
// payload of the node is cleared, then kind, length attribute and record
// offset are set, so that evaluation reads the value from the start of the
// record it is given. The rewrite works on the caller's copy of a tree; the
// trees a style keeps are never bound to one cell's value.
#include "templates/dynamic_styles.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "host/formats.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_environment.h"
#include "host/object_records.h"
#include "host/statement.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/format_texts.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/style_template.h"
#include "templates/style_values.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t NOT_A_PLACEHOLDER = 32;
constexpr std::int32_t REFERENCE_TEXT = 5;
constexpr std::int32_t REFERENCE_DOUBLE = 4;
constexpr std::int32_t FORMAT_MISMATCH = 60;
constexpr std::int32_t SYMBOL_OPTIONS = 0x47;
constexpr std::uint32_t SESSION_FLAG_400 = 0x400;
constexpr std::int32_t LONGEST_FIELD = 32767;
constexpr char VALUE_SYMBOL[] = "_VAL_";

bool same_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_placeholder(std::string_view name) {
  return same_blind(name, "_V_") || same_blind(name, "_VAL_") || same_blind(name, "_VALUE_");
}

}  // namespace

namespace {

// Temporary memory of one call: blocks from the style's pool, chained so
// that all of them go back at the end.
class scratch_memory {
 public:
  explicit scratch_memory(template_block* b) : b_(b) {}
  scratch_memory(const scratch_memory&) = delete;
  scratch_memory& operator=(const scratch_memory&) = delete;
  ~scratch_memory() {
    while (head_ != nullptr) {
      block* next = head_->next;
      template_release(b_, head_, head_->size);
      head_ = next;
    }
  }
  char* take(std::int32_t n) {
    if (n < 0 || n > LONGEST_FIELD * 2) return nullptr;
    const auto size = static_cast<std::uint32_t>(sizeof(block)) + static_cast<std::uint32_t>(n) + 1;
    auto* k = static_cast<block*>(template_allocate(b_, size));
    if (k == nullptr) return nullptr;
    k->next = head_;
    k->size = size;
    head_ = k;
    return reinterpret_cast<char*>(k + 1);
  }

 private:
  struct block {
    block* next;
    std::uint32_t size;
  };
  template_block* b_;
  block* head_ = nullptr;
};

// The cell value: a text (pointer and length) or a double.
struct cell_value {
  const char* text = nullptr;
  std::int32_t length = 0;
  double number = 0;
  bool is_text = false;
};

struct format_call {
  void* object;
  style_block* s;
  void* manager;
  task_control_record* owner;
  scratch_memory& scratch;
  cell_value value;
  const argument_item* scopes = nullptr;
  std::int32_t scope_count = 0;
  where_name_callback* callback = &resolve_name;
  void* user = nullptr;
  const void* record = nullptr;
  status_t status = ST_OK;
};

// The text of a handle, copied: the manager's buffer is reused by its next
// call.
bool handle_text(format_call& c, text_handle h, const char** text, std::int32_t* length) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (h == nullptr || st_failed(qisgstr(c.manager, h, &t, &n)) || t == nullptr || n <= 0) return false;
  char* copy = c.scratch.take(n);
  if (copy == nullptr) return false;
  std::memcpy(copy, t, static_cast<std::size_t>(n));
  *text = copy;
  *length = n;
  return true;
}

// Parses a computed text into the scratch record; a refused text leaves it
// empty.
void parse_into(format_call& c, tmpl::style_attribute* a, const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return;
  const std::int32_t id = a->id;
  if (tmpl::parseText(c.manager, a, text, length) != 0) {
    std::memset(a, 0, sizeof *a);
    a->id = id;
  }
}

// A double as text through the string manager's formatter.
void parse_number(format_call& c, tmpl::style_attribute* a, const char* directive, const text_argument& arg) {
  const char* text = nullptr;
  std::int32_t length = 0;
  if (st_failed(qissfmt(c.manager, directive, static_cast<std::int32_t>(std::strlen(directive)), &text, &length,
                        &arg, 1)))
    return;
  parse_into(c, a, text, length);
}

// A value formatted with the format the record names.
void format_text_ref(format_call& c, const tmpl::style_attribute* r, tmpl::style_attribute* a) {
  const char* spec = r->value.text.pointer;
  std::int32_t spec_length = r->value.text.length;
  if (spec == nullptr && !handle_text(c, r->value.text.text, &spec, &spec_length)) return;
  if (spec_length <= 0 || spec_length > FORMAT_SPEC_BYTES) return;
  name_descriptor descriptor{};
  const void* format = nullptr;
  std::int32_t width = -1;
  std::int32_t decimals = 0;
  if (status_t st = qissplf(nullptr, spec, spec_length, nullptr, &descriptor, &format, &width, &decimals);
      st_failed(st)) {
    c.status = st;
    return;
  }
  if ((spec[0] == '$') != c.value.is_text) {
    host::xpmlog(MESSAGE_SET, FORMAT_MISMATCH, spec_length, spec);
    return;
  }
  const std::int32_t w = std::min(std::max(width, descriptor.default_width), LONGEST_FIELD);
  if (w <= 0) return;
  char* out = c.scratch.take(w + 1);
  if (out == nullptr) {
    c.status = ST_NO_MEMORY;
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(w) + 1);
  format_request_block q{};
  q.width = w;
  q.value = c.value.is_text ? static_cast<const void*>(c.value.text) : static_cast<const void*>(&c.value.number);
  q.value_length = c.value.is_text ? c.value.length : 8;
  q.output = out;
  q.output_capacity = w;
  q.owner = c.owner;
  const session_control_block* g = qisggcb(nullptr);
  q.flags = g != nullptr && (g->session_flags & SESSION_FLAG_400) != 0 ? 0 : FORMAT_FLAG_2;
  if (status_t st = host::xffmt(&q, format); st_failed(st)) {
    host::xprrlog(0, st);
    c.status = st;
    return;
  }
  // The host answers how much it wrote; never more than the field.
  parse_into(c, a, out, std::min<std::int32_t>(q.output_length, w));
}

// Evaluates a copy of tree for the cell and parses the result.
void evaluate(format_call& c, const where_node* tree, tmpl::style_attribute* a) {
  if (tree == nullptr) return;
  where_node* copy = host::xowrcpyt(c.owner, tree);
  if (copy == nullptr) return;
  if (status_t st = host::xowrcusr(c.owner, copy, c.callback, c.user); st_failed(st)) {
    c.status = st;
    host::xowrfret(c.owner, &copy);
    return;
  }
  host::xowrtran(c.owner, copy, nullptr);
  where_node result{};
  host::xoweval(copy, c.record, &result);
  host::xowrfret(c.owner, &copy);
  if (result.type == WN_LITN) {
    text_argument arg{};
    arg.type = 5;
    arg.d = result.litn.value;
    parse_number(c, a, "%g", arg);
    return;
  }
  parse_into(c, a, result.litc.text, result.litc.length);
}

// A macro expression: "_VAL_" is set to the cell value, and the expression
// is parsed once into a tree kept in the record.
void macro_expression(format_call& c, tmpl::style_attribute* r, tmpl::style_attribute* a) {
  void* symbols = host::xtanch();
  const std::int32_t symbol_length = static_cast<std::int32_t>(sizeof VALUE_SYMBOL - 1);
  if (c.value.is_text)
    host::xjsympc(symbols, VALUE_SYMBOL, symbol_length, c.value.text, c.value.length, SYMBOL_OPTIONS);
  else
    host::xjsympn(symbols, VALUE_SYMBOL, symbol_length, c.value.number, SYMBOL_OPTIONS);
  if (r->value.reference.expression == nullptr) {
    const char* text = nullptr;
    std::int32_t length = 0;
    if (!handle_text(c, r->value.reference.attribute, &text, &length)) return;
    static constexpr char head[] = "RESOLVE('";
    static constexpr char tail[] = "')";
    const std::int32_t n = static_cast<std::int32_t>(sizeof head - 1) + length + 2;
    char* wrapped = c.scratch.take(n);
    if (wrapped == nullptr) {
      c.status = ST_NO_MEMORY;
      return;
    }
    std::memcpy(wrapped, head, sizeof head - 1);
    std::memcpy(wrapped + sizeof head - 1, text, static_cast<std::size_t>(length));
    std::memcpy(wrapped + sizeof head - 1 + length, tail, 2);
    where_node* tree = nullptr;
    if (status_t st = host::xowrpars(c.owner, wrapped, n, &tree); st_failed(st) || tree == nullptr) {
      c.status = st_failed(st) ? st : c.status;
      return;
    }
    r->value.reference.expression = tree;
  }
  evaluate(c, static_cast<const where_node*>(r->value.reference.expression), a);
}

// A dynamic variable from the first scope object that has it.
void dynamic_variable(format_call& c, const tmpl::style_attribute* r, tmpl::style_attribute* a) {
  argument_item v{};
  for (std::int32_t i = 0; i < c.scope_count && v.type == 0; ++i) {
    void* scope = static_cast<void* const*>(c.scopes->counted.address)[i];
    if (scope == nullptr) continue;
    v = argument_item{};
    if (st_failed(qisscvl(&v, scope, r->value.reference.attribute, 1))) v.type = 0;
  }
  text_argument arg{};
  switch (v.type) {
    case ITEM_BYTE: {
      char* one = c.scratch.take(1);
      if (one == nullptr) return;
      *one = static_cast<char>(v.value);
      parse_into(c, a, one, 1);
      return;
    }
    case ITEM_SHORT:
    case ITEM_INT:
      arg.type = 3;
      arg.i = v.value;
      parse_number(c, a, "%d", arg);
      return;
    case ITEM_LONG:
      arg.type = 4;
      arg.i = v.value;
      parse_number(c, a, "%ld", arg);
      return;
    case ITEM_DOUBLE:
      arg.type = 5;
      arg.d = v.real;
      parse_number(c, a, "%g", arg);
      return;
    case ITEM_TEXT:
      parse_into(c, a, static_cast<const char*>(v.counted.address),
                 v.counted.address != nullptr ? v.counted.length : 0);
      return;
    case ITEM_TEXT_HANDLE: {
      const char* text = nullptr;
      std::int32_t length = 0;
      if (handle_text(c, static_cast<text_handle>(v.address), &text, &length)) parse_into(c, a, text, length);
      return;
    }
    default:
      return;
  }
}

// The cell value of item 0; false for a type that carries none.
bool take_value(format_call& c, const argument_item& item, char* byte) {
  cell_value& v = c.value;
  switch (item.type) {
    case ITEM_BYTE:
      *byte = static_cast<char>(item.value);
      v = {byte, 1, 0, true};
      return true;
    case ITEM_SHORT:
    case ITEM_INT:
    case ITEM_LONG:
      v.number = item.value;
      return true;
    case ITEM_DOUBLE:
      v.number = item.real;
      return true;
    case ITEM_TEXT:
      v = {static_cast<const char*>(item.counted.address),
           item.counted.address != nullptr ? static_cast<std::int32_t>(item.counted.length) : 0, 0, true};
      return true;
    case ITEM_TEXT_HANDLE: {
      v.is_text = true;
      if (!handle_text(c, static_cast<text_handle>(item.address), &v.text, &v.length)) {
        v.text = nullptr;
        v.length = 0;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

status_t style_format_val(void* object, const method_context*, std::int32_t, std::int32_t count,
                          argument_item* items) {
  style_block* s = style_of(object);
  if (s == nullptr || s->deferred == nullptr || count < 1 || items == nullptr) return ST_OK;
  scratch_memory scratch(&s->base);
  format_call c{object, s, s->base.string_manager, host::xmpownr(s->base.pool), scratch, cell_value{}};
  char byte = 0;
  if (!take_value(c, items[0], &byte)) return ST_OK;
  // Only the items the caller gave are read.
  if (count > 1 && items[1].counted.address != nullptr) {
    c.scopes = &items[1];
    c.scope_count = items[1].counted.length;
  }
  if (count > 2 && items[2].address != nullptr)
    c.callback = reinterpret_cast<where_name_callback*>(items[2].address);
  cell_value_binding binding{object, c.manager, c.value.is_text ? c.value.length : -8};
  c.user = count > 3 && items[3].address != nullptr ? items[3].address : &binding;
  const double number = c.value.number;
  c.record = count > 4 && items[4].address != nullptr ? items[4].address
             : c.value.is_text                         ? static_cast<const void*>(c.value.text)
                                                       : static_cast<const void*>(&number);
  for (tmpl::style_attribute* r = s->deferred; r != nullptr; r = r->next) {
    tmpl::style_attribute a{};
    a.id = r->id;
    if (r->kind == tmpl::STYLE_TEXT_REF) {
      format_text_ref(c, r, &a);
    } else if (r->kind == tmpl::STYLE_REF) {
      switch (r->value.reference.sub_kind) {
        case 4:
          macro_expression(c, r, &a);
          break;
        case 5:
          evaluate(c, static_cast<const where_node*>(r->value.reference.expression), &a);
          break;
        case 6:
          dynamic_variable(c, r, &a);
          break;
        default:
          break;
      }
    }
    argument_item item = make_address_item(0, ITEM_REFERENCE, &a);
    if (status_t st = wobmth(object, nullptr, OM_SET_STYLE, 1, &item); st_failed(st)) c.status = st;
  }
  return c.status;
}

status_t resolve_tree(void*, where_node* node, void*, std::int32_t, const char*, std::int32_t length_attribute) {
  if (node == nullptr || node->type != WN_NAME || node->name.name_length <= 0) return ST_OK;
  // The stored length may exceed the name's room in a damaged tree: no name
  // that long is a placeholder, and only the room is ever read.
  const std::size_t length = static_cast<std::size_t>(node->name.name_length);
  const std::string_view name(node->name.name, std::min<std::size_t>(length, WHERE_NAME_ROOM));
  node->name.variable_number = CELL_VALUE_VARIABLE;
  if (length > WHERE_NAME_ROOM || !is_placeholder(name)) {
    host::xpmlog(MESSAGE_SET, NOT_A_PLACEHOLDER, static_cast<std::int32_t>(name.size()), name.data());
    return ST_OK;
  }
  std::memset(reinterpret_cast<char*>(node) + offsetof(where_node, op), 0,
              sizeof(where_node) - offsetof(where_node, op));
  node->type = WN_DREF;
  node->length_attribute = static_cast<std::int16_t>(length_attribute);
  node->dref.kind = length_attribute >= 0 ? REFERENCE_TEXT : REFERENCE_DOUBLE;
  node->dref.offset = 0;
  return ST_OK;
}

status_t resolve_name(where_node* node, void* user) {
  const auto* binding = static_cast<const cell_value_binding*>(user);
  if (binding == nullptr) return ST_OK;
  resolve_tree(binding->style, node, binding->string_manager, 0, nullptr, binding->length_attribute);
  return ST_OK;
}

}  // namespace qis
