// Compression service of the host's block-I/O layer. Opening an item-store
// file gives two request records (one for item contents, one for directory
// entry images); the caller fills lengths, addresses and the operation and
// calls the record's routine through it.
#pragma once

#include <cstdint>

#include "host/types.h"

// Operations.
constexpr std::uint32_t COMPRESS = 2;
constexpr std::uint32_t EXPAND = 3;

// Largest input of one request.
constexpr std::uint32_t COMPRESSION_LIMIT = 32767;

// Masked answer of COMPRESS when the output would not be shorter than the
// input: the caller keeps the input as is.
constexpr status_t ST_NO_GAIN = 0x1F817;
// Answers of our own: an input past the limit or an output that does not fit
// (0x80003850), compressed bytes that do not decode (0x80003851).
constexpr status_t ST_COMPRESSION_BAD_REQUEST = 0x80003850;
constexpr status_t ST_COMPRESSION_DAMAGED = 0x80003851;

struct compression_request;
using compression_routine = status_t(compression_request* request);

// In-memory record exchanged with the host; never stored.
struct compression_request {
  std::uint32_t input_length;
  std::uint32_t output_length;  // capacity on entry, length on return
  const std::uint8_t* input;
  std::uint8_t* output;
  void* host_words[2];
  compression_routine* routine;
  void* host_context;  // which compressor of the host serves the record
  std::uint32_t operation;
};

// Runs a request through its routine.
inline status_t run_compression(compression_request* request) {
  if (request == nullptr || request->routine == nullptr) return ST_COMPRESSION_BAD_REQUEST;
  return request->routine(request);
}
