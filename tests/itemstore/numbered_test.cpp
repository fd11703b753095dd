// Numbered directories: generations made, found by number, listed under
// their directory's name, counted, and deleted.
#include <gtest/gtest.h>

#include <cstring>

#include "host/item_store_records.h"
#include "host/where_stack.h"
#include "platform/storage/resource_locks.h"
#include "platform/tasks.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

class numbered_test : public routines_test {
 protected:
  // Writes bytes as generation *number of name (-1: a new one); *number
  // gets the number the open reports.
  status_t put_generation(item_token* dir, const std::string& name, std::int32_t* number, const std::string& bytes,
                          std::uint32_t flags = OF_WRITE, std::uint32_t kind = KIND_ITEM) {
    item_token* t = nullptr;
    status_t st = yseopen(dir, &t, name.data(), static_cast<std::int32_t>(name.size()), number, kind, flags, nullptr);
    if (st_failed(st)) return st;
    if (kind == KIND_ITEM) st = ysewrit(t, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data());
    status_t closed = yseclos(t, 0);
    return st_failed(st) ? st : closed;
  }
  std::string get_generation(item_token* dir, const std::string& name, std::int32_t number,
                             std::uint32_t flags = OF_READ) {
    item_token* t = nullptr;
    status_t st = yseopen(dir, &t, name.data(), static_cast<std::int32_t>(name.size()), &number, KIND_ITEM, flags,
                          nullptr);
    if (st_failed(st)) return "<" + std::to_string(st) + ">";
    std::string bytes(t->total, '\0');
    if (!bytes.empty()) st = yseread(t, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data());
    yseclos(t, 0);
    return st_failed(st) ? "<" + std::to_string(st) + ">" : bytes;
  }
  // "name#generation" of each listed record.
  std::vector<std::string> listing(item_token* dir) {
    item_token* t = nullptr;
    std::vector<std::string> out;
    if (st_failed(yseopen(dir, &t, nullptr, 0, nullptr, KIND_DIRECTORY, OF_READ, nullptr))) return {"<open>"};
    std::uint8_t record[ENTRY_RECORD_SIZE];
    status_t st;
    while ((st = yseread(t, "D", record)) == ST_OK)
      out.push_back(std::string(reinterpret_cast<char*>(record + 36), kiv::load_u16(record + 2)) + "#" +
                    std::to_string(kiv::load_u32(record + 8)));
    if (st != ST_IS_END) out.push_back("<" + std::to_string(st) + ">");
    yseclos(t, 0);
    return out;
  }
  // listing() of the directory at path below dir.
  std::vector<std::string> listing_at(item_token* dir, const std::string& path) {
    item_token* t = nullptr;
    if (st_failed(yseopen(dir, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_DIRECTORY,
                          OF_READ, nullptr)))
      return {"<open>"};
    std::vector<std::string> out = listing(t);
    yseclos(t, 0);
    return out;
  }
  // A store holding d with a plain item and the numbered item z (g1, g2),
  // and z with the generations z1 and z2 beside it.
  void fill_generations(item_token* root) {
    ASSERT_EQ(put(root, "d\\plain", "p"), ST_OK);
    for (const char* path : {"d\\z", "z"})
      for (int g = 1; g <= 2; ++g) {
        std::int32_t number = -1;
        std::string bytes = std::string(path[0] == 'd' ? "g" : "z") + std::to_string(g);
        ASSERT_EQ(put_generation(root, path, &number, bytes), ST_OK);
        ASSERT_EQ(number, g);
      }
  }
  std::uint32_t entries(item_token* dir) {
    host::item_information_record r{};
    EXPECT_EQ(yseinfo(dir, &r, nullptr, 0, 0, 0, 0x80), ST_OK);
    return r.length;
  }
};

