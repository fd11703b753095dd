// The stored form of a user format: byte layout, round trip, and damaged
// streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/status.h"
#include "output/format_stream.h"
#include "platform/supervisor/session_tables.h"
#include "runtime/support/bytes.h"
#include "tests/support/host_fixture.h"

namespace {

// Encodes rows into the byte stream of a user format and parses such streams back, checking
// offsets, round trip and the answers for damaged input. The fixture's row and rows build the
// input, and collect is the sink the parser calls with each finished range. The sink's context
// both gathers the rows and supplies the status it answers, so one helper serves the good and the
// refusing case. Damaged streams are made by cutting or patching a good one, or by building a
// range by hand with put_text.
class format_stream_test : public host_test {
 protected:
  static qis::format_control_row row(const char* start, const char* end, const char* label) {
    qis::format_control_row r;
    // The blank fill has to come before the assignments, because it overwrites the numeric fields
    // too. Texts not set here, such as prefix and hlo, stay blank.
    std::memset(&r, ' ', sizeof r);
    r.minimum = 1, r.maximum = 40, r.default_length = 8, r.length = 12;
    r.fuzz = 1e-12;
    r.multiplier = 0, r.no_edit = 0;
    r.type[0] = 'N';
    std::memcpy(r.start, start, std::strlen(start));
    std::memcpy(r.end, end, std::strlen(end));
    std::memcpy(r.label, label, std::strlen(label));
    r.start_exclusion[0] = 'N', r.end_exclusion[0] = 'Y';
    return r;
  }
  std::vector<qis::format_control_row> rows() {
    return {row("1", "5", "low"), row("5", "10", "mid"), row("10", "HIGH", "high")};
  }
  struct collected {
    std::vector<qis::format_control_row> rows;
    status_t answer = ST_OK;
  };
  static status_t collect(void* context, qis::format_control_row* r) {
    auto* c = static_cast<collected*>(context);
    // The row is copied because the parse is given a single row object, while the tests compare
    // the collected rows afterwards.
    c->rows.push_back(*r);
    return c->answer;
  }
  // Takes an explicit length because the fields are blank-filled to their width and carry no
  // terminating NUL.
  static std::string s(const char* f, std::size_t n) { return std::string(f, n); }
};

TEST_F(format_stream_test, three_ranges_make_472_bytes_in_the_documented_layout) {
  std::vector<std::uint8_t> bytes = qis::encode_format_stream(rows());
  // 28 + 3 * 148 = 472.
  ASSERT_EQ(bytes.size(), 472u);
  EXPECT_EQ(kiv::load_u32(bytes.data()), 4u);
  EXPECT_EQ(kiv::load_u16(bytes.data() + 4), 1);
  EXPECT_EQ(kiv::load_u16(bytes.data() + 6), 40);
  EXPECT_EQ(kiv::load_u16(bytes.data() + 8), 8);
  EXPECT_EQ(kiv::load_u16(bytes.data() + 10), 12);
  EXPECT_EQ(bytes[20], 'N');
  EXPECT_EQ(kiv::load_u32(bytes.data() + 24), 3u);
  // The second range, "5" to "10", so a wrong range size shows up here as well.
  const std::uint8_t* r1 = bytes.data() + 28 + 148;
  const struct {
    std::size_t offset;
    std::uint32_t count;
  } counts[] = {{0, 16}, {20, 16}, {40, 40}, {92, 2}, {104, 11}, {124, 8}, {136, 8}};
  // The offsets follow from the widths: 0 + 4 + 16 = 20, 20 + 4 + 16 = 40, 40 + 4 + 40 = 84, then
  // an 8-byte number up to 92. After the two-byte prefix come four single bytes, 98 to 101, and
  // padding up to the aligned count at 104.
  for (const auto& c : counts) EXPECT_EQ(kiv::load_u32(r1 + c.offset), c.count) << c.offset;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1 + 4), 2), "5 ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1 + 44), 3), "mid");
  EXPECT_EQ(r1[100], 'N');
  EXPECT_EQ(r1[101], 'Y');
  EXPECT_EQ(r1[102], 0);  // padding
}

TEST_F(format_stream_test, a_stream_reads_back_into_the_rows_it_was_made_of) {
  std::vector<qis::format_control_row> in = rows();
  std::vector<std::uint8_t> bytes = qis::encode_format_stream(in);
  qis::format_control_row r{};
  collected c;
  ASSERT_EQ(qis::parse_format_stream(bytes, &r, &collect, &c), ST_OK);
  ASSERT_EQ(c.rows.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s(c.rows[k].start, 16), s(in[k].start, 16));
    EXPECT_EQ(s(c.rows[k].label, 40), s(in[k].label, 40));
    EXPECT_EQ(s(c.rows[k].hlo, 11), s(in[k].hlo, 11));
    // Maximum, length and fuzz are stored once, in the header, yet arrive in each row.
    EXPECT_EQ(c.rows[k].maximum, 40);
    EXPECT_EQ(c.rows[k].length, 12);
    EXPECT_DOUBLE_EQ(c.rows[k].fuzz, 1e-12);
    EXPECT_EQ(c.rows[k].end_exclusion[0], 'Y');
  }
  // A failing sink ends the parse with its status.
  c = {};
  // Set after the reset above, which puts the answer back to ST_OK.
  c.answer = 0x80001234;
  EXPECT_EQ(qis::parse_format_stream(bytes, &r, &collect, &c), 0x80001234u);
  // The sink stores the row before it refuses, so one row is there and no second call follows.
  EXPECT_EQ(c.rows.size(), 1u);
}

