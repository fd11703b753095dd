/*
 * Collects facts (a name, a label and a value) one at a time and publishes them as a table with
 * one group of columns per slot. fact_new chooses the pool and prepares the slots and column
 * names; fact_add turns its items into a record and appends it to one slot's list. fact_term
 * measures the lists, builds or re-points a data object, adds it as an output and puts the rows by
 * aiming the slots' source pointers at their current records. The records must stay in their pool
 * until the rows are put. Putting every row uses up the lists, so a second fact_term without new
 * facts publishes nothing.
 */
#include "data/factoid.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/columns.h"
#include "data/output_builders.h"
#include "host/formats.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_memory.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "runtime/class_definition.h"
#include "runtime/format_texts.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

constexpr std::int32_t FORMAT_MESSAGES = 580;
constexpr std::int32_t BAD_FACT_FORMAT = 49;
// Taken when the width is below 1, which includes the -1 that stands for no width given.
constexpr std::int32_t DEFAULT_WIDTH = 12;
// Taken when no decimals are given. It lies outside the ranges capped_decimals changes, so the
// session's limit leaves it as it is.
constexpr std::int32_t BEST_DECIMALS = 98;
// While this bit is set in the session, format_number leaves FORMAT_FLAG_2 out of its request.
constexpr std::uint32_t SESSION_FLAG_0400 = 0x400;
// The format a fact's number is shown with when the caller names none but
// gives a width or decimals: the first referenced host format.
constexpr std::int32_t PLAIN_FORMAT_REFERENCE = 100;

// Entry i is interned at index i of the name table, which is later read through indexes such as
// FACT_LMIN. Reordering the names alone would attach values to the wrong scalars.
constexpr const char* SCALAR_NAMES[FACT_FIRST_COLUMN] = {"spill", "separator", "label_just", "value_just",
                                                         "ts",    "newpage",   "contents",   "header_text",
                                                         "wmin",  "wmax",      "lmin",       "lmax"};
// The number is the slot counted from 1: the first slot gets Name1, Label1, cValue1 and nValue1.
// The order of the four is the column index used by column_name and repoint_slot.
constexpr const char* COLUMN_NAMES[4] = {"Name%d", "Label%d", "cValue%d", "nValue%d"};

const char DEPRECATED_PATH[] =
    "WARNING:  This interface has been deprecated and will be removed. (defect reference QIS-FACTOID-PATH)";

factoid_block* factoid_of(void* object, const method_context* context) {
  return module_block<factoid_block>(object, context);
}

