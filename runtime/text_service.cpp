/*
 * Turns plain calls with texts, message numbers and arguments into requests to the string manager,
 * and hands back handles, texts or lengths. The routines that create a handle end in one helper,
 * which packs the request into an item list for OM_STRING_ADD; texts are checked and measured
 * before they get there. Reading goes through OM_STRING_GET or OM_LENGTH, or straight to the
 * stored record. Formatting and raw storage requests call no method: formatting parses into the
 * manager's result area under its lock, and storage comes from a string set.
 */
#include "runtime/text_service.h"

#include <cstring>

#include "host/ids.h"
#include "host/status.h"
#include "host/qis_table.h"
#include "runtime/support/dispatch.h"
#include "runtime/instance_lock.h"
#include "runtime/session.h"
#include "runtime/support/text.h"

namespace qis {

void* salloc(string_set_block* set, std::int32_t size, std::int32_t mode, std::uint16_t* page_out,
             std::uint16_t* offset_out, bool large);

namespace {

// The answer is still null when qisgsm has no manager to give, so callers test it before use.
void* manager_or_current(void* manager) { return manager != nullptr ? manager : qisgsm(); }

// OM_STRING_ADD with a text or a message and optional arguments.
text_handle add(void* manager, const char* text, std::int32_t length, std::int32_t set, std::int32_t number,
                const text_argument* args, std::int32_t count, std::int32_t name_mode) {
  // Callers pass the result of qisgsm() in unchecked; without a manager they get a null handle and
  // no method is called.
  if (manager == nullptr) return nullptr;
  argument_list list{args, count};
  // Five covers the longest list: result, message set, message number, arguments and name mode.
  argument_item items[5];
  std::int32_t n = 0;
  // The result item has to stay first, because the new handle is read back from items[0].
  items[n++] = make_result_item();
  if (text != nullptr) {
    // The length has been through usable(), so it lies in 1 to 0xFFFE and the 16-bit cast loses
    // nothing.
    items[n++] = make_text_item(KEY_TEXT, text, static_cast<std::uint16_t>(length));
  } else {
    items[n++] = make_int_item(KEY_MESSAGE_SET, set);
    items[n++] = make_int_item(KEY_MESSAGE_NUMBER, number);
  }
  // The item holds the address of a local, so the list is valid only until wobmth returns.
  if (args != nullptr) items[n++] = make_address_item(KEY_VARARGS, ITEM_ADDRESS, &list);
  if (name_mode != -1) items[n++] = make_int_item(KEY_NAME_MODE, name_mode);
  status_t st = wobmth(manager, nullptr, OM_STRING_ADD, n, items);
  return st_failed(st) ? nullptr : static_cast<text_handle>(items[0].address);
}

// Resolves a length of -1 in place by measuring the NUL-terminated text, so the caller goes on
// with the real length. Null, empty and longer texts are refused, as is any other negative length:
// "abc" with -1 becomes 3 and passes, with -2 it fails.
bool usable(const char*& text, std::int32_t& length) {
  if (text == nullptr) return false;
  if (length == -1) length = kiv::wzstlen(text);
  return length > 0 && length <= 0xFFFE;
}

}  // namespace

extern "C" {

text_handle qistxt(const char* text, std::int32_t length) { return qisstxt(nullptr, text, length); }

text_handle qisstxt(void* manager, const char* text, std::int32_t length) {
  if (!usable(text, length)) return nullptr;
  return add(manager_or_current(manager), text, length, 0, 0, nullptr, 0, -1);
}

text_handle qistxts(const char* text, std::int32_t length, const text_argument* args, std::int32_t count) {
  return qisstxs(nullptr, text, length, args, count);
}

text_handle qisstxs(void* manager, const char* text, std::int32_t length, const text_argument* args,
                    std::int32_t count) {
  if (!usable(text, length)) return nullptr;
  static const text_argument none{};
  // A null args is swapped for the address of an empty argument with count 0, so add still sends
  // KEY_VARARGS. That keeps this call distinct from qisstxt, which sends no such item.
  return add(manager_or_current(manager), text, length, 0, 0, args != nullptr ? args : &none,
             args != nullptr ? count : 0, -1);
}

text_handle qismsg(std::int32_t set, std::int32_t number) { return add(qisgsm(), nullptr, 0, set, number, nullptr, 0, -1); }

text_handle qissmsg(void* manager, std::int32_t set, std::int32_t number) {
  // The manager is passed as given: null yields a null handle here, with no fallback to the
  // current task's manager.
  return add(manager, nullptr, 0, set, number, nullptr, 0, -1);
}

text_handle qismsgs(std::int32_t set, std::int32_t number, const text_argument* args, std::int32_t count) {
  return qissmgs(qisgsm(), set, number, args, count);
}

text_handle qissmgs(void* manager, std::int32_t set, std::int32_t number, const text_argument* args,
                    std::int32_t count) {
  static const text_argument none{};
  return add(manager, nullptr, 0, set, number, args != nullptr ? args : &none, args != nullptr ? count : 0, -1);
}

text_handle qisznam(const char* text, std::int32_t length) {
  if (!usable(text, length)) return nullptr;
  // Differs from qistxt only in the last argument: 3 is sent as KEY_NAME_MODE, where -1 would
  // leave the item out.
  return add(qisgsm(), text, length, 0, 0, nullptr, 0, 3);
}

text_handle qisznms(const char* text, std::int32_t length, const text_argument* args, std::int32_t count) {
  if (!usable(text, length)) return nullptr;
  static const text_argument none{};
  return add(qisgsm(), text, length, 0, 0, args != nullptr ? args : &none, args != nullptr ? count : 0, 3);
}

// Without a manager the call returns before either out parameter is written; after a failed method
// they are set to null and 0.
status_t qisgstr(void* manager, text_handle handle, const char** text_out, std::int32_t* length_out) {
  manager = manager_or_current(manager);
  if (manager == nullptr) return ST_NO_TASK_BLOCK;
  argument_item items[3] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(handle)),
                            make_text_item(KEY_SCALAR, nullptr, 0xFFFF), make_text_item(KEY_TEXT_OUT, nullptr, 0)};
  status_t st = wobmth(manager, nullptr, OM_STRING_GET, 3, items);
  if (text_out != nullptr) *text_out = st_failed(st) ? nullptr : static_cast<const char*>(items[2].counted.address);
  if (length_out != nullptr) *length_out = st_failed(st) ? 0 : items[2].counted.length;
  return st;
}