TEST_F(numbered_test, generations_are_issued_found_and_listed_by_number) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(put(root, "plain", "p"), ST_OK);
  for (std::int32_t expected = 1; expected <= 3; ++expected) {
    std::int32_t number = -1;
    ASSERT_EQ(put_generation(root, "x", &number, "g" + std::to_string(expected)), ST_OK);
    EXPECT_EQ(number, expected);
  }
  // The root counts its plain entry and each generation, not the numbered
  // directory itself.
  EXPECT_EQ(entries(root), 4u);
  EXPECT_EQ(listing(root), (std::vector<std::string>{"plain#0", "x#1", "x#2", "x#3"}));

  struct row {
    const char* name;
    std::int32_t number;
    std::uint32_t flags;
    std::string expected;
  };
  const std::string not_found = "<" + std::to_string(ST_IS_NOT_FOUND) + ">";
  for (const row& c : {row{"x", 2, OF_READ, "g2"}, row{"X", 1, OF_READ, "g1"}, row{"x", -1, OF_READ, "g3"},
                       row{"x#2", 0, OF_READ | PATH_GENERATIONS, "g2"}, row{"x", 9, OF_READ, not_found},
                       row{"x#9", 0, OF_READ | PATH_GENERATIONS, not_found}})
    EXPECT_EQ(get_generation(root, c.name, c.number, c.flags), c.expected) << c.name << " " << c.number;
  std::int32_t newest = -1;
  item_token* t = nullptr;
  ASSERT_EQ(yseopen(root, &t, "x", 1, &newest, KIND_ITEM, OF_READ, nullptr), ST_OK);
  EXPECT_EQ(newest, 3);  // -1 reports the generation counter back
  host::item_information_record r{};
  ASSERT_EQ(yseinfo(t, &r, nullptr, 0, 0, 0, 0x4), ST_OK);
  EXPECT_EQ(std::string(r.path, r.path_length), "\\x#3");
  ASSERT_EQ(yseclos(t, 0), ST_OK);

  // Refusals where a generation would be made.
  struct refusal {
    const char* name;
    std::int32_t number;
    std::uint32_t flags, kind;
    status_t status;
  };
  for (const refusal& c : {refusal{"x", 9, OF_WRITE, KIND_ITEM, ST_IS_NO_GENERATION},  // above the counter
                           refusal{"x", 3, OF_WRITE | OF_COPY_GENERATIONS | PATH_NO_REPLACE, KIND_ITEM,
                                   ST_IS_EXISTS},
                           refusal{"x", -1, OF_WRITE, KIND_DIRECTORY, 0x8001F8D8},  // kind of its generations
                           refusal{"plain", 1, OF_WRITE, KIND_ITEM, ST_IS_NO_GENERATION},
                           refusal{"plain", -1, OF_UPDATE, KIND_ITEM, ST_IS_NO_GENERATION},
                           refusal{"fresh", 5, OF_WRITE, KIND_ITEM, ST_IS_NO_GENERATION}}) {
    std::int32_t number = c.number;
    EXPECT_EQ(put_generation(root, c.name, &number, "no", c.flags, c.kind), c.status) << c.name << " " << c.number;
  }
  // A write of an existing generation replaces it in place.
  std::int32_t two = 2;
  ASSERT_EQ(put_generation(root, "x", &two, "new2"), ST_OK);
  EXPECT_EQ(get_generation(root, "x", 2), "new2");
  EXPECT_EQ(entries(root), 4u);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  ASSERT_EQ(yseclos(root, 0), ST_OK);

  // All of it is on disk.
  open_store* os = nullptr;
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  EXPECT_EQ(get_generation(root, "x", 1), "g1");
  EXPECT_EQ(get_generation(root, "x", -1), "g3");
  EXPECT_EQ(listing(root), (std::vector<std::string>{"plain#0", "x#1", "x#2", "x#3"}));
  EXPECT_EQ(yseclos(root, 0), ST_OK);
  // Number 0 names the numbered directory itself, whether or not its node
  // is open already.
  ASSERT_EQ(open_file(host::STORE_INPUT, &os), ST_OK);
  root = open_root(os, OF_READ);
  for (int pass = 0; pass < 2; ++pass) {
    host::item_information_record x{};
    ASSERT_EQ(yseinfo(root, &x, "x", 1, 0, 0, 0x1 | 0x40), ST_OK) << "pass " << pass;
    EXPECT_EQ(x.kind & 0x7f, KIND_DIRECTORY);
    EXPECT_EQ(x.generation_counter, 3u);
    if (pass == 0) {
      EXPECT_EQ(get_generation(root, "x", 2), "new2");  // opens the node
    }
  }
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(numbered_test, deleting_generations_keeps_the_counts) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  for (const char* name : {"x", "x", "y", "z", "z"}) {
    std::int32_t number = -1;
    ASSERT_EQ(put_generation(root, name, &number, name), ST_OK);
  }
  EXPECT_EQ(entries(root), 5u);
  std::int32_t one = 1, two = 2;
  ASSERT_EQ(ysedel(root, "x", 1, &one, 0), ST_OK);
  EXPECT_EQ(entries(root), 4u);
  EXPECT_EQ(get_generation(root, "x", 1), "<" + std::to_string(ST_IS_NOT_FOUND) + ">");
  EXPECT_EQ(get_generation(root, "x", 2), "x");
  // The last generation takes its numbered directory with it ...
  ASSERT_EQ(ysedel(root, "x", 1, &two, 0), ST_OK);
  EXPECT_EQ(list(root, ""), (std::vector<std::string>{"y", "z", "z"}));
  // ... unless 0x2000 keeps it, and then its counter goes on.
  ASSERT_EQ(ysedel(root, "y", 1, &one, OF_COPY_GENERATIONS), ST_OK);
  EXPECT_EQ(entries(root), 2u);
  std::int32_t next = -1;
  ASSERT_EQ(put_generation(root, "y", &next, "again"), ST_OK);
  EXPECT_EQ(next, 2);
  // Deleting the numbered directory by name deletes every generation.
  ASSERT_EQ(ysedel(root, "z", 1, nullptr, 0), ST_OK);
  EXPECT_EQ(listing(root), (std::vector<std::string>{"y#2"}));
  EXPECT_EQ(entries(root), 1u);
  // A directory holding numbered directories is deleted whole.
  for (int i = 0; i < 2; ++i) {
    std::int32_t number = -1;
    ASSERT_EQ(put_generation(root, "d\\n", &number, "in d"), ST_OK);
  }
  ASSERT_EQ(ysedel(root, "d", 1, nullptr, 0), ST_OK);
  EXPECT_EQ(entries(root), 1u);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