// Records and value texts are allocated here; without a pool of the object's own choice the global
// default one serves.
host_pool* pool_of(const factoid_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// Covers ASCII letters only and does not depend on the locale: 'R' becomes 'r', and other bytes
// pass unchanged.
std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// The task's fact-list name table, made by the first fact list of the task
// in the string manager's pool.
status_t name_table(task_control_block* task, text_handle** out) {
  // The table is shared by the task's fact lists, so no single list may change or free it.
  if (task->fact_names != nullptr) {
    *out = static_cast<text_handle*>(task->fact_names);
    return ST_OK;
  }
  // The table hangs on the task and may outlive the fact list that made it, so it must not come
  // from that list's pool.
  host_pool* pool = task->string_pool != nullptr ? task->string_pool : v_global_gcb_anchor->default_pool;
  auto* table = static_cast<text_handle*>(
      kiv::vmalcp_handler(pool, sizeof(text_handle) * FACT_NAME_TABLE_SIZE, POOL_ZERO_FILL));
  if (table == nullptr) return ST_NO_MEMORY;
  for (std::int32_t i = 0; i < FACT_FIRST_COLUMN; ++i)
    table[i] = qisstxt(task->string_manager, SCALAR_NAMES[i],
                       static_cast<std::int32_t>(std::strlen(SCALAR_NAMES[i])));
  for (std::int32_t k = 1; k <= FACT_SLOTS_MAX; ++k)
    for (std::int32_t c = 0; c < 4; ++c) {
      char text[16];
      int n = std::snprintf(text, sizeof text, COLUMN_NAMES[c], k);
      // Each slot takes four entries after the scalars. For k = 2 and c = 2 this is entry
      // FACT_FIRST_COLUMN + 6, holding cValue2. The length n leaves out the terminating null.
      table[FACT_FIRST_COLUMN + 4 * (k - 1) + c] = qisstxt(task->string_manager, text, n);
    }
  // The handles are checked together once all are made; a single missing one discards the whole
  // table.
  for (std::int32_t i = 0; i < FACT_NAME_TABLE_SIZE; ++i)
    if (table[i] == nullptr) {
      kiv::vmfree_handler(pool, table, sizeof(text_handle) * FACT_NAME_TABLE_SIZE, 0);
      return ST_NO_MEMORY;
    }
  // Stored on the task only when complete, so the early return above can hand out a cached table
  // without checking it again.
  task->fact_names = table;
  *out = table;
  return ST_OK;
}

// The slot counts from 0 here but from 1 in the name itself: slot 1, column 3 is nValue2.
text_handle column_name(const factoid_fields& f, std::int32_t slot, std::int32_t column) {
  return f.name_table[FACT_FIRST_COLUMN + 4 * slot + column];
}

// ---- class methods ----

status_t fact_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  task_control_block* task = qisilcb(nullptr, 1);
  if (task == nullptr || task->output_manager == nullptr) return ST_NO_TASK_BLOCK;
  // The task's shared pool is used where there is one, unless a KEY_1864 item with its bit at 0
  // turns that off. The search starts at 1 because items[0] receives the new object.
  bool shared = task->shared_pool != nullptr;
  for (std::int32_t i = 1; i < count; ++i)
    if (items[i].key == KEY_1864 && items[i].boolean.bit == 0) shared = false;
  host_pool* pool = task->shared_pool;
  host_pool* made = nullptr;
  if (!shared) {
    if (st_failed(host::wmrpc(&made, v_global_gcb_anchor->default_pool, 1024, 128, 0)) || made == nullptr)
      return ST_OBJ_NO_MEMORY;
    pool = made;
  }
  // The parent gets a copy of the items, since the pool item must be added and the caller's array
  // has no place for it.
  std::vector<argument_item> own(items, items + count);
  // Key 0 takes the caller's own task and pool items out of play, leaving the pool chosen above as
  // the only KEY_POOL.
  for (argument_item& i : own)
    if (i.key == KEY_TASK || i.key == KEY_POOL) i.key = 0;
  own.push_back(make_address_item(KEY_POOL, ITEM_ADDRESS, pool));
  status_t st = parent_new(context, object, static_cast<std::int32_t>(own.size()), own.data());
  // The parent answered in the copy, so the new object's address is carried back to the caller's
  // first item.
  items[0] = own[0];
  if (st_failed(st) || items[0].address == nullptr) {
    // When the parent fails, no object has taken over a pool made here, so it is released on the
    // spot.
    if (made != nullptr) host::xmpoold(made);
    return st_failed(st) ? st : ST_OBJ_NO_MEMORY;
  }
  void* fact = items[0].address;
  factoid_block* b = factoid_of(fact, context);
  factoid_fields& f = b->fact;
  // The pool and own_pool are recorded before the first possible refusal, because deleting the
  // object reads both to decide what to release.
  b->super.pool = pool;
  b->super.private_pool = 1;
  b->super.string_manager = task->string_manager;
  f.own_pool = made != nullptr ? 1 : 0;
  // Null when the object has a pool of its own; own_pool and shared_pool thus never name the same
  // pool.
  f.shared_pool = made != nullptr ? nullptr : pool;
  // These are starting values that the attributes can change later.
  f.spill = 1;
  f.contents = 1;
  f.ts = -1;
  f.label_just = 'l';
  f.value_just = 'r';
  f.manager = task->output_manager;
  f.string_manager = task->string_manager;
  // Set before the items are read, so KEY_FACTS_PER_ROW can replace it.
  f.slots_per_row = FACT_SLOTS_DEFAULT;
  // A half-made object is not handed out.
  auto refuse = [&](status_t status) {
    delete_object(fact);
    items[0].address = nullptr;
    return status;
  };
  if (st_failed(name_table(task, &f.name_table))) return refuse(ST_NO_MEMORY);
  // Only these keys are taken from the creating call; the layout settings are reached through the
  // attribute table.
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_NAME:
        f.name = static_cast<text_handle>(item.address);
        break;
      case KEY_LABEL:
        f.label = static_cast<text_handle>(item.address);
        break;
      case KEY_310:
        f.third_text = static_cast<text_handle>(item.address);
        break;
      case KEY_TEMPLATE:
        f.template_name = static_cast<text_handle>(item.address);
        break;
      case KEY_FACTS_PER_ROW:
        f.slots_per_row = item.value;
        break;
      default:
        break;
    }
  }
  // The name table names the columns of five slots; and a fact always has
  // a slot to go to.
  if (f.slots_per_row < 1 || f.slots_per_row > FACT_SLOTS_MAX) {
    host::xobmksb(object, id);
    return refuse(ST_BAD_ITEM);
  }
  // The zero fill matters: a null current pointer is how fact_add recognises an empty slot.
  f.slots = static_cast<fact_slot*>(kiv::vmalcp_handler(
      pool, static_cast<std::uint32_t>(sizeof(fact_slot) * static_cast<std::size_t>(f.slots_per_row)),
      POOL_ZERO_FILL));
  if (f.slots == nullptr) {
    host::xobmksb(object, id);
    return refuse(ST_OBJ_NO_MEMORY);
  }
  return st;
}

// ---- instance methods ----

// Everything the object allocated goes with its pool when the pool is its
// own. In the task's shared pool it stays until the pool's owner releases
// it: resetting a pool other objects live in would pull memory from under
// them.
status_t fact_delete(void* object, const method_context* context, std::int32_t, std::int32_t,
                     argument_item*) {
  factoid_block* b = factoid_of(object, context);
  // The collections are objects of their own: deleted as such.
  if (b->super.scalars != nullptr && b->super.borrowed_scalars == 0) delete_object(b->super.scalars);
  b->super.scalars = nullptr;
  delete_object(b->super.persisted_copies);
  b->super.persisted_copies = nullptr;
  // Comes last because b lies within the object that is released here.
  delete_pooled(object, context, b->super.pool, b->fact.own_pool != 0);
  return ST_OK;
}

// The value of one OM_ADD as the items give it.
enum class value_kind { none, integer, long_integer, number, text };

