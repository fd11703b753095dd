// OM_INSPECT of TEMPLATE.STYLE: a listing of the attributes a style answers,
// for callers outside the system. The style exports a fixed set of
// attribute ids to itself and writes one line per answered attribute:
//   <key><var type='string'>SELECTOR</var></key>\n
// followed by the value as the host writes it. The listing is bounded at
// INSPECT_ROOM characters: a line that does not fit in full is left out
// with every line after it.
#include "runtime/methods.h"
#include "templates/style_template.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::size_t INSPECT_ROOM = 32767;
constexpr std::size_t VALUE_ROOM = 1024;

// The attributes inspected, in listing order; 0 marks an empty item.
constexpr std::int32_t INSPECTED[] = {
    694,  695,  696,  697,  698,  699,  700,  703,  704,  676,  679,  3682, 984,  678,  871,  1827, 1859, 1860, 1861,
    1862, 2296, 2297, 551,  2332, 2924, 791,  809,  2930, 0,    0,    2892, 3189, 3434, 667,  673,  674,  675,  1581,
    683,  684,  686,  872,  690,  1799, 1800, 1801, 1802, 1858, 2198, 954,  2927, 1716, 1781, 1782, 427,  666,  668,
    669,  670,  2925, 2926, 2893, 2034, 1987, 2891, 3200, 3201, 3374, 104,  3373, 2079, 3577, 3578, 3579, 3580, 3585,
    3586, 3587, 3588, 1445, 3581, 3582, 3583, 3584, 273,  2343, 274,  2634, 702,  874,  875,  873,  691,  681,  685,
    687,  1798, 689,  1779, 1780, 1845, 2394, 2928, 0,    3372, 3635, 626,  0,    0,    0,    0,    0,    0,    0};
static_assert(std::size(INSPECTED) == 114);

// The lines of every answered item, within the room.
std::string listing_of(const argument_item* items, std::int32_t count) {
  std::string listing;
  char value[VALUE_ROOM];
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& item = items[i];
    if (item.key == 0 || item.spare != 0) continue;
    std::int32_t n = 0;
    const char* selector = host::wobsels(item.key, &n);
    std::string line = "<key><var type='string'>";
    if (selector != nullptr && n > 0) line.append(selector, static_cast<std::size_t>(n));
    line += "</var></key>\n";
    std::int32_t written = 0;
    if (!st_failed(host::xobfpbv(&item, value, static_cast<std::int32_t>(sizeof value), &written)))
      line.append(value, static_cast<std::size_t>(std::clamp<std::int32_t>(written, 0, sizeof value)));
    if (listing.size() + line.size() > INSPECT_ROOM) break;
    listing += line;
  }
  return listing;
}

// A copy of text in the style's pool (it outlives the call), cut to what a
// counted text can hold.
argument_item pooled_text(style_block* s, std::uint16_t key, const std::string& text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
  char* copy = n > 0 ? static_cast<char*>(template_allocate(&s->base, static_cast<std::uint32_t>(n))) : nullptr;
  if (copy == nullptr) return make_text_item(key, "", 0);
  std::memcpy(copy, text.data(), n);
  return make_text_item(key, copy, static_cast<std::uint16_t>(n));
}

}  // namespace

status_t style_inspect(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  style_block* s = style_of(object);
  void* manager = qisgsm();
  argument_item made = make_address_item(0, ITEM_ADDRESS, nullptr);
  if (s == nullptr || manager == nullptr || st_failed(wobmth(manager, nullptr, OM_STRING_SET, 1, &made)) ||
      made.address == nullptr)
    return ST_OK;
  argument_item request[1 + std::size(INSPECTED)] = {};
  request[0] = make_address_item(0, ITEM_ADDRESS, made.address);
  for (std::size_t i = 0; i < std::size(INSPECTED); ++i)
    request[i + 1].key = static_cast<std::uint16_t>(INSPECTED[i]);
  const status_t exported =
      wobmth(object, nullptr, OM_EXPORT_STYLE, static_cast<std::int32_t>(std::size(request)), request);
  const std::string listing = st_failed(exported) ? std::string() : listing_of(request, std::size(request));
  argument_item del = make_address_item(0, ITEM_ADDRESS, made.address);
  wobmth(manager, nullptr, OM_DEL_STRING_SET, 1, &del);
  if (st_failed(exported)) return ST_OK;

  argument_item parent[2] = {items[0], pooled_text(s, KEY_295, listing)};
  const status_t st = wobmth(object, context->parent, OM_INSPECT, 2, parent);
  if (!st_failed(st)) {
    items[0] = make_text_item(items[0].key, static_cast<const char*>(parent[0].counted.address),
                              parent[0].type == ITEM_TEXT ? parent[0].counted.length : 0);
    return st;
  }
  // No ancestor lists anything of its own: the caller's listing so far,
  // then the style's.
  const std::string caller(text_of(items[0]));
  items[0] = pooled_text(s, items[0].key, caller + listing);
  return ST_OK;
}

}  // namespace qis
