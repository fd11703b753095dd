// Supervisor, host table 30: messages, log and print channels. Catalogue
// messages with substitution values, the message of a status, lines on the
// log and print channels and the owner's log, print options, the log line
// buffer, results-window messages and the results browser.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/log_lines.h"
#include "host/registry.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_node.h"

namespace host {

// Raise catalogue message (set, number) with up to two counted substitution
// texts; the host shows it and records it.
KIV_STUB(tables::SUPERVISOR, 70, status_t, xpmlog,
         (std::int32_t set, std::int32_t number, std::int32_t length, const char* text), (set, number, length, text))

// Report the message that belongs to a status code on channel 0 (log).
KIV_STUB(tables::SUPERVISOR, 130, status_t, xprrlog, (std::int32_t channel, status_t status), (channel, status))

// Write one line of text to a channel (0 log, 1 print).
KIV_STUB(tables::SUPERVISOR, 3, status_t, xpsnlog, (std::int32_t channel, const char* text, std::int32_t length),
         (channel, text, length))

// Channel selection and print options: select -1 before setting an option,
// 0 after. (Slot 4 is the host's step abort, xexit.)
KIV_STUB(tables::SUPERVISOR, 2, status_t, xpselec, (std::int32_t channel, std::int32_t select), (channel, select))
KIV_STUB(tables::SUPERVISOR, 5, status_t, xpopset, (std::int32_t channel, std::int32_t option, std::int32_t value),
         (channel, option, value))

// Raise message (set, number) with a text and a number as its values.
KIV_STUB(tables::SUPERVISOR, 125, status_t, ypmrlog,
         (std::int32_t set, std::int32_t number, const char* text, std::int32_t length, std::int32_t value),
         (set, number, text, length, value))

// One line on a log: an open's log channel (host_open_record +0x94), or a
// task's owner for the owner's log (null: the current task's owner).
KIV_STUB(tables::SUPERVISOR, 92, status_t, ypsnlog, (void* log, const char* text, std::int32_t length),
         (log, text, length))

// A catalogue text (read by the caller) on an open's log, its %1 the given
// value; kind and level as the caller's log asks (0 when none).
KIV_STUB(tables::SUPERVISOR, 97, status_t, ypsllog,
         (void* log, const char* text, std::int32_t length, std::int32_t value_length, const char* value,
          std::int32_t kind, std::int32_t level),
         (log, text, length, value_length, value, kind, level))

// Catalogue message (set, number) at a token position of the statement.
KIV_STUB(tables::SUPERVISOR, 99, status_t, ypmrelg,
         (std::int32_t set, std::int32_t number, std::int32_t position), (set, number, position))

// The current task's line buffer of a channel (0 log).
KIV_STUB(tables::SUPERVISOR, 128, log_line*, xplogl, (std::int32_t channel), (channel))

// Appends text formatted by the host (printf directives) to the selected
// channel's line; the line is cut at its capacity.
KIV_STUB(tables::SUPERVISOR, 129, status_t, xpsf,
         (const char* format, std::int32_t length, std::va_list* args), (format, length, args))

// Writes the channel's line and empties it.
KIV_STUB(tables::SUPERVISOR, 131, status_t, xplflsh, (std::int32_t channel), (channel))

// The message text of a status, at most capacity bytes (not NUL-terminated);
// answers its length.
KIV_STUB(tables::SUPERVISOR, 104, std::int32_t, xprlstr,
         (task_control_record * owner, char* buffer, status_t status, std::int32_t capacity),
         (owner, buffer, status, capacity))

// The catalogue text of a message in the session's language; length out the
// text's full length, at most capacity bytes copied.
KIV_STUB(tables::SUPERVISOR, 74, status_t, xpmstr,
         (std::int32_t set, std::int32_t number, char* buffer, std::int32_t capacity,
          std::int32_t* length_out),
         (set, number, buffer, capacity, length_out))

// Raises a catalogue message with several substitution values.
KIV_STUB(tables::SUPERVISOR, 241, status_t, xpmlogv,
         (std::int32_t set, std::int32_t number, const message_value* values, std::int32_t count),
         (set, number, values, count))

// Shows an address in the host's results browser.
KIV_STUB(tables::SUPERVISOR, 243, status_t, xubrwsr,
         (const char* address, std::int32_t length, std::int32_t mode), (address, length, mode))

// Sends a results-window message with its three-word header {8, message
// kind, operation} and a body of length bytes.
KIV_STUB(tables::SUPERVISOR, 402, status_t, xamshdr,
         (const std::int32_t* header, const void* body, std::int32_t length), (header, body, length))

// Writes "WHERE " and the tree's WHERE text as one line on a channel (0 log,
// 1 print). A null tree writes nothing.
KIV_STUB(tables::SUPERVISOR, 497, status_t, xowrtrep, (std::int32_t channel, where_node* tree),
         (channel, tree))

// Print capture: while a capture is active, the host hands every line it
// writes on the print channel to the callback, a routine made host-callable
// with vir2g and called as (block, kind, line, length); kind 0 is a page
// eject. *state_out receives the activation, which xpqisdc ends.
using print_capture_routine = status_t (*)(void* block, std::int32_t kind, const char* line, std::int32_t length);
KIV_STUB(tables::SUPERVISOR, 250, status_t, xpqisac,
         (const host_descriptor* callback, void* block, void** state_out), (callback, block, state_out))
KIV_STUB(tables::SUPERVISOR, 251, status_t, xpqisdc, (void* state), (state))

// Starts a new page on the host's own listing.
KIV_STUB(tables::SUPERVISOR, 252, status_t, xppage, (), ())

}  // namespace host
