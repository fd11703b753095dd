/*
 * Turns the items of OM_EQUATION and OM_ADD calls into nodes of one data tree, published as a
 * single output. equation_new fetches the output and string managers from the task block;
 * equation_add serves both methods, checks the collected items before anything is written and has
 * start_tree make the tree on first use. The tree, its output and the managers stay in the
 * object's equation_fields, so later calls append to the same tree. equation_delete terminates the
 * tree, ends the output and only then passes the deletion on to the parent class.
 */
#include "data/equation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/output_builders.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

equation_block* equation_of(void* object, const method_context* context) {
  return module_block<equation_block>(object, context);
}

// The items of one OM_EQUATION or OM_ADD.
struct equation_terms {
  std::int32_t count = 0;  // KEY_TERM_COUNT
  // Both item pointers refer to the caller's item array, not to copies, so they hold only during
  // the call that collected them.
  const argument_item* names = nullptr;
  const argument_item* coefficients = nullptr;
  text_handle dependent = nullptr;
  double intercept = 0;
};

// An ITEM_ARRAY_8 item keeps its address beside a length; for other types the plain address is
// read and no length is known.
const double* coefficients_of(const argument_item& item) {
  if (item.type == ITEM_ARRAY_8) return static_cast<const double*>(item.counted.address);
  return static_cast<const double*>(item.address);
}

// A call that announces terms names them and gives their coefficients, as
// many as it announces where the item says how many it holds.
bool terms_complete(const equation_terms& t) {
  if (t.count < 0) return false;
  // Announcing no terms is valid: OM_EQUATION can then still put the dependent variable and the
  // intercept.
  if (t.count == 0) return true;
  if (t.names == nullptr || t.coefficients == nullptr) return false;
  if (t.names->counted.address == nullptr || coefficients_of(*t.coefficients) == nullptr) return false;
  // For handles the held length must cover the count, so a length of 0 with a positive count fails
  // here.
  if (t.names->type == ITEM_TEXT_HANDLES && t.names->counted.length < t.count) return false;
  // For records a length of 0 counts as not stated and passes, while 3 records for a count of 5
  // are refused.
  if (t.names->type != ITEM_TEXT_HANDLES && t.names->counted.length != 0 && t.names->counted.length < t.count)
    return false;
  if (t.coefficients->type == ITEM_ARRAY_8 && t.coefficients->counted.length < t.count) return false;
  return true;
}

// The value comes in by copy, so setting its key here leaves the caller's item alone. That is why
// callers can pass items built with key 0.
status_t put_node(void* tree, argument_item value, std::int32_t level) {
  argument_item items[2] = {value, make_int_item(KEY_LEVEL, level)};
  items[0].key = KEY_VALUE_ITEM;
  return wobmth(tree, nullptr, OM_PUT, 2, items);
}

argument_item double_value(double v) {
  argument_item i{};
  i.type = ITEM_DOUBLE;
  i.real = v;
  return i;
}

// Term i's name: a handle of the array, or a record interned.
text_handle term_name(const equation_block* b, const argument_item& names, std::int32_t i) {
  if (names.type == ITEM_TEXT_HANDLES) return static_cast<const text_handle*>(names.counted.address)[i];
  // Records lie back to back at a 34-byte stride: term 2 starts at byte 68, with its length in
  // bytes 68 and 69 and its characters from byte 70.
  const auto* record = static_cast<const unsigned char*>(names.counted.address) +
                       static_cast<std::ptrdiff_t>(i) * TERM_RECORD_BYTES;
  std::int16_t length = 0;
  // Copied bytewise because a plain byte address promises no alignment for a 16-bit read.
  std::memcpy(&length, record, sizeof length);
  // The length is held to 0..32 so the text stays within its own record: -1 becomes 0 and 200
  // becomes 32.
  if (length < 0) length = 0;
  if (length > TERM_RECORD_TEXT) length = TERM_RECORD_TEXT;
  return qisstxt(b->equation.string_manager, reinterpret_cast<const char*>(record + 2), length);
}

// The first call: the tree, its output and the heading. The tree is kept
// as soon as it exists, so a later call never makes a second one.
status_t start_tree(void* object, equation_block* b) {
  equation_fields& e = b->equation;
  void* task = owning_task(object);
  // KEY_RESULT_OBJECT goes in empty and comes back with the new object's address, read as make[2]
  // below.
  argument_item make[5] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "datatree"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_TASK, ITEM_ADDRESS, task)};
  if (status_t st = wobmth(e.manager, nullptr, OM_NEW_INSTANCE, 4, make); st_failed(st)) return st;
  // A good status without an object still counts as a failure.
  if (make[2].address == nullptr) return ST_OBJ_NO_MEMORY;
  e.tree = make[2].address;
  // The watch starts right after the field is set, before any further call reaches the tree;
  // equation_delete undoes it with forget_object.
  watch_object(&e.tree_reference, &e.tree);
  set_data_texts(e.tree, e.name, e.label, nullptr, e.string_manager);
  if (status_t st = wobmth(e.tree, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  // The two leading items are positional and keep key 0: the first comes back with the output, the
  // second carries the tree.
  argument_item add[3] = {make_address_item(0, ITEM_OBJECT, nullptr),
                          make_address_item(0, ITEM_OBJECT, e.tree), handle_item(0, e.template_name)};
  add[2].key = KEY_TEMPLATE;
  if (status_t st = wobmth(e.manager, nullptr, OM_ADD_OUTPUT, 3, add); st_failed(st)) return st;
  e.output = add[0].address;
  return put_node(e.tree, handle_item(0, e.heading), 1);
}

// ---- class methods ----

status_t equation_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  // The parent makes the object and leaves its address in items[0]; the module block can be
  // located only after that.
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st) || items[0].address == nullptr) return st_failed(st) ? st : ST_OBJ_NO_MEMORY;
  task_control_block* task = qisilcb(nullptr, 1);
  if (task == nullptr || task->output_manager == nullptr) {
    // A half-made object is not handed out.
    call_cell(static_cast<object_header*>(items[0].address)->cls->cells[CELL_DELETE], items[0].address,
              OM_DELETE, 0, nullptr);
    // Cleared so the caller is not left with the address of the object just deleted.
    items[0].address = nullptr;
    return ST_NO_TASK_BLOCK;
  }
  equation_block* b = equation_of(items[0].address, context);
  b->equation.manager = task->output_manager;
  b->equation.string_manager = task->string_manager;
  return st;
}