struct add_request {
  // Decides after the item loop which text is made. With none, the record keeps the standard
  // missing value and gets no text from a number.
  value_kind kind = value_kind::none;
  std::int64_t integer = 0;
  double number = 0;
  std::string_view text;
  const void* format = nullptr;  // a format handle or reference handle
  // Filled only by read_format. Otherwise its minimum width is 0 and never overrides the width in
  // format_number.
  name_descriptor description{};
  std::int32_t width = -1;
  std::int32_t decimals = -1;
  bool formatted = false;  // a format, a width or decimals were given
};

status_t copy_text(factoid_block* b, fact_record* r, std::string_view text) {
  // The record's length field has 16 bits, so a text of 70000 bytes is cut to 65535.
  std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
  char* copy = nullptr;
  // An empty text needs no memory: the record then holds a null pointer with length 0.
  if (n > 0) {
    copy = static_cast<char*>(kiv::vmalcp_handler(pool_of(b), static_cast<std::uint32_t>(n), 0));
    if (copy == nullptr) return ST_OBJ_NO_MEMORY;
    std::memcpy(copy, text.data(), n);
  }
  // The copy has no terminating null, so readers must go by the length. A text replaced here is
  // not freed singly; it stays in the pool.
  r->text = counted_text_source{0, static_cast<std::uint16_t>(n), 0, copy};
  return ST_OK;
}

// Decimals capped to the session's limit: plain counts up to 32, and the
// last digit of the codes 70-79 and 80-89.
std::int32_t capped_decimals(std::int32_t decimals, std::int32_t limit) {
  // A negative limit means no limit. With a limit of 4, decimals of 6 become 4, the code 76
  // becomes 74, and 98 stays 98.
  if (limit < 0) return decimals;
  if (decimals >= 0 && decimals <= 32) return std::min(decimals, limit);
  if (decimals >= 70 && decimals <= 89) return decimals / 10 * 10 + std::min(decimals % 10, limit);
  return decimals;
}

status_t format_number(factoid_block* b, fact_record* r, double value, const add_request& q) {
  char out[FACT_VALUE_TEXT_MAX];
  if (!q.formatted) {
    // Without a format, %g shows six significant digits: 1234567 becomes 1.23457e+06. Integers
    // added without a format do not come this way; fact_add prints them in full.
    int n = std::snprintf(out, sizeof out, "%g", value);
    return copy_text(b, r, std::string_view(out, static_cast<std::size_t>(n)));
  }
  const void* format = q.format != nullptr ? q.format : format_reference_handle(PLAIN_FORMAT_REFERENCE);
  // The width is settled in three steps: a width below 1 becomes 12, one below the format's
  // minimum becomes the format's default, and the result is held to the size of out. With a
  // minimum of 16 and a default of 18, a width of 8 ends as 18.
  std::int32_t width = q.width < 1 ? DEFAULT_WIDTH : q.width;
  if (width < q.description.minimum_width) width = q.description.default_width;
  width = std::clamp<std::int32_t>(width, 1, FACT_VALUE_TEXT_MAX);
  std::int32_t decimals = q.decimals == -1 ? BEST_DECIMALS : q.decimals;
  const session_control_block* session = b->base.session;
  if (session != nullptr) decimals = capped_decimals(decimals, session->decimals_limit);
  format_request_block request{};
  request.width = width;
  request.decimals = decimals;
  request.value = &value;
  request.value_length = 8;
  request.output = out;
  // The width was clamped to the size of out, so it can serve as the capacity.
  request.output_capacity = width;
  if (session == nullptr || (session->session_flags & SESSION_FLAG_0400) == 0) request.flags = FORMAT_FLAG_2;
  if (status_t st = host::xffmt(&request, format); st_failed(st)) return st;
  // The reported length is held to the width, which keeps the view inside out.
  std::int32_t n = std::clamp<std::int32_t>(request.output_length, 0, width);
  return copy_text(b, r, std::string_view(out, static_cast<std::size_t>(n)));
}

// Reads KEY_FORMAT: its text split into format, description, width and
// decimals.
status_t read_format(factoid_block* b, text_handle h, add_request& q) {
  const char* text = nullptr;
  std::int32_t n = 0;
  if (status_t st = qisgstr(b->fact.string_manager, h, &text, &n); st_failed(st)) return st;
  char copy[FACT_FORMAT_TEXT_MAX];
  // The text is copied because the manager's buffer is reused by its next call. Longer text is cut
  // to the size of the copy.
  n = std::clamp<std::int32_t>(n, 0, FACT_FORMAT_TEXT_MAX);
  if (n > 0) std::memcpy(copy, text, static_cast<std::size_t>(n));
  const void* format = nullptr;
  name_descriptor description{};
  std::int32_t width = -1, decimals = -1;
  task_control_record* owner = b->base.session != nullptr ? b->base.session->area : nullptr;
  status_t st = qissplf(owner, copy, n, nullptr, &description, &format, &width, &decimals);
  // Until the split has succeeded q is untouched, so a bad format text leaves an earlier format,
  // width and decimals in force.
  if (st_failed(st)) return st;
  q.format = format;
  q.description = description;
  // Width and decimals are replaced even if the text named none. A KEY_WIDTH item ahead of
  // KEY_FORMAT is therefore lost, while one after it wins.
  q.width = width;
  q.decimals = decimals;
  q.formatted = true;
  return ST_OK;
}

