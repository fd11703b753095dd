// The host's storage engine as the record module calls it: status
// recording, record reads by positioning byte, space for records, fresh
// pages and transforms (table 328), the record-number index and indexed adds
// (338), the audit trail (344) and integrity constraints (454). Negative
// statuses fail; statuses are compared masked with ST_MASK.
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/stub.h"
#include "host/tables.h"

namespace host {

// Records status on the open (or on the handle's open) and returns it.
KIV_STUB(tables::STORAGE_ENGINE, 2, status_t, yoerc, (engine_open_block * engine, status_t status),
         (engine, status))
KIV_STUB(tables::STORAGE_ENGINE, 3, status_t, yzrrc, (record_layer_handle * handle, status_t status),
         (handle, status))

// Reads a record by the positioning byte of id (null: on from the noted
// position) and makes it current. *address null: the record is handed out
// in place in the pinned page; else up to *length bytes are copied there.
// *length receives the record's length. RS_END at the end, SE_DELETED_RECORD
// for a record flagged deleted read exactly.
KIV_STUB(tables::STORAGE_ENGINE, 4, status_t, yzread,
         (record_layer_handle * handle, const record_id* id, std::uint8_t** address, std::int32_t* length),
         (handle, id, address, length))

// Reserves room for a record of length bytes on the pinned page or a fresh
// one; answers the slot entry (null on packed pages), the id and where the
// record goes, and leaves the page lock held (handle lock bit HL_PAGE_LOCK).
KIV_STUB(tables::STORAGE_ENGINE, 5, status_t, yzraloc,
         (record_layer_handle * handle, std::int32_t length, std::uint8_t** slot_entry, record_id* id,
          std::uint8_t** destination),
         (handle, length, slot_entry, id, destination))

// Appends a fresh data page and pins it in the handle.
KIV_STUB(tables::STORAGE_ENGINE, 6, status_t, yzrgepg,
         (record_layer_handle * handle, std::uint8_t** page, std::uint32_t page_size),
         (handle, page, page_size))

// The first write of an open.
KIV_STUB(tables::STORAGE_ENGINE, 7, status_t, yzrwocb, (record_layer_handle * handle, std::int32_t flags),
         (handle, flags))

// Tells the host of a count-limit outcome (codes 1, 3 and 4).
KIV_STUB(tables::STORAGE_ENGINE, 8, status_t, yzrslm,
         (record_layer_handle * handle, std::int32_t code, std::int32_t argument), (handle, code, argument))

// Transforms a record or an index key by kind.
KIV_STUB(tables::STORAGE_ENGINE, 9, status_t, yzrtran, (transform_request * request), (request))

// Information items of an open (57: drop the sort indicator).
KIV_STUB(tables::STORAGE_ENGINE, 10, status_t, e7oinfo,
         (host_open_record * open, std::int32_t item, std::int32_t argument), (open, item, argument))

// Writes back the open's private copy of its page.
KIV_STUB(tables::STORAGE_ENGINE, 11, status_t, yzrbrls, (record_layer_handle * handle), (handle))

// The record-number index: insert, replace (key old by key new), the id of
// a number, and its caches.
KIV_STUB(tables::ENGINE_INDEXES, 1, status_t, yziinsv,
         (void* index, const std::uint8_t* key, std::int32_t key_length, const number_index_entry* value),
         (index, key, key_length, value))
KIV_STUB(tables::ENGINE_INDEXES, 2, status_t, yzirepv,
         (void* index, const std::uint8_t* old_key, std::int32_t key_length, const number_index_entry* value,
          const std::uint8_t* new_key),
         (index, old_key, key_length, value, new_key))
KIV_STUB(tables::ENGINE_INDEXES, 3, status_t, yziradx,
         (record_layer_handle * handle, std::uint32_t number, record_id* id), (handle, number, id))
KIV_STUB(tables::ENGINE_INDEXES, 4, status_t, yziradc, (record_layer_handle * handle), (handle))
KIV_STUB(tables::ENGINE_INDEXES, 5, status_t, yziradi, (record_layer_handle * handle), (handle))
// An add through the member's indexes; id receives the big-endian id.
KIV_STUB(tables::ENGINE_INDEXES, 6, status_t, yoeiadd,
         (engine_open_block * engine, const std::uint8_t* record, std::uint8_t* id), (engine, record, id))

// The audit trail: writes the audit block of the handle.
KIV_STUB(tables::ENGINE_AUDIT, 1, status_t, yzalog, (audit_block * block), (block))

// Integrity constraints: checks a record being added.
KIV_STUB(tables::ENGINE_CONSTRAINTS, 1, status_t, yoeadic, (record_add_request * request), (request))
// Issues the host's own message (code) for the records of a batch that a
// constraint rejected, with the member-name block (64 bytes).
KIV_STUB(tables::ENGINE_CONSTRAINTS, 3, status_t, yoecmsg,
         (status_t code, const char* member_name, const constraint_descriptor* descriptor, std::int32_t count),
         (code, member_name, descriptor, count))

// WHERE programs: yoewevi builds (or rebuilds) the program of tree for an
// open into *cell; yoewdis shows a program (trace only).
KIV_STUB(tables::ENGINE_WHERE_PROGRAMS, 7, status_t, yoewevi,
         (host_open_record * open, where_node* tree, engine_where_program** cell, std::uint32_t flags),
         (open, tree, cell, flags))
KIV_STUB(tables::ENGINE_WHERE_DISPLAY, 10, status_t, yoewdis, (engine_where_program * program), (program))

// Record areas of slotted pages: yzrrabg grows the area of slot entry
// `slot` to size bytes (the area then starts at the entry's offset);
// yzrramv shrinks it to size bytes, 0 empties it. The page's other areas
// move so that free space stays in one piece.
KIV_STUB(tables::STORAGE_ENGINE, 12, status_t, yzrrabg,
         (std::uint8_t * slot, std::int32_t size, std::uint8_t* page, record_layer_handle* handle),
         (slot, size, page, handle))
KIV_STUB(tables::STORAGE_ENGINE, 13, status_t, yzrramv,
         (std::uint8_t * slot, std::int32_t size, std::uint8_t* page), (slot, size, page))
// Pins the member header page as the record layer's page (mode 1: release).
KIV_STUB(tables::STORAGE_ENGINE, 14, status_t, yzrdhdr, (record_layer_handle * handle, std::int32_t mode),
         (handle, mode))
// Writes the member header from the shared block.
KIV_STUB(tables::STORAGE_ENGINE, 15, status_t, yoeuhdr, (engine_open_block * engine), (engine))
// Forces the open's changed pages.
KIV_STUB(tables::STORAGE_ENGINE, 16, status_t, yzrforc, (host_open_record * open), (open))
// Removes the open's record locks; yzrunlk unlocks its current record.
KIV_STUB(tables::STORAGE_ENGINE, 17, status_t, yzrlrem, (record_layer_handle * handle), (handle))
KIV_STUB(tables::STORAGE_ENGINE, 18, status_t, yzrunlk, (record_layer_handle * handle), (handle))

// The member's name store: yzsadds stores a name and writes its reference;
// yzsdelt deletes one; yzsrdsp makes the handle's table of name pages
// (name_pages) valid.
KIV_STUB(tables::STORAGE_ENGINE, 19, status_t, yzsadds,
         (record_layer_handle * handle, const char* name, std::int32_t length, name_reference* reference),
         (handle, name, length, reference))
KIV_STUB(tables::STORAGE_ENGINE, 20, status_t, yzsdelt,
         (record_layer_handle * handle, const name_reference* reference), (handle, reference))
KIV_STUB(tables::STORAGE_ENGINE, 21, status_t, yzsrdsp, (record_layer_handle * handle), (handle))
// The readable form of a name in the store of a member whose records pass
// through a transform (mode 1): address out receives the name as it reads,
// length in/out its length.
KIV_STUB(tables::STORAGE_ENGINE, 22, status_t, yzstmps,
         (record_layer_handle * handle, const std::uint8_t* address, std::int32_t* length, std::int32_t mode,
          const std::uint8_t** readable),
         (handle, address, length, mode, readable))

// Index cursors: yzigetn hands out the id of the next record in the
// cursor's key range (RS_END when the range is exhausted) and its key;
// yzirpnt rewinds the cursor to the start of its range.
KIV_STUB(tables::ENGINE_INDEXES, 7, status_t, yzigetn,
         (void* cursor, std::int32_t flags, std::uint8_t* key, record_id* id), (cursor, flags, key, id))
KIV_STUB(tables::ENGINE_INDEXES, 8, status_t, yzirpnt, (void* cursor), (cursor))
// The batch index pass: the host brings an index up to date with the
// records appended by a batch and counts the ones it rejects.
KIV_STUB(tables::ENGINE_INDEXES, 9, status_t, yzipop, (index_pass_block * pass), (pass))

// The candidate WHERE plan of an open: yoewrew rewinds it to its first key
// range, yoewnxt sets the open's index cursor to the next range
// (RS_NO_MORE_RANGES after the last).
KIV_STUB(tables::ENGINE_WHERE_PROGRAMS, 8, status_t, yoewrew, (host_open_record * open), (open))
KIV_STUB(tables::ENGINE_WHERE_PROGRAMS, 9, status_t, yoewnxt, (host_open_record * open), (open))

}  // namespace host
