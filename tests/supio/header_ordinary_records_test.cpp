// Header records kept among the data records: an open that changes the
// member (layer state 0x80) and is not closing adds them through the record
// layer as records of type "3" (the type word, the record, 8 zero bytes) on
// the member's data pages, in slots of generation 1; the type's descriptor
// takes their ids, and HDR_NOTE answers the record layer's current record.
// Members of type 0 refuse such adds; the close's own adds go to header
// pages.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/storage/record_compression.h"
#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"
#include "tests/supio/header_fixture.h"

namespace {

class header_ordinary_records_test : public header_test {
 protected:
  void SetUp() override {
    header_test::SetUp();
    // Slotted data pages: a stored record keeps its own length and a slot
    // entry with its generation byte.
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    shared()->member_type = '1';
    handle()->state |= host::HS_CHANGES;
  }
  void TearDown() override {
    if (m_ != nullptr) {
      handle()->state &= static_cast<std::uint16_t>(~host::HS_CHANGES);
      shared()->member_type = 0;
    }
    header_test::TearDown();
  }

  // The stored bytes and the slot entry of the record at id on its data
  // page.
  struct stored {
    std::vector<std::uint8_t> bytes;
    std::uint8_t flags = 0, generation = 0;
  };
  stored at(const host::record_id& id) {
    stored out;
    host::page_record* r = nullptr;
    EXPECT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(id.page), 0, &r), ST_OK);
    if (r == nullptr) return out;
    const std::uint8_t* e = r->buffer + 24 + 12 * (id.slot - 1u);
    const std::uint32_t offset = kiv::load_u32(e), length = kiv::load_u32(e + 4);
    out.bytes.assign(r->buffer + offset, r->buffer + offset + length);
    out.flags = e[8];
    out.generation = e[9];
    EXPECT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    return out;
  }
  const host::header_type_descriptor* descriptor(std::int32_t type) {
    for (std::int16_t i = 0; i < shared()->type_count; ++i)
      if (shared()->types[i].type == type) return &shared()->types[i];
    return nullptr;
  }
  // HDR_NOTE's answer as page:slot:generation:type.
  std::string noted() {
    std::uint8_t id[8] = {};
    const status_t st = call(host::HDR_NOTE, 0, "", 0, id);
    if (st != ST_OK) return "status " + std::to_string(st);
    const host::record_id r = recs::from_caller(id);
    return std::to_string(r.page) + ":" + std::to_string(r.slot) + ":" + std::to_string(id[6]) + ":" +
           std::to_string(last_.type);
  }
};

TEST_F(header_ordinary_records_test, records_go_to_data_pages_with_the_type_word_and_generation_1) {
  const std::int32_t records_before = shared()->header_records;
  const std::int16_t types_before = shared()->types_in_use;
  ASSERT_EQ(call(host::HDR_ADD, 9, "ordinary-9"), ST_OK);
  const host::record_id first = handle()->current;
  EXPECT_EQ(shared()->member_type, '1') << "the member's type is put back";
  EXPECT_EQ(shared()->header_page_count, 0) << "no header page is made";
  EXPECT_GE(first.page, 2u) << "a data page";

  const stored s = at(first);
  std::vector<std::uint8_t> expected(4 + 10 + 8, 0);
  kiv::store_u32(expected.data(), 9);
  const std::string text = "ordinary-9";
  std::copy(text.begin(), text.end(), expected.begin() + 4);
  EXPECT_EQ(s.bytes, expected);
  EXPECT_EQ(s.generation, 1);
  EXPECT_EQ(s.flags & 0x03, 0) << "a live record";

  // NOTE answers the record layer's record, generation 1, and the type.
  EXPECT_EQ(noted(), std::to_string(first.page) + ":" + std::to_string(first.slot) + ":1:9");

  ASSERT_EQ(call(host::HDR_ADD, 9, "second"), ST_OK);
  const host::record_id second = handle()->current;
  const host::header_type_descriptor* d = descriptor(9);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->first.page, first.page);
  EXPECT_EQ(d->first.slot, first.slot);
  EXPECT_EQ(d->last.page, second.page);
  EXPECT_EQ(d->last.slot, second.slot);
  EXPECT_EQ(d->first.generation, 0) << "ids in the tables carry generation 0";
  EXPECT_EQ(shared()->header_records, records_before + 2);
  EXPECT_EQ(shared()->types_in_use, types_before + 1);
  EXPECT_EQ(shared()->longest_header, 10);
  EXPECT_NE(shared()->transform_flags & host::TF_DIRECTORY_CHANGED, 0);
  EXPECT_NE(handle()->request_state & host::RQ_HEADER_CHANGED, 0u);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

