// What the directory files share among themselves and with nobody else: the
// image helpers and compact form (directory_entries.cpp), the directory index
// (directory_index.cpp) and the page lists and page splits of directories
// with pages of their own (directory_pages.cpp). The open-node tree
// (open_nodes.cpp) needs none of it.
#pragma once

#include <vector>

#include "host/block_records.h"
#include "itemstore/directories.h"
#include "runtime/support/bytes.h"

namespace pages::dirs {

using kiv::load_u16;
using kiv::load_u32;
using kiv::store_u16;
using kiv::store_u32;

// Directory index: u32 page, u16 count, then count x u16 slots.
constexpr std::uint32_t INDEX_HEADER = 6;

std::uint16_t flags_of(const std::uint8_t* im);
void set_flags(std::uint8_t* im, std::uint16_t f);
// Bytes of name, extension and label behind the image.
std::uint32_t texts_of(const std::uint8_t* im);
bool is_directory(const std::uint8_t* im);
// Raises the message of `code` about node; answers code (or the failure of
// the substitution).
status_t with_message(open_store* os, open_node* node, status_t code);
// Sets the image's modification time (and its creation time when created),
// unless the opening asked for no stamps.
status_t stamp(open_store* os, std::uint8_t* im, bool created);
// The compact form of an image into os->work; answers its length.
status_t compact(open_store* os, const std::uint8_t* im, std::uint32_t* length);
// The name of a compact entry (bounded by its segment).
bool compact_name(const std::uint8_t* c, std::uint32_t length, const char** name, std::uint32_t* name_length);

// The directory's index: where it lives and its bounds.
struct index_view {
  std::uint8_t* bytes = nullptr;  // u32 page, u16 count, slots
  std::uint32_t capacity = 0;
  std::uint32_t page = 0;         // page of the entries
  page_record* record = nullptr;  // pinned index page (segment form)
  std::uint16_t slot = 0;
  std::uint32_t length = 0;       // segment length
  std::uint32_t count() const { return kiv::load_u16(bytes + 4); }
  std::uint16_t at(std::uint32_t i) const { return kiv::load_u16(bytes + INDEX_HEADER + 2 * i); }
};

// Opens the index of d (for a directory with pages of its own, the index of
// the page at d's page index: ST_IS_END past the last). A segment index
// leaves its page pinned in v.record; d->current_page names the entries' page.
status_t open_index(open_store* os, open_node* d, index_view& v);
// Claims page under the class its type says (type 16: none) and frees a
// segment on it.
status_t free_entry_segment(open_store* os, page_record* r, std::uint16_t slot);

// Whether the directory has pages of its own (a page list).
bool multi_page(const std::uint8_t* im);
// The page list of a directory with pages of its own, checked.
status_t read_page_list(open_store* os, const open_node* d, std::vector<std::uint32_t>& pages);
// Writes a directory's page list: inline while it holds 62 pages and never
// left, otherwise in a class-1 segment grown by 256 bytes at a time.
status_t write_page_list(open_store* os, open_node* d, const std::vector<std::uint32_t>& pages);
// Drops every cache entry: the directory's pages were laid out anew.
void forget_names(open_store* os, open_node* d);
// Whether name sorts after the cached last name of page k.
status_t beyond_cached(const open_node* d, std::uint32_t k, const char* name, std::int32_t length, bool* beyond);
// A single-page directory gets pages of its own holding all its entries.
status_t convert_to_own_pages(open_store* os, open_node* d);
// Splits the directory page at d's page index (see directory_pages.cpp).
status_t split_page(open_store* os, open_node* d);
// Adds node n to directory d, which has pages of its own, at d's page index
// and index position (set by the lookup).
status_t add_to_own_pages(open_store* os, open_node* d, open_node* n);

}  // namespace pages::dirs
