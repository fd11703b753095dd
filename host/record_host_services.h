// Host services the record module asks about an open: a numbered option
// as text (table 30), the debug variables of the host context (table 39)
// and the catalogue information of a member file (table 0).
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// A numbered option's text value; the length out receives its full length.
// A missing option answers ST_NOT_FOUND.
KIV_STUB(tables::SUPERVISOR, 56, status_t, yyrcgef,
         (std::uint32_t option, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (option, buffer, capacity, length_out))

// A debug variable of the host context ("NAME=", length bytes): 1 and its
// value when it is set, 0 when not, a negative status on failure.
KIV_STUB(tables::LIBRARIES, 15, status_t, yhedbvn,
         (void* context, const char* name, std::int32_t length, std::int32_t* value),
         (context, name, length, value))

// Catalogue information of a member file (item 5: the information word;
// bit 0x02 means the member takes no many-record or batch transfer).
KIV_STUB(tables::KERNEL, 408, status_t, wcinfo, (void* file, std::int32_t item, std::uint32_t* information),
         (file, item, information))

constexpr std::uint32_t OPTION_NOTES = 4291;
constexpr std::uint32_t CI_NO_TRANSFER = 0x02;

}  // namespace host