TEST_F(numbered_test, deleting_the_only_generation_also_locks_the_directory_above) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  std::int32_t number = -1;
  ASSERT_EQ(put_generation(root, "n", &number, "", OF_WRITE, KIND_DIRECTORY), ST_OK);
  for (int generations = 1; generations <= 2; ++generations) {
    std::int32_t one = 1;
    item_token* t = nullptr;
    ASSERT_EQ(yseopen(root, &t, "n", 1, &one, KIND_DIRECTORY, OF_READ | OF_NO_LOCK, nullptr), ST_OK);
    std::size_t before = platform::resource_locks(host()).locks_held;
    void* lock = nullptr;
    void* second = nullptr;
    ASSERT_EQ(getlock(t->os, t->node, OF_WRITE | 0x1000, current_owner(), &lock, &second), ST_OK);
    // The only generation: its numbered directory's own directory too.
    EXPECT_EQ(second != nullptr, generations == 1) << generations;
    EXPECT_EQ(platform::resource_locks(host()).locks_held, before + (generations == 1 ? 3 : 2)) << generations;
    rlslock(t->os, lock);
    rlslock(t->os, second);
    EXPECT_EQ(platform::resource_locks(host()).locks_held, before);
    ASSERT_EQ(yseclos(t, 0), ST_OK);
    std::int32_t next = -1;
    ASSERT_EQ(put_generation(root, "n", &next, "", OF_WRITE, KIND_DIRECTORY), ST_OK);
  }
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// Copies and moves carry generations one by one: a directory's numbered
// entries are copied by name and number (each a new generation at the
// target), a numbered directory copied itself gives its generations to the
// target name, and a move across openings deletes only the generation moved.
TEST_F(numbered_test, copy_and_move_keep_generations_apart) {
  item_token* a = new_store();
  ASSERT_NE(a, nullptr);
  fill_generations(a);
  open_store* other = nullptr;
  ASSERT_EQ(open_file(host::STORE_OUTPUT, &other, 8192, "OTHER"), ST_OK);
  item_token* b = open_root(other, OF_UPDATE);
  ASSERT_NE(b, nullptr);
  const std::vector<std::string> d_listing{"plain#0", "z#1", "z#2"};
  struct copy_case {
    const char* what;
    item_token* target;
    const char* source;
    const char* target_name;
    const char* listed;  // the directory listed after the copy
    std::vector<std::string> expected;
  };
  for (const copy_case& c : {copy_case{"same store", a, "d", "e", "e", d_listing},
                             copy_case{"other store", b, "d", "e", "e", d_listing},
                             copy_case{"numbered directory", a, "d\\z", "f\\zz", "f", {"zz#1", "zz#2"}},
                             copy_case{"numbered directory, other store", b, "d\\z", "f\\zz", "f", {"zz#1", "zz#2"}}}) {
    SCOPED_TRACE(c.what);
    std::int32_t none = 0;
    ASSERT_EQ(ysecopy(a, c.source, static_cast<std::int32_t>(std::strlen(c.source)), 0, c.target, c.target_name,
                      static_cast<std::int32_t>(std::strlen(c.target_name)), &none, 0),
              ST_OK);
    EXPECT_EQ(listing_at(c.target, c.listed), c.expected);
    std::string copied = std::string(c.target_name) + (c.target_name[0] == 'e' ? "\\z" : "");
    EXPECT_EQ(get_generation(c.target, copied, 1), "g1");
    EXPECT_EQ(get_generation(c.target, copied, 2), "g2");
    EXPECT_EQ(check(c.target), std::vector<std::string>{});
  }
  EXPECT_EQ(listing_at(a, "d"), d_listing);  // the source as it was

  // A move to another opening takes the one generation named.
  std::int32_t none = 0;
  ASSERT_EQ(ysemove(a, "z", 1, 1, b, "moved", 5, &none, 0), ST_OK);
  EXPECT_EQ(get(b, "moved"), "z1");
  EXPECT_EQ(get_generation(a, "z", 2), "z2");
  EXPECT_EQ(get_generation(a, "z", 1), "<" + std::to_string(ST_IS_NOT_FOUND) + ">");
  ASSERT_EQ(ysemove(a, "d\\z", 3, 2, b, "moved2", 6, &none, 0), ST_OK);
  EXPECT_EQ(listing_at(a, "d"), (std::vector<std::string>{"plain#0", "z#1"}));
  EXPECT_EQ(check(a), std::vector<std::string>{});
  EXPECT_EQ(check(b), std::vector<std::string>{});
  EXPECT_EQ(yseclos(b, 0), ST_OK);
  EXPECT_EQ(yseclos(a, 0), ST_OK);
}

