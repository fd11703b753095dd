// The host's registry of user preferences and the catalogue routines that
// go with it (table 30, slots 232 to 243).
//
// The registry is a tree of keys; a key has named values of two types, 3
// (text) and 5 (32-bit number). Keys are opened by a backslash-separated path
// below a parent key (null: the root) and closed by their opener. Names of
// keys and values are compared without regard to case.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// An open key: the host's; modules only pass it back.
struct registry_key;

constexpr std::int32_t REG_TEXT = 3;
constexpr std::int32_t REG_NUMBER = 5;

// xaaqval without a data buffer: the value exists / does not (masked).
constexpr status_t ST_REG_VALUE_EXISTS = 0x8001B008;
constexpr status_t ST_REG_NO_VALUE = 0x8001B009;
// A key or an enumeration index that does not exist.
constexpr status_t ST_REG_NO_KEY = 0x8001B00A;

// One substitution value of a message.
struct message_value {
  const char* text;
  std::int32_t length;
};

namespace host {

KIV_STUB(tables::SUPERVISOR, 232, status_t, xaaopen,
         (void* owner, registry_key* parent, const char* path, std::int32_t length, registry_key** key_out),
         (owner, parent, path, length, key_out))
KIV_STUB(tables::SUPERVISOR, 233, status_t, xaaclos, (void* owner, registry_key* key), (owner, key))
// Counts of subkeys and values, and the longest subkey name, value name and
// value.
KIV_STUB(tables::SUPERVISOR, 234, status_t, xaaqkey,
         (void* owner, registry_key* key, std::int32_t* subkeys, std::int32_t* longest_subkey,
          std::int32_t* values, std::int32_t* longest_value_name, std::int32_t* longest_value, void* spare1,
          void* spare2),
         (owner, key, subkeys, longest_subkey, values, longest_value_name, longest_value, spare1, spare2))
// The name of subkey index; length in: the buffer's room, out: the name's length.
KIV_STUB(tables::SUPERVISOR, 235, status_t, xaaekey,
         (void* owner, registry_key* key, std::int32_t index, char* name, std::int32_t* length,
          std::int32_t width, void* spare),
         (owner, key, index, name, length, width, spare))
// Value index: its name, type and data (lengths in: room, out: length).
KIV_STUB(tables::SUPERVISOR, 236, status_t, xaaeval,
         (void* owner, registry_key* key, std::int32_t index, char* name, std::int32_t* name_length,
          std::int32_t* type, void* data, std::int32_t* data_length, std::int32_t width, void* spare),
         (owner, key, index, name, name_length, type, data, data_length, width, spare))
// A value by name; without a data buffer it answers ST_REG_VALUE_EXISTS or
// ST_REG_NO_VALUE.
KIV_STUB(tables::SUPERVISOR, 237, status_t, xaaqval,
         (void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t* type,
          void* data, std::int32_t* data_length, std::int32_t width, void* spare),
         (owner, key, name, length, type, data, data_length, width, spare))
// Sets a value; a number value (type 5) is passed by value in data's place.
KIV_STUB(tables::SUPERVISOR, 238, status_t, xaasval,
         (void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t type,
          const void* data, std::int32_t data_length, std::int32_t spare),
         (owner, key, name, length, type, data, data_length, spare))
// Information on a key (what 1): the key's own name (NUL-terminated) at byte
// 4 and its parent's path at byte 260 of the buffer.
KIV_STUB(tables::SUPERVISOR, 239, status_t, xaainfo,
         (void* owner, registry_key* key, void* spare1, void* spare2, std::int32_t what, void* information,
          std::int32_t* size, std::int32_t spare3),
         (owner, key, spare1, spare2, what, information, size, spare3))
// The catalogue text of a message in the session's language; length out the
// text's full length, at most capacity bytes copied.
KIV_STUB(tables::SUPERVISOR, 240, status_t, xpmstr,
         (std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (set, number, buffer, capacity, length_out))
// Raises a catalogue message with several substitution values.
KIV_STUB(tables::SUPERVISOR, 241, status_t, xpmlogv,
         (std::int32_t set, std::int32_t number, const message_value* values, std::int32_t count),
         (set, number, values, count))
// The host's id of an encoding name (kind 0); a failure for an unknown name.
KIV_STUB(tables::SUPERVISOR, 242, status_t, wztxcei,
         (std::int32_t kind, const char* name, std::int32_t length, std::int32_t* id_out),
         (kind, name, length, id_out))
// Shows an address in the host's results browser.
KIV_STUB(tables::SUPERVISOR, 243, status_t, xubrwsr,
         (const char* address, std::int32_t length, std::int32_t mode), (address, length, mode))

}  // namespace host
