// Document paths and the small utilities of document code.
//
// A document path is a chain of path_node records (output/directory.h) from
// a root to a tail. Its nodes are never freed one by one: removing a node
// moves it to the caller's free list (linked through the child link, next,
// and the parent link, previous), and the next node added reuses the first
// free node whose name capacity (kept in the node's first field) is large
// enough. The nodes live in the caller's pool.
#pragma once

#include <cstdint>

#include "host/format_definitions.h"
#include "host/items.h"
#include "host/types.h"
#include "output/directory.h"
#include "runtime/persistence.h"
#include "runtime/string_manager.h"

namespace qis {

// Node flag of a document path: the name is printed as it is, not put into
// display case.
constexpr std::uint32_t DOC_KEEP_CASE = 0x8;

// The bad-path status of docparp.
constexpr status_t ST_BAD_PATH = 0x80122163;

// A growable counted text: capacity and length (16-bit), bytes from the
// caller's pool.
struct counted_buffer {
  std::int16_t capacity;
  std::int16_t length;
  char* bytes;
};

// What resolve_fmt fills: the search-list entry of the format's library,
// the pool made for its definition (the caller deletes it) and the
// definition the host read.
struct format_resolution {
  format_search_entry entry;
  host_pool* pool;
  const format_definition* definition;
};

// Task-end routine of the document manager's task resource: unlinks the
// session's reference to the manager, then deletes the manager.
void cleanup(void* owner, std::uint32_t resource_id);

extern "C" {

// The session's document manager (class "doc_manager" of family "qis"),
// made on first use. ST_NO_SESSION without a session block.
status_t docgdm(void* task, void** manager_out);

// Finds the library of the user format name on the session's format
// search list and, when the record then names a catalog (its entry's
// second text is not empty), reads the definition into it.
status_t resolve_fmt(const char* name, std::int32_t length, format_resolution* record);

// Walks the format search list for the first library whose catalog holds
// entry (of the 8-character entry_type): each catalog is opened, the entry
// opened in it, and the catalog closed again. Answers the index of that
// library (-1 when none) and the entry block's value at offset 56; the
// status is that of the last entry open (ST_OK when found).
status_t search_format_catalogs(const format_search_entry* list, std::int32_t entries, const char* entry,
                                std::int32_t entry_length, const char* entry_type, std::int32_t* found,
                                double* value);

// Saves the user format name, when it is not permanent, as the format
// stream "_formats_\name" in the store.
status_t docsf(void* object, void* store, const char* name, std::int32_t length);

// Replays every format stream of a directory. context[5], when given, is
// the task the restored formats belong to.
status_t docrpf(void* object, void* directory, void* const* context);

// Appends a node named name (a name literal 'x'n is unquoted) to the path
// whose tail is in *tail and makes it the tail. A name must have 1 to 32
// characters after its trailing blanks are cut (an empty name makes a
// nameless node); else ST_BAD_NAME and nothing changes.
status_t docaddp(host_pool* pool, const char* name, std::int32_t length, std::int32_t number,
                 std::uint32_t flags, path_node** tail, path_node** free_list);
// Moves the tail node to the free list; its parent becomes the tail.
// ST_WRONG_STATE when *tail is empty.
status_t docremp(path_node** tail, path_node** free_list);
// Appends the whole path of path (from its root) behind node.
status_t doccatp(path_node* node, path_node* path);
// Gives the whole path of node (normally its tail) to the free list.
status_t docfrep(path_node* node, path_node** free_list);
// The text form of the path up to node (not NUL-terminated) in one block
// from pool; with a prefix, the separator and the prefix come first.
status_t docforp(host_pool* pool, path_node* node, char separator, const char* prefix,
                 std::int32_t prefix_length, char** text_out, std::int32_t* length_out);
// Builds a path from its text form (segments separated by '\', "name#n").
status_t docparp(host_pool* pool, const char* text, std::int32_t length, std::uint32_t flags,
                 path_node** tail, path_node** free_list);
// Copies the chain of node's path (root to its last node) into a new path
// (pool null: the node's own pool).
status_t docdupp(host_pool* pool, path_node* node, path_node** tail, path_node** free_list);
// 1 when the paths (root to the given node) are equal; docpref: when path a
// is a prefix of path b or equal.
std::int32_t doceqp(path_node* a, path_node* b);
std::int32_t docpref(path_node* a, path_node* b);

// Sets the buffer's length (growing it from pool when needed) and fills it
// from text, or else from the tag stream at its cursor.
status_t docsstr(counted_buffer* buffer, const char* text, tag_stream* cursor, std::int32_t length,
                 host_pool* pool);

// The handle of the message that names the type of an item record (word 0
// its flags, word 2 its kind). Answers 0.
status_t doctype(void* manager, const std::uint32_t* record, text_handle* handle_out);

// Use counts of an item (addressed as the item-store information call
// addresses it): docincr adds a use, docdecr takes one and deletes the item
// with its last use. A name with number 0 does nothing.
status_t docincr(void* token, const char* name, std::int32_t length, std::int32_t number);
status_t docdecr(void* token, const char* name, std::int32_t length, std::int32_t number);

// The 16 key words of an item's key block (its 100-byte extension, keys at
// bytes 36-99). docpkys sets key i to values[i] - 1 where values[i] is not
// 0. The block is written back only when a word changed.
status_t docpky(void* token, const char* name, std::int32_t length, std::int32_t number, std::int32_t index,
                std::uint32_t value);
status_t docpkys(void* token, const char* name, std::int32_t length, std::int32_t number,
                 const std::uint32_t* values);
status_t docgky(void* token, const char* name, std::int32_t length, std::int32_t number, std::int32_t* index);
status_t docgkys(void* token, const char* name, std::int32_t length, std::int32_t number,
                 std::uint32_t* values);

// Writes a reference to object (its family and class) to an item being
// written; with argument_2, the object then persists itself behind it.
status_t docstob(void* stream, void* object, void* argument_2, void* argument_3);
// Reads such a reference from a tag stream, makes the object and lets it
// restore itself.
status_t docrsob(tag_stream* cursor, host_pool* pool, void** manager_cell, void* argument, void** object_out);

}  // extern "C"

}  // namespace qis