// A copy that fails part way (an entry below the source is written by
// another task) leaves no partial target behind.
TEST_F(numbered_test, failed_copy_leaves_no_partial_target) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  fill_generations(root);
  ASSERT_EQ(put(root, "d\\zlast", "w"), ST_OK);  // listed after everything else of d
  ASSERT_EQ(put(root, "into\\keep", "k"), ST_OK);
  item_token* writer = nullptr;
  ASSERT_EQ(yseopen(root, &writer, "d\\zlast", 7, nullptr, KIND_ITEM, OF_UPDATE, nullptr), ST_OK);
  struct failing {
    const char* target;
    std::vector<std::string> root_after, into_after;
  };
  for (const failing& c : {failing{"copy", {"d/", "into/", "z", "z"}, {"keep"}},
                           failing{"into", {"d/", "into/", "z", "z"}, {"keep"}},
                           failing{"into\\deeper", {"d/", "into/", "z", "z"}, {"keep"}}}) {
    status_t copied = 0;
    platform::run_task("copier", [&] {
      std::int32_t none = 0;
      copied = ysecopy(root, "d", 1, 0, root, c.target, static_cast<std::int32_t>(std::strlen(c.target)), &none, 0);
    });
    EXPECT_EQ(copied, ST_IS_CHILD_IN_USE) << c.target;
    EXPECT_EQ(list(root, ""), c.root_after) << c.target;
    EXPECT_EQ(list(root, "into"), c.into_after) << c.target;
  }
  ASSERT_EQ(yseclos(writer, 0), ST_OK);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

