// FORMAT.STREAM: saves the loaded user format as a format stream in an
// item of an item store, and reads saved streams back as rows of one
// format-control data set, created as formats by one submission when the
// object loads another format or is deleted. The stream's layout is drawn
// in output/format_stream.cpp.
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/types.h"
#include "output/format_stream.h"
#include "output/user_format_class.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

// Contents above this size are read piece by piece, smaller ones whole.
constexpr std::uint32_t WHOLE_READ_LIMIT = 32767;
constexpr std::uint32_t ITEM_KIND = 16;

format_block* block_of(void* object, const method_context* context) {
  return module_block<format_block>(object, context);
}

// The pending control data set: closed, then its formats made.
status_t submit_pending(void* object, format_block* b) {
  if (b->pending_row == nullptr) return ST_OK;
  b->pending_row = nullptr;
  status_t st = wobmth(object, nullptr, OM_CLOSE_CNTLIN, 0, nullptr);
  if (st_failed(st)) return st;
  return wobmth(object, nullptr, OM_SUBMIT_CNTLIN, 0, nullptr);
}

status_t st_load(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  if (status_t st = submit_pending(object, block_of(object, context)); st_failed(st)) return st;
  return wobmth(object, context->parent, id, count, items);
}

struct item_place {
  void* parent = nullptr;
  const char* name = nullptr;
  std::int32_t length = 0;
  std::int32_t number = 0;
};

bool place_of(std::int32_t count, argument_item* items, item_place* p) {
  argument_item* name = find_format_item(count, items, KEY_NAME);
  argument_item* parent = find_format_item(count, items, KEY_PARENT_NODE);
  argument_item* number = find_format_item(count, items, KEY_POSITION);
  if (name == nullptr || name->type != ITEM_TEXT || parent == nullptr || parent->address == nullptr) return false;
  p->parent = parent->address;
  p->name = static_cast<const char*>(name->counted.address);
  p->length = name->counted.length;
  p->number = number != nullptr ? number->value : 0;
  return true;
}

// OM_WRITE: the loaded format, range by range, into one item.
status_t st_write(void* object, const method_context*, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  item_place p;
  if (!place_of(count, items, &p)) return too_few_items(object, id);
  // The rows first: the count written is that of the ranges handed out
  // (a multi-label range is handed out once per label).
  std::vector<format_control_row> rows;
  format_control_row row;
  std::memset(&row, ' ', sizeof row);
  argument_item next[1] = {make_address_item(KEY_MAP_RECORD, ITEM_REFERENCE, nullptr)};
  status_t st = wobmth(object, nullptr, OM_NEXT, 1, next);
  if (st_failed(st)) return st;
  argument_item map[3] = {make_address_item(0, ITEM_REFERENCE, next[0].address),
                          make_address_item(0, ITEM_REFERENCE, &row), make_int_item(0, 1)};
  wobmth(object, nullptr, OM_EXPORT_MAP, 3, map);
  while (st == ST_OK) {
    rows.push_back(row);
    st = wobmth(object, nullptr, OM_NEXT, 1, next);
    if (st == ST_OK) {
      map[0].address = next[0].address;
      map[2].value = 0;
      wobmth(object, nullptr, OM_EXPORT_MAP, 3, map);
    }
  }
  if (rows.empty()) rows.push_back(row);  // a format without ranges: its blank row
  if (st == ST_NO_MORE_RANGES) st = ST_OK;
  if (st_failed(st)) return st;
  const std::vector<std::uint8_t> bytes = encode_format_stream(rows);

  std::uint32_t extension[6] = {0, 2, 256, 0, 0, 0};
  host::item_attribute_block a{};
  a.extension = reinterpret_cast<const char*>(extension);
  a.extension_length = sizeof extension;
  void* token = nullptr;
  std::int32_t number = p.number;
  st = host::xysopen(p.parent, &token, p.name, p.length, &number, ITEM_KIND, 8, &a);
  if (st_failed(st)) return st;
  st = host::xyswrit(token, "*S", static_cast<int>(bytes.size()), bytes.data());
  status_t closed = host::xysclos(token, 1);
  return st_failed(st) ? st : closed;
}

struct restore_args {
  void* directory;
  const char* name;
  std::int32_t length;
  std::int32_t number;
};

bool restore_args_of(std::int32_t count, argument_item* items, restore_args* r) {
  if (count < 3 || items == nullptr || items[0].address == nullptr || items[1].type != ITEM_TEXT) return false;
  r->directory = items[0].address;
  r->name = static_cast<const char*>(items[1].counted.address);
  r->length = items[1].counted.length;
  r->number = items[2].value;
  return true;
}

struct sink_context {
  void* object;
};

status_t write_row(void* context, format_control_row*) {
  return wobmth(static_cast<sink_context*>(context)->object, nullptr, OM_WRITE_CNTLIN, 0, nullptr);
}

