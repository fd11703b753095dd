// The stand-in's trace messages of the storage engine (table 282): the
// formats it answers and the trace blocks ended, for tests.
#pragma once

#include <cstdint>

namespace platform {

class host;

// yhedmbf calls so far.
std::int32_t trace_blocks_ended(host& h);

}  // namespace platform