// The cursor's own current record outranks the record layer's: a record a
// walk found is noted until an ordinary add makes the added one current.
TEST_F(header_ordinary_records_test, note_answers_the_cursor_record_then_the_added_one) {
  handle()->state &= static_cast<std::uint16_t>(~host::HS_CHANGES);
  ASSERT_EQ(call(host::HDR_ADD, 4, "on a header page"), ST_OK);
  const host::record_id on_page = handle()->header->current;
  handle()->state |= host::HS_CHANGES;
  EXPECT_EQ(noted(), std::to_string(on_page.page) + ":" + std::to_string(on_page.slot) + ":1:4");
  ASSERT_EQ(call(host::HDR_ADD, 6, "ordinary"), ST_OK);
  EXPECT_EQ(noted(), std::to_string(handle()->current.page) + ":" + std::to_string(handle()->current.slot) +
                         ":1:6");
  // Without the state bit a cursor without a record notes nothing.
  handle()->state &= static_cast<std::uint16_t>(~host::HS_CHANGES);
  EXPECT_EQ(noted(), "status " + std::to_string(host::RS_NOT_SUPPORTED));
}

TEST_F(header_ordinary_records_test, a_transformed_member_stores_the_encoded_form) {
  ASSERT_EQ(platform::attach_record_transform(m_, 0x2345), ST_OK);
  ASSERT_EQ(call(host::HDR_ADD, 12, "secret"), ST_OK);
  const stored s = at(handle()->current);
  // The stand-in transform's frame: an 8-byte prefix, the record, 8 bytes.
  ASSERT_EQ(s.bytes.size(), 8u + 6u + 8u);
  host::transform_request tr{};
  tr.handle_or_output = handle();
  tr.input = s.bytes.data();
  tr.length = static_cast<std::int32_t>(s.bytes.size());
  tr.kind = host::TRANSFORM_DECODE_HEADER;
  ASSERT_EQ(host::yzrtran(&tr), ST_OK);
  ASSERT_NE(tr.output, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tr.output), static_cast<std::size_t>(tr.length)), "secret");
  std::uint8_t head[4];
  ASSERT_TRUE(recs::stored_head(handle(), s.bytes.data(), head));
  EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(head)), 12);
  EXPECT_EQ(s.generation, 1);
}

// What refuses an ordinary add, and whether the refusal marks the member
// damaged; the member's type is put back after every one.
TEST_F(header_ordinary_records_test, refusals_keep_the_member_type_and_mark_only_failed_adds) {
  struct {
    const char* what;
    std::uint8_t member_type;
    status_t allocate;
    status_t want;
    bool damaged;
  } const cases[] = {
      {"a member of type 0 keeps header records on header pages only", 0, 0, host::RS_NOT_SUPPORTED, false},
      {"the record layer cannot place the record", '1', 0x80001234, 0x80001234, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    shared()->member_type = 0;
    handle()->state &= static_cast<std::uint16_t>(~host::HS_CHANGES);
    fresh_member(++n);
    ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK) << c.what;
    ASSERT_EQ(call(host::HDR_INIT), ST_OK) << c.what;
    ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    shared()->member_type = c.member_type;
    handle()->state |= host::HS_CHANGES;
    platform::engine_record(host()).allocate_status = c.allocate;
    const std::int32_t records = shared()->header_records;
    EXPECT_EQ(call(host::HDR_ADD, 3, "refused"), c.want) << c.what;
    platform::engine_record(host()).allocate_status = 0;
    EXPECT_EQ(shared()->member_type, c.member_type) << c.what;
    EXPECT_EQ((shared()->state & host::MS_DAMAGED) != 0, c.damaged) << c.what;
    EXPECT_EQ(shared()->header_records, records) << c.what;
    EXPECT_EQ(shared()->first_other_page, 0u) << c.what;
    shared()->state &= ~host::MS_DAMAGED;
    ASSERT_EQ(call(host::HDR_TERM), ST_OK) << c.what;
  }
}

