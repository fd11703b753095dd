// The stand-in's record transform and header records of members whose
// records pass through it: stored encoded in the transform's widths, read
// back decoded, before and after a reopen.
#include <string>
#include <vector>

#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"
#include "tests/supio/header_fixture.h"

namespace {

constexpr std::uint32_t KEY = 0x1234;

class record_transform_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    ASSERT_EQ(platform::attach_record_transform(m_, KEY), ST_OK);
  }

  status_t transform(std::int32_t kind, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    host::transform_request r{};
    r.handle_or_output = handle();
    r.input = in.data();
    r.length = static_cast<std::int32_t>(in.size());
    r.kind = kind;
    status_t st = host::yzrtran(&r);
    out.clear();
    if (r.output != nullptr) out.assign(r.output, r.output + r.length);
    return st;
  }
};

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The transform really changes the bytes, and each encode has its decode.
// The reference is the plain input, never the code's own earlier output.
TEST_F(record_transform_test, encodes_and_decodes_by_kind) {
  const std::vector<std::uint8_t> plain = bytes("The quick brown fox, 0123456789");
  std::vector<std::uint8_t> encoded, decoded;
  ASSERT_EQ(transform(host::TRANSFORM_RECORD, plain, encoded), ST_OK);
  ASSERT_EQ(encoded.size(), plain.size());
  EXPECT_NE(encoded, plain);
  ASSERT_EQ(transform(host::TRANSFORM_DECODE, encoded, decoded), ST_OK);
  EXPECT_EQ(decoded, plain);

  // Kind 264 frames the record as a stored header record of the last
  // add's type; kind 260 takes the frame off, kind 68 decodes the type.
  handle()->header->add_type = -6;
  ASSERT_EQ(transform(host::TRANSFORM_TYPE3, plain, encoded), ST_OK);
  ASSERT_EQ(encoded.size(), platform::TRANSFORM_PREFIX + plain.size() + platform::TRANSFORM_SUFFIX);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.end() - 8, encoded.end()), std::vector<std::uint8_t>(8, 0));
  ASSERT_EQ(transform(host::TRANSFORM_DECODE_HEADER, encoded, decoded), ST_OK);
  EXPECT_EQ(decoded, plain);
  ASSERT_EQ(transform(host::TRANSFORM_DECODE, std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + 4),
                      decoded),
            ST_OK);
  EXPECT_EQ(static_cast<std::int32_t>(kiv::load_u32(decoded.data())), -6);

  // Another key gives other bytes.
  ASSERT_EQ(transform(host::TRANSFORM_RECORD, plain, encoded), ST_OK);
  const std::vector<std::uint8_t> first = encoded;
  fresh_member(2);
  ASSERT_EQ(platform::attach_record_transform(m_, KEY + 1), ST_OK);
  ASSERT_EQ(transform(host::TRANSFORM_RECORD, plain, encoded), ST_OK);
  EXPECT_NE(encoded, first);
}

TEST_F(record_transform_test, bad_requests_get_a_status) {
  std::vector<std::uint8_t> out;
  const struct {
    std::int32_t kind;
    std::size_t length;
    status_t expected;
  } cases[] = {
      {host::TRANSFORM_DECODE_HEADER, 15, host::RS_FORMAT},  // shorter than its frame
      {host::TRANSFORM_DECODE_HEADER, 16, ST_OK},            // an empty record
      {99, 4, host::RS_NOT_SUPPORTED},
      {host::TRANSFORM_RELEASE_KEY, 0, ST_OK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transform(c.kind, std::vector<std::uint8_t>(c.length, 7), out), c.expected) << c.kind;
  host::transform_request r{};
  r.handle_or_output = handle();
  r.kind = host::TRANSFORM_RECORD;
  r.length = -1;
  EXPECT_EQ(host::yzrtran(&r), host::RS_FORMAT);
  r.length = 4;  // no input
  EXPECT_EQ(host::yzrtran(&r), host::RS_FORMAT);
  EXPECT_EQ(r.output, nullptr);
  // A key of 0 or past 16 bits, or a member that already holds records in
  // plain form, takes no transform.
  EXPECT_EQ(platform::attach_record_transform(m_, 0), host::RS_NOT_SUPPORTED);
  EXPECT_EQ(platform::attach_record_transform(m_, 0x10000), host::RS_NOT_SUPPORTED);
  fresh_member(3);
  add_records(1);
  EXPECT_EQ(platform::attach_record_transform(m_, KEY), host::RS_NOT_SUPPORTED);
  // Members without the transform are not transformed at all.
  EXPECT_EQ(transform(host::TRANSFORM_RECORD, bytes("abc"), out), ST_OK);
  EXPECT_TRUE(out.empty());
}

class transformed_header_test : public header_test {
 protected:
  void SetUp() override {
    header_test::SetUp();
    ASSERT_EQ(platform::attach_record_transform(m_, KEY), ST_OK);
  }
  // The stored bytes of header record id on its page, as the file holds them.
  std::vector<std::uint8_t> stored(const host::record_id& id) {
    host::page_record* r = nullptr;
    EXPECT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(id.page), 0, &r), ST_OK);
    const std::uint8_t* e = r->buffer + 24 + 12 * (id.slot - 1);
    std::vector<std::uint8_t> out(r->buffer + kiv::load_u32(e), r->buffer + kiv::load_u32(e) + kiv::load_u32(e + 4));
    EXPECT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
    return out;
  }
};

