// Encoding ids and statuses of the kernel's text transcoders
// (host/kernel_text.h).
#pragma once

#include <cstdint>

#include "host/types.h"

namespace host {

// Text transcoders between two encodings (by the host's encoding ids; 20 is
// UTF-8). wztrcrt answers 0 and a null handle when the two encodings need no
// conversion, 0 and a handle to release with wztrdel when it made one, and a
// failure when the host has no transcoder between them. wztrcnv converts
// length bytes into at most capacity bytes; ST_TRANSCODE_SHORT when the
// output does not fit (nothing usable is written then), another failure when
// the text cannot be represented in the target.
constexpr std::int32_t ENCODING_UTF8 = 20;
constexpr status_t ST_TRANSCODE_SHORT = 0x803FE807;

}  // namespace host
