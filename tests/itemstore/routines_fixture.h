// Fixture of the ysetbl routines: opens stores through yseopis in the test
// library and reads and writes whole items through tokens.
#pragma once

#include <string>
#include <vector>

#include "host/where_stack.h"
#include "itemstore/routines.h"
#include "tests/itemstore/store_fixture.h"

class routines_test : public store_test {
 protected:
  void TearDown() override;

  // yseopis of member `member` in the test library.
  status_t open_file(std::uint32_t mode, pages::open_store** os, std::uint32_t page_size = 4096,
                      const std::string& member = "STORE");
  // A store made new (mode 2) and its root opened for update.
  pages::item_token* new_store(std::uint32_t page_size = 4096, std::uint32_t root_flags = pages::OF_UPDATE);
  pages::item_token* open_root(pages::open_store* os, std::uint32_t flags);

  // Writes bytes as the whole item at path (flags 0x2 by default).
  status_t put(pages::item_token* dir, const std::string& path, const std::string& bytes,
               std::uint32_t flags = pages::OF_WRITE);
  // Reads the whole item at path; the status of the read in *st.
  std::string get(pages::item_token* dir, const std::string& path, status_t* st = nullptr);
  status_t mkdir(pages::item_token* dir, const std::string& path);
  // Names of a directory's entries in listing order ("name/" for directories).
  std::vector<std::string> list(pages::item_token* dir, const std::string& path);
  std::uint32_t length_of(pages::item_token* dir, const std::string& path);

  // The store file after the opening at hand: page invariants (check_store).
  std::vector<std::string> check(pages::item_token* root) { return check_store(root->os); }
};
