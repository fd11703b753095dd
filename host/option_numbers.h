// Numbers of the host's numeric options (xyrngef).
#pragma once

#include <cstdint>

// The numeric option that limits PUT/INPUT messages per call.
constexpr std::uint32_t OPTION_FORMAT_ERRORS = 4201;
