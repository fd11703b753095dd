/*
 * Wraps the open, transfer and close calls on tokens so that a test can deal in paths and whole
 * byte strings. open_file makes the opening and open_root a token on its root, and that token is
 * the directory argument of the path helpers. Each path helper that opens a token closes it again
 * before it returns. Failures come back as a status, as "<status>" text in place of contents, or
 * as a failed expectation.
 */
#include "tests/itemstore/routines_fixture.h"

#include "host/item_store_records.h"
#include "host/where_stack.h"
#include "runtime/support/bytes.h"

using namespace pages;

void routines_test::TearDown() { store_test::TearDown(); }

status_t routines_test::open_file(std::uint32_t mode, pages::open_store** os, std::uint32_t page_size,
                                   const std::string& member) {
  host::store_open_request r{};
  r.library_reference[0] = 7;
  r.name_length = static_cast<std::int16_t>(member.size());
  std::memcpy(r.member_name, member.data(), member.size());
  r.mode = mode;
  r.page_size = page_size;
  return yseopis(&r, os);
}

item_token* routines_test::open_root(pages::open_store* os, std::uint32_t flags) {
  item_token* t = nullptr;
  EXPECT_EQ(yseopen(os, &t, nullptr, 0, nullptr, KIND_ROOT, flags, nullptr), ST_OK);
  return t;
}

item_token* routines_test::new_store(std::uint32_t page_size, std::uint32_t root_flags) {
  pages::open_store* os = nullptr;
  EXPECT_EQ(open_file(host::STORE_OUTPUT, &os, page_size), ST_OK);
  // EXPECT_EQ records a failed open but does not stop the test, so the null pointer has to be
  // caught here before open_root uses it.
  if (os == nullptr) return nullptr;
  return open_root(os, root_flags);
}

status_t routines_test::put(item_token* dir, const std::string& path, const std::string& bytes, std::uint32_t flags) {
  item_token* t = nullptr;
  status_t st = yseopen(dir, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_ITEM, flags, nullptr);
  if (st_failed(st)) return st;
  st = ysewrit(t, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data());
  // The token is closed even when the write failed. The write's status then takes precedence, and
  // the close's status is returned only after a good write.
  status_t closed = yseclos(t, 0);
  return st_failed(st) ? st : closed;
}

std::string routines_test::get(item_token* dir, const std::string& path, status_t* out) {
  item_token* t = nullptr;
  status_t st = yseopen(dir, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_ITEM, OF_READ,
                        nullptr);
  std::string bytes;
  if (!st_failed(st)) {
    // The token's total sizes the buffer before the read, so one call fetches the whole item. For
    // an empty item the read is skipped and the status of the open stands.
    std::uint32_t n = t->total;
    bytes.resize(n);
    if (n > 0) st = yseread(t, "*S", static_cast<std::int32_t>(n), bytes.data());
    status_t closed = yseclos(t, 0);
    if (!st_failed(st)) st = closed;
  }
  if (out != nullptr) *out = st;
  // A failure becomes text, for example "<8>" for status 8, so a comparison with the expected
  // bytes shows it. An item could hold that same text, so pass out where the two must be told
  // apart.
  return st_failed(st) ? "<" + std::to_string(st) + ">" : bytes;
}

status_t routines_test::mkdir(item_token* dir, const std::string& path) {
  item_token* t = nullptr;
  status_t st = yseopen(dir, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_DIRECTORY,
                        OF_UPDATE, nullptr);
  if (st_failed(st)) return st;
  return yseclos(t, 0);
}

std::vector<std::string> routines_test::list(item_token* dir, const std::string& path) {
  item_token* t = nullptr;
  std::vector<std::string> names;
  status_t opened = yseopen(dir, &t, path.data(), static_cast<std::int32_t>(path.size()), nullptr, KIND_DIRECTORY,
                            OF_READ, nullptr);
  if (st_failed(opened)) return {"<" + std::to_string(opened) + ">"};
  std::uint8_t record[ENTRY_RECORD_SIZE];
  status_t st;
  // Each read delivers one entry record: the kind at byte 0, the name's length at byte 2 and the
  // name from byte 36.
  while ((st = yseread(t, "D", record)) == ST_OK) {
    std::string name(reinterpret_cast<char*>(record + 36), kiv::load_u16(record + 2));
    if (kiv::load_u16(record) == KIND_DIRECTORY) name += "/";
    names.push_back(name);
  }
  // ST_IS_END is the normal way out of the loop. With another status the names read so far are
  // kept and the status follows them as a last element.
  if (st != ST_IS_END) names.push_back("<" + std::to_string(st) + ">");
  yseclos(t, 0);
  return names;
}

std::uint32_t routines_test::length_of(item_token* dir, const std::string& path) {
  host::item_information_record r{};
  status_t st = yseinfo(dir, &r, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x80);
  EXPECT_EQ(st, ST_OK);
  return r.length;
}
