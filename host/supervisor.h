// Supervisor services, host table 30: messages, log and print channels,
// options. Slots 1 to 63 hold the services below; later areas take slots
// from 64 on, each area in its own block of 32 noted in its header.
#pragma once

#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Raise catalogue message (set, number) with up to two counted substitution
// texts; the host shows it and records it.
KIV_STUB(tables::SUPERVISOR, 1, status_t, xpmlog,
         (std::int32_t set, std::int32_t number, std::int32_t length, const char* text), (set, number, length, text))
// Report the message that belongs to a status code on channel 0 (log).
KIV_STUB(tables::SUPERVISOR, 2, status_t, xprrlog, (std::int32_t channel, status_t status), (channel, status))
// Write one line of text to a channel (0 log, 1 print).
KIV_STUB(tables::SUPERVISOR, 3, status_t, xpsnlog, (std::int32_t channel, const char* text, std::int32_t length),
         (channel, text, length))

// Channel selection and print options: select -1 before setting an option,
// 0 after.
KIV_STUB(tables::SUPERVISOR, 4, status_t, xpselec, (std::int32_t channel, std::int32_t select), (channel, select))
KIV_STUB(tables::SUPERVISOR, 5, status_t, xpopset, (std::int32_t channel, std::int32_t option, std::int32_t value),
         (channel, option, value))

// Options: a numbered option's text value, and a named option's text value.
// The length out receives the value's full length; at most capacity bytes are
// copied. A missing option answers ST_NOT_FOUND.
KIV_STUB(tables::SUPERVISOR, 6, status_t, xyrcgef,
         (std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (option, buffer, capacity, length_out))
KIV_STUB(tables::SUPERVISOR, 7, status_t, xoptcgt,
         (const char* name, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (name, buffer, capacity, length_out))

}  // namespace host
