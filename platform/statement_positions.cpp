// xhqtrl of the stand-in: token positions are kept as line * 256 + column
// already, so the conversion answers the position unchanged.
#include "host/statement_positions.h"

#include "platform/host.h"

namespace platform {

namespace {

std::int32_t xhqtrl(void*, std::int32_t position) { return position; }

installer install_statement_positions([](host& h) { h.set<::host::xhqtrl_slot>(&xhqtrl); });

}  // namespace

}  // namespace platform