// A generation moved inside one store (one opening, or two of one file) to
// a plain name becomes a plain entry there: it opens, lists and reads under
// the new name, the other generations stay, and the counts hold.
TEST_F(numbered_test, generation_moved_to_a_plain_name_inside_a_store) {
  struct move_case {
    const char* what;
    std::uint32_t kind;
    bool second_opening;
    const char* target;
  };
  for (const move_case& c : {move_case{"item", KIND_ITEM, false, "moved"},
                             move_case{"item, second opening", KIND_ITEM, true, "moved"},
                             move_case{"item into a directory", KIND_ITEM, false, "d\\moved"},
                             move_case{"directory", KIND_DIRECTORY, false, "moved"},
                             move_case{"directory, second opening", KIND_DIRECTORY, true, "moved"}}) {
    SCOPED_TRACE(c.what);
    item_token* root = new_store();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(put(root, "d\\plain", "p"), ST_OK);
    for (int g = 1; g <= 2; ++g) {
      std::int32_t number = -1;
      ASSERT_EQ(put_generation(root, "z", &number, "", OF_WRITE, c.kind), ST_OK);
      ASSERT_EQ(number, g);
      const std::string bytes = "z" + std::to_string(g);
      if (c.kind == KIND_DIRECTORY) {
        ASSERT_EQ(put(root, "z#" + std::to_string(g) + "\\inner", bytes, OF_WRITE | PATH_GENERATIONS), ST_OK);
      } else {
        ASSERT_EQ(put_generation(root, "z", &number, bytes), ST_OK);
      }
    }
    open_store* second = nullptr;
    item_token* target = root;
    if (c.second_opening) {
      ASSERT_EQ(open_file(host::STORE_UPDATE, &second), ST_OK);
      target = open_root(second, OF_UPDATE);
      ASSERT_NE(target, nullptr);
    }
    std::int32_t none = 0;
    ASSERT_EQ(ysemove(root, "z", 1, 1, target, c.target, static_cast<std::int32_t>(std::strlen(c.target)), &none, 0),
              ST_OK);
    if (c.second_opening) {
      EXPECT_EQ(yseclos(target, 0), ST_OK);
    }
    const std::string inner = c.kind == KIND_DIRECTORY ? "\\inner" : "";
    const std::string not_found = "<" + std::to_string(ST_IS_NOT_FOUND) + ">";
    // Before and after the store is closed and opened again.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "same opening" : "opened again");
      EXPECT_EQ(get(root, c.target + inner), "z1");
      item_token* t = nullptr;
      EXPECT_EQ(yseopen(root, &t, c.target, static_cast<std::int32_t>(std::strlen(c.target)), nullptr, c.kind, OF_READ,
                        nullptr),
                ST_OK);
      if (t != nullptr) {
        host::item_information_record r{};
        EXPECT_EQ(yseinfo(t, &r, nullptr, 0, 0, 0, 0x4), ST_OK);
        EXPECT_EQ(std::string(r.path, r.path_length), std::string("\\") + c.target);
        EXPECT_EQ(yseclos(t, 0), ST_OK);
      }
      EXPECT_EQ(get(root, "z#2" + inner, nullptr), not_found);  // '#' needs the generations flag
      if (c.kind == KIND_ITEM) {
        EXPECT_EQ(get_generation(root, "z", 2), "z2");
        EXPECT_EQ(get_generation(root, "z", 1), not_found);
      } else {
        EXPECT_EQ(get(root, "z#2\\inner", nullptr), not_found);
        item_token* z2 = nullptr;
        ASSERT_EQ(yseopen(root, &z2, "z#2", 3, nullptr, KIND_DIRECTORY, OF_READ | PATH_GENERATIONS, nullptr), ST_OK);
        EXPECT_EQ(listing(z2), std::vector<std::string>{"inner#0"});
        EXPECT_EQ(yseclos(z2, 0), ST_OK);
        item_token* z1 = nullptr;
        EXPECT_EQ(yseopen(root, &z1, "z#1", 3, nullptr, KIND_DIRECTORY, OF_READ | PATH_GENERATIONS, nullptr),
                  ST_IS_NOT_FOUND);
      }
      if (c.target[0] == 'd') {
        EXPECT_EQ(listing(root), (std::vector<std::string>{"d#0", "z#2"}));
        EXPECT_EQ(listing_at(root, "d"), (std::vector<std::string>{"moved#0", "plain#0"}));
      } else {
        EXPECT_EQ(listing(root), (std::vector<std::string>{"d#0", "moved#0", "z#2"}));
      }
      EXPECT_EQ(entries(root), c.target[0] == 'd' ? 2u : 3u);
      EXPECT_EQ(check(root), std::vector<std::string>{});
      EXPECT_EQ(yseclos(root, 0), ST_OK);
      open_store* os = nullptr;
      ASSERT_EQ(open_file(host::STORE_UPDATE, &os), ST_OK);
      root = open_root(os, OF_UPDATE);
      ASSERT_NE(root, nullptr);
    }
    // The last generation moved takes its numbered directory with it.
    ASSERT_EQ(ysemove(root, "z", 1, 2, root, "last", 4, &none, 0), ST_OK);
    EXPECT_EQ(get(root, "last" + inner), "z2");
    const std::string mark = c.kind == KIND_DIRECTORY ? "/" : "";
    std::vector<std::string> top{"d/", "last" + mark};
    if (c.target[0] != 'd') top.push_back("moved" + mark);
    EXPECT_EQ(list(root, ""), top);
    EXPECT_EQ(check(root), std::vector<std::string>{});
    EXPECT_EQ(yseclos(root, 0), ST_OK);
  }
}

