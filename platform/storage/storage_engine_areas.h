// The work areas the stand-in engine gives an open and its member for the
// record layer to give back at the close: the open's own pool (which also
// answers the free of the handle), the bitmap work copy and compression
// buffer from it, the member's work pool and its in-use byte, and a second
// block-I/O file a test asks for.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace platform {

class host;
struct member_open;

// Gives a fresh open its pool and areas (the last step of opening it).
void give_open_areas(host& h, member_open* m);
// Puts the open's compression buffer in its pool (a member made
// compressed after it was opened gets it then).
void give_compression_buffer(member_open* m);
// Gives the open's header-record cursor a private page buffer of size bytes
// from the open's pool (the record layer frees it with the cursor at the
// close); false when the open has no cursor or the pool has no room.
bool give_private_buffer(member_open* m, std::uint32_t size);
// Takes the private page buffer back before the close (a no-op without one).
void take_back_private_buffer(member_open* m);
// Takes back what is left of the open's areas as the engine frees the open.
// module_closed: the record layer's close ran, so it must have given back
// every area of the open and the handle; what it kept is reported by the
// host's leak check. last: the member goes with this open.
void take_back_open_areas(host& h, member_open* m, bool module_closed, bool last);
// Opens the member's file a second time as the member's second block-I/O
// file (shared block +0x2b8), which the record layer closes when the
// member's second-to-last open closes.
status_t give_second_file(host& h, member_open* m);
// Whether the record layer gave back the handle of the open (for tests:
// the open's record stays readable until close_member returns).
bool handle_given_back(host& h, const member_open* m);

}  // namespace platform