// Parses content into the pending row buffer, one control row per range.
status_t parse_into_pending(void* object, format_block* b, const restore_args& r,
                            std::span<const std::uint8_t> content) {
  format_control_row* row = b->pending_row;
  if (row == nullptr) return ST_BAD_ARGUMENT;
  std::memset(row, ' ', sizeof *row);
  stream_format_name(r.name, r.length, row->fmtname);
  sink_context c{object};
  return parse_format_stream(content, row, &write_row, &c);
}

// OM_MINI_RESTORE: the item's content in one buffer.
status_t st_mini_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  restore_args r;
  if (!restore_args_of(count, items, &r)) return too_few_items(object, id);
  host::item_attribute_block a{};
  void* token = nullptr;
  status_t st = host::xysopen(r.directory, &token, r.name, r.length, &r.number, ITEM_KIND, 0x40001, &a);
  if (st_failed(st)) return st;
  st = parse_into_pending(object, block_of(object, context), r,
                          std::span<const std::uint8_t>(a.content, a.content != nullptr ? a.content_length : 0));
  status_t closed = host::xysclos(token, 0);
  return st_failed(st) ? st : closed;
}

// OM_RESTORE: the item read piece by piece into a buffer of its length,
// then parsed the same way, so that both paths give the same rows.
status_t st_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  restore_args r;
  if (!restore_args_of(count, items, &r)) return too_few_items(object, id);
  host::item_information_record info{};
  status_t st = host::xysinfo(r.directory, &info, r.name, r.length, r.number, 0, 0x80);
  if (st_failed(st)) return st;
  void* token = nullptr;
  st = host::xysopen(r.directory, &token, r.name, r.length, &r.number, ITEM_KIND, 1, nullptr);
  if (st_failed(st)) return st;
  std::vector<std::uint8_t> content(info.length);
  st = content.empty() ? ST_OK : host::xysread(token, "*S", static_cast<int>(content.size()), content.data());
  if (!st_failed(st)) st = parse_into_pending(object, block_of(object, context), r, content);
  status_t closed = host::xysclos(token, 0);
  return st_failed(st) ? st : closed;
}

// OM_READ: one saved format into the pending control data set, opened on
// first use.
status_t st_read(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  format_block* b = block_of(object, context);
  item_place p;
  if (!place_of(count, items, &p)) return too_few_items(object, id);
  host::item_information_record info{};
  status_t st = host::xysinfo(p.parent, &info, p.name, p.length, p.number, 0, 0x80);
  if (st_failed(st)) return st;
  if (b->pending_row == nullptr) {
    argument_item open[3] = {make_text_item(0, "", 0), make_text_item(0, "", 0),
                             make_address_item(0, ITEM_REFERENCE, nullptr)};
    st = wobmth(object, nullptr, OM_OPEN_CNTLIN, 3, open);
    if (st_failed(st)) return st;
    b->pending_row = static_cast<format_control_row*>(open[2].address);
  }
  argument_item restore[4] = {make_address_item(0, ITEM_REFERENCE, p.parent),
                              make_text_item(0, p.name, static_cast<std::uint16_t>(p.length)),
                              make_int_item(0, p.number), make_address_item(0, ITEM_REFERENCE, nullptr)};
  if (argument_item* task = find_format_item(count, items, KEY_TASK); task != nullptr)
    restore[3].address = task->address;
  return wobmth(object, nullptr, info.length > WHOLE_READ_LIMIT ? OM_RESTORE : OM_MINI_RESTORE, 4, restore);
}

// OM_DELETE: the pending formats are made first. A control data set whose
// rows could not all be written is not submitted, and the failure is
// answered; the object is deleted in every case.
status_t st_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  format_block* b = block_of(object, context);
  status_t first = ST_OK;
  if (b->pending_row != nullptr) {
    b->pending_row = nullptr;
    first = wobmth(object, nullptr, OM_CLOSE_CNTLIN, 0, nullptr);
    if (!st_failed(first)) first = wobmth(object, nullptr, OM_SUBMIT_CNTLIN, 0, nullptr);
  }
  status_t parent = call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
  return st_failed(first) ? first : parent;
}

const method_declaration_row methods[] = {
    {.method_id = OM_LOAD}, {.method_id = OM_READ},
    {.method_id = OM_WRITE},                          {.method_id = OM_MINI_RESTORE},
    {.method_id = OM_RESTORE},                        {.method_id = OM_DELETE}};

const method_to_bind bindings[] = {
    {OM_LOAD, &st_load, BIND_INSTANCE_METHOD},        {OM_READ, &st_read, BIND_INSTANCE_METHOD},
    {OM_WRITE, &st_write, BIND_INSTANCE_METHOD},      {OM_MINI_RESTORE, &st_mini_restore, BIND_INSTANCE_METHOD},
    {OM_RESTORE, &st_restore, BIND_INSTANCE_METHOD},  {OM_DELETE, &st_delete, BIND_INSTANCE_METHOD}};

}  // namespace

status_t qisfmtst(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("FORMAT", "STREAM");
  d.methods = methods;
  d.module_block_size = static_cast<std::int32_t>(sizeof(format_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