// ---- instance methods ----

status_t equation_add(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  equation_block* b = equation_of(object, context);
  equation_fields& e = b->equation;
  equation_terms t;
  // Items may come in any order. Unknown keys are skipped, and of a repeated key the last one
  // counts.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_TERM_COUNT:
        t.count = item.value;
        break;
      case KEY_TERM_NAMES:
        t.names = &item;
        break;
      case KEY_DEPENDENT:
        t.dependent = static_cast<text_handle>(item.address);
        break;
      case KEY_INTERCEPT:
        t.intercept = item.real;
        break;
      case KEY_COEFFICIENTS:
        t.coefficients = &item;
        break;
      default:
        break;
    }
  }
  // Checked ahead of start_tree, so a refused first call leaves neither a tree nor an output
  // behind.
  if (!terms_complete(t)) {
    host::xobmksb(object, id);
    return ST_BAD_ITEM;
  }
  if (e.tree == nullptr)
    if (status_t st = start_tree(object, b); st_failed(st)) return st;
  if (e.tree == nullptr) return ST_OBJ_NO_MEMORY;  // deleted under the equation's feet
  // OM_ADD skips levels 2 and 3 and puts term nodes only, which follow the nodes already in the
  // tree.
  if (id == OM_EQUATION) {
    static const char star[] = "*";
    text_handle star_handle = qisstxt(e.string_manager, star, 1);
    if (status_t st = put_node(e.tree, handle_item(0, t.dependent), 2); st_failed(st)) return st;
    if (status_t st = put_node(e.tree, double_value(t.intercept), 3); st_failed(st)) return st;
    if (status_t st = put_node(e.tree, handle_item(0, star_handle), 3); st_failed(st)) return st;
  }
  // With a count of 0 the coefficient item may be absent, so it is dereferenced only for a
  // positive count.
  const double* coefficients = t.count > 0 ? coefficients_of(*t.coefficients) : nullptr;
  for (std::int32_t i = 0; i < t.count; ++i) {
    // Coefficients 1.5, 0 and 2 with show_zero at 0 give four nodes: 1.5, name 0, 2, name 2. The
    // index also counts the dropped term, which keeps names and coefficients paired.
    double c = coefficients[i];
    // A missing value is no number: it is not equal to 0 and stays.
    if (e.show_zero == 0 && c == 0.0) continue;
    if (status_t st = put_node(e.tree, double_value(c), 4); st_failed(st)) return st;
    if (status_t st = put_node(e.tree, handle_item(0, term_name(b, *t.names, i)), 4); st_failed(st))
      return st;
  }
  return ST_OK;
}

status_t equation_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  equation_fields& e = equation_of(object, context)->equation;
  if (e.tree != nullptr) {
    // Terminated, the tree deletes itself once no reader holds it; one that
    // never got as far as its initialisation refuses the term and is
    // deleted here, so no tree outlives its equation unread.
    if (st_failed(wobmth(e.tree, nullptr, OM_TERM, 0, nullptr)) && e.tree != nullptr) delete_object(e.tree);
    // The reference cell lies inside this object, so it must leave the tree's chain before the
    // object goes.
    forget_object(&e.tree_reference);
    e.tree = nullptr;
  }
  // The status of ending the output is not passed on, so the deletion always goes on to the
  // parent.
  if (e.output != nullptr) {
    argument_item end = make_address_item(0, ITEM_OBJECT, e.output);
    wobmth(e.manager, nullptr, OM_END_OUTPUT, 1, &end);
    e.output = nullptr;
  }
  // Last, because the fields used above belong to the object the parent now deletes.
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// Offsets count from the start of the module block, so the place of the fields in the block is
// added to that of the member.
#define FIELD(member) \
  static_cast<std::int32_t>(offsetof(equation_block, equation) + offsetof(equation_fields, member))
const attribute_row attributes[] = {
    {.keyword_id = KEY_SHOW_ZERO,
     .block_offset = FIELD(show_zero),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_TEMPLATE,
     .block_offset = FIELD(template_name),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_NAME,
     .block_offset = FIELD(name),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_LABEL,
     .block_offset = FIELD(label),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_HEADER,
     .block_offset = FIELD(heading),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
};
#undef FIELD

const method_declaration_row methods[] = {
    {.method_id = OM_NEW}, {.method_id = OM_EQUATION}, {.method_id = OM_ADD}, {.method_id = OM_DELETE}};

// Two ids share equation_add, which tells them apart by the id it is called with.
const method_to_bind bindings[] = {
    {OM_NEW, &equation_new, BIND_CLASS_METHOD},
    {OM_EQUATION, &equation_add, BIND_INSTANCE_METHOD},
    {OM_ADD, &equation_add, BIND_INSTANCE_METHOD},
    {OM_DELETE, &equation_delete, BIND_INSTANCE_METHOD},
};

}  // namespace

status_t qiseq(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "EQUATION");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = static_cast<std::int32_t>(sizeof(equation_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
