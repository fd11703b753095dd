// Catalogue members by their 64-byte member-name block (library and member
// name; the 8-character member type at +0x36): whether one exists (0: it
// does) and deleting one.
#pragma once

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

constexpr unsigned MEMBER_NAME_BLOCK = 64;
constexpr unsigned MEMBER_TYPE_OFFSET = 0x36;

KIV_STUB(tables::KERNEL, 398, status_t, wcexist, (const char* member_block), (member_block))
KIV_STUB(tables::KERNEL, 399, status_t, wcdel, (const char* member_block, std::int32_t a, std::int32_t b),
         (member_block, a, b))

}  // namespace host
