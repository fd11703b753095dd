// Test fixture of the item-store page machinery: makes an item-store file
// (the two header pages) on a real file through the stand-in block service,
// builds the store_block and open_store an opening would have, and checks a
// whole file's free-space invariants (check_store).
#pragma once

#include <string>
#include <vector>

#include "itemstore/item_contents.h"
#include "itemstore/store.h"
#include "tests/support/host_fixture.h"

class store_test : public host_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates (create = true, replacing the file) or opens the store file.
  pages::open_store* open_store_file(std::uint32_t page_size, bool create, bool read_only = false);
  // Releases everything and closes the opening.
  void close_store(pages::open_store* os);

  // Reads page n of the opening into a copy.
  std::vector<std::uint8_t> page_copy(pages::open_store* os, std::uint32_t n);
  std::uint32_t page_count(pages::open_store* os);

  std::string directory_;
  pages::open_store* os_ = nullptr;
};

// Walks every page of an open store and answers what breaks the layout's
// invariants (empty when sound): page types; the free-page chain (every page
// on it has type 64, no page twice, its length is the header's count); each
// table entry lists unclaimed slotted pages of its class, ascending, whose
// free bytes round down to the entry; no page listed twice; every slotted page
// passes its trailer checks and its free blocks add up with its segments;
// every slotted page of class 1 or 2 is in use (not empty) and, with room
// enough for its class, listed in its table: no space is lost.
std::vector<std::string> check_store(pages::open_store* os);

// Walks the store as its file holds it, from the root entry through every
// directory, item and link, and answers what does not add up (empty when
// sound): every entry, index, page list and piece it names must be there;
// every page past the headers is on the free chain, a page listed exactly
// once (a directory page in one page list, a data page in one item), or a
// shared slotted page; and every segment on a slotted page is named exactly
// once. An entry taken out of its index, or an index naming a freed
// segment, shows here even when the opening's memory still agrees with
// itself.
std::vector<std::string> check_tree(pages::open_store* os);

// The pack-format writer's part and close's part for contents: fills the
// buffer, flushes when more follows, flushes finally and stores a page list
// that left the inline area in a class-1 segment.
status_t write_contents(pages::open_store* os, pages::open_node* n, const std::vector<std::uint8_t>& bytes,
                        std::uint32_t flags);
// Reads the whole contents back (ST_OK at the end).
status_t read_contents(pages::open_store* os, pages::open_node* n, std::uint32_t flags,
                       std::vector<std::uint8_t>& out);
