// String tables: registration, the stored member byte by byte, round trips
// through a real item store, and damaged members and strings.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "platform/messages.h"
#include "runtime/persistence.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"

namespace {

using qis::string_table_record;
using qis::text_handle;

// Builds stored bytes with the writer's alignment (from the start).
struct stored {
  // Bytes built so far. The size doubles as the offset that pad aligns against, so raw bytes of
  // odd length shift the padding in front of the next number.
  std::string b;
  // Appends zeros until the size is a multiple of a, and nothing if it already is. A u32 after a
  // lone u16 therefore gets two zeros and starts at offset 4. The alignment a must not be 0,
  // because it is the divisor.
  stored& pad(std::size_t a) {
    while (b.size() % a != 0) b.push_back('\0');
    return *this;
  }
  // Aligns to 2, then stores the low byte first. Bits above the low 16 of v are dropped.
  stored& u16(std::uint32_t v) {
    pad(2);
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
    return *this;
  }
  // Aligns to 4 and stores the least significant byte first, so u32(580) becomes 44 02 00 00.
  stored& u32(std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Appends without alignment or a length; callers write the count themselves, which lets the
  // damaged rows state a count that does not match the bytes.
  stored& raw(const std::string& s) {
    b += s;
    return *this;
  }
  // A text string: header {flags}, then the text.
  stored& text(const std::string& s, std::uint32_t flags = 4) { return u32(1).u16(flags).u32(static_cast<std::uint32_t>(s.size())).raw(s); }
};

// Fixture that reaches the string table methods through the manager object. A written member comes
// from store.create, open_table with mode 2, index_of per handle and close_table; reading it back
// takes open_table with mode 1 and then qisrstr by index.
class string_tables_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  void* manager = nullptr;

  // The base set-up comes first because the manager and the store both need the host running. A
  // failed ASSERT here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    qis_test::SetUp();
    manager = qis::qisgsm();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    // Messages are keyed by set and number, and the tests name them by the same pair in qismsg and
    // qismsgs. The lock is held until SetUp returns.
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 12}] = "Twelve apples";
    m.catalogue[{580, 13}] = "Found %d rows";
    m.catalogue[{580, 14}] = "In %7Y";
    m.catalogue[{580, 15}] = "Width %{8.2}F";
  }
  // Stops the store while the host is still up, the reverse of the order in SetUp.
  void TearDown() override {
    store.stop(host());
    qis_test::TearDown();
  }

  // Passes the result slot, the store root, the member name and the mode in that order. The name
  // length is narrowed to 16 bits.
  status_t open_table(std::int32_t mode, string_table_record** out, const std::string& name = "_strings_") {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, name.data(), static_cast<std::uint16_t>(name.size())),
                              make_int_item(0, mode)};
    // The table comes back in the first item. It is copied to out whatever the status is, so
    // callers can check that a refused open answers null.
    status_t st = qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items);
    *out = static_cast<string_table_record*>(items[0].address);
    return st;
  }
  // For a table opened with mode 2 the member is written here, so the status of this call is the
  // one that tells whether the strings reached the store.
  status_t close_table(string_table_record* t) {
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    return qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  // Registers h and returns its index. A failing status is recorded by the EXPECT and the test
  // carries on, so a returned 0 means the first slot only if that check passed.
  std::uint16_t index_of(string_table_record* t, text_handle h, std::int32_t flagged = 0) {
    std::uint16_t index = 0;
    EXPECT_EQ(qis::qissstr(t, h, &index, flagged), ST_OK);
    return index;
  }
  // Writes the handles as one strings member of a fresh store.
  void write_member(const std::vector<text_handle>& handles, const char* tag = nullptr) {
    // The tag length is given as 4 because the tags used here contain a zero byte, where a length
    // taken by strlen would stop. A failed ASSERT in this helper returns from the helper only, not
    // from the calling test.
    ASSERT_EQ(store.create(tag, tag != nullptr ? 4 : 0), ST_OK);
    string_table_record* t = nullptr;
    ASSERT_EQ(open_table(2, &t), ST_OK);
    for (text_handle h : handles) index_of(t, h);
    ASSERT_EQ(close_table(t), ST_OK);
  }
  // Writes the member through the host's item store calls, past the string table writer, so a test
  // can store bytes that the writer would not produce. The 9 is the length of the member name.
  void put_member(const std::string& bytes) {
    void* token = nullptr;
    ASSERT_EQ(host::xysopen(store.root, &token, "_strings_", 9, nullptr, 16, 2, nullptr), ST_OK);
    ASSERT_EQ(host::xyswrit(token, "*S", static_cast<std::int32_t>(bytes.size()), bytes.data()), ST_OK);
    ASSERT_EQ(host::xysclos(token, 1), ST_OK);
  }
  // OM_RESTORE_STRING over bytes in memory; the cursor's end offset out.
  status_t restore(const std::string& bytes, text_handle* out, std::uint32_t* offset = nullptr) {
    // The stream starts zeroed, so reading begins at offset 0. It points straight into bytes,
    // which must outlive the call.
    qis::tag_stream s{};
    s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s.content_length = static_cast<std::uint32_t>(bytes.size());
    argument_item items[2] = {make_result_item(), make_address_item(KEY_VALUE_ITEM, ITEM_ADDRESS, &s)};
    status_t st = qis::wobmth(manager, nullptr, OM_RESTORE_STRING, 2, items);
    *out = static_cast<text_handle>(items[0].address);
    // The field generations holds the position the reader reached.
    if (offset != nullptr) *offset = s.generations;
    return st;
  }
};

