#include "supio/header_records.h"

#include <string>
#include <vector>

#include "runtime/support/bytes.h"
#include "tests/supio/header_fixture.h"

namespace {

class header_records_test : public header_test {
 protected:
  // Every record a walk of type (or of every type) returns, as "type:text".
  std::vector<std::string> walk(std::int32_t type) {
    std::vector<std::string> out;
    EXPECT_EQ(call(host::HDR_POINT, type, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
    status_t st;
    while ((st = call(host::HDR_NEXT)) == ST_OK) {
      std::int32_t stored = static_cast<std::int32_t>(kiv::load_u32(last_.record - 4));
      out.push_back(std::to_string(stored) + ":" + returned());
    }
    EXPECT_EQ(st, host::RS_END);
    return out;
  }
  const host::header_type_descriptor* descriptor(std::int32_t type) {
    for (std::int16_t i = 0; i < shared()->type_count; ++i)
      if (shared()->types[i].type == type) return &shared()->types[i];
    return nullptr;
  }

};

TEST_F(header_records_test, add_walk_note_point_and_delete) {
  ASSERT_EQ(call(host::HDR_ADD, 5, "five-a"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 7, "seven"), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 5, "five-b"), ST_OK);
  EXPECT_EQ(shared()->header_records, 3);
  EXPECT_EQ(shared()->types_in_use, 7 + 2);  // a new member counts its 7 default types
  EXPECT_EQ(walk(5), (std::vector<std::string>{"5:five-a", "5:five-b"}));
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five-a", "7:seven", "5:five-b"}));
  EXPECT_EQ(walk(9), std::vector<std::string>{});
  EXPECT_EQ(descriptor(9), nullptr) << "a walk of a type without records leaves no descriptor";

  // Note the second record of type 5, then point at it again.
  ASSERT_EQ(call(host::HDR_POINT, 5, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  std::uint8_t id[8];
  ASSERT_EQ(call(host::HDR_NOTE, 0, "", 0, id), ST_OK);
  EXPECT_EQ(last_.type, 5);
  EXPECT_EQ(id[6], 1) << "generation";
  ASSERT_EQ(call(host::HDR_POINT, 0, "", 0, id), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  EXPECT_EQ(returned(), "five-b");
  // A stale generation fails at the pointed id.
  id[6] = 9;
  ASSERT_EQ(call(host::HDR_POINT, 0, "", 0, id), ST_OK);
  EXPECT_EQ(call(host::HDR_NEXT), host::RS_DELETED);
  // Bad ids: page 0, slot 0, a slot past the header area of page 1, the
  // directory's slot, a page that is no header page.
  const std::pair<std::uint32_t, std::uint16_t> bad[] = {{0, 4}, {2, 0}, {1, 5}, {1, 3}, {1, 1}, {9, 1}};
  for (auto [page, slot] : bad) {
    big_endian(page, slot, id);
    EXPECT_EQ(call(host::HDR_POINT, 0, "", 0, id), host::RS_OUT_OF_RANGE) << page << ":" << slot;
  }
  EXPECT_EQ(call(host::HDR_POINT, 5, "", 0x0002), host::RS_OUT_OF_RANGE);

  // Deleting the only record of type 7 removes its descriptor and leaves the
  // cursor after the last record; the open must not take the member lock.
  ASSERT_EQ(call(host::HDR_POINT, 7, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  EXPECT_EQ(call(host::HDR_DELETE), host::RS_NOT_SUPPORTED);
  handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
  ASSERT_EQ(call(host::HDR_DELETE), ST_OK);
  EXPECT_EQ(call(host::HDR_DELETE), host::RS_NOT_SUPPORTED) << "no current record";
  EXPECT_EQ(descriptor(7), nullptr);
  EXPECT_EQ(shared()->types_in_use, 7 + 1);
  EXPECT_EQ(shared()->header_records, 2);
  EXPECT_EQ(handle()->header->current.page, 0u);
  EXPECT_EQ(handle()->header->current.slot, host::SLOT_AFTER_LAST);
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five-a", "5:five-b"}));
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

TEST_F(header_records_test, refusals_leave_the_member_sound) {
  const struct {
    std::uint16_t code;
    std::int32_t type;
    std::int32_t length;
    status_t expected;
  } cases[] = {
      {host::HDR_ADD, 5, 1989, host::RS_FORMAT},
      {host::HDR_ADD, 5, -1, host::RS_FORMAT},
      {host::HDR_ADD, -6, 2000, host::RS_FORMAT},  // past the page
      {host::HDR_ADD, -6, 900, ST_OK},             // internal types may be longer
      {host::HDR_ADD, 5, 1988 - 1100, ST_OK},
      {host::HDR_INIT, 0, 0, host::RS_NOT_SUPPORTED},
      {9, 0, 0, host::RS_BAD_CODE},
  };
  std::string big(2000, 'x');
  for (const auto& c : cases) {
    last_ = host::header_record_request{};
    last_.open = &m_->open;
    last_.code = c.code;
    last_.type = c.type;
    last_.record = reinterpret_cast<std::uint8_t*>(big.data());
    last_.length = c.length;
    EXPECT_EQ(recs::yzrhset(&last_), c.expected) << c.code << " " << c.type << " " << c.length;
    EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u) << c.length;
  }
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  EXPECT_EQ(call(host::HDR_TERM), host::RS_NOT_SUPPORTED);
  // Without a pinned header page the later update has nothing to mark: the
  // member is marked damaged, as the service's callers rely on.
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  EXPECT_EQ(call(host::HDR_UPDATE_LATER), host::RS_NOT_SUPPORTED);
  EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u);
}

TEST_F(header_records_test, extension_pages_fill_reuse_and_survive_a_reopen_among_data_pages) {
  // A fresh page: all of a 1024-byte page but its header and one entry.
  ASSERT_EQ(call(host::HDR_ADD, 3, "a"), ST_OK);
  ASSERT_EQ(shared()->header_page_count, 1);
  const std::uint32_t first_page = shared()->header_pages[0];
  EXPECT_EQ(shared()->header_free[0], 1024 - 36 - 12 - 13);
  add_records(40);  // data pages after the header page
  std::vector<std::string> expected{"3:a"};
  for (int i = 0; i < 12; ++i) {
    std::string text(100, static_cast<char>('b' + i));
    ASSERT_EQ(call(host::HDR_ADD, 3, text), ST_OK) << i;
    expected.push_back("3:" + text);
  }
  EXPECT_GE(shared()->header_page_count, 2);
  EXPECT_EQ(walk(3), expected);

  // Delete the second record, then add with reuse: the lowest deleted slot
  // comes back with its generation raised.
  handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
  ASSERT_EQ(call(host::HDR_POINT, 3, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  ASSERT_EQ(call(host::HDR_DELETE), ST_OK);
  EXPECT_EQ(call(host::HDR_DELETE), host::RS_DELETED);
  expected.erase(expected.begin() + 1);
  ASSERT_EQ(call(host::HDR_ADD, 3, "reused", host::HDR_SUB_REUSE), ST_OK);
  std::uint8_t id[8];
  ASSERT_EQ(call(host::HDR_NOTE, 0, "", 0, id), ST_OK);
  EXPECT_EQ(recs::from_caller(id).page, first_page);
  EXPECT_EQ(recs::from_caller(id).slot, 2);
  EXPECT_EQ(id[6], 2) << "generation raised on reuse";
  expected.insert(expected.begin() + 1, "3:reused");
  EXPECT_EQ(walk(3), expected);
  handle()->lock_bits &= static_cast<std::uint16_t>(~host::HL_NO_MEMBER_LOCK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);

  // Data reads pass over the header pages, before and after a reopen; the
  // reopened member rebuilds its tables from its pages.
  reopen(true);
  std::uint64_t deleted = 1;
  ASSERT_EQ(platform::count_deleted_records(m_, deleted), ST_OK);
  EXPECT_EQ(deleted, 0u);
  int n = 0;
  for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT)) {
    EXPECT_EQ(x_of(q.record), ++n);
  }
  EXPECT_EQ(n, 40);
  ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  EXPECT_EQ(walk(3), expected);
  EXPECT_EQ(shared()->header_pages[0], first_page);
}

TEST_F(header_records_test, processing_started_without_a_load_still_knows_every_header_page) {
  ASSERT_EQ(call(host::HDR_ADD, 2, "old"), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  reopen(true);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);  // no HDR_LOAD_DIRECTORY first
  ASSERT_EQ(call(host::HDR_ADD, 2, "new"), ST_OK);
  EXPECT_EQ(shared()->header_page_count, 1) << "the old page takes the new record";
  EXPECT_EQ(walk(2), (std::vector<std::string>{"2:old", "2:new"}));
}

TEST_F(header_records_test, a_corrupt_header_page_gets_a_status) {
  ASSERT_EQ(call(host::HDR_ADD, 4, "x"), ST_OK);
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  const std::uint32_t page = shared()->header_pages[0];
  // Slot 1 holds the record, slot 2 (+36) describes the free area; a value
  // of 0x80000000 + k stands for the free area's offset + k.
  constexpr std::uint32_t FREE = 0x80000000;
  const struct {
    std::uint32_t offset;
    std::uint32_t value;
  } cases[] = {
      {18, 0x7000},      // slot count past the page
      {24, 0x00FFFFF0},  // record area past the page
      {28, 0xFFFF0},     // record length past the page
      {24, 30},          // record area over the slot entries
      {24, FREE + 4},    // record area starting inside the free area
      {24, FREE},        // record area at the free area's start
      {40, PAGE},        // free area past the page
      {36, 40},          // free area over the slot entries
  };
  for (const auto& c : cases) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    std::vector<std::uint8_t> saved(r->buffer, r->buffer + PAGE);
    const std::uint32_t value = c.value >= FREE ? kiv::load_u32(r->buffer + 36) + (c.value - FREE) : c.value;
    if (c.offset == 18)
      kiv::store_u16(r->buffer + c.offset, static_cast<std::uint16_t>(value));
    else
      kiv::store_u32(r->buffer + c.offset, value);
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    shared()->state = 0;
    ASSERT_EQ(call(host::HDR_INIT), ST_OK);
    EXPECT_TRUE(st_failed(call(host::HDR_POINT, 4, "", host::HDR_SUB_BEFORE_FIRST)) ||
                st_failed(call(host::HDR_NEXT)))
        << c.offset;
    // Reaching the record by its id and deleting it never work on the
    // damaged page (a delete shifted areas over the page's start).
    std::uint8_t id[8];
    recs::to_caller(host::record_id{page, 1, 0, 0}, id);
    call(host::HDR_POINT, 0, "", 0, id);
    EXPECT_TRUE(st_failed(call(host::HDR_NEXT))) << c.offset;
    handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
    EXPECT_TRUE(st_failed(call(host::HDR_DELETE))) << c.offset;
    handle()->lock_bits &= static_cast<std::uint16_t>(~host::HL_NO_MEMBER_LOCK);
    EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u) << c.offset;
    call(host::HDR_TERM);
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    std::copy(saved.begin(), saved.end(), r->buffer);
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  }
  shared()->state = 0;
}

}  // namespace
