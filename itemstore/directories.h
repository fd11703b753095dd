// Directories of the item store: entry images and their compact form
// (directory_entries.cpp), the open-node tree (open_nodes.cpp), the index
// with lookup, insertion and removal (directory_index.cpp), and directories
// with pages of their own (directory_pages.cpp).
#pragma once

#include "host/block_records.h"
#include "itemstore/item_contents.h"

namespace pages {

constexpr std::uint16_t FLAG_NUMBERED = 0x01;
constexpr std::uint16_t FLAG_NUMERIC_NAME = 0x02;
constexpr std::uint16_t FLAG_INDEX_INLINE = 0x10;
constexpr std::uint32_t IMAGE_CREATED = 8;     // f64
constexpr std::uint32_t IMAGE_MODIFIED = 16;   // f64, 0: as created
constexpr std::uint32_t IMAGE_GENERATIONS = 344;
constexpr std::uint32_t IMAGE_CREATION_KIND = 348;
constexpr std::uint32_t IMAGE_LABEL_LENGTH = 349;
constexpr std::uint32_t IMAGE_EXTENSION_LENGTH = 350;
constexpr std::uint32_t IMAGE_NAME_LENGTH = 351;
constexpr std::uint32_t IMAGE_TEXTS = 352;
constexpr std::uint32_t ROOT_SEGMENT = 1020;
constexpr std::uint32_t INLINE_INDEX_ENTRIES = 125;

// Ours: an entry finds no room on its directory's page even after the
// directory was relocated or its page split (between rewrite_entry and
// dirupdt: the entry outgrew its page, and the parent must make room).
constexpr status_t ST_IS_DIRECTORY_FULL = 0x8001F8F9;

// Sets name, extension and label of an image.
void set_texts(std::uint8_t* image, const char* name, std::uint8_t name_length, const char* extension,
               std::uint8_t extension_length, const char* label, std::uint8_t label_length);

status_t treeadd(open_store* os, const std::uint8_t* image, open_node** node);
status_t treedel(open_store* os, open_node* node, std::uint32_t flags);
status_t nnodedel(open_store* os, open_node* node, std::uint32_t flags);
status_t pathlup(open_store* os, const char* name, std::int32_t length, open_node* directory, std::uint16_t* slot,
                 std::uint8_t** image);
status_t dirxpnd(open_store* os, open_node* directory, const std::uint8_t* compact, std::uint32_t length,
                 std::uint8_t** image);
status_t diradd(open_store* os, open_node* node);
// Makes room for `extra` more bytes of directory d: moves all of d's entries
// and its index to a class-1 page with room when d's total stays below P-512,
// otherwise gives d pages of its own (one, or two when its entries fill more
// than a page). ST_IS_DIRECTORY_FULL: no other page has the room.
status_t dirovfl(open_store* os, open_node* d, std::uint32_t extra);
// The next directory_entry_record of the token's directory, or ST_IS_END.
constexpr std::uint32_t ENTRY_RECORD_SIZE = 548;
status_t dirread(item_token* token, std::uint8_t* record);
// A directory's page list (pages of its own, in name order).
status_t plstadd(open_store* os, open_node* directory, std::uint32_t page);
// Removes the page at the node's page index from the list and frees it.
status_t plstdel(open_store* os, open_node* directory);
// Pins the directory page at the node's page index into node->page (past the
// last page: ST_IS_END).
status_t pnodnxt(open_store* os, open_node* directory);
// The page at the node's page index has been reached by a walk: its cache
// entry is made when missing, and the parent's cache when the parent has none.
status_t page_walked(open_store* os, open_node* directory);
status_t dirupdt(open_store* os, open_node* node, page_record** record, std::uint32_t flags);
// Whether node's entry is where the node says (its page, its slot, a
// segment of its name there): a change that will rewrite the entry asks
// first, so that it fails before it has changed anything (ST_IS_DAMAGED).
status_t entry_in_place(open_store* os, const open_node* node);

// Page-name cache of an open directory node (memory of the store's pool, in
// node->name_cache): one entry per directory page, in page-list order, for a
// prefix of the pages walked so far. Each holds the last (highest) name on
// its page, or in a numbered directory the highest number; length 0: the
// page's index is empty.
struct page_name {
  std::uint16_t length;
  std::uint16_t allocated;  // bytes at text: 0, or at least 16 and a multiple of 4
  std::uint32_t number;     // numbered directory
  std::uint8_t* text;
};
struct page_name_cache {
  std::uint32_t count;
  std::uint32_t capacity;  // 15 at first, growing by 16
  page_name* entries;
};
// Records the last name of the page at the node's page index (insert 1: as a
// new entry there). Pages beyond the cached prefix are left uncached.
status_t pnodadd(open_store* os, open_node* directory, int insert);
// Drops the entry at the node's page index (all entries when the index is
// beyond the count).
status_t pnoddel(open_store* os, open_node* directory);
void drop_name_cache(open_store* os, open_node* directory);

}  // namespace pages