TEST_F(string_tables_test, each_handle_registers_once_in_registration_order_and_null_registers_as_none) {
  ASSERT_EQ(store.create(), ST_OK);
  string_table_record* t = nullptr;
  ASSERT_EQ(open_table(2, &t), ST_OK);
  ASSERT_NE(t, nullptr);
  text_handle alpha = qis::qistxt("alpha", 5), beta = qis::qistxt("beta", 4);
  EXPECT_EQ(index_of(t, alpha), 0);
  EXPECT_EQ(index_of(t, beta), 1);
  EXPECT_EQ(index_of(t, alpha), 0);
  // Null answers NO_INDEX and uses up no slot: the next new handle gets 2, and the stored count
  // below is 3 although five calls were made.
  EXPECT_EQ(index_of(t, nullptr), qis::NO_INDEX);
  EXPECT_EQ(index_of(t, qis::qismsg(580, 12)), 2);
  ASSERT_EQ(close_table(t), ST_OK);
  std::string member = store.bytes("_strings_");
  ASSERT_GE(member.size(), 2u);
  // The member starts with a 16-bit count, low byte first, so its first byte is the whole count
  // for small tables.
  EXPECT_EQ(member[0], 3);
}

TEST_F(string_tables_test, a_literal_text_is_stored_as_header_then_counted_text) {
  write_member({qis::qistxt("Hello", 5)});
  // Traced: 01 00 is the count, two zeros pad to 4, 01 00 00 00 is the number of header words, 04
  // 00 the flags, two zeros pad to 12, 05 00 00 00 the length, then Hello at 16. That makes 21
  // bytes.
  std::string expected = stored().u16(1).text("Hello", 4).b;
  EXPECT_EQ(store.bytes("_strings_"), expected);
}

TEST_F(string_tables_test, a_table_without_strings_writes_no_member) {
  write_member({});
  // Starts as success so that the failure checked below can only come from the read. write_member
  // has already required the close itself to succeed.
  status_t st = ST_OK;
  store.bytes("_strings_", &st);
  EXPECT_TRUE(st_failed(st));
}

TEST_F(string_tables_test, catalogue_messages_are_text_in_untagged_stores_and_set_and_number_in_tagged_ones) {
  text_handle message = qis::qismsg(580, 12);
  write_member({message});
  // The message is stored as its text, with flags 0 where a literal has 4.
  EXPECT_EQ(store.bytes("_strings_"), stored().u16(1).text("Twelve apples", 0).b);
  // write_member creates another store, so the first one is closed before that.
  store.close();
  write_member({message}, "\xF0\x0D\x00\x02");
  // In a tagged store the string is only a header of three words: flags 1, set 580, number 12. No
  // text follows.
  EXPECT_EQ(store.bytes("_strings_"), stored().u16(1).u32(3).u16(1).u16(580).u16(12).b);
  // Read back from the tagged store: the same plain message.
  string_table_record* t = nullptr;
  ASSERT_EQ(open_table(1, &t), ST_OK);
  text_handle back = nullptr;
  EXPECT_EQ(qis::qisrstr(t, &back, 0), ST_OK);
  // Comparing the pointers is enough, because the same message gives the same handle again.
  EXPECT_EQ(back, message);
  EXPECT_EQ(close_table(t), ST_OK);
}

