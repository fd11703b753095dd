// Kernel, host table 0: messages and print output. Substitution values for
// the host's report of a failing status, catalogue texts, text written to a
// channel without ending the line and the print-output description.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Substitution values for the host's report of the failure being returned:
// kind is the number of counted texts given (0 to 2).
KIV_STUB(tables::KERNEL, 144, status_t, wrmksub,
         (std::int32_t kind, const char* first, std::int32_t first_length, const char* second,
          std::int32_t second_length),
         (kind, first, first_length, second, second_length))

// Catalogue text (set, number); the length out receives the full length.
KIV_STUB(tables::KERNEL, 95, status_t, wkread,
         (std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (set, number, buffer, capacity, length_out))

// The host's print-output description: description[0] the line size,
// description[1] the page size in lines.
KIV_STUB(tables::KERNEL, 432, status_t, xpoutl, (std::int32_t * description), (description))

// Writes text to a channel (0 log, 1 print) without ending the line.
KIV_STUB(tables::KERNEL, 434, status_t, xpsn, (std::int32_t channel, const char* text, std::int32_t length),
         (channel, text, length))

// Ends the line that xpsn began on a channel.
KIV_STUB(tables::KERNEL, 435, status_t, xpoflsh, (std::int32_t channel), (channel))

}  // namespace host
