// The stand-in host's print channel as a listing that a producer may
// capture (host/supervisor_messages.h: xpqisac, xpqisdc, xppage). While a
// capture is active every line written on the listing goes to its callback
// first; the line reaches the host's own listing unless print option 35 of
// channel 1 is set when the callback returns.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

class host;

// Line kinds the host writes: 0 a page eject, 1 an ordinary line.
constexpr std::int32_t LINE_PAGE = 0;
constexpr std::int32_t LINE_TEXT = 1;

// Writes one line of a kind on the print channel, through the active
// capture.
void print_listing_line(host& h, std::int32_t kind, std::string_view line);

// Pages the host started on its own listing (xppage).
std::int32_t listing_pages(host& h);

// True while a capture is active.
bool print_capture_active(host& h);

}  // namespace platform