// A closing open's adds (index metadata among them) go to header pages.
TEST_F(header_ordinary_records_test, a_closing_open_adds_to_header_pages) {
  handle()->request_state |= host::RQ_CLOSING;
  ASSERT_EQ(call(host::HDR_ADD, -6, "index metadata"), ST_OK);
  handle()->request_state &= ~host::RQ_CLOSING;
  EXPECT_EQ(shared()->header_page_count, 1);
  EXPECT_EQ(shared()->first_other_page, 0u) << "nothing went to a data page";
}

// A type whose descriptor names a record on a data page is no damage: a
// closing open's add of the type finds header-page space, and a walk of it
// reads the header pages (data pages are not walked).
TEST_F(header_ordinary_records_test, a_type_with_records_on_data_pages_still_adds_and_walks_on_header_pages) {
  ASSERT_EQ(call(host::HDR_ADD, 9, "on a data page"), ST_OK);
  ASSERT_EQ(descriptor(9)->first.page, handle()->current.page);
  handle()->request_state |= host::RQ_CLOSING;
  ASSERT_EQ(call(host::HDR_ADD, 9, "on a header page"), ST_OK);
  handle()->request_state &= ~host::RQ_CLOSING;
  EXPECT_EQ(shared()->header_page_count, 1);
  EXPECT_EQ(walk(9), std::vector<std::string>{"9:on a header page"});
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

// An in-place commit writes nothing: a record given in the open's record
// buffer is encoded first, one given elsewhere is not; without a space
// handed out the commit is refused and marks nothing.
TEST_F(header_ordinary_records_test, an_in_place_commit_encodes_the_record_buffer_only) {
  ASSERT_EQ(platform::attach_record_transform(m_, 0x77), ST_OK);
  std::uint8_t buffer[16] = {'b', 'u', 'f'};
  host::header_record_state* st = handle()->header;
  st->caller_buffer = buffer;
  st->caller_size = sizeof buffer;

  auto in_place = [&](std::uint8_t* record) {
    last_ = host::header_record_request{};
    last_.open = &m_->open;
    last_.code = host::HDR_ADD;
    last_.type = 8;
    last_.record = record;
    last_.length = 3;
    last_.sub_code = host::HDR_SUB_IN_PLACE;
    return recs::yzrhset(&last_);
  };
  EXPECT_EQ(in_place(buffer), host::RS_NOT_SUPPORTED) << "no space handed out yet";
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);

  ASSERT_EQ(call(host::HDR_ADD, 8, "abc"), ST_OK);
  std::uint8_t space[32] = {};
  st->space = space;  // the space of a record handed out before
  auto& counts = platform::engine_record(host()).counts;
  const int before = counts["yzrtran"];
  const std::int32_t records = shared()->header_records;
  std::uint8_t other[3] = {'x', 'y', 'z'};
  handle()->request_state &= ~host::RQ_HEADER_CHANGED;
  ASSERT_EQ(in_place(other), ST_OK);
  EXPECT_EQ(counts["yzrtran"], before) << "a record outside the buffer is not encoded";
  EXPECT_NE(handle()->request_state & host::RQ_HEADER_CHANGED, 0u);
  ASSERT_EQ(in_place(buffer), ST_OK);
  EXPECT_EQ(counts["yzrtran"], before + 1);
  EXPECT_EQ(shared()->header_records, records) << "an in-place commit adds no record";
  EXPECT_TRUE(std::all_of(space, space + sizeof space, [](std::uint8_t b) { return b == 0; }));
  st->space = nullptr;
  st->caller_buffer = nullptr;
  st->caller_size = 0;
}

}  // namespace
