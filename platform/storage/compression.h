// Compression service of the stand-in block-I/O layer: a byte-oriented LZ77
// coder. Stored form of a compressed buffer, a sequence of tokens:
//   byte t < 0x80   : t + 1 literal bytes follow (1 to 128)
//   byte t >= 0x80  : a copy of (t & 0x7F) + 4 bytes (4 to 131) from u16
//                     distance d (1 to 32767, little-endian) bytes back
// Compressing answers ST_NO_GAIN when the tokens would not be shorter than
// the input (or in the no-gain mode, always), and the caller keeps the input.
#pragma once

#include "host/compression.h"

namespace platform {

class host;

// The routine of both request templates.
status_t compression_service(compression_request* request);
// No-gain mode: every compression answers ST_NO_GAIN.
void set_compression_no_gain(host& h, bool no_gain);
// Failing mode (tests): every compression of a directory entry image fails.
void set_directory_compression_failing(host& h, bool failing);
// The host context of the directory entry images' request template.
extern void* const directory_compressor;

}  // namespace platform