TEST_F(string_tables_test, strings_round_trip_through_a_closed_and_reopened_store_to_the_same_handles) {
  text_handle inner = qis::qistxt("inner", 5);
  qis::text_argument count_args[2] = {qis::int_arg(7), qis::text_arg("apples")};
  qis::text_argument nested_args[1] = {qis::handle_arg(inner)};
  qis::text_argument message_args[1] = {qis::int_arg(42)};
  // A three-part name record: LIBNAME (8 bytes), unused 8..19, the counted
  // member name at 20, MEMBER at 54, unused 62..63.
  char record[64];
  // Filling with # makes the unused bytes recognisable, so the checks on the stored member can
  // tell zeroed bytes from copied ones.
  std::memset(record, '#', sizeof record);
  std::memcpy(record, "LIBNAME ", 8);
  // Seven bytes: the 16-bit length 5, low byte first, then TABLE. They end at offset 26, well
  // before the MEMBER part at 54.
  std::memcpy(record + 20, "\x05\x00TABLE", 7);
  std::memcpy(record + 54, "MEMBER  ", 8);
  qis::text_argument name_args[1] = {qis::text_arg(record, 64)};
  qis::text_argument double_args[1] = {qis::double_arg(3.14159)};
  // A null text means the exact wording is not compared; for the formatted double only the digits
  // 3.14 are looked for.
  struct row {
    const char* what;
    text_handle handle;
    const char* text;
  } rows[] = {
      {"literal", qis::qistxt("plain", 5), "plain"},
      {"text with int and counted-text arguments", qis::qistxts("Count %d of %S", -1, count_args, 2),
       "Count 7 of apples"},
      {"text with a nested handle", qis::qistxts("Outer %K!", -1, nested_args, 1), "Outer inner!"},
      {"plain message", qis::qismsg(580, 12), "Twelve apples"},
      {"message with arguments", qis::qismsgs(580, 13, message_args, 1), "Found 42 rows"},
      {"message with a three-part name", qis::qismsgs(580, 14, name_args, 1), "In LIBNAME.TABLE.MEMBER"},
      {"message with a formatted double", qis::qismsgs(580, 15, double_args, 1), nullptr},
  };
  // The texts are taken before anything is stored, so the comparison after reopening is against
  // the original handles.
  std::vector<text_handle> handles;
  std::vector<std::string> texts;
  for (const row& r : rows) {
    ASSERT_NE(r.handle, nullptr) << r.what;
    texts.push_back(text(r.handle));
    if (r.text != nullptr) {
      EXPECT_EQ(texts.back(), r.text) << r.what;
    }
    handles.push_back(r.handle);
  }
  // This relies on the double being the last row.
  EXPECT_NE(texts.back().find("3.14"), std::string::npos) << texts.back();
  // The null handle goes in after the rows and takes no slot, so the row numbers still equal the
  // table indexes and the count equals the number of rows.
  handles.push_back(nullptr);
  write_member(handles, "\xF0\x0D\x00\x01");
  std::string member = store.bytes("_strings_");
  std::size_t at = member.find("LIBNAME ");
  ASSERT_NE(at, std::string::npos);
  // Offsets 8 to 19 held # in the source record and must be stored as zeros, so that leftover
  // memory does not get into the member.
  EXPECT_EQ(member.substr(at + 8, 12), std::string(12, '\0')) << "unused bytes of the name record";
  EXPECT_EQ(member.substr(at + 20, 7), std::string("\x05\x00TABLE", 7));
  EXPECT_EQ(member.substr(at + 62, 2), std::string(2, '\0'));
  // The specification between the braces is stored as a 32-bit length 3 and then 8.2. The explicit
  // size 7 keeps the zero bytes in the search string.
  EXPECT_NE(member.find(std::string("\x03\0\0\0" "8.2", 7)), std::string::npos) << "the format specification";
  ASSERT_EQ(store.reopen(), ST_OK);
  string_table_record* t = nullptr;
  ASSERT_EQ(open_table(1, &t), ST_OK);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, static_cast<std::int32_t>(std::size(rows)));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    text_handle back = nullptr;
    EXPECT_EQ(qis::qisrstr(t, &back, static_cast<std::int32_t>(i)), ST_OK) << rows[i].what;
    // Restoring must lead to the handle that was registered, not just to one with equal text.
    EXPECT_EQ(back, rows[i].handle) << rows[i].what;
    EXPECT_EQ(text(back), texts[i]) << rows[i].what;
  }
  // Starts as a real handle, so the null checked below must have been written by the call.
  text_handle none = inner;
  EXPECT_EQ(qis::qisrstr(t, &none, qis::NO_INDEX), ST_OK);
  EXPECT_EQ(none, nullptr);
  // An index past the end is answered like NO_INDEX: success with a null handle, not an error.
  EXPECT_EQ(qis::qisrstr(t, &none, 99), ST_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(close_table(t), ST_OK);
}

