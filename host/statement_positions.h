// Statement positions (kernel table, slot 227): the host's conversion of a
// token position into line * 256 + column.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"

namespace host {

KIV_STUB(tables::KERNEL, 227, std::int32_t, xhqtrl, (void* anchor, std::int32_t position), (anchor, position))

}  // namespace host