// Answers 0 for a failed call too, so 0 does not prove that the text is empty.
std::int32_t qisslen(text_handle handle) {
  void* manager = qisgsm();
  if (manager == nullptr || handle == nullptr) return 0;
  argument_item items[2] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(handle)),
                            make_int_item(KEY_LENGTH, 0)};
  status_t st = wobmth(manager, nullptr, OM_LENGTH, 2, items);
  return st_failed(st) ? 0 : items[1].value;
}

status_t qissraw(void*, text_handle handle, const char** text_out, std::int32_t* length_out) {
  // The stored text itself, whatever its length: the record is read in place
  // (no method, no lock, no expansion buffer to cap it).
  record_view r{};
  bool plain = view_record(handle, &r) && (r.flags & 3) == 0;  // neither a message nor arguments
  if (text_out != nullptr) *text_out = plain ? r.text : nullptr;
  if (length_out != nullptr) *length_out = plain ? r.text_length : 0;
  return ST_OK;
}

status_t qissfmt(void* manager, const char* text, std::int32_t length, const char** text_out,
                 std::int32_t* length_out, const text_argument* args, std::int32_t count) {
  manager = manager_or_current(manager);
  // Cleared first, so each early return below leaves null and 0 behind. That matters for an
  // unusable text, which answers ST_OK and can be told apart only by the null text.
  if (text_out != nullptr) *text_out = nullptr;
  if (length_out != nullptr) *length_out = 0;
  if (manager == nullptr || !usable(text, length)) return ST_OK;
  string_manager_block* m = manager_of(manager);
  char* area = result_area(m);
  if (area == nullptr) return ST_NO_MEMORY;
  argument_record records[MAX_RECORDS];
  std::int32_t record_count = 0, produced = 0;
  argument_list list{args, args != nullptr ? count : 0};
  status_t st = lock_acquire(&m->lock);
  if (st_failed(st)) return st;
  std::int32_t bytes = parse(m, text, length, records, &record_count, area, EXPANSION_BYTES, &produced, &list, 0,
                             true, true);
  // Released before the result is examined, so a failed parse does not leave the manager locked.
  lock_release(&m->lock);
  if (bytes < 0) return ST_BAD_ARGUMENT;
  if (text_out != nullptr) *text_out = area;
  if (length_out != nullptr) *length_out = produced;
  return ST_OK;
}

status_t qissmem(void* manager, void* string_set, void** address_out, std::int32_t* length, std::int32_t mode) {
  manager = manager_or_current(manager);
  if (address_out != nullptr) *address_out = nullptr;
  if (manager == nullptr) return ST_NO_TASK_BLOCK;
  string_manager_block* m = manager_of(manager);
  auto* set = string_set != nullptr ? static_cast<string_set_block*>(string_set) : &m->own;
  std::int32_t request = length != nullptr ? *length : 0;
  // A block without the tag never reaches salloc and gets the same answer as exhausted storage,
  // ST_NO_MEMORY with a length of 0.
  void* p = std::memcmp(set->tag, "OsEt", 4) == 0 ? salloc(set, request, mode, nullptr, nullptr, true) : nullptr;
  if (p == nullptr) {
    if (length != nullptr) *length = 0;
    return ST_NO_MEMORY;
  }
  if (address_out != nullptr) *address_out = p;
  // The length is lowered only when the request exceeds a page less 4 bytes: with a page_size of
  // 4096, a request of 5000 reports 4092, while 100 stays 100.
  if (length != nullptr && request > set->page_size - 4) *length = set->page_size - 4;
  return ST_OK;
}

}  // extern "C"

}  // namespace qis