TEST_F(string_tables_test, a_table_that_cannot_be_written_reports_the_failure) {
  ASSERT_EQ(store.create(), ST_OK);
  ASSERT_EQ(store.reopen(1), ST_OK);  // read only
  string_table_record* t = nullptr;
  // Opening for writing and registering both succeed on a read-only store; the failure shows up
  // only at the close.
  ASSERT_EQ(open_table(2, &t), ST_OK);
  index_of(t, qis::qistxt("lost", 4));
  EXPECT_EQ(close_table(t), ST_STRING_WRITE);
}

TEST_F(string_tables_test, damaged_members_are_refused_without_a_table) {
  // The cut row keeps 18 of 21 bytes: the text starts at 16 and is said to be 5 long, but only He
  // is left.
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"no count", ""},
      {"count beyond the strings", stored().u16(2).text("ok").b},
      {"string cut inside its text", stored().u16(1).text("Hello").b.substr(0, 18)},
      {"five header words", stored().u16(1).u32(5).u16(4).u16(0).u16(0).u16(0).u16(0).b},
  };
  for (const row& r : rows) {
    ASSERT_EQ(store.create(), ST_OK);
    put_member(r.bytes);
    // A non-null start value shows that the failed open really sets the result to null.
    string_table_record* t = reinterpret_cast<string_table_record*>(1);
    EXPECT_EQ(open_table(1, &t), ST_BAD_STREAM) << r.what;
    EXPECT_EQ(t, nullptr) << r.what;
    store.close();
  }
}

TEST_F(string_tables_test, damaged_strings_give_a_bad_stream_and_a_null_handle) {
  // Builds depth levels, each a text %K with one argument whose value is the next string, written
  // directly after the argument's four words. The innermost string is the null marker, which ends
  // the chain validly, so only the depth can be at fault.
  auto nested = [](int depth) {
    stored s;
    for (int i = 0; i < depth; ++i) s.u32(2).u16(2).u16(1).u32(2).raw("%K").u16(0xFFFF).u16(0).u16(0).u16(66);
    return s.u32(1).u16(0xFFFF).b;
  };
  stored long_spec;
  // The 33 bytes are really present, so the refusal comes from the length of the specification and
  // not from running out of input.
  long_spec.u32(2).u16(2 | 4).u16(1).u32(1).raw("%d").u16(0).u16(0).u16(0).u16(3).u32(33).raw(std::string(33, 'x'));
  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"header count 0", stored().u32(0).b},
      {"header count 5", stored().u32(5).u16(4).u16(0).u16(0).u16(0).u16(0).b},
      {"header words disagree with the flags", stored().u32(2).u16(4).u16(0).u32(1).raw("x").b},
      {"null marker with extra words", stored().u32(2).u16(0xFFFF).u16(0).b},
      {"text length past the end", stored().u32(1).u16(4).u32(100).raw("short").b},
      {"seventeen argument records", stored().u32(2).u16(2).u16(17).u32(0).b},
      {"argument text past the end",
       stored().u32(2).u16(2).u16(1).u32(2).raw("%S").u16(0xFFFF).u16(0).u16(0).u16(20).u32(50).raw("ab").b},
      {"format specification of 33 bytes", long_spec.b},
      {"nested strings nine deep", nested(9)},
      {"double cut short", stored().u32(2).u16(2).u16(1).u32(2).raw("%f").u16(0xFFFF).u16(0).u16(0).u16(5).u32(0).b},
  };
  for (const row& r : rows) {
    text_handle h = reinterpret_cast<text_handle>(1);
    std::uint32_t at = 0;
    EXPECT_EQ(restore(r.bytes, &h, &at), ST_BAD_STREAM) << r.what;
    EXPECT_EQ(h, nullptr) << r.what;
    // The cursor must not end past the input. The minimum of 4 matters only for the empty row,
    // since the others have at least 4 bytes.
    EXPECT_LE(at, std::max<std::uint32_t>(static_cast<std::uint32_t>(r.bytes.size()), 4)) << r.what;
  }
  text_handle h = reinterpret_cast<text_handle>(1);
  // The null marker alone is a valid string. It gives a null handle too, so only the status tells
  // it from a damaged one.
  EXPECT_EQ(restore(stored().u32(1).u16(0xFFFF).b, &h), ST_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(restore(nested(3), &h), ST_OK) << "three levels of nesting are fine";
}