TEST_F(format_stream_test, a_damaged_stream_gives_a_status_and_the_ranges_before_the_damage) {
  const std::vector<std::uint8_t> good = qis::encode_format_stream(rows());
  qis::format_control_row r{};
  collected c;

  // Cut inside the third range: two rows, then ST_FAIL with the cut field
  // zero-filled.
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + 28 + 148 * 2 + 50);
  // The cut falls 50 bytes into the third range, 6 bytes into its 40-byte label text; the label
  // comes back as zeros, not as its first 6 characters.
  EXPECT_EQ(qis::parse_format_stream(cut, &r, &collect, &c), ST_FAIL);
  EXPECT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(r.label[0], 0);

  // Every shorter prefix fails without reading past its end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    c = {};
    EXPECT_EQ(qis::parse_format_stream(prefix, &r, &collect, &c), ST_FAIL) << n;
  }

  // A text count past the end of the content.
  std::vector<std::uint8_t> bad = good;
  // Offset 40 is the first range's label count. Added to the text's position 72 in 32 bits, this
  // value would wrap round to 56 and look like a place inside the content.
  kiv::store_u32(bad.data() + 28 + 40, 0xFFFFFFF0u);
  c = {};
  EXPECT_EQ(qis::parse_format_stream(bad, &r, &collect, &c), ST_FAIL);
  EXPECT_TRUE(c.rows.empty());

  // A count larger than its field keeps the field's width and skips the
  // rest: the stream's own offsets still hold.
  std::vector<std::uint8_t> wide(good.begin(), good.begin() + 28);
  kiv::store_u32(wide.data() + 24, 1);
  auto put_text = [&](const std::string& t) {
    while (wide.size() % 4 != 0) wide.push_back(0);  // counts are aligned, texts are not
    std::uint8_t n[4];
    kiv::store_u32(n, static_cast<std::uint32_t>(t.size()));
    wide.insert(wide.end(), n, n + 4);
    wide.insert(wide.end(), t.begin(), t.end());
  };
  // The next count now lies at 28 + 4 + 40 = 72 instead of 48, so a reader using fixed offsets
  // would go wrong from here on.
  put_text(std::string(40, 'S'));  // START: 40 bytes stored for 16
  put_text("E");
  // The length is given because of the NUL inside the text, which reads back as a blank.
  put_text(std::string("lab\0el", 6));
  while (wide.size() % 4 != 0) wide.push_back(0);
  wide.insert(wide.end(), 8, 0);  // MULT
  put_text("$");
  const std::uint8_t singles[] = {'*', 1, 'Y', 'N'};
  // These follow the prefix text directly, without alignment: fill, no_edit, start exclusion and
  // end exclusion.
  wide.insert(wide.end(), singles, singles + 4);
  put_text("LH");
  wide.push_back(',');
  wide.push_back('.');
  put_text("DATE");
  // An empty text still has its count of 0, and its field reads back as all blanks.
  put_text("");
  c = {};
  ASSERT_EQ(qis::parse_format_stream(wide, &r, &collect, &c), ST_OK);
  ASSERT_EQ(c.rows.size(), 1u);
  const qis::format_control_row& got = c.rows[0];
  EXPECT_EQ(s(got.start, 16), std::string(16, 'S'));
  EXPECT_EQ(s(got.end, 16), "E" + std::string(15, ' '));
  EXPECT_EQ(s(got.label, 40), "lab el" + std::string(34, ' '));
  EXPECT_EQ(s(got.prefix, 2), "$ ");
  EXPECT_EQ(got.fill[0], '*');
  EXPECT_EQ(got.no_edit, 1.0);
  EXPECT_EQ(s(got.hlo, 11), "LH         ");
  EXPECT_EQ(got.decimal_separator[0], ',');
  EXPECT_EQ(s(got.datatype, 8), "DATE    ");
  EXPECT_EQ(s(got.language, 8), std::string(8, ' '));

  // A huge range count ends at the end of the content.
  bad = good;
  kiv::store_u32(bad.data() + 24, 0xFFFFFFFFu);
  c = {};
  EXPECT_EQ(qis::parse_format_stream(bad, &r, &collect, &c), ST_FAIL);
  // The three real ranges are delivered before the missing fourth one fails the parse.
  EXPECT_EQ(c.rows.size(), 3u);
}

TEST_F(format_stream_test, names_read_back_lose_their_marks_and_nuls) {
  auto& table = host().area<platform::session_tables>().translation[2];
  // Fills the host's translation table so that lower-case letters map to upper case, 32 lower in
  // ASCII; the expected names below depend on it.
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 32);
  char name[32];
  // The length 6 counts the NUL, which becomes a blank, while the two leading marks vanish.
  qis::stream_format_name("@$ab\0c", 6, name);
  EXPECT_EQ(std::string(name, 32), "AB C" + std::string(28, ' '));
  // 40 characters are cut to the field's 32, which leaves no room for a terminator.
  qis::stream_format_name(std::string(40, 'n').c_str(), 40, name);
  EXPECT_EQ(std::string(name, 32), std::string(32, 'N'));
}

}  // namespace
