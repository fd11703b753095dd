// The output manager's graphics-segment and model outputs, and the layout
// and element events it passes to the destinations.
//
// A graphics segment and a model reach the destinations as ordinary
// outputs over a QIS.DSUPER data object that holds them as scalars:
//   GRSEG            scalars "libname", "memname", "entry" (counted texts)
//                    and "BORDER" (int); view "GRSEG_VIEW"
//   PredictiveModel  scalar "pmodel" (the producer's model, by reference);
//                    view "pmodel_view"; no directory entry; only the
//                    destinations named PMML... receive it
// The data object is terminated on every path, whether or not the output
// was accepted, so that nothing of it outlives the call.
#include "output/manager_outputs.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "output/manager.h"
#include "output/router.h"
#include "output/server.h"
#include "output/server_preferences.h"
#include "runtime/methods.h"
#include "runtime/qis_base.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

// A libref as the catalogue keeps an absent one: seven blanks and a NUL.
constexpr char BLANK_LIBNAME[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', '\0'};
constexpr std::string_view MODEL_DESTINATION = "PMML";

manager_block* block_of(void* object, const method_context* context) {
  return module_block<manager_block>(object, context);
}

argument_item object_item(std::uint16_t key, void* object) { return make_address_item(key, ITEM_OBJECT, object); }

argument_item handle_item(std::uint16_t key, text_handle h) {
  return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h));
}

text_handle intern(const manager_block* b, std::string_view text) {
  return qisstxt(b->string_manager, text.data(), static_cast<std::int32_t>(text.size()));
}

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES, count, items);
}

// A name or label the producer gave as a counted text or a handle, as a
// handle item of the key given: the output reads names as handles.
argument_item name_item(const manager_block* b, const argument_item& given, std::uint16_t key) {
  if (given.type == ITEM_TEXT_HANDLE) {
    argument_item copy = given;
    copy.key = key;
    return copy;
  }
  const std::string_view text = text_of(given);
  return handle_item(key, text.empty() ? nullptr : intern(b, text));
}

// A counted text item's bytes, the item's own when it holds a handle.
std::string counted_text(const manager_block* b, const argument_item& it) {
  if (it.type != ITEM_TEXT_HANDLE) return text_copy(it);
  const char* t = nullptr;
  std::int32_t n = 0;
  if (it.address == nullptr || st_failed(qisgstr(b->string_manager, static_cast<text_handle>(it.address), &t, &n)) ||
      t == nullptr)
    return {};
  return std::string(t, static_cast<std::size_t>(n));
}

std::string_view name_of(const destination_record* r) {
  const std::size_t n = r->name_length < 0 ? 0
                        : static_cast<std::size_t>(r->name_length) > sizeof r->name ? sizeof r->name
                                                                                    : static_cast<std::size_t>(r->name_length);
  return {r->name, n};
}

// A QIS.DSUPER named name, made through the manager, with the scalars
// given, initialised. On failure nothing is left.
status_t scalar_object(void* manager, const manager_block* b, std::string_view name,
                       std::vector<argument_item> scalars, void** made) {
  *made = nullptr;
  argument_item make[5] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "dsuper"),
                           object_item(KEY_RESULT_OBJECT, nullptr), make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                           handle_item(KEY_NAME, intern(b, name))};
  if (status_t st = wobmth(manager, nullptr, OM_NEW_INSTANCE, 5, make); st_failed(st)) return st;
  void* data = make[2].address;
  if (data == nullptr) return ST_FAIL;
  status_t st =
      wobmth(data, nullptr, OM_SET_SCALARS, static_cast<std::int32_t>(scalars.size()), scalars.data());
  if (!st_failed(st)) st = wobmth(data, nullptr, OM_INIT, 0, nullptr);
  if (st_failed(st)) {
    wobmth(data, nullptr, OM_TERM, 0, nullptr);
    return st;
  }
  *made = data;
  return ST_OK;
}

// Adds the data object as an output through the manager and ends it; the
// data object is terminated whatever happens. A refused output has had its
// message written; the first failure of the end or the termination is the
// result.
status_t add_end_terminate(void* manager, void* data, const std::vector<argument_item>& more) {
  std::vector<argument_item> add = {object_item(0, nullptr), object_item(0, data)};
  add.insert(add.end(), more.begin(), more.end());
  status_t added = wobmth(manager, nullptr, OM_ADD_OUTPUT, static_cast<std::int32_t>(add.size()), add.data());
  // The manager logs a refusal itself and answers 0; a shortage of memory
  // comes back as it is.
  if (st_failed(added)) host::xprrlog(0, added);
  status_t ended = ST_OK;
  if (void* output = add[0].address; output != nullptr) {
    argument_item end = object_item(0, output);
    ended = wobmth(manager, nullptr, OM_END_OUTPUT, 1, &end);
  }
  status_t termed = wobmth(data, nullptr, OM_TERM, 0, nullptr);
  return st_failed(ended) ? ended : termed;
}

}  // namespace

