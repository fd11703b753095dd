// Kernel, host table 0: reading host data sets. Information about an open
// data set, its variables' names, types and values by number, and the next
// observation.
#pragma once

#include <cstdint>

#include "host/data_set_requests.h"
#include "host/host_variables.h"
#include "host/open_data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// A text of an open data set (an xoinfo item): at most capacity bytes into
// buffer, its length into *length_out.
KIV_STUB(tables::KERNEL, 437, status_t, xoinfo,
         (open_data_set * handle, std::int32_t item, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (handle, item, buffer, capacity, length_out))

// Checks that an open data set allows a use: FILE_READ_IN_ORDER, its
// observations read one after another from the first. 0, or the status
// that refuses it.
constexpr std::int32_t FILE_READ_IN_ORDER = 66;
KIV_STUB(tables::KERNEL, 438, status_t, xffile, (open_data_set * handle, std::int32_t use), (handle, use))

// Number of variables.
KIV_STUB(tables::KERNEL, 439, status_t, xvallvr, (open_data_set * handle, std::int32_t* count_out),
         (handle, count_out))

// Frees read bindings.
KIV_STUB(tables::KERNEL, 440, status_t, xvgett, (void* bindings), (bindings))

// Starts read bindings of a data set.
KIV_STUB(tables::KERNEL, 441, status_t, xvgeti, (open_data_set * handle, void** bindings_out),
         (handle, bindings_out))

// The descriptor of variable number (from 1); a failure when it has none.
KIV_STUB(tables::KERNEL, 442, status_t, xvname,
         (open_data_set * handle, std::int32_t number, host_variable_descriptor* descriptor_out),
         (handle, number, descriptor_out))

// Binds variable number to a target of length bytes (a character target
// gets one byte more: a NUL after the value).
KIV_STUB(tables::KERNEL, 443, status_t, xvgetd,
         (void* bindings, std::int32_t number, void* target, std::int32_t length),
         (bindings, number, target, length))

// Ends the bindings' definition.
KIV_STUB(tables::KERNEL, 444, status_t, xvgete, (void* bindings), (bindings))

// Reads the next observation of the request's data set: 0, or a status.
KIV_STUB(tables::KERNEL, 445, status_t, xonext, (data_set_read_request * request), (request))

// Judges a status of xonext: 0 go on, a positive code the end of the data,
// a failure the status to report.
KIV_STUB(tables::KERNEL, 446, status_t, xofprc, (open_data_set * handle, status_t status), (handle, status))

// Moves the current observation's values into the bound targets.
KIV_STUB(tables::KERNEL, 447, status_t, xyvget, (void* bindings), (bindings))

}  // namespace host
