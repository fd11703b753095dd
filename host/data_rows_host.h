// Host services that the row path of the data objects uses (table 0, slots
// 432 to 447; 436 and 438 are free): the print-output description that sizes row buffers, the
// signal of a task whose step met a failure, print lines built up from
// several writes, and the reading of a host data set observation by observation
// into bound targets.
#pragma once

#include <cstdint>

#include "host/data_object_host.h"
#include "host/data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// The host's print-output description: description[0] the line size,
// description[1] the page size in lines.
KIV_STUB(tables::KERNEL, 432, status_t, xpoutl, (std::int32_t * description), (description))
// Signals the task with a host code (1012 a failure in the step, 1016 out
// of memory); the task acts on it when it next returns to the host.
KIV_STUB(tables::KERNEL, 433, status_t, xyesxc, (void* task, std::int32_t code), (task, code))
// Writes text to a channel (0 log, 1 print) without ending the line.
KIV_STUB(tables::KERNEL, 434, status_t, xpsn, (std::int32_t channel, const char* text, std::int32_t length),
         (channel, text, length))
// Ends the line that xpsn began on a channel.
KIV_STUB(tables::KERNEL, 435, status_t, xpoflsh, (std::int32_t channel), (channel))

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

// A data set is opened and closed by the host's xoopen and xoclose
// (host/format_class_host.h) with a read request: mode word 0x2000001.
constexpr std::uint32_t OPEN_REQUEST_READ = 0x2000001;
constexpr std::int32_t OPEN_REQUEST_MODE = 64;
// A text of an open data set (an xoinfo item): at most capacity bytes into
// buffer, its length into *length_out.
KIV_STUB(tables::KERNEL, 437, status_t, xoinfo,
         (open_data_set * handle, std::int32_t item, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (handle, item, buffer, capacity, length_out))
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
