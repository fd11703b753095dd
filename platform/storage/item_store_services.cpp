// Host table 374, the item-store services: each routine forwards to the
// same entry of table 375, which the item-store module registers. xysopen
// with no parent opens a store named "LIBRARY.MEMBER" and its root. The
// pack-format routines take C variable arguments, which cannot be passed
// on: their slots get the module's own routines once the module is there.
#include "platform/storage/item_stores.h"

#include <cstring>
#include <mutex>
#include <string>

#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/services/results_window.h"

namespace platform {

namespace {

using ::host::item_attribute_block;
using ::host::item_information_record;
using ::host::store_open_request;

// The table is looked up again on each call, so the forwarders begin to work as soon as the module
// registers table 375, with no order needed between the two installs. Null means no table yet, or
// an empty entry. The entry number is not checked against the table's size; the callers here pass
// fixed numbers from 5 to 17.
routine entry_of(unsigned entry) {
  const registered_table* t = host::current().table(tables::ITEM_STORE);
  if (t == nullptr || t->table == nullptr) return nullptr;
  return t->table[entry];
}

// The cast checks nothing: F must match the signature the module gave that entry, or the call
// passes its arguments wrongly. A null entry stays null, so callers test the result before
// calling.
template <typename F>
F* module_routine(unsigned entry) {
  return reinterpret_cast<F*>(entry_of(entry));
}

// Puts the module's pack-format routines into slots 11 and 12.
void bind_pack_routines() {
  // Runs at every open, as the module may have registered since the last one. Repeating it only
  // stores the current pointers again, and a routine not found leaves its slot as it was.
  host& h = host::current();
  auto* w = module_routine<::host::pack_routine>(11);
  auto* r = module_routine<::host::pack_routine>(12);
  if (w != nullptr) h.set<::host::xyswrit_slot>(w);
  if (r != nullptr) h.set<::host::xysread_slot>(r);
}

using opis_type = status_t(store_open_request*, void**);

// Binding comes before the call, so slots 11 and 12 are filled by the time the caller holds a
// handle to use with them.
status_t xysopis_forward(store_open_request* request, void** handle) {
  auto* f = module_routine<opis_type>(5);
  if (f == nullptr) return ST_NO_ROUTINE;
  bind_pack_routines();
  return f(request, handle);
}

// With a parent the call passes through unchanged. Without one, the name picks the library and
// member, entry 5 opens the store, and entry 6 then opens the root with the store's handle as its
// parent; token receives the root, not the store.
status_t xysopen(void* parent, void** token, const char* name, std::int32_t length, std::int32_t* number,
                 std::uint32_t kind, std::uint32_t flags, item_attribute_block* attributes) {
  using F = status_t(void*, void**, const char*, std::int32_t, std::int32_t*, std::uint32_t, std::uint32_t,
                     item_attribute_block*);
  auto* f = module_routine<F>(6);
  if (f == nullptr) return ST_NO_ROUTINE;
  bind_pack_routines();
  if (parent != nullptr) return f(parent, token, name, length, number, kind, flags, attributes);
  // A store named by "LIBRARY.MEMBER": open it, then its root.
  if (token == nullptr || name == nullptr) return ST_BAD_ITEM;
  *token = nullptr;
  // A negative length means the name ends at its null byte. A length of 0 gives an empty text,
  // which selects the results store below.
  std::string text(name, length < 0 ? std::strlen(name) : static_cast<std::size_t>(length));
  if (text.empty() || text == ".") {
    // The session's private results store.
    auto& w = host::current().area<results_window_state>();
    // Held only while the state is read; it is let go at the end of this block, before any call
    // into the module.
    std::lock_guard<std::mutex> g(w.lock);
    // Replaces all of the caller's flags, not just one bit: the store is then opened for update,
    // and the root open below gets 0x8 too. An empty name never takes this path and keeps the
    // flags as passed.
    if (text == "." && w.keep_results_store) flags = 0x8;
    // The substituted name goes through the same checks as a caller's, so an empty results_store
    // answers 0x8001F8A0.
    text = w.results_store;
  }
  // The first dot splits the name, and the member must have 1 to 32 characters. "WORK.RESULTS" has
  // its dot at 4 and 12 - 4 - 1 = 7 characters after it, so it passes; "WORK." leaves 0 and is
  // refused.
  std::size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || text.size() - dot - 1 > 32 || text.size() - dot - 1 == 0)
    return 0x8001F8A0;
  store_open_request r{};
  // The alias must match exactly, case included. The lookup takes the block service's state lock
  // and lets it go before the store is opened.
  if (!library_of_alias(host::current(), text.substr(0, dot), r.library_reference[0])) return 0x8001F8A1;
  std::string member = text.substr(dot + 1);
  // The request was zeroed above and the name is copied without padding, so name_length tells
  // where it ends.
  r.name_length = static_cast<std::int16_t>(member.size());
  std::memcpy(r.member_name, member.data(), member.size());
  // Output wins over update: flags 0xA open for output, 0x8 for update, and flags with neither bit
  // for input.
  r.mode = (flags & 0x2) != 0 ? ::host::STORE_OUTPUT : (flags & 0x8) != 0 ? ::host::STORE_UPDATE : ::host::STORE_INPUT;
  void* os = nullptr;
  status_t st = xysopis_forward(&r, &os);
  if (st_failed(st)) return st;
  st = f(os, token, "ROOT", 4, number, 1, flags, attributes);
  if (!st_failed(st) && r.mode != ::host::STORE_INPUT) {
    // The host's own opening of a store it writes in bulk (a producing
    // step's results): as the store's sole opening it clears the force
    // flag, so pages go to the file in runs rather than one sync each; the
    // last close forces the file once before the step answers. Shared
    // with another opening, the store keeps forcing (the change is
    // refused, which is no failure of the open).
    using stat_type = status_t(void*, std::int32_t, std::uint32_t*);
    // A module without entry 17 just skips this step, and the open still succeeds.
    auto* stat = module_routine<stat_type>(17);
    std::uint32_t off = 0;
    if (stat != nullptr) stat(*token, 2, &off);
  }
  // This is the root open's status; the outcome of the flag change never reaches the caller.
  return st;
}

status_t xysinfo(void* token, item_information_record* record, const char* name, std::int32_t length,
                 std::int32_t number, std::uint32_t flags, std::uint32_t mask) {
  using F = status_t(void*, item_information_record*, const char*, std::int32_t, std::int32_t, std::uint32_t,
                     std::uint32_t);
  auto* f = module_routine<F>(7);
  return f == nullptr ? ST_NO_ROUTINE : f(token, record, name, length, number, flags, mask);
}

using transfer_type = status_t(void*, const char*, std::int32_t, std::int32_t, void*, const char*, std::int32_t,
                               std::int32_t*, std::uint32_t);

// Copy and move share one signature and differ only in the entry number, 8 here and 9 for the
// move, so the compiler would not notice the two being swapped.
status_t xyscopy(void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
                 const char* target_name, std::int32_t target_length, std::int32_t* target_number,
                 std::uint32_t flags) {
  auto* f = module_routine<transfer_type>(8);
  return f == nullptr ? ST_NO_ROUTINE
                      : f(source, name, length, number, target, target_name, target_length, target_number, flags);
}

status_t xysmove(void* source, const char* name, std::int32_t length, std::int32_t number, void* target,
                 const char* target_name, std::int32_t target_length, std::int32_t* target_number,
                 std::uint32_t flags) {
  auto* f = module_routine<transfer_type>(9);
  return f == nullptr ? ST_NO_ROUTINE
                      : f(source, name, length, number, target, target_name, target_length, target_number, flags);
}

status_t xysdel(void* token, const char* name, std::int32_t length, std::int32_t* number, std::uint32_t flags) {
  using F = status_t(void*, const char*, std::int32_t, std::int32_t*, std::uint32_t);
  auto* f = module_routine<F>(10);
  return f == nullptr ? ST_NO_ROUTINE : f(token, name, length, number, flags);
}

status_t xysclos(void* token, std::uint32_t options) {
  using F = status_t(void*, std::uint32_t);
  auto* f = module_routine<F>(13);
  return f == nullptr ? ST_NO_ROUTINE : f(token, options);
}

status_t xyspnt(void* token, std::int32_t position) {
  using F = status_t(void*, std::int32_t);
  auto* f = module_routine<F>(14);
  return f == nullptr ? ST_NO_ROUTINE : f(token, position);
}

status_t xysattu(void* token, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
                 std::uint32_t mask, item_attribute_block* attributes) {
  using F = status_t(void*, const char*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                     item_attribute_block*);
  auto* f = module_routine<F>(15);
  return f == nullptr ? ST_NO_ROUTINE : f(token, name, length, number, kind, mask, attributes);
}

// Takes an open request rather than a token, unlike the forwarders around it.
status_t xysattr(store_open_request* request, std::int32_t operation, std::uint32_t* flags) {
  using F = status_t(store_open_request*, std::int32_t, std::uint32_t*);
  auto* f = module_routine<F>(16);
  return f == nullptr ? ST_NO_ROUTINE : f(request, operation, flags);
}

status_t xysstat(void* token, std::int32_t operation, std::uint32_t* flag) {
  using F = status_t(void*, std::int32_t, std::uint32_t*);
  auto* f = module_routine<F>(17);
  return f == nullptr ? ST_NO_ROUTINE : f(token, operation, flag);
}

// Slots 11 and 12 are left out here because the module's routines may not exist yet; the first
// open that finds them fills them.
installer install_item_stores([](host& h) {
  h.set<::host::xysopis_slot>(&xysopis_forward);
  h.set<::host::xysopen_slot>(&xysopen);
  h.set<::host::xysinfo_slot>(&xysinfo);
  h.set<::host::xyscopy_slot>(&xyscopy);
  h.set<::host::xysmove_slot>(&xysmove);
  h.set<::host::xysdel_slot>(&xysdel);
  h.set<::host::xysclos_slot>(&xysclos);
  h.set<::host::xyspnt_slot>(&xyspnt);
  h.set<::host::xysattu_slot>(&xysattu);
  h.set<::host::xysattr_slot>(&xysattr);
  h.set<::host::xysstat_slot>(&xysstat);
  auto& m = h.area<message_state>();
  // Held to the end of the installer, so it covers both the catalogue and the status texts.
  std::lock_guard<std::mutex> g(m.lock);
  m.catalogue[{63, 176}] = "move";
  m.catalogue[{63, 177}] = "copy";
  auto& t = m.status_texts;
  t[0x8001F89C] = "%1 is not an item store.";
  t[0x8001F89D] = "%1 already exists.";
  t[0x8001F89E] = "%1 is open for input only.";
  t[0x8001F89F] = "A target name is needed to %1 %2.";
  // xysopen itself answers this code for a malformed name, and 0x8001F8A1 for an alias that no
  // library has.
  t[0x8001F8A0] = "The path of %1 is not valid.";
  t[0x8001F8A1] = "%1 does not exist.";
  t[0x8001F8A2] = "Cannot move %1 into %2, which lies below it.";
  t[0x8001F8A3] = "Cannot %1 %2 onto itself.";
  t[0x8001F8AC] = "Cannot %1 %2 onto an entry that is not a directory.";
  t[0x8001F8D5] = "There is no room to write the entry of %1 %2.";
  t[0x8001F8D7] = "%1 was written by a later version.";
  t[0x8001F8D8] = "%1 %2 is not of the kind asked for.";
  t[0x8001F8ED] = "The generation of %1 is not allowed.";
  t[0x8001F8F2] = "%1 %2 is not open for that.";
  t[0x8001F8F5] = "%1 %2 is in use.";
  t[0x8001F8FE] = "An entry below %1 %2 is in use.";
  t[0x8001F8FB] = "The links of %1 go too deep.";
  t[0x8001F8FC] = "%1 is open already and cannot be created again.";
  t[0x8001F8FD] = "%1 cannot be changed that way.";
  t[0x8001F8F3] = "%1 %2 cannot be rewound once written to pages.";
  t[0x80000805] = "The item store holds a value that cannot be right.";
  t[0x80003812] = "The file could not be read or written.";
  t[0x80003828] = "The library cannot be written.";
});

}  // namespace

}  // namespace platform
