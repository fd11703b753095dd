// The WHERE operator (code 9): it generates no column and no row. The row
// loop calls `where` once, at row 0, before the first row is read: the
// source's document item, opened as a data set, goes to the internal
// document, which takes out the rows its WHERE clause rejects, so the
// record source then reads only the rows kept.
//
// The item is opened through a temporary library: "__TMPLIB" of engine
// "KIVEDOC " at the item's document path, member the item's member name,
// type "DATA    ", option "DOC_SEQNO=<the item's number>".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/data_set_requests.h"
#include "host/data_sets.h"
#include "host/libraries.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "output/document_paths.h"
#include "runtime/support/dispatch.h"
#include "statgraph/exp_op.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

constexpr char LIBRARY[] = "__TMPLIB";
constexpr char ENGINE[] = "KIVEDOC ";
constexpr char MEMBER_TYPE[] = "DATA    ";
constexpr std::int32_t OPEN_REQUEST_TYPE = 54;
constexpr std::int32_t ASSIGN_OPTIONS = 36864;

}  // namespace

status_t where(void* object, const method_context* context, document_item* item, void* document, exp_op_operator*) {
  exp_op_instance* r = instance_of(object, context);
  if (item == nullptr || document == nullptr || item->path == nullptr) return ST_BAD_ITEM;
  argument_item name = make_text_item(KEY_NAME, nullptr, 0);
  if (status_t st = get_object_attributes(document, 1, &name); st_failed(st)) return st;
  const auto* prefix = name.type == ITEM_TEXT ? static_cast<const char*>(name.counted.address) : nullptr;
  char* path = nullptr;
  std::int32_t path_length = 0;
  if (status_t st = docforp(r->pool, static_cast<path_node*>(item->path), '\\', prefix,
                            prefix != nullptr ? name.counted.length : 0, &path, &path_length);
      st_failed(st))
    return st;

  const status_t assigned = host::xhlasn2(nullptr, LIBRARY, ENGINE, path, path_length, ASSIGN_OPTIONS, 0);
  status_t st = assigned;
  void* data_set = nullptr;
  std::uint8_t block[host::OPEN_REQUEST_BYTES] = {};
  if (!st_failed(assigned)) {
    std::memcpy(block, LIBRARY, 8);
    const std::int16_t length = std::clamp<std::int16_t>(item->member_length, 0, host::OPEN_REQUEST_MAX_MEMBER);
    block[host::OPEN_REQUEST_MEMBER_LENGTH] = static_cast<std::uint8_t>(length & 0xFF);
    block[host::OPEN_REQUEST_MEMBER_LENGTH + 1] = static_cast<std::uint8_t>(length >> 8);
    std::memset(block + host::OPEN_REQUEST_MEMBER, ' ', host::OPEN_REQUEST_MAX_MEMBER);
    std::memcpy(block + host::OPEN_REQUEST_MEMBER, item->member, static_cast<std::size_t>(length));
    std::memcpy(block + OPEN_REQUEST_TYPE, MEMBER_TYPE, 8);
    const std::uint32_t mode = host::OPEN_REQUEST_READ;
    std::memcpy(block + host::OPEN_REQUEST_MODE, &mode, 4);
    char option[50];
    std::snprintf(option, sizeof option, "DOC_SEQNO=%d", item->sequence);
    st = host::xhopt(1, option, block, 1);
    if (!st_failed(st)) st = host::xoopen(block, &data_set);
    if (!st_failed(st)) {
      argument_item subset[2] = {reference_item(0, item),
                                 make_address_item(KEY_OPEN_DATA_SET, ITEM_ADDRESS, data_set)};
      st = wobmth(document, nullptr, OM_IDOC_WHERE, 2, subset);
    }
    host::xyhpfre(block, 1, 0);
    if (data_set != nullptr) host::xoclose(data_set);
    // Only an assignment this routine made is ended: a note says the
    // library was there already, and it is left to whoever made it.
    if (assigned == ST_OK) host::xhldas2(nullptr, LIBRARY);
  }
  r->pool->release(r->pool, path, static_cast<std::uint32_t>(std::max(path_length, 1)), 0);
  return st;
}

}  // namespace qis