status_t manager_add_grseg(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (items == nullptr) count = 0;
  std::string libname(BLANK_LIBNAME, sizeof BLANK_LIBNAME), member = "GSEG", entry;
  std::int32_t border = 0;
  const argument_item *name = nullptr, *label = nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_LIBREF: libname = counted_text(b, it); break;
      case KEY_MEMBER: member = counted_text(b, it); break;
      case KEY_CATALOG_ENTRY: entry = counted_text(b, it); break;
      case KEY_BORDER: border = it.value; break;
      case KEY_NAME: name = &it; break;
      case KEY_LABEL: label = &it; break;
      default: break;
    }
  }
  auto counted = [](std::string_view text) {
    return make_text_item(KEY_VALUE, text.data(), static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
  };
  void* data = nullptr;
  if (status_t st = scalar_object(object, b, "GRSEG",
                                  {handle_item(KEY_SCALAR, intern(b, "libname")), counted(libname),
                                   handle_item(KEY_SCALAR, intern(b, "memname")), counted(member),
                                   handle_item(KEY_SCALAR, intern(b, "entry")), counted(entry),
                                   handle_item(KEY_SCALAR, intern(b, "BORDER")), make_int_item(KEY_VALUE, border)},
                                  &data);
      st_failed(st))
    return st;
  std::vector<argument_item> more = {handle_item(KEY_OUTPUT_VIEW, intern(b, "GRSEG_VIEW"))};
  if (name != nullptr) more.push_back(name_item(b, *name, KEY_NAME));
  if (label != nullptr) {
    more.push_back(name_item(b, *label, KEY_LABEL));
    more.push_back(name_item(b, *label, KEY_310));
  }
  return add_end_terminate(object, data, more);
}

status_t manager_add_model(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  manager_block* b = block_of(object, context);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  trace_scope t(&b->base, context->cls, id);
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  destination_record* first = nullptr;
  if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
  std::vector<argument_item> filter;
  for (destination_record* r = first; r != nullptr; r = r->next) {
    const std::string_view n = name_of(r);
    if (n.size() > 3 && same_blind(n.substr(0, MODEL_DESTINATION.size()), MODEL_DESTINATION)) {
      argument_item one = make_int_item(KEY_DEST, r->id);
      one.type = ITEM_LONG;
      filter.push_back(one);
    }
  }
  if (filter.empty()) return ST_OK;
  if (status_t st = wobmth(object, nullptr, OM_DEST, static_cast<std::int32_t>(filter.size()), filter.data());
      st_failed(st))
    return st;
  // From here on the filter is lifted on every path: a model that could
  // not be made must not keep the step's later outputs from the other
  // destinations.
  void* data = nullptr;
  status_t st = scalar_object(object, b, "PredictiveModel",
                              {handle_item(KEY_SCALAR, intern(b, "pmodel")),
                               make_address_item(KEY_VALUE, ITEM_REFERENCE, items[0].address)},
                              &data);
  if (!st_failed(st)) {
    std::vector<argument_item> rest(items + 1, items + count);
    argument_item args{};
    args.key = KEY_ARGS;
    args.type = ITEM_ITEM_LIST;
    args.counted.length = static_cast<std::uint16_t>(rest.size());
    args.counted.address = rest.data();
    st = add_end_terminate(object, data,
                           {make_boolean_item(KEY_NO_DIRECTORY_ENTRY, true),
                            handle_item(KEY_OUTPUT_VIEW, intern(b, "pmodel_view")), args});
  }
  void* server = server_of_session(b);
  status_t lifted = server == nullptr ? ST_OK : wobmth(server, nullptr, OM_DEST, 0, nullptr);
  return st_failed(st) ? st : lifted;
}

status_t manager_layout(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  if (id != OM_LAYOUT_BEGIN && b->layout_depth <= 0) return ST_BAD_ITEM;
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  if (id == OM_LAYOUT_BEGIN && b->page_pending != 0) {
    // A layout that begins on a new page tells each destination that can
    // lay out regions to start one.
    b->page_pending = 0;
    destination_record* first = nullptr;
    if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
    std::vector<std::int32_t> ids;
    for (destination_record* r = first; r != nullptr; r = r->next) ids.push_back(r->id);
    for (std::int32_t want : ids) {
      // An agent may close its destination while it is told: each record
      // is looked up again by its id.
      if (status_t st = server_destinations(b, &first); st_failed(st)) return st;
      destination_record* r = first;
      while (r != nullptr && r->id != want) r = r->next;
      if (r == nullptr || r->object == nullptr) continue;
      argument_item get[2] = {object_item(KEY_STYLE_CONTAINER, nullptr), make_int_item(KEY_951, 0)};
      if (st_failed(get_attributes(r->object, 2, get)) || get[0].address == nullptr) continue;
      argument_item options[3] = {make_int_item(KEY_949, 1), make_int_item(KEY_950, 1), make_int_item(KEY_951, 1)};
      std::int32_t n = 2;
      if (get[1].value != 0) {
        options[1].value = 0;
        n = 3;
      }
      if (status_t st = wobmth(r->object, nullptr, OM_LAYOUT_OPTIONS, n, options); st_failed(st)) return st;
    }
  }
  status_t st = qissm(server, id, items == nullptr ? 0 : count, items, nullptr);
  if (st_failed(st)) return st;
  if (id == OM_LAYOUT_BEGIN) ++b->layout_depth;
  if (id == OM_LAYOUT_END) --b->layout_depth;
  return st;
}

status_t manager_element(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  manager_block* b = block_of(object, context);
  trace_scope t(&b->base, context->cls, id);
  void* server = server_of_session(b);
  if (server == nullptr) return ST_OK;
  return qissm(server, id, items == nullptr ? 0 : count, items, nullptr);
}

}  // namespace qis
