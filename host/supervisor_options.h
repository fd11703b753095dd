// Supervisor, host table 30: options and the registry. Numbered and named
// options, the registry's keys and values, encoding ids, the protection of
// table option values and the display manager's colours.
#pragma once

#include <cstdint>

#include "host/display_colours.h"
#include "host/registry.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Options: a numbered option's text value, and a named option's text value.
// The length out receives the value's full length; at most capacity bytes are
// copied. A missing option answers ST_NOT_FOUND.
KIV_STUB(tables::SUPERVISOR, 6, status_t, xyrcgef,
         (std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (option, buffer, capacity, length_out))
KIV_STUB(tables::SUPERVISOR, 8, status_t, xoptcgt,
         (const char* name, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (name, buffer, capacity, length_out))

// The value of a numeric option; ST_NOT_FOUND (value untouched) when the
// option has no numeric value.
KIV_STUB(tables::SUPERVISOR, 57, status_t, xyrngef,
         (std::uint32_t option, double* value, task_control_record* owner), (option, value, owner))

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

// The host's id of an encoding name (kind 0); a failure for an unknown name.
KIV_STUB(tables::SUPERVISOR, 242, status_t, wztxcei,
         (std::int32_t kind, const char* name, std::int32_t length, std::int32_t* id_out),
         (kind, name, length, id_out))

// The name of an encoding id in a form (6: the name as the session shows
// it): name_out receives a pointer to the host's text, which stays valid.
KIV_STUB(tables::SUPERVISOR, 247, status_t, wztxcnm,
         (std::int32_t id, std::int32_t form, const char** name_out, std::int32_t* length_out),
         (id, form, name_out, length_out))

// The protection service for a table option value about to be stored: may
// rewrite the length bytes at item in place.
KIV_STUB(tables::SUPERVISOR, 416, status_t, yhpwcrp, (void* item, std::int32_t length), (item, length))

// The red, green and blue of a display-manager colour number as 16-bit
// intensities (0 to 65535); ST_NOT_FOUND for a number it does not know. The
// resource is the one xuropen gave, or null while the display manager runs
// (the host control block says so).
KIV_STUB(tables::SUPERVISOR, 465, status_t, wuggdmc,
         (display_resource * resource, std::int32_t colour, std::uint16_t* rgb_out),
         (resource, colour, rgb_out))

// Opens and closes the display manager's resource.
KIV_STUB(tables::SUPERVISOR, 466, status_t, xuropen, (display_resource * *resource_out), (resource_out))
KIV_STUB(tables::SUPERVISOR, 467, status_t, xurclos, (display_resource * resource), (resource))

}  // namespace host
