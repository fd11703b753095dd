// User preferences kept in the host's registry: the destination-preference
// loader qispref, the typed value routines (booleans and keywords chosen from
// a list of catalogue words) and the view-results hooks. Every word the
// registry holds (boolean words, keyword words, value names) is a catalogue
// text of message set 580, fetched at run time.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/registry.h"
#include "host/types.h"

namespace qis {

struct session_control_block;

// One preference: its bit, the message whose text names its registry value,
// its keyword id, and (in the session's copy) that text.
struct pref_row {
  std::uint32_t bit;
  std::int32_t message;
  std::uint16_t keyword;
  const char* text;
  std::int32_t length;
};

constexpr std::int32_t PREFERENCE_ROWS = 29;
extern const pref_row pref_lookup[PREFERENCE_ROWS];

// The items of one destination (item 0 the destination, items 1 and 2 its
// type, then one item per preference value), allocated from the session pool.
struct preference_entry {
  std::uint16_t capacity;
  std::uint16_t used;
  argument_item* items;
};

struct destination_preferences {
  std::uint16_t capacity;  // 25
  std::uint16_t count;
  preference_entry* entries;
};

constexpr std::uint16_t PREFERENCE_ENTRIES = 25;
constexpr std::int32_t ENCODING_NAME_BYTES = 31;

extern "C" {
// Loads the destination preferences below "QIS\DESTINATIONS" (key null: the
// top call) into state; names (counted texts) select destinations.
status_t qispref(host_pool* pool, const argument_item* names, std::int32_t name_count, registry_key* key,
                 std::uint32_t selection, session_control_block* block, destination_preferences* state,
                 std::int32_t* value_count);
status_t qisqbl(void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t* result);
status_t qissbl(void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t value);
// Reads a text value into buffer (room in *buffer_length, its length out)
// and finds it among the catalogue words of set 580 numbered by messages.
status_t qisqnm(void* owner, registry_key* key, const char* name, std::int32_t length,
                const std::int32_t* messages, std::int32_t count, char* buffer, std::int32_t* buffer_length,
                std::int32_t* index);
// Stores text when it is one of the words; a text that is none of them is
// reported and refused (ST_BAD_ARGUMENT).
status_t qissnm(void* owner, registry_key* key, const char* name, std::int32_t length,
                const std::int32_t* messages, std::int32_t count, const char* text, std::int32_t text_length,
                std::int32_t* index);
// The name of an encoding (of the session's when name is null) in the
// form the host shows: at most ENCODING_NAME_BYTES into buffer, its length
// in *length_out (0 when there is no such encoding).
status_t qisnlse(void* owner, const char* name, std::int32_t name_length, char* buffer, std::int32_t* length_out);
// With a key name: the value value_name under QIS\PREFERENCES\key_name, at
// most *length_io bytes of its data into buffer (*length_io: the length
// copied, 0 when it cannot be read). Without one: the session's encoding
// name as qisnlse gives it.
status_t qisnlsg(void* owner, const char* key_name, const char* value_name, char* buffer, std::int32_t* length_io);
void qisvterm();
status_t qisvhtml(const char* address, std::int32_t length);
status_t qisvrtf();
status_t qisvpdf();
status_t qisvxls();
}

// The session's copy of the preference table with its value names; null
// when it cannot be made. Released with release_preference_table.
pref_row* make_preference_table(host_pool* pool);
void release_preference_table(host_pool* pool, pref_row* table);

}  // namespace qis
