// The stand-in host's item facts and number reader for the template
// classes: sizes of counted items, item type names, and texts read as
// numbers.
#include "host/template_host.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/missing.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

// Answers the size in bytes of a counted item, whose length field counts elements. A null item and
// types that are not counted give 0.
std::uint32_t xobszpb_impl(const argument_item* item) {
  if (item == nullptr) return 0;
  std::uint32_t count = item->counted.length;
  switch (item->type) {
    case ITEM_TEXT:
      return count;
    case ITEM_ARRAY_1:
      // The digits in the array type names are not element sizes: 5 elements of ITEM_ARRAY_1 take
      // 10 bytes, and 3 of ITEM_ARRAY_2 take 12, the same as ITEM_ARRAY_4.
      return count * 2;
    case ITEM_ARRAY_2:
    case ITEM_ARRAY_4:
      return count * 4;
    case ITEM_ARRAY_8:
      return count * 8;
    case ITEM_OBJECT_LIST:
      return count * static_cast<std::uint32_t>(sizeof(void*));
    case ITEM_ITEM_LIST:
      return count * static_cast<std::uint32_t>(sizeof(argument_item));
    default:
      return 0;
  }
}

struct type_name {
  std::int32_t type;
  const char* name;
};
constexpr type_name type_names[] = {
    {ITEM_BYTE, "BYTE"},          {ITEM_SHORT, "SHORT"},         {ITEM_INT, "INT"},
    {ITEM_LONG, "LONG"},          {ITEM_DOUBLE, "DOUBLE"},       {ITEM_REFERENCE, "REF"},
    {ITEM_OBJECT, "OBJECT"},      {ITEM_BOOLEAN, "BOOL"},        {ITEM_CALLBACK, "CALLBACK"},
    {ITEM_DATE, "DATE"},          {ITEM_ADDRESS, "ADDRESS"},     {ITEM_TEXT, "CHAR"},
    {ITEM_ARRAY_1, "SHORTS"},     {ITEM_ARRAY_2, "INTS"},        {ITEM_ARRAY_4, "LONGS"},
    {ITEM_ARRAY_8, "DOUBLES"},    {ITEM_OBJECT_LIST, "OBJECTS"}, {ITEM_ITEM_LIST, "ITEMS"},
    {ITEM_TEXT_HANDLE, "STRING"},
};

// The answer points to a string literal, so the caller must not free it. The length leaves out the
// terminator, 4 for "BOOL"; a type missing from the table is "UNKNOWN".
const char* wobprms_impl(std::int32_t type, std::int32_t* length_out) {
  const char* name = "UNKNOWN";
  for (const type_name& t : type_names)
    if (t.type == type) name = t.name;
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(std::strlen(name));
  return name;
}

status_t xfxin_impl(const char* text, std::int32_t length, double* value_out) {
  // The one failure that writes nothing. After this test the result is set to 0 first, so later
  // failures leave 0 behind.
  if (value_out == nullptr) return ST_BAD_ITEM;
  *value_out = 0;
  if (text == nullptr || length <= 0) return ST_BAD_ITEM;
  while (length > 0 && text[0] == ' ') ++text, --length;
  while (length > 0 && text[length - 1] == ' ') --length;
  // The limit applies after the blanks are trimmed and matches the buffer below, 64 characters and
  // a terminator.
  if (length == 0 || length > 64) return ST_BAD_ITEM;
  // A lone period, with or without blanks around it, is a missing value and not an error. It has
  // to be caught here because strtod finds no number in it.
  if (length == 1 && text[0] == '.') {
    *value_out = missing::of_code(2);
    return ST_OK;
  }
  char buffer[65];
  // The text is counted, while strtod needs a terminated string.
  std::memcpy(buffer, text, static_cast<std::size_t>(length));
  buffer[length] = 0;
  // Decimal numbers only, with an optional sign and exponent.
  for (std::int32_t i = 0; i < length; ++i) {
    char c = buffer[i];
    // Keeps out forms that strtod would accept, such as "inf", "nan" and "0x1F", and blanks inside
    // the text.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return ST_BAD_ITEM;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(buffer, &end);
  // The filter checks characters, not their order: "1-2" passes it, but strtod stops after the 1
  // and end falls short. Numbers out of range, such as 1e999, are refused through errno, which was
  // cleared above because strtod sets it only on an error.
  if (end != buffer + length || errno == ERANGE || !std::isfinite(v)) return ST_BAD_ITEM;
  *value_out = v;
  return ST_OK;
}

installer install_template_host([](host& h) {
  h.set<::host::xobszpb_slot>(&xobszpb_impl);
  h.set<::host::wobprms_slot>(&wobprms_impl);
  h.set<::host::xfxin_slot>(&xfxin_impl);
});

}  // namespace

}  // namespace platform
