#include "output/manager_matrix.h"

#include <vector>

#include "data/dsuper.h"
#include "host/ids.h"
#include "host/status.h"
#include "output/manager.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

// Keys QIS.MATRIX takes with OM_ADD_SLICE: the options, the cell function
// and its context, the data and its shape, the name and label sources of
// rows and columns, and the cell texts with the counts and prefixes of the
// names (463 to 472, slice keys as much as 398 to 418 are).
bool is_slice_key(std::uint16_t key) {
  return key == KEY_105 || key == 112 || key == 226 || (key >= 389 && key <= 393) || (key >= 398 && key <= 418) ||
         (key >= 463 && key <= 472);
}

}  // namespace

status_t manager_add_matrix(void* object, const method_context*, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  return add_matrix_through(object, output_manager_of(object)->manager_pool, count, items);
}

status_t add_matrix_through(void* object, host_pool* pool, std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  std::vector<argument_item> slice, matrix = {items[0]};
  for (std::int32_t i = 1; i < count; ++i) (is_slice_key(items[i].key) ? slice : matrix).push_back(items[i]);
  std::vector<argument_item> make = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "matrix"),
                                     make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (pool != nullptr) make.push_back(make_address_item(KEY_POOL, ITEM_ADDRESS, pool));
  status_t st = wobmth(object, nullptr, OM_NEW_INSTANCE, static_cast<std::int32_t>(make.size()), make.data());
  void* m = make[2].address;
  if (st_failed(st)) return st;
  if (m == nullptr) return ST_FAIL;
  st = wobmth(m, nullptr, OM_ADD_SLICE, static_cast<std::int32_t>(slice.size()), slice.data());
  if (!st_failed(st)) st = wobmth(m, nullptr, OM_ADD_MATRIX, static_cast<std::int32_t>(matrix.size()), matrix.data());
  status_t gone = delete_object(m);
  return st_failed(st) ? st : gone;
}

}  // namespace qis
