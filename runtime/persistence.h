// Persistence helpers shared by every persisted class of kivqis: the tag
// stream (the reading cursor over a whole item already in memory) with its
// aligned reading primitives, object references, parameter-block items and
// named scalar lists. Writers go through the item store's pack-format
// writer; readers never call the item store.
//
// The string-table argument of every routine is the object's open
// string_table_record (runtime/string_tables.h): text handles are stored as
// its 16-bit indexes, never as characters.
#pragma once

#include <cstdint>

#include "host/item_store_records.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "runtime/string_manager.h"

namespace qis {

struct string_table_record;

// The cursor is the item_attribute_block of an item opened for reading with
// the whole content (0x40001): `generations` is the read offset, `content`
// the base of the bytes and `content_length` the end offset. Every read
// advances it in place; alignment is counted from the start of the item.
using tag_stream = host::item_attribute_block;

// Reading primitives. Each rounds the offset up to its alignment and stores
// it back before the bound test (a failed read leaves the cursor aligned),
// and answers ST_FAIL with a zero value (raw bytes: cleared) when the bytes
// are not all there.
status_t read_u16(tag_stream* s, std::uint16_t* out);
status_t read_u32(tag_stream* s, std::uint32_t* out);
status_t read_double(tag_stream* s, double* out);
status_t read_byte(tag_stream* s, std::uint8_t* out);
status_t read_bytes(tag_stream* s, void* out, std::uint32_t n);
// Bytes left after the cursor (0 when the cursor is at or past the end).
std::uint32_t bytes_left(const tag_stream* s);

// Deepest nesting of objects and item lists a reader follows; deeper
// streams are refused as damaged.
constexpr std::int32_t MAX_NESTING = 32;

// Writes the reference to an object's class that a restore reads back: the
// family (the class name up to its dot) under tag KEY_FAMILY and the class
// under tag KEY_NAME, the class taken from the object's
// KEY_INITIAL_ATTRIBUTES when it gives one. False, with nothing written, when
// either name is empty or longer than the reader holds (max_family,
// max_class); false also when the write fails.
bool write_class_reference(void* token, void* object, std::uint32_t max_family, std::uint32_t max_class);
// True when a class of the chain binds the method id itself: a reader makes
// only a class that restores itself from a stream.
bool binds(const class_record* c, std::int32_t id);

extern "C" {
// zqistbl routines (see the report of each for its entry).
status_t qisstsc(void* token, void* collection, void** iterator, string_table_record* table);
status_t qisrssc(tag_stream* stream, text_handle* name_out, argument_item* item, string_table_record* table,
                 void* owner);
status_t qisstob(void* token, void* object, string_table_record* table);
status_t qisrsob(tag_stream* stream, host_pool* pool, void** object_out, string_table_record* table, void* owner_a,
                 void* owner_b);
status_t qisstpb(void* token, const argument_item* item, string_table_record* table);
status_t qisrspb(tag_stream* stream, argument_item* item, host_pool* pool, string_table_record* table, void* owner_a,
                 void* owner_b, argument_item* spare);
}

}  // namespace qis