TEST_F(transformed_header_test, records_are_stored_encoded_in_the_transforms_widths_and_read_back_decoded) {
  const struct {
    std::int32_t type;
    std::string text;
  } adds[] = {{5, "five-a"}, {7, "seven"}, {-6, std::string(300, 'm')}, {5, "five-b"}, {5, ""}};
  for (const auto& a : adds) ASSERT_EQ(call(host::HDR_ADD, a.type, a.text), ST_OK) << a.type;
  EXPECT_EQ(walk(5), (std::vector<std::string>{"5:five-a", "5:five-b", "5:"}));
  EXPECT_EQ(walk(-6), (std::vector<std::string>{"-6:" + std::string(300, 'm')}));
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:five-a", "7:seven", "5:five-b", "5:"}));

  // A new extension page starts its free area at the transform's offset;
  // each slot costs the transform's overhead; the stored record is the
  // 8-byte prefix, the encoded record and 8 zero bytes.
  ASSERT_EQ(shared()->header_page_count, 1);
  std::int32_t used = 0;
  for (const auto& a : adds)
    used += platform::TRANSFORM_SLOT_OVERHEAD + platform::TRANSFORM_PREFIX +
            static_cast<std::int32_t>(a.text.size()) + platform::TRANSFORM_SUFFIX;
  EXPECT_EQ(shared()->header_free[0], static_cast<std::int32_t>(PAGE) - platform::TRANSFORM_FIRST_FREE - used);
  const host::record_id first{shared()->header_pages[0], 1, 0, 0};
  const std::vector<std::uint8_t> s = stored(first);
  ASSERT_EQ(s.size(), 8u + 6u + 8u);
  EXPECT_NE(static_cast<std::int32_t>(kiv::load_u32(s.data())), 5) << "the type word is encoded";
  EXPECT_EQ(std::string(s.begin() + 8, s.begin() + 14).find("five"), std::string::npos) << "the record is encoded";
  EXPECT_EQ(std::vector<std::uint8_t>(s.end() - 8, s.end()), std::vector<std::uint8_t>(8, 0));

  // A record changed where HDR_NEXT handed it out (a decoded copy) goes
  // back encoded when the caller marks the page changed.
  ASSERT_EQ(call(host::HDR_POINT, 5, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  ASSERT_EQ(last_.length, 6);
  std::memcpy(last_.record, "FIVE-A", 6);
  ASSERT_EQ(call(host::HDR_UPDATE_LATER), ST_OK);
  EXPECT_EQ(walk(5), (std::vector<std::string>{"5:FIVE-A", "5:five-b", "5:"}));

  // Note, point and delete work on the encoded records.
  ASSERT_EQ(call(host::HDR_POINT, 7, "", host::HDR_SUB_BEFORE_FIRST), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  std::uint8_t id[8];
  ASSERT_EQ(call(host::HDR_NOTE, 0, "", 0, id), ST_OK);
  ASSERT_EQ(call(host::HDR_POINT, 0, "", 0, id), ST_OK);
  ASSERT_EQ(call(host::HDR_NEXT), ST_OK);
  EXPECT_EQ(returned(), "seven");
  EXPECT_EQ(last_.type, 7);
  handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
  ASSERT_EQ(call(host::HDR_DELETE), ST_OK);
  handle()->lock_bits &= static_cast<std::uint16_t>(~host::HL_NO_MEMBER_LOCK);
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), (std::vector<std::string>{"5:FIVE-A", "5:five-b", "5:"}));
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);

  // The member keeps its transform: a reopen reads the records back.
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  reopen(true);
  EXPECT_EQ(platform::record_transform_key(*shared()), KEY);
  ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  EXPECT_EQ(walk(5), (std::vector<std::string>{"5:FIVE-A", "5:five-b", "5:"}));
  EXPECT_EQ(walk(-6), (std::vector<std::string>{"-6:" + std::string(300, 'm')}));
}

TEST_F(transformed_header_test, extension_pages_and_their_directory_continuations_survive_a_reopen) {
  // Enough records for six extension pages: the directory needs a
  // continuation, stored with an encoded type word like every record.
  std::vector<std::string> expected;
  for (int i = 0; i < 36; ++i) {
    std::string text(140, static_cast<char>('a' + i % 26));
    ASSERT_EQ(call(host::HDR_ADD, 3, text), ST_OK) << i;
    expected.push_back("3:" + text);
  }
  ASSERT_GE(shared()->header_page_count, 5);
  const std::int16_t pages = shared()->header_page_count;
  ASSERT_EQ(call(host::HDR_TERM), ST_OK);
  reopen(true);
  ASSERT_EQ(call(host::HDR_LOAD_DIRECTORY), ST_OK);
  ASSERT_EQ(call(host::HDR_INIT), ST_OK);
  EXPECT_EQ(shared()->header_page_count, pages);
  EXPECT_EQ(walk(3), expected);
  EXPECT_EQ(walk(host::HDR_ALL_TYPES), expected) << "no continuation is read as a record";
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);
}

// A transform that fails fails the add and marks the member, as a failed
// encoding must; nothing of the record is stored.
TEST_F(transformed_header_test, a_failing_transform_fails_the_add) {
  platform::engine_record(host()).transform_status = 0x80001234;
  EXPECT_EQ(call(host::HDR_ADD, 5, "x"), static_cast<status_t>(0x80001234));
  platform::engine_record(host()).transform_status = 0;
  EXPECT_EQ(shared()->header_records, 0);
  EXPECT_NE(shared()->state & host::MS_DAMAGED, 0u);
}

}  // namespace
