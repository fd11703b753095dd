// What the storage engine lends the record module to end and force an open
// and to change records it cannot change in place: closing the constraint
// checking, the indexes and the audit trail (tables 454, 338, 344), the
// compression statistics note, index positions and the status log (328),
// the record-number index's deletes (338), the records
// the host moves or keeps elsewhere (336), and the option and message-hold
// services the close's note reads through (tables 30 and 0).
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Ends integrity-constraint checking of handle (an open's or a member's).
KIV_STUB(tables::ENGINE_CONSTRAINTS, 2, status_t, yoecclo, (host_open_record * open, void* handle),
         (open, handle))
// Closes the open's indexes (close flags as e7oclos got them).
KIV_STUB(tables::ENGINE_INDEXES, 23, status_t, yoeiclo, (engine_open_block * engine, std::int32_t flags),
         (engine, flags))
// Forces the indexes of an index control block.
KIV_STUB(tables::ENGINE_INDEXES, 22, status_t, yziforc, (index_control_block * control), (control))
// The record-number index: deletes the entry key -> value.
KIV_STUB(tables::ENGINE_INDEXES, 20, status_t, yzidltv,
         (void* index, const std::uint8_t* key, std::int32_t key_length, const number_index_entry* value),
         (index, key, key_length, value))
// Closes the audit trail of the open (its host_open_record +0x258).
KIV_STUB(tables::ENGINE_AUDIT, 2, status_t, yzaclos, (host_open_record * open, std::int32_t flags),
         (open, flags))
// The compression statistics note of an open (kind 1), into buffer.
KIV_STUB(tables::STORAGE_ENGINE, 40, status_t, yoepcnt,
         (host_open_record * open, std::int32_t kind, std::uint8_t* buffer), (open, kind, buffer))
// Resets the open's index positions.
KIV_STUB(tables::STORAGE_ENGINE, 41, status_t, e7iset, (host_open_record * open, std::int32_t argument),
         (open, argument))
// Writes the catalogue text of status (with the substitution values
// prepared last) to an open's log.
KIV_STUB(tables::STORAGE_ENGINE, 42, status_t, yprrlog, (void* log, status_t status), (log, status))
// A record whose slot says it lives elsewhere (slot state 3): the host
// changes it (record r of n bytes, compressed length z, or r null: delete).
KIV_STUB(tables::ENGINE_RECORD_AREAS, 1, status_t, yzrraux,
         (record_layer_handle * handle, const record_id* id, const std::uint8_t* record, std::int32_t length,
          std::int32_t compressed, std::uint32_t page, std::uint8_t* page_buffer),
         (handle, id, record, length, compressed, page, page_buffer))
// A record that no longer fits its page: the host moves it (the page is
// unpinned and unlocked before the call).
KIV_STUB(tables::ENGINE_RECORD_AREAS, 2, status_t, yzrragu,
         (record_layer_handle * handle, const std::uint8_t* record, std::int32_t length, std::int32_t compressed,
          const record_id* id),
         (handle, record, length, compressed, id))
// Logs a change of a record area on a page of a member that logs them
// (member option 0x100): page buffer, open, page number and the page's free
// count as it was before the change.
KIV_STUB(tables::STORAGE_ENGINE, 43, status_t, yzrrach,
         (std::uint8_t * page, record_layer_handle* handle, std::uint32_t page_number, std::int32_t free_before),
         (page, handle, page_number, free_before))
// A numbered option's numeric value; ST_NOT_FOUND when it has none.
KIV_STUB(tables::SUPERVISOR, 58, status_t, yyrngef, (std::uint32_t option, double* value), (option, value))
// Holds (1) or releases (0) the task's messages, so that a read that may
// fail reports nothing.
KIV_STUB(tables::KERNEL, 145, status_t, wrholds, (std::int32_t hold), (hold))

// Options the close reads for the compression statistics note.
constexpr std::uint32_t OPTION_COMPRESSION_NOTE = 4218;
constexpr std::uint32_t OPTION_DEBUG_NAME = 4163;
constexpr status_t RS_SET_CONSTRAINTS = 0x8041f8ba;
// The close's trace lines: message 25, steps 0 (start), 1 (already closed)
// and 2 (not an open block).
constexpr std::int32_t CLOSE_TRACE_MESSAGE = 25;

}  // namespace host