status_t fact_add(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  factoid_block* b = factoid_of(object, context);
  factoid_fields& f = b->fact;
  // Counts calls, not stored facts: it rises before the allocation and before a slot number can be
  // refused. fact_term uses it only to see whether there was any call at all.
  ++f.facts_added;
  auto* r = static_cast<fact_record*>(kiv::vmalcp_handler(pool_of(b), sizeof(fact_record), POOL_ZERO_FILL));
  if (r == nullptr) {
    host::xobmksb(object, id);
    return ST_OBJ_NO_MEMORY;
  }
  // The zero fill would read as the number 0, so the value starts as missing and stays so for text
  // facts.
  r->value = v_global_gcb_anchor->standard_missing;
  add_request q;
  std::int32_t slot = 0;
  status_t answer = ST_OK;
  // Items take effect in the order given, so a repeated key overrides the earlier one.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_NAME:
        r->name = static_cast<text_handle>(item.address);
        // The length is kept with the record, so measure can size the columns without asking the
        // string manager again.
        r->name_length = qisslen(r->name);
        answer = ST_OK;
        break;
      case KEY_LABEL:
        r->label = static_cast<text_handle>(item.address);
        r->label_length = qisslen(r->label);
        answer = ST_OK;
        break;
      case KEY_FACT_TEXT: {
        const char* text = nullptr;
        std::int32_t n = 0;
        // A handle that yields no text does not fail the call; the fact simply gets no text from
        // this item.
        if (!st_failed(qisgstr(f.string_manager, static_cast<text_handle>(item.address), &text, &n)) &&
            text != nullptr) {
          q.kind = value_kind::text;
          q.text = std::string_view(text, static_cast<std::size_t>(std::max(n, 0)));
          // The manager's buffer is reused by the next call: the text is copied now.
          if (status_t st = copy_text(b, r, q.text); st_failed(st)) return st;
          q.text = std::string_view(r->text.text != nullptr ? r->text.text : "", r->text.length);
        }
        break;
      }
      case KEY_FACT_FORMAT:
        // A format number of 0 selects the plain format. Width and decimals keep what other items
        // gave them.
        q.format = format_reference_handle(item.value == 0 ? PLAIN_FORMAT_REFERENCE : item.value);
        q.formatted = true;
        break;
      case KEY_WIDTH:
        q.width = item.value;
        // A width alone already counts as formatting: the number then goes through the plain host
        // format instead of printf.
        q.formatted = true;
        break;
      case KEY_DECIMALS:
        q.decimals = item.value;
        q.formatted = true;
        break;
      case KEY_FORMAT:
        // A format that cannot be read is logged, yet the loop goes on, so the fact itself is not
        // lost.
        if (status_t st = read_format(b, static_cast<text_handle>(item.address), q); st_failed(st)) {
          host::xpmlog(FORMAT_MESSAGES, BAD_FACT_FORMAT, 0, nullptr);
          host::xprrlog(0, st);
          answer = st;
        }
        break;
      case KEY_376:
        // Callers number slots from 1. A refused number returns before the record is linked, so
        // the record appears in no list and its memory stays with the pool.
        if (item.value < 1 || item.value > f.slots_per_row) {
          host::xobmksb(object, id);
          return ST_UNKNOWN_KEY;
        }
        slot = item.value - 1;
        // Tells fact_term how many slots the table needs: facts placed only in slot 3 still give
        // three slots, the first two without facts.
        f.highest_slot = std::max(f.highest_slot, slot);
        break;
      case KEY_VALUE:
        switch (item.type) {
          case ITEM_BYTE: {
            // Only the low 8 bits form the character, and copy_text stores it before c goes out of
            // scope.
            char c = static_cast<char>(item.value & 0xFF);
            if (status_t st = copy_text(b, r, std::string_view(&c, 1)); st_failed(st)) return st;
            q.kind = value_kind::text;
            break;
          }
          case ITEM_SHORT:
            q.kind = value_kind::integer;
            // Only the low 16 bits count, read with their sign: 65535 becomes -1.
            q.integer = static_cast<std::int16_t>(item.value);
            break;
          case ITEM_INT:
            q.kind = value_kind::integer;
            q.integer = item.value;
            break;
          case ITEM_BOOLEAN:
            q.kind = value_kind::integer;
            q.integer = item.boolean.bit;
            break;
          case ITEM_LONG:
            q.kind = value_kind::long_integer;
            q.integer = item.value;
            break;
          case ITEM_DOUBLE:
            q.kind = value_kind::number;
            q.number = item.real;
            break;
          case ITEM_TEXT:
            if (status_t st = copy_text(b, r, text_of(item)); st_failed(st)) return st;
            q.kind = value_kind::text;
            break;
          case ITEM_TEXT_HANDLE: {
            const char* text = nullptr;
            std::int32_t n = 0;
            if (!st_failed(qisgstr(f.string_manager, static_cast<text_handle>(item.address), &text, &n)) &&
                text != nullptr) {
              if (status_t st =
                      copy_text(b, r, std::string_view(text, static_cast<std::size_t>(std::max(n, 0))));
                  st_failed(st))
                return st;
              q.kind = value_kind::text;
            }
            break;
          }
          default:
            break;
        }
        break;
      default:
        break;
    }
  }
  // Numbers become text only after the loop, because the format, width or decimals may follow the
  // value in the item list.
  if (q.kind == value_kind::integer || q.kind == value_kind::long_integer) {
    // The plain number is kept beside its text: the text feeds the cValue column and this the
    // nValue column.
    r->value = static_cast<double>(q.integer);
    r->numeric = 1;
    if (q.formatted) {
      // If formatting fails, the record is still appended with its number; the failure becomes the
      // answer.
      if (status_t st = format_number(b, r, r->value, q); st_failed(st)) answer = st;
    } else {
      char out[32];
      int n = q.kind == value_kind::integer
                  ? std::snprintf(out, sizeof out, "%d", static_cast<int>(q.integer))
                  : std::snprintf(out, sizeof out, "%ld", static_cast<long>(q.integer));
      if (status_t st = copy_text(b, r, std::string_view(out, static_cast<std::size_t>(n))); st_failed(st))
        answer = st;
    }
  } else if (q.kind == value_kind::number) {
    r->value = q.number;
    r->numeric = 1;
    if (status_t st = format_number(b, r, q.number, q); st_failed(st)) answer = st;
  }
  // Appending at the tail keeps the facts in the order of the calls, which is the order of the
  // rows. Emptiness is judged by current alone: after put_rows has walked a list to its end,
  // current is null while last still points at an old record.
  fact_slot& s = f.slots[slot];
  if (s.current == nullptr)
    s.current = r;
  else
    s.last->next = r;
  s.last = r;
  return answer;
}

