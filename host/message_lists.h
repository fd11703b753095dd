// Kernel, host table 0: message lists. A list keeps messages (a code and the
// substitution values prepared for it) aside from the task's current
// message, so that a routine can queue a message, issue it later or hand it
// back as its result, and pass the queued messages on to the task's message
// trail after a failure.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Creates an empty list for the host context; limit -1: no limit on the
// messages it keeps.
KIV_STUB(tables::KERNEL, 146, status_t, wrinlf, (void** list_out, std::int32_t limit, void* context),
         (list_out, limit, context))

// Copies the current message (code, with the substitution values prepared
// last) into the list.
KIV_STUB(tables::KERNEL, 147, status_t, wrcpl, (status_t code, void* list), (code, list))

// Makes the list's last message the current one again (an empty list: no
// current message) and gives back its code (0 for an empty list).
KIV_STUB(tables::KERNEL, 148, status_t, wrrepl, (void* list, status_t* code_out), (list, code_out))

// Empties the list.
KIV_STUB(tables::KERNEL, 149, status_t, wrclrlf, (void* list), (list))

// Issues message code with the current substitution values.
KIV_STUB(tables::KERNEL, 150, status_t, wradle, (status_t code), (code))

// Adds the list's messages to the task's message trail.
KIV_STUB(tables::KERNEL, 151, status_t, wrcatlt, (void* list), (list))

// Frees the list.
KIV_STUB(tables::KERNEL, 152, status_t, wrfrlf, (void* list), (list))

}  // namespace host
