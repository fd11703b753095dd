// Debug switches: words of host option 4163.
#pragma once

#include <cstdint>

namespace kiv {

// The host option whose value lists the debug switches that are on.
constexpr std::uint32_t DEBUG_OPTION = 4163;
// The print option that a debug switch turns on for the log channel.
constexpr std::int32_t DEBUG_PRINT_OPTION = 28;

// Whether the switch named by the NUL-terminated name is on: 0 off, 1 listed
// without a value, or the number after "=". The option value is a list of
// words separated by blanks; a word ending in "*" names every switch that
// begins with it, and may be followed by "=" and a decimal number. The last
// matching word decides. A leading "-" of name, and blanks after it, are
// ignored. When the answer is not 0, print option 28 of the log channel is
// turned on.
std::int32_t zbugi(const char* name);

}  // namespace kiv
