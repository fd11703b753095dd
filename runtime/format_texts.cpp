/*
 * Splits format specifications into name, width and decimals and builds them back, hands marked
 * attribute items to an object, and makes the text that names a model item. The host does the
 * splitting, the name lookup and the description of a format; the code here bounds and completes
 * the input and settles defaults. The functions share no state, and none needs another to run
 * first.
 */
#include "runtime/format_texts.h"

#include <cstdio>
#include <cstring>

#include "host/format_texts.h"
#include "host/formats.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

extern "C" {

status_t qissplf(void* library, const char* text, std::int32_t length, char* name_out,
                 name_descriptor* block_out, const void** format_out, std::int32_t* width_out,
                 std::int32_t* decimals_out) {
  if (text == nullptr) length = 0;
  if (length == -1) length = kiv::wzstlen(text);
  if (length < 0 || length > FORMAT_SPEC_BYTES) return ST_BAD_NAME;
  // The work copy: the text, and "." when it has none after its first
  // character.
  char work[FORMAT_SPEC_BYTES + 2];
  if (length > 0) std::memcpy(work, text, static_cast<std::size_t>(length));
  std::int32_t n = length;
  // The search starts at the second character, so a leading "." does not count: "DATE9" becomes
  // "DATE9." and "." becomes "..". The added byte fits because work is two bytes longer than the
  // longest text accepted.
  if (n > 0 && (n < 2 || kiv::wzstpos(work + 1, n - 1, '.') < 0)) work[n++] = '.';
  char name[32];
  std::memset(name, ' ', sizeof name);
  name_descriptor block{};
  const void* format = nullptr;
  std::int32_t width = -1, decimals = 0;
  status_t st = ST_OK;
  if (n > 0) {
    format_split_request request{work, n};
    st = host::zspltfm(&request, name, &width, &decimals);
    if (st_failed(st)) return st;
  }
  // Without format_out the name is neither upper-cased nor looked up, and block_out receives a
  // zeroed descriptor. A failed lookup still fills the out arguments before its status is
  // answered.
  if (format_out != nullptr) {
    std::int32_t name_length = kiv::wzstrip(name, sizeof name);
    if (name_length == 0) name_length = 1;
    const std::uint8_t* up = kiv::upper_case_table();
    for (std::int32_t i = 0; i < name_length; ++i)
      name[i] = static_cast<char>(up[static_cast<std::uint8_t>(name[i])]);
    st = host::xfrname(static_cast<task_control_record*>(library), name, name_length, NAME_FORMAT, &block,
                       &format);
  }
  if (name_out != nullptr) std::memcpy(name_out, name, sizeof name);
  if (block_out != nullptr) *block_out = block;
  if (format_out != nullptr) *format_out = format;
  // The width counts as a signed 16-bit value, so 65535 reads as -1, no width. Decimals of -1
  // become 0 only when there is a width.
  std::int32_t w = static_cast<std::int16_t>(width);
  if (width_out != nullptr) *width_out = w;
  if (decimals_out != nullptr) *decimals_out = w != -1 && decimals == -1 ? 0 : decimals;
  return st;
}

status_t qiscrtf(void* library, const void* format, std::int32_t width, std::int32_t decimals, char* buffer,
                 std::int32_t* length) {
  if (buffer == nullptr || length == nullptr) return ST_BAD_ARGUMENT;
  status_t st = ST_OK;
  char name[33];
  std::int32_t name_length = 0;
  if (format != nullptr) {
    std::memset(name, ' ', sizeof name);
    st = host::xfrshow(library, format, name);
    if (st_failed(st)) return st;
    name_length = kiv::wzstrip(name, 32);
    name[name_length] = '\0';
    // A width or decimals equal to the format's default is left out of the text. If the lookup
    // fails, both are written as given and the failing status is answered once the text is built.
    if (width != 0 || decimals != 0) {
      name_descriptor block{};
      const void* found = nullptr;
      st = host::xfrname(static_cast<task_control_record*>(library), name, name_length, NAME_FORMAT, &block,
                         &found);
      if (!st_failed(st)) {
        if (width == block.default_width) width = 0;
        if (decimals == block.default_decimals || decimals == 99) decimals = 0;
      }
    }
  } else if (*length < 0 || *length > FORMAT_TEXT_BYTES) {
    return ST_BAD_ARGUMENT;
  }
  char* at = format != nullptr ? buffer : buffer + *length;
  std::int32_t room = FORMAT_TEXT_BYTES - (format != nullptr ? 0 : *length);
  const char* prefix = format != nullptr ? name : "";
  int n;
  if (width == 0)
    n = std::snprintf(nullptr, 0, "%s.", prefix);
  else if (decimals == 0)
    n = std::snprintf(nullptr, 0, "%s%d.", prefix, width);
  else
    n = std::snprintf(nullptr, 0, "%s%d.%d", prefix, width, decimals);
  // Measured before anything is written, so a text that does not fit leaves buffer and *length
  // unchanged. After a 40-byte name, 5 bytes remain: "12.2" fits, "100.25" does not.
  if (n < 0 || n > room) return ST_FIELD_OVERFLOW;
  // Built aside because snprintf adds a NUL; buffer receives just the n bytes, so a 45-byte text
  // may fill it completely.
  char out[FORMAT_TEXT_BYTES + 1];
  if (width == 0)
    std::snprintf(out, sizeof out, "%s.", prefix);
  else if (decimals == 0)
    std::snprintf(out, sizeof out, "%s%d.", prefix, width);
  else
    std::snprintf(out, sizeof out, "%s%d.%d", prefix, width, decimals);
  std::memcpy(at, out, static_cast<std::size_t>(n));
  *length = format != nullptr ? n : *length + n;
  return st_failed(st) ? st : ST_OK;
}

status_t qissetp(void* object, argument_item* items, std::int32_t count) {
  if (object == nullptr || items == nullptr) return ST_OK;
  for (std::int32_t i = 0; i < count; ++i) {
    // Only the first marker is acted on, since the call returns from inside the loop.
    if (items[i].key != KEY_ATTRIBUTES_FOLLOW) continue;
    argument_item* list;
    std::int32_t n;
    if (items[i].type == ITEM_ITEM_LIST) {
      list = static_cast<argument_item*>(const_cast<void*>(items[i].counted.address));
      n = list == nullptr ? 0 : items[i].counted.length;
    } else {
      // Never more items than follow the marker.
      list = items + i + 1;
      // With 10 items and the marker at index 2, 7 follow: a marker value of 3 hands over 3, while
      // 0 or 20 hands over 7.
      n = count - i - 1;
      if (items[i].value >= 1 && items[i].value < n) n = items[i].value;
    }
    auto* header = static_cast<object_header*>(object);
    return call_cell(header->cls->cells[CELL_SET_ATTRIBUTES], object, OM_SET_ATTRIBUTES, n, list);
  }
  return ST_OK;
}

text_handle qisiqnm(void* manager, std::int32_t n1, std::int32_t n2, std::int32_t n3, std::int32_t n4) {
  text_argument args[4] = {int_arg(n1), int_arg(n2), int_arg(n3), int_arg(n4)};
  args[3].type = 4;
  // 18 is the length of the pattern and has to change with it.
  return qisstxs(manager, "model#%d_%d_%d_%ld", 18, args, 4);
}

}  // extern "C"

}  // namespace qis
