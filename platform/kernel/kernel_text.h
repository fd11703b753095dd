// The stand-in host's clock behind wzdttme (platform/kernel/kernel_text.cpp),
// injectable for tests.
#pragma once

#include <functional>

namespace platform {

class host;

// Replaces the clock behind wzdttme (seconds since the start of 1960); an
// empty function restores the real clock.
void set_clock(host& h, std::function<double()> clock);

}  // namespace platform
