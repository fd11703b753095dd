// The host's item-store services, host table 374, whose routines take the
// same arguments as the item-store module's table 375 and are forwarded to
// it by the host.
#pragma once

#include <cstdint>

#include "host/item_store_records.h"
#include "host/status.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Table 374: the item-store services. Slot n forwards entry n of table 375.
KIV_STUB(tables::ITEM_STORE_SERVICES, 5, status_t, xysopis, (store_open_request * request, void** handle),
         (request, handle))
KIV_STUB(tables::ITEM_STORE_SERVICES, 6, status_t, xysopen,
         (void* parent, void** token, const char* name, std::int32_t length, std::int32_t* number,
          std::uint32_t kind, std::uint32_t flags, item_attribute_block* attributes),
         (parent, token, name, length, number, kind, flags, attributes))
KIV_STUB(tables::ITEM_STORE_SERVICES, 7, status_t, xysinfo,
         (void* token, item_information_record* record, const char* name, std::int32_t length,
          std::int32_t number, std::uint32_t flags, std::uint32_t mask),
         (token, record, name, length, number, flags, mask))
KIV_STUB(tables::ITEM_STORE_SERVICES, 8, status_t, xyscopy,
         (void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
          const char* target_name, std::int32_t target_length, std::int32_t* target_number, std::uint32_t flags),
         (source, name, length, number, target, target_name, target_length, target_number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 9, status_t, xysmove,
         (void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
          const char* target_name, std::int32_t target_length, std::int32_t* target_number, std::uint32_t flags),
         (source, name, length, number, target, target_name, target_length, target_number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 10, status_t, xysdel,
         (void* token, const char* name, std::int32_t length, std::int32_t* number, std::uint32_t flags),
         (token, name, length, number, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 13, status_t, xysclos, (void* token, std::uint32_t options), (token, options))
KIV_STUB(tables::ITEM_STORE_SERVICES, 14, status_t, xyspnt, (void* token, std::int32_t position), (token, position))
KIV_STUB(tables::ITEM_STORE_SERVICES, 15, status_t, xysattu,
         (void* token, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
          std::uint32_t mask, item_attribute_block* attributes),
         (token, name, length, number, kind, mask, attributes))
KIV_STUB(tables::ITEM_STORE_SERVICES, 16, status_t, xysattr,
         (store_open_request * request, std::int32_t operation, std::uint32_t* flags), (request, operation, flags))
KIV_STUB(tables::ITEM_STORE_SERVICES, 17, status_t, xysstat,
         (void* token, std::int32_t operation, std::uint32_t* flag), (token, operation, flag))

// The pack-format routines take their values as C variable arguments; their
// slots hold the module's routines themselves.
using pack_routine = status_t(void* token, const char* format, ...);
using xyswrit_slot = slot<tables::ITEM_STORE_SERVICES, 11, pack_routine>;
using xysread_slot = slot<tables::ITEM_STORE_SERVICES, 12, pack_routine>;
// Forwards a variable number of values to the routine in slot 11. Because they travel as C
// variable arguments, the compiler checks neither their count nor their types against format. The
// default promotions apply: a std::int16_t or a bool arrives as int, a float as double. A plain 0
// arrives as int too, so a null pointer or a 64-bit value needs its proper type at the call.
template <typename... A>
inline status_t xyswrit(void* token, const char* format, A... values) {
  // The cast must name the variadic type itself: calling a variadic function through a
  // fixed-argument type is undefined, even when the arguments happen to match. The pointer is
  // fetched again on each call and not kept here.
  auto f = reinterpret_cast<pack_routine*>(slot_routine(xyswrit_slot::table, xyswrit_slot::index));
  // An empty slot becomes an ordinary status, so callers must check the result to learn that
  // nothing was written.
  return f == nullptr ? ST_NO_ROUTINE : f(token, format, values...);
}
// Works like xyswrit, but through slot 12. The pack is taken by value, so whatever the routine is
// to fill in must be passed as a pointer; a plain variable would only be copied. Promotion does
// not change what a pointer points to: a std::int16_t* still leads to two bytes, and format has to
// agree with that.
template <typename... A>
inline status_t xysread(void* token, const char* format, A... values) {
  // Table and index both come from the one alias, which keeps the pair from drifting apart.
  auto f = reinterpret_cast<pack_routine*>(slot_routine(xysread_slot::table, xysread_slot::index));
  // With an empty slot no destination is touched, so the caller's variables keep their earlier
  // contents.
  return f == nullptr ? ST_NO_ROUTINE : f(token, format, values...);
}

}  // namespace host
