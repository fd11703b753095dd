// Host services the WHERE evaluator and function calls use: widening of
// shortened numerics (kernel table 0, slots 192-223), numeric options and
// the message text of a status (supervisor table 30, slots 192-223).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

// The numeric option that limits PUT/INPUT messages per call.
constexpr std::uint32_t OPTION_FORMAT_ERRORS = 4201;

namespace host {

// Widens a numeric stored in its n high-order bytes (n below 8) into a
// double: the low 8 - n bytes become 0. Answers 0.
KIV_STUB(tables::KERNEL, 192, std::int32_t, wzrftrc, (const void* stored, std::int32_t n, double* value),
         (stored, n, value))

// The value of a numeric option; ST_NOT_FOUND (value untouched) when the
// option has no numeric value.
KIV_STUB(tables::SUPERVISOR, 192, status_t, xyrngef,
         (std::uint32_t option, double* value, task_control_record* owner), (option, value, owner))
// The message text of a status, at most capacity bytes (not NUL-terminated);
// answers its length.
KIV_STUB(tables::SUPERVISOR, 193, std::int32_t, xprlstr,
         (task_control_record * owner, char* buffer, status_t status, std::int32_t capacity),
         (owner, buffer, status, capacity))

}  // namespace host
