// The request that opens a host data set for reading observation by
// observation into bound targets (host/kernel_data_access.h).
#pragma once

#include <cstdint>

#include "host/open_data_sets.h"

namespace host {

// The open request of a data set (652 bytes exchanged with the host), zero
// except: bytes 0-7 the library reference blank-padded; 20-21 the member
// name's length (16-bit); 22 on the member name; 64-67 0x2000001; 76-83
// all bits set; 84-87 1.
constexpr std::int32_t OPEN_REQUEST_BYTES = 652;
constexpr std::int32_t OPEN_REQUEST_MEMBER_LENGTH = 20;
constexpr std::int32_t OPEN_REQUEST_MEMBER = 22;
constexpr std::int32_t OPEN_REQUEST_MAX_MEMBER = 32;

// What the observation reader works on: the data set, the count of
// observations read so far (the next one to read, from 0), the request
// code and its flags.
struct data_set_read_request {
  open_data_set* handle;
  std::int64_t observations;
  std::int32_t code;
  std::uint32_t flags;
};

// xoinfo items.
constexpr std::int32_t DATA_SET_LABEL = 1;
constexpr std::int32_t DATA_SET_LIBRARY = 11;
constexpr std::int32_t DATA_SET_MEMBER = 12;
// The number of observations: a 64-bit integer in the buffer.
constexpr std::int32_t DATA_SET_OBSERVATIONS = 2;

// A data set is opened and closed by the host's xoopen and xoclose
// (host/supervisor_formats.h) with a read request: mode word 0x2000001.
constexpr std::uint32_t OPEN_REQUEST_READ = 0x2000001;
constexpr std::int32_t OPEN_REQUEST_MODE = 64;

}  // namespace host