// What OM_TERM lays out for one slot.
struct slot_layout {
  bool has_names = false;
  // The shortest length starts at -1 to mean that no fact was seen, since 0 is a possible text
  // length; measure turns a remaining -1 into 0.
  std::int32_t name_width = 0, label_width = 0, value_width = 0, shortest = -1, longest_numeric = 0,
               facts = 0;
};

slot_layout measure(const factoid_fields& f, const fact_slot& s) {
  slot_layout l;
  // The walk uses its own pointer. Moving s.current here would leave put_rows without facts to
  // put.
  for (const fact_record* r = s.current; r != nullptr; r = r->next) {
    ++l.facts;
    if (r->name != nullptr) l.has_names = true;
    l.name_width = std::max(l.name_width, r->name_length);
    // The separator takes one more place, but only after a label with text: with a separator,
    // "Mean" needs 5.
    std::int32_t label = r->label_length + (f.separator != 0 && r->label_length > 0 ? 1 : 0);
    l.label_width = std::max(l.label_width, label);
    std::int32_t value = r->text.length;
    l.value_width = std::max(l.value_width, value);
    l.shortest = l.shortest < 0 ? value : std::min(l.shortest, value);
    if (r->numeric != 0) l.longest_numeric = std::max(l.longest_numeric, value);
  }
  if (l.shortest < 0) l.shortest = 0;
  // The narrowest value width is the shortest text, raised to the longest numeric one. Texts of 3
  // and 20 characters and a number of 6 give 6.
  l.shortest = std::max(l.shortest, l.longest_numeric);
  return l;
}

// Taken by value so callers can pass a braced list while the call still gets an item array it may
// write to.
status_t new_column(void* data, std::vector<argument_item> items) {
  return wobmth(data, nullptr, OM_NEW_COL, static_cast<std::int32_t>(items.size()), items.data());
}

// The four columns of slot k (from 0) of a new data object.
status_t declare_slot(void* data, const factoid_fields& f, fact_slot& s, std::int32_t k,
                      const slot_layout& l) {
  const text_handle* names = f.name_table;
  // The name column exists only if some fact of the slot has a name. For the columns after it, the
  // source pointer is the address of a slot field rather than of a value, so put_rows can aim it
  // at a new record for each row.
  if (l.has_names)
    if (status_t st = new_column(data, {handle_item(KEY_NAME, column_name(f, k, 0)),
                                        make_int_item(KEY_TYPE, 66), make_int_item(KEY_WIDTH, l.name_width),
                                        make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &s.name_source)});
        st_failed(st))
      return st;
  // A label column of up to 19 characters may not shrink; a wider one may go down to four tenths,
  // so 20 gives 8 and 50 gives 20.
  std::int32_t lmin = l.label_width <= 19 ? l.label_width : l.label_width * 4 / 10;
  // Each KEY_SCALAR item is followed by the KEY_VALUE that belongs to it; the order of the items
  // carries the pairing.
  if (status_t st = new_column(
          data, {handle_item(KEY_NAME, column_name(f, k, 1)), make_int_item(KEY_TYPE, 66),
                 make_int_item(KEY_WIDTH, l.label_width),
                 make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &s.label_source),
                 handle_item(KEY_SCALAR, names[FACT_LMIN]), make_int_item(KEY_VALUE, lmin),
                 handle_item(KEY_SCALAR, names[FACT_LMAX]), make_int_item(KEY_VALUE, l.label_width)});
      st_failed(st))
    return st;
  // The minimum and maximum widths of the value text come from measure, the maximum being the full
  // column length.
  if (status_t st = new_column(
          data, {handle_item(KEY_NAME, column_name(f, k, 2)), make_int_item(KEY_TYPE, 20),
                 make_int_item(KEY_LENGTH, l.value_width),
                 make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &s.text_source),
                 handle_item(KEY_SCALAR, names[FACT_WMIN]), make_int_item(KEY_VALUE, l.shortest),
                 handle_item(KEY_SCALAR, names[FACT_WMAX]), make_int_item(KEY_VALUE, l.value_width)});
      st_failed(st))
    return st;
  // Carries the unformatted number; a fact added as text has the standard missing value here.
  return new_column(data, {handle_item(KEY_NAME, column_name(f, k, 3)), make_int_item(KEY_TYPE, 5),
                           make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, &s.value_source)});
}

