// Argument items: every method of the object system takes its arguments as an
// array of items. In memory only (items belong to the caller and live for the
// call), so the value part holds native pointers; the order and widths of the
// fields are the host's:
//
//   key      16 bits  keyword id; 0 for a positional item (item 0 is the
//                     target or the result)
//   type     16 bits  type code (ITEM_... below)
//   spare    32 bits
//   value             by type: a 32-bit value (int types, stored dates,
//                     callback ids); a boolean (type 13) in the second
//                     32-bit word; a 16-bit length with an address (texts,
//                     arrays); an address (types 7, 12, 14, 17, 26, 28, 66);
//                     or a double (type 5).
#pragma once

#include <cstdint>

constexpr std::uint16_t ITEM_BYTE = 1;
constexpr std::uint16_t ITEM_SHORT = 2;
constexpr std::uint16_t ITEM_INT = 3;
constexpr std::uint16_t ITEM_LONG = 4;
constexpr std::uint16_t ITEM_DOUBLE = 5;
constexpr std::uint16_t ITEM_REFERENCE = 7;
constexpr std::uint16_t ITEM_OBJECT = 12;
constexpr std::uint16_t ITEM_BOOLEAN = 13;
constexpr std::uint16_t ITEM_CALLBACK = 14;
constexpr std::uint16_t ITEM_DATE = 15;
constexpr std::uint16_t ITEM_ADDRESS = 17;
constexpr std::uint16_t ITEM_TEXT = 20;
constexpr std::uint16_t ITEM_ARRAY_1 = 22;
constexpr std::uint16_t ITEM_ARRAY_2 = 23;
constexpr std::uint16_t ITEM_ARRAY_4 = 24;
constexpr std::uint16_t ITEM_ARRAY_8 = 25;
constexpr std::uint16_t ITEM_OBJECT_LIST = 26;
constexpr std::uint16_t ITEM_ITEM_LIST = 28;
constexpr std::uint16_t ITEM_TEXT_HANDLE = 66;
constexpr std::uint16_t ITEM_TEXT_HANDLES = 67;

struct argument_item {
  std::uint16_t key;
  std::uint16_t type;
  std::uint32_t spare;
  union {
    std::int32_t value;  // 32-bit value
    double real;         // ITEM_DOUBLE
    void* address;       // objects, addresses, handles
    struct {
      std::int32_t unused;
      std::int32_t bit;  // ITEM_BOOLEAN: nonzero is true
    } boolean;
    struct {
      std::uint16_t unused;
      std::uint16_t length;
      std::uint32_t spare;
      const void* address;
    } counted;  // texts and counted arrays
  };
};

// Item 0 when it receives a result: key 0, type ITEM_OBJECT (for an object)
// and the value in the address.
using result_item = argument_item;

inline argument_item make_int_item(std::uint16_t key, std::int32_t value) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_INT;
  i.value = value;
  return i;
}

inline argument_item make_boolean_item(std::uint16_t key, bool value) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_BOOLEAN;
  i.boolean.bit = value ? 1 : 0;
  return i;
}

inline argument_item make_address_item(std::uint16_t key, std::uint16_t type, void* address) {
  argument_item i{};
  i.key = key;
  i.type = type;
  i.address = address;
  return i;
}

inline argument_item make_text_item(std::uint16_t key, const char* text, std::uint16_t length) {
  argument_item i{};
  i.key = key;
  i.type = ITEM_TEXT;
  i.counted.length = length;
  i.counted.address = text;
  return i;
}

inline result_item make_result_item() { return make_address_item(0, ITEM_OBJECT, nullptr); }