// Collects exported lines in memory. The export calls write with the export_output, whose
// file_handle leads back to this object.
struct lines_out {
  std::vector<std::string> lines;
  static status_t write(void* target, const char* text, std::int32_t length, std::int32_t) {
    auto* out = static_cast<qis::export_output*>(target);
    // The text is copied by its length, so it needs no terminating NUL and may be reused by the
    // exporter after the call.
    reinterpret_cast<lines_out*>(out->file_handle)->lines.emplace_back(text, static_cast<std::size_t>(length));
    return ST_OK;
  }
};

TEST_F(string_tables_test, export_writes_the_count_then_each_string_with_its_flag_prefix) {
  ASSERT_EQ(store.create(), ST_OK);
  string_table_record* t = nullptr;
  ASSERT_EQ(open_table(2, &t), ST_OK);
  // The third argument marks the string: 1 shows up in the export as three asterisks and a space,
  // 0 as four spaces. Closing and reopening before the export shows that the mark is kept in the
  // stored member.
  index_of(t, qis::qistxt("alpha", 5), 1);
  index_of(t, qis::qistxt("beta", 4), 0);
  ASSERT_EQ(close_table(t), ST_OK);
  ASSERT_EQ(open_table(1, &t), ST_OK);
  lines_out out;
  static const qis::output_routines stream{&lines_out::write};
  qis::export_output target{&stream, nullptr, &out};
  // No result item is needed here; the table comes first and the output target second.
  argument_item items[2] = {make_address_item(0, ITEM_ADDRESS, t), make_address_item(0, ITEM_ADDRESS, &target)};
  EXPECT_EQ(qis::wobmth(manager, nullptr, OM_EXPORT_STRINGS, 2, items), ST_OK);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"2", "*** alpha", "    beta"}));
  EXPECT_EQ(close_table(t), ST_OK);
}

}  // namespace

TEST_F(string_tables_test, a_catalogue_message_whose_arguments_leave_no_key_restores_without_touching_a_null_key) {
  // Found by fuzzing: a message stored with an argument list that expands to
  // nothing is added with no key at all (null, length 0).
  const std::uint8_t bytes[] = {
      0x04, 0x00, 0x00, 0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0xa1, 0x00,
      0x0a, 0xbb, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0xff, 0xff, 0xff, 0x04, 0x26};
  // The size is passed explicitly because the bytes contain zeros, which would otherwise end the
  // string early.
  const std::string stream(reinterpret_cast<const char*>(bytes), sizeof bytes);
  text_handle first = nullptr, again = nullptr;
  EXPECT_EQ(restore(stream, &first), ST_OK);
  EXPECT_NE(first, nullptr);
  // The second restore has to search past the entry that the first one added, which is where a
  // null key would be compared.
  EXPECT_EQ(restore(stream, &again), ST_OK);
  EXPECT_EQ(again, first) << "the same keyless message is found, not added twice";
}