// Re-points the columns of slot k of a data object made earlier.
status_t repoint_slot(void* data, const factoid_fields& f, fact_slot& s, std::int32_t k,
                      const slot_layout& l) {
  // The order must match COLUMN_NAMES, as the same index c picks both the column's name and its
  // source.
  void* sources[4] = {&s.name_source, &s.label_source, &s.text_source, &s.value_source};
  // Without names the loop starts at the label column, the same choice declare_slot makes.
  for (std::int32_t c = l.has_names ? 0 : 1; c < 4; ++c) {
    argument_item set[2] = {handle_item(KEY_COLUMN_NAME, column_name(f, k, c)),
                            make_address_item(KEY_SOURCE_POINTER, ITEM_ADDRESS, sources[c])};
    if (status_t st = wobmth(data, nullptr, OM_SET_COL, 2, set); st_failed(st)) return st;
  }
  return ST_OK;
}

// Copies the factoid's own scalars to the data object.
status_t copy_scalars(void* scalars, void* data) {
  argument_item entries = make_int_item(KEY_COUNT, 0);
  if (status_t st = wobmth(scalars, nullptr, OM_GET_ATTRIBUTES, 1, &entries); st_failed(st)) return st;
  // An empty collection is no error and needs no iterator.
  if (entries.value <= 0) return ST_OK;
  argument_item made = make_result_item();
  if (status_t st = wobmth(scalars, nullptr, OM_NEW_ITERATOR, 1, &made); st_failed(st)) return st;
  void* iterator = made.address;
  if (iterator == nullptr) return ST_SCALARS_FAILED;
  status_t st = ST_OK;
  // A collection that never reaches its end is not walked past its count.
  for (std::int32_t walked = 0; walked <= entries.value; ++walked) {
    // The end mark is read before each entry. With 3 entries there are at most four rounds: three
    // copies and one last look at the mark.
    argument_item at_end = make_int_item(KEY_AT_END, 0);
    if (st = wobmth(iterator, nullptr, OM_GET_ATTRIBUTES, 1, &at_end); st_failed(st) || at_end.value != 0)
      break;
    argument_item entry[2] = {make_address_item(KEY_ENTRY_KEY, ITEM_TEXT_HANDLE, nullptr),
                              make_address_item(KEY_ENTRY_VALUE, ITEM_ADDRESS, nullptr)};
    if (st = wobmth(iterator, nullptr, OM_GET_ATTRIBUTES, 2, entry); st_failed(st)) break;
    // The pair read from the iterator is given new keys and sent on as it is; the value item keeps
    // the type it has after the read.
    entry[0].key = KEY_SCALAR;
    entry[0].type = ITEM_TEXT_HANDLE;
    entry[1].key = KEY_VALUE;
    if (st = wobmth(data, nullptr, OM_SET_SCALARS, 2, entry); st_failed(st)) break;
    if (st = wobmth(iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) break;
  }
  // Each way out of the loop leads here, so the iterator is deleted after a failure as well.
  delete_object(iterator);
  return st;
}

status_t set_layout_scalars(void* data, factoid_fields& f) {
  // The fields themselves are changed, so a justification set as 'R' reads back as 'r' from now
  // on.
  f.label_just = lower(f.label_just);
  f.value_just = lower(f.value_just);
  const text_handle* n = f.name_table;
  auto byte_item = [](std::uint8_t v) {
    argument_item i = make_int_item(KEY_VALUE, v);
    i.type = ITEM_BYTE;
    return i;
  };
  auto bit_item = [](std::int32_t v) { return make_boolean_item(KEY_VALUE, v != 0); };
  static const char marker[] = "___FACTOID___";
  // A scalar of this name with the value 1 marks the data object. The length of 13 leaves out the
  // terminating null.
  text_handle factoid = qisstxt(f.string_manager, marker, static_cast<std::int32_t>(sizeof marker - 1));
  // A flat list of pairs, each scalar's name followed by its value; an entry added here needs both
  // items side by side.
  std::vector<argument_item> items = {handle_item(KEY_SCALAR, n[FACT_SPILL]),
                                      bit_item(f.spill),
                                      handle_item(KEY_SCALAR, n[FACT_SEPARATOR]),
                                      byte_item(f.separator),
                                      handle_item(KEY_SCALAR, n[FACT_LABEL_JUST]),
                                      byte_item(f.label_just),
                                      handle_item(KEY_SCALAR, n[FACT_VALUE_JUST]),
                                      byte_item(f.value_just),
                                      handle_item(KEY_SCALAR, n[FACT_TS]),
                                      make_int_item(KEY_VALUE, f.ts),
                                      handle_item(KEY_SCALAR, n[FACT_NEWPAGE]),
                                      bit_item(f.newpage),
                                      handle_item(KEY_SCALAR, n[FACT_CONTENTS]),
                                      bit_item(f.contents),
                                      handle_item(KEY_SCALAR, n[FACT_HEADER_TEXT]),
                                      handle_item(KEY_VALUE, f.header),
                                      handle_item(KEY_SCALAR, factoid),
                                      make_int_item(KEY_VALUE, 1)};
  return wobmth(data, nullptr, OM_SET_SCALARS, static_cast<std::int32_t>(items.size()), items.data());
}

// A new data object with the factoid's texts, scalars and columns,
// initialised; deleted again when any of that fails.
status_t build_data(factoid_block* b, const std::vector<slot_layout>& layout, std::int32_t rows, void** out) {
  factoid_fields& f = b->fact;
  // The table gets a pool of its own: a destination may hold it after the
  // fact list is gone, and the fact list's pool goes with the fact list.
  // Its columns read the fact list's memory only while the rows are put.
  argument_item make[3] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "data"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (status_t st = wobmth(f.manager, nullptr, OM_NEW_INSTANCE, 3, make); st_failed(st)) return st;
  void* data = make[2].address;
  if (data == nullptr) return ST_OBJ_NO_MEMORY;
  // Without a label the header text serves as the table's label.
  set_data_texts(data, f.name, f.label != nullptr ? f.label : f.header, f.third_text, f.string_manager);
  status_t st = ST_OK;
  if (b->super.scalars != nullptr) st = copy_scalars(b->super.scalars, data);
  // Follows copy_scalars, so for a name present in both, the layout value is the one set last.
  if (!st_failed(st)) st = set_layout_scalars(data, f);
  for (std::int32_t k = 0; !st_failed(st) && k < static_cast<std::int32_t>(layout.size()); ++k)
    st = declare_slot(data, f, f.slots[k], k, layout[static_cast<std::size_t>(k)]);
  if (!st_failed(st)) {
    // The buffer size is written straight into the data object's own block, found through its
    // class's offset, and must be there before OM_INIT. It is the number of rows, at least 1 and
    // at most FACT_ROWS_PER_BUFFER_MAX.
    auto* cls = static_cast<object_header*>(data)->cls;
    reinterpret_cast<data_block*>(static_cast<char*>(data) + cls->module_block_offset)->data.rows_per_buffer =
        std::clamp(rows, 1, FACT_ROWS_PER_BUFFER_MAX);
    st = wobmth(data, nullptr, OM_INIT, 0, nullptr);
  }
  if (st_failed(st)) {
    delete_object(data);
    return st;
  }
  *out = data;
  return ST_OK;
}

// One row a fact index: every slot's sources aimed at its current fact (a
// slot without one at an empty fact), then each slot moves on.
status_t put_rows(void* data, factoid_fields& f, std::int32_t used) {
  // Static because the slots' source pointers still refer to it after this method returns.
  static const fact_record empty{};
  for (;;) {
    // The longest list decides the number of rows: slots with 3 and 1 facts give three rows, with
    // the second slot empty in the last two.
    bool any = false;
    for (std::int32_t k = 0; k < used; ++k) any = any || f.slots[k].current != nullptr;
    if (!any) return ST_OK;
    for (std::int32_t k = 0; k < used; ++k) {
      fact_slot& s = f.slots[k];
      const fact_record* r = s.current != nullptr ? s.current : &empty;
      s.name_source = &r->name;
      s.label_source = &r->label;
      s.text_source = &r->text;
      s.value_source = &r->value;
    }
    // The put reads through the source pointers, so no slot may move on before it returns.
    if (status_t st = wobmth(data, nullptr, OM_PUT, 0, nullptr); st_failed(st)) return st;
    for (std::int32_t k = 0; k < used; ++k)
      if (f.slots[k].current != nullptr) f.slots[k].current = f.slots[k].current->next;
  }
}

status_t fact_term(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  factoid_block* b = factoid_of(object, context);
  factoid_fields& f = b->fact;
  // A copy, because a leading data object is cut off and the remaining items travel on as one
  // nested list. A null array or a count of 0 gives an empty copy.
  std::vector<argument_item> rest(items, items + (items != nullptr && count > 0 ? count : 0));
  void* data = nullptr;
  // A data object is accepted only as the first item and only if another item follows it.
  // Otherwise it stays among the rest and a new one is built.
  if (rest.size() >= 2 && rest[0].key == KEY_DATA_OBJECT) {
    data = rest[0].address;
    rest.erase(rest.begin());
  }
  // Records who owns the data object: if no output results, only one built here is deleted.
  const bool made_here = data == nullptr;
  if (f.slots == nullptr || f.facts_added == 0) return ST_OK;
  // The highest slot is an index: the slots used are the first highest + 1.
  std::int32_t used = std::min(f.highest_slot + 1, f.slots_per_row);
  std::vector<slot_layout> layout;
  std::int32_t rows = 0;
  for (std::int32_t k = 0; k < used; ++k) {
    // The measuring is done for all slots before anything is built, since the columns need their
    // widths and the buffer its row count beforehand.
    layout.push_back(measure(f, f.slots[k]));
    rows = std::max(rows, layout.back().facts);
  }
  // Facts counted but never placed (a refused slot number) publish nothing.
  if (rows == 0) return ST_OK;
  if (data == nullptr) {
    if (status_t st = build_data(b, layout, rows, &data); st_failed(st)) return st;
  } else {
    for (std::int32_t k = 0; k < used; ++k)
      if (status_t st = repoint_slot(data, f, f.slots[k], k, layout[static_cast<std::size_t>(k)]);
          st_failed(st))
        return st;
  }
  // Points into rest rather than holding a copy, so rest must stay unchanged until OM_ADD_OUTPUT
  // has returned.
  argument_item nested{};
  nested.key = KEY_ARGS;
  nested.type = ITEM_ITEM_LIST;
  nested.counted.length = static_cast<std::uint16_t>(rest.size());
  nested.counted.address = rest.data();
  // The first item comes back with the output and the second carries the data object.
  argument_item add[6] = {
      make_address_item(0, ITEM_OBJECT, nullptr),       make_address_item(0, ITEM_OBJECT, data),
      handle_item(KEY_TEMPLATE, f.template_name),       make_address_item(KEY_POOL, ITEM_ADDRESS, pool_of(b)),
      make_boolean_item(KEY_DOC_COPY, f.doc_copy != 0), nested};
  status_t st = wobmth(f.manager, nullptr, OM_ADD_OUTPUT, 6, add);
  void* output = add[0].address;
  // Path items are answered with no path: the manager's results directory
  // is what resolves one.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i)
    if (items[i].key == KEY_PATH) items[i] = handle_item(KEY_PATH, nullptr);
  // Rows are put only after the data object has been added as an output, and not at all if adding
  // it failed.
  if (!st_failed(st)) st = put_rows(data, f, used);
  if (output == nullptr) {
    // The manager holds nothing of it: a data object made here goes again.
    if (made_here) delete_object(data);
    return st;
  }
  // From here on an output exists, so the data object is terminated and the output ended even when
  // putting rows failed.
  argument_item force = make_int_item(KEY_FORCE, 1);
  status_t term = wobmth(data, nullptr, OM_TERM, 1, &force);
  if (!st_failed(st)) st = term;
  argument_item end = make_address_item(KEY_1863, ITEM_OBJECT, output);
  status_t ended = wobmth(f.manager, nullptr, OM_END_OUTPUT, 1, &end);
  // The first failure is the one answered: adding or putting rows, then the termination, then
  // ending the output.
  return st_failed(st) ? st : ended;
}

// KEY_PATH: no longer served.
status_t fact_path(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  // Only the notice is logged: the item stays as it was and the call succeeds, so reading this
  // attribute does not fail.
  host::xpsnlog(0, DEPRECATED_PATH, static_cast<std::int32_t>(sizeof DEPRECATED_PATH - 1));
  return ST_OK;
}

#define FIELD(member) \
  static_cast<std::int32_t>(offsetof(factoid_block, fact) + offsetof(factoid_fields, member))
// Each type must suit the field at its offset. KEY_PATH has no field behind it, hence the offset
// of -1; fact_path answers it. The slots, pools and counters are left out and so cannot be set as
// attributes.
const attribute_row attributes[] = {
    {.keyword_id = KEY_370,
     .block_offset = FIELD(flag370),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_366, .block_offset = FIELD(spill), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT},
    {.keyword_id = KEY_372,
     .block_offset = FIELD(newpage),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_295,
     .block_offset = FIELD(contents),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_371, .block_offset = FIELD(ts), .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT},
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
    {.keyword_id = KEY_310,
     .block_offset = FIELD(third_text),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_HEADER,
     .block_offset = FIELD(header),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_FACT_SEPARATOR,
     .block_offset = FIELD(separator),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BYTE},
    {.keyword_id = KEY_LABEL_JUST,
     .block_offset = FIELD(label_just),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BYTE},
    {.keyword_id = KEY_VALUE_JUST,
     .block_offset = FIELD(value_just),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BYTE},
    {.keyword_id = KEY_DOC_COPY,
     .block_offset = FIELD(doc_copy),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_PATH, .block_offset = -1, .access = ATTRIBUTE_READ_ONLY, .type = ITEM_TEXT_HANDLE},
};
#undef FIELD

const method_declaration_row methods[] = {
    {.method_id = OM_NEW}, {.method_id = OM_DELETE}, {.method_id = OM_ADD}, {.method_id = OM_TERM}};

// KEY_PATH is bound by its attribute key as a handler, which is why it has no row among the
// methods.
const method_to_bind bindings[] = {
    {OM_NEW, &fact_new, BIND_CLASS_METHOD},         {OM_DELETE, &fact_delete, BIND_INSTANCE_METHOD},
    {OM_ADD, &fact_add, BIND_INSTANCE_METHOD},      {OM_TERM, &fact_term, BIND_INSTANCE_METHOD},
    {KEY_PATH, &fact_path, BIND_ATTRIBUTE_HANDLER},
};

}  // namespace

status_t qisfact(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "FACTOID");
  d.methods = methods;
  d.attributes = attributes;
  // The size covers the whole block, since the FIELD offsets count from its start.
  d.module_block_size = static_cast<std::int32_t>(sizeof(factoid_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