// Neighbours of a generation's move: a numbered directory moved whole keeps
// every generation counted; a move to a generation number gets a new
// generation and reports it; a move onto a directory above the entry would
// delete the entry and is refused; a generation copied to a plain name is a
// plain entry there.
TEST_F(numbered_test, moves_and_copies_around_generations_keep_every_entry) {
  item_token* root = new_store();
  ASSERT_NE(root, nullptr);
  fill_generations(root);  // d\plain, d\z#1, d\z#2, z#1, z#2
  std::int32_t none = 0;
  ASSERT_EQ(ysemove(root, "z", 1, 0, root, "y", 1, &none, 0), ST_OK);
  EXPECT_EQ(entries(root), 3u);
  ASSERT_EQ(ysemove(root, "y", 1, 0, root, "d\\y", 3, &none, 0), ST_OK);
  EXPECT_EQ(entries(root), 1u);
  EXPECT_EQ(listing_at(root, "d"), (std::vector<std::string>{"plain#0", "y#1", "y#2", "z#1", "z#2"}));
  EXPECT_EQ(get_generation(root, "d\\y", 2), "z2");

  std::int32_t next = -1;
  ASSERT_EQ(ysemove(root, "d\\y", 3, 1, root, "d\\z", 3, &next, 0), ST_OK);
  EXPECT_EQ(next, 3);
  EXPECT_EQ(get_generation(root, "d\\z", 3), "z1");
  EXPECT_EQ(listing_at(root, "d"), (std::vector<std::string>{"plain#0", "y#2", "z#1", "z#2", "z#3"}));
  // The same named by "NAME#n" from a token on the target's directory.
  item_token* d = nullptr;
  ASSERT_EQ(yseopen(root, &d, "d", 1, nullptr, KIND_DIRECTORY, OF_UPDATE, nullptr), ST_OK);
  next = -1;
  ASSERT_EQ(ysemove(root, "d\\z#3", 5, 0, d, "x", 1, &next, PATH_GENERATIONS), ST_OK);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(yseclos(d, 0), ST_OK);
  EXPECT_EQ(get_generation(root, "d\\x", 1), "z1");
  EXPECT_EQ(listing_at(root, "d"), (std::vector<std::string>{"plain#0", "x#1", "y#2", "z#1", "z#2"}));
  next = -1;
  EXPECT_EQ(ysemove(root, "d\\y", 3, 2, root, "d\\plain", 7, &next, 0), ST_IS_NO_GENERATION);
  EXPECT_EQ(get_generation(root, "d\\y", 2), "z2");
  // Without a generation number an item does not go into a numbered
  // directory (a 4-character name would be read as a number there) ...
  // Nor does a copy replace one with the item or merge a directory into it.
  ASSERT_EQ(put(root, "abcd", "4"), ST_OK);
  ASSERT_EQ(put(root, "e\\wxyz", "4"), ST_OK);
  EXPECT_EQ(ysemove(root, "abcd", 4, 0, root, "d\\z", 3, &none, 0), ST_IS_NO_GENERATION);
  EXPECT_EQ(ysecopy(root, "abcd", 4, 0, root, "d\\z", 3, &none, 0), ST_IS_NO_GENERATION);
  EXPECT_EQ(ysecopy(root, "e", 1, 0, root, "d\\z", 3, nullptr, 0), ST_IS_NO_GENERATION);
  EXPECT_EQ(listing_at(root, "d"), (std::vector<std::string>{"plain#0", "x#1", "y#2", "z#1", "z#2"}));
  ASSERT_EQ(ysedel(root, "abcd", 4, nullptr, 0), ST_OK);
  ASSERT_EQ(ysedel(root, "e", 1, nullptr, 0), ST_OK);

  ASSERT_EQ(put(root, "a\\b\\x", "x"), ST_OK);
  EXPECT_EQ(ysemove(root, "a\\b", 3, 0, root, "a", 1, &none, 0), ST_IS_CHILD_IN_USE);
  EXPECT_EQ(get(root, "a\\b\\x"), "x");

  for (const char* kind : {"item", "directory"}) {
    SCOPED_TRACE(kind);
    const bool dir = kind[0] == 'd';
    std::int32_t number = -1;
    ASSERT_EQ(put_generation(root, "w", &number, "w1", OF_WRITE, dir ? KIND_DIRECTORY : KIND_ITEM), ST_OK);
    if (dir) {
      ASSERT_EQ(put(root, "w#1\\in", "w1", OF_WRITE | PATH_GENERATIONS), ST_OK);
    }
    ASSERT_EQ(ysecopy(root, "w", 1, number, root, "copied", 6, &none, 0), ST_OK);
    EXPECT_EQ(get(root, dir ? "copied\\in" : "copied"), "w1");
    host::item_information_record r{};
    ASSERT_EQ(yseinfo(root, &r, "copied", 6, 0, 0, 0x4), ST_OK);
    EXPECT_EQ(std::string(r.path, r.path_length), "\\copied");
    EXPECT_EQ(get(root, dir ? "w#1\\in" : "w#1", nullptr), "<" + std::to_string(ST_IS_NOT_FOUND) + ">");
    EXPECT_EQ(listing_at(root, ""), (std::vector<std::string>{"a#0", "copied#0", "d#0", "w#1"}));  // the source stays
    // The last generation moved away while the numbered directory is open:
    // the directory stays, empty, for the token on it.
    item_token* open_w = nullptr;
    ASSERT_EQ(yseopen(root, &open_w, "w", 1, nullptr, KIND_DIRECTORY, OF_READ, nullptr), ST_OK);
    ASSERT_EQ(ysedel(root, "copied", 6, nullptr, 0), ST_OK);
    ASSERT_EQ(ysemove(root, "w", 1, number, root, "copied", 6, &none, 0), ST_OK);
    EXPECT_EQ(listing(open_w), std::vector<std::string>{});
    EXPECT_EQ(yseclos(open_w, 0), ST_OK);
    EXPECT_EQ(get(root, dir ? "copied\\in" : "copied"), "w1");
    ASSERT_EQ(ysedel(root, "copied", 6, nullptr, 0), ST_OK);
    ASSERT_EQ(ysedel(root, "w", 1, nullptr, 0), ST_OK);
  }
  EXPECT_EQ(entries(root), 2u);
  EXPECT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(yseclos(root, 0), ST_OK);
}

}  // namespace
