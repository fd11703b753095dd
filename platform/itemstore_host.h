// Host services of the stand-in that the item-store module uses besides block
// I/O and compression: the clock (injectable for tests), catalogue texts,
// numbered messages with a text and a number, and the module's anchor block.
#pragma once

#include <functional>

namespace platform {

class host;

// Replaces the clock behind wzdttme (seconds since the start of 1960); an
// empty function restores the real clock.
void set_clock(host& h, std::function<double()> clock);

}  // namespace platform
