// Record sources of QIS.DATA and the spill of the best-width pass: rows read
// back from a persisted copy through the table helper, and rows routed
// through a temporary store until the widths are known.
#include "data/record_sources.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/data_set_requests.h"
#include "host/data_sets.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/kernel/kernel_data_access.h"
#include "platform/host.h"
#include "runtime/support/bytes.h"
#include "tests/data/data_fixture.h"

namespace {

// The outside table helper: keeps the rows it is offered (or a preset
// list) and hands them back row by row into the columns' sources.
struct helper_state {
  // OM_HELPER_SETUP and OM_ATTACH set this; OM_HELPER_ROWS and OM_NEXT read the record length and
  // column offsets through it, so one of the first two has to run before them.
  void* data = nullptr;
  std::vector<std::vector<std::uint8_t>> rows;    // spilled
  std::vector<std::vector<std::uint8_t>> preset;  // read back instead when not empty
  // Index of the row the next OM_NEXT hands out. OM_ATTACH puts it back to 0, so a second read
  // starts again at the first row.
  std::size_t position = 0;
  int setups = 0, finishes = 0, detaches = 0;
};
// One state serves all helper objects, whichever instance is called. SetUp replaces it, so rows
// and counts of one test do not reach the next.
helper_state helper;

// The data block lies inside the object at an offset that its class records, so the class is read
// from the object header first. The object must be of a class whose module block is a
// qis::data_block.
qis::data_block* block_of(void* object) {
  auto* cls = static_cast<object_header*>(object)->cls;
  return reinterpret_cast<qis::data_block*>(static_cast<char*>(object) + cls->module_block_offset);
}

// Gives how many bytes OM_NEXT copies for one column. Codes with a fixed size answer it directly;
// the rest take the column's own length, so a storage type 6 column of length 8 copies 8 bytes.
std::size_t value_bytes(const qis::data_column* c) {
  switch (c->storage_type) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
    case 4:
      return 4;
    case 66:
      return sizeof(void*);
    default:
      return static_cast<std::size_t>(c->length);
  }
}

// Bound to six method ids and told apart by id. It ignores the object it is called on and keeps
// its results in the shared helper state, where the tests look at them.
status_t helper_method(void*, const method_context*, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  switch (id) {
    case OM_HELPER_SETUP: {
      ++helper.setups;
      helper.data = items[0].address;
      void* directory = nullptr;
      std::int32_t number = -1;
      // The directory is opened and closed again at once, so setup succeeds just when "_data_" can
      // be opened under the token in items[2]; otherwise the status of the open goes back to the
      // caller. The 6 is the length of that name.
      status_t st = host::xysopen(items[2].address, &directory, "_data_", 6, &number, 4, 2, nullptr);
      if (!st_failed(st)) host::xysclos(directory, 1);
      return st;
    }
    case OM_HELPER_ROWS: {
      EXPECT_EQ(count, 6);
      // Rows lie record_length bytes apart, so row i covers the bytes from i * record up to (i +
      // 1) * record. With a record of 16 bytes, the third row (i = 2) is bytes 32 to 47.
      std::int32_t record = block_of(helper.data)->data.record_length;
      auto* first = static_cast<const std::uint8_t*>(items[0].address);
      // Each row is copied, because the caller's buffer takes new rows after this call. A null
      // address stores nothing, whatever the count says.
      for (std::int32_t i = 0; first != nullptr && i < items[1].value; ++i)
        helper.rows.emplace_back(first + static_cast<std::ptrdiff_t>(i) * record,
                                 first + static_cast<std::ptrdiff_t>(i + 1) * record);
      return ST_OK;
    }
    case OM_HELPER_FINISH:
      ++helper.finishes;
      return ST_OK;
    case OM_ATTACH:
      helper.data = items[0].address;
      helper.position = 0;
      return ST_OK;
    case OM_DETACH:
      ++helper.detaches;
      return ST_OK;
    case OM_NEXT: {
      // A preset list wins over the spilled rows. Taking a reference avoids copying the whole list
      // for each row read.
      auto& rows = helper.preset.empty() ? helper.rows : helper.preset;
      // The end is told through the item, not the status: value 1 means no row was delivered, 0
      // means the sources now hold one. Both cases return ST_OK.
      if (helper.position >= rows.size()) {
        items[0].value = 1;
        return ST_OK;
      }
      const std::vector<std::uint8_t>& row = rows[helper.position++];
      // The row is spread over the columns by writing through their source pointers, which is the
      // memory the next put reads. A column without a source is passed over. The row must reach as
      // far as row_offset plus the value's size for each column written.
      for (qis::data_column* c = block_of(helper.data)->data.first; c != nullptr; c = c->next)
        if (c->source != nullptr) std::memcpy(c->source, row.data() + c->row_offset, value_bytes(c));
      items[0].value = 0;
      return ST_OK;
    }
    default:
      return ST_NO_SUCH_METHOD;
  }
}

// Answers class requests for TABLE_HELPER itself and hands the others to the fixture's entry. The
// name is lowered before the comparison, so its case in the request does not matter.
status_t qis_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name != "table_helper") return data_fixture::qis_entry(operation, request);
  // The declaration and both lists are static and stay valid after the call, while the definition
  // that points to them is a local. The same six ids appear in the rows, the binds and the cases
  // of helper_method; keep the three in step.
  static const qis::class_declaration decl{
      "QIS", "TABLE_HELPER", "BASE.OBJECT", nullptr, false, 0, 6, 6, 0, 0, 0};
  static const method_declaration_row rows[] = {
      {.method_id = OM_HELPER_SETUP}, {.method_id = OM_HELPER_ROWS}, {.method_id = OM_HELPER_FINISH},
      {.method_id = OM_ATTACH},       {.method_id = OM_DETACH},      {.method_id = OM_NEXT}};
  static const qis::method_to_bind binds[] = {{OM_HELPER_SETUP, &helper_method, BIND_INSTANCE_METHOD},
                                              {OM_HELPER_ROWS, &helper_method, BIND_INSTANCE_METHOD},
                                              {OM_HELPER_FINISH, &helper_method, BIND_INSTANCE_METHOD},
                                              {OM_ATTACH, &helper_method, BIND_INSTANCE_METHOD},
                                              {OM_DETACH, &helper_method, BIND_INSTANCE_METHOD},
                                              {OM_NEXT, &helper_method, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// The temporary store of a spill: the stand-in names no work location, so
// "." and the member name handed back by the store go to PLIB.SPILL.
using open_routine = status_t(void*, void**, const char*, std::int32_t, std::int32_t*, std::uint32_t,
                              std::uint32_t, host::item_attribute_block*);
// The routine that was in the slot before spill_open took its place. SetUp fills it, and
// spill_open passes each call on to it.
open_routine* real_open = nullptr;
// Counts the redirected opens alone; opens that pass through unchanged do not add to it.
int spill_opens = 0;

// Redirects an open when it has no parent and its name is "." or "SPILL". The other arguments go
// on untouched, so token, number and status come from the real routine. An open below a parent
// keeps its name, even if that name is "SPILL". The 10 is the length of "PLIB.SPILL".
status_t spill_open(void* parent, void** token, const char* name, std::int32_t length, std::int32_t* number,
                    std::uint32_t kind, std::uint32_t flags, host::item_attribute_block* attributes) {
  std::string text(name, static_cast<std::size_t>(length));
  if (parent == nullptr && (text == "." || text == "SPILL")) {
    ++spill_opens;
    return real_open(nullptr, token, "PLIB.SPILL", 10, number, kind, flags, attributes);
  }
  return real_open(parent, token, name, length, number, kind, flags, attributes);
}

// The host's xoopen and xoclose of the stand-in make data sets to write;
// read requests go to the data sets of the row-path services here.
using xoopen_type = status_t(std::uint8_t*, void**);
using xoclose_type = status_t(void*);
xoopen_type* real_xoopen = nullptr;
xoclose_type* real_xoclose = nullptr;

// The mode field inside the raw request bytes decides who opens. A null request has no mode to
// read and goes to the real routine.
status_t read_or_write_open(std::uint8_t* request, void** handle) {
  if (request != nullptr && kiv::load_u32(request + host::OPEN_REQUEST_MODE) == host::OPEN_REQUEST_READ)
    return platform::open_for_reading(platform::host::current(), request, handle);
  return real_xoopen(request, handle);
}

// A close carries no request, so the handle itself is looked up to see which side opened it. This
// must mirror read_or_write_open, or a handle would be closed by a service that did not open it.
status_t read_or_write_close(void* handle) {
  if (platform::opened_for_reading(platform::host::current(), handle))
    return platform::close_read(platform::host::current(), handle);
  return real_xoclose(handle);
}

// A reader that records the first int of every row it takes.
std::vector<std::int32_t> read_values;
// One entry for each call, not for each row, so a call without rows also leaves its mode here.
std::vector<std::int32_t> read_modes;
// The default fits a single int column. A test with another layout sets it from record_length
// before the first rows arrive, because the reader uses it both as step and as row size.
std::int32_t read_record = 4;  // bytes between the rows offered
std::vector<std::vector<std::uint8_t>> read_rows;
// Items 0 to 2 are the first row's address, the row count and the flush mode. The reader writes no
// answer into the items, so how many rows count as taken is left to what the caller put there.
status_t reader(void*, const method_context*, std::int32_t, std::int32_t, argument_item* items) {
  for (std::int32_t i = 0; items[0].address != nullptr && i < items[1].value; ++i) {
    const auto* row = static_cast<const std::uint8_t*>(items[0].address) + read_record * i;
    std::int32_t v = 0;
    std::memcpy(&v, row, 4);
    read_values.push_back(v);
    // The whole row is kept as well, so that a test can look at columns at other offsets after the
    // buffer has been reused.
    read_rows.emplace_back(row, row + read_record);
  }
  read_modes.push_back(items[2].value);
  return ST_OK;
}

// Defines the READER class for whatever request arrives, without looking at the operation or the
// class name. OM_NOTE is the one method it binds, and add_reader names that same id when it
// registers.
status_t reader_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"STEST", "READER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,       0};
  static const method_declaration_row rows[] = {{.method_id = OM_NOTE}};
  static const qis::method_to_bind binds[] = {{OM_NOTE, &reader, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// Runs each test with the helper class, the recording reader and a started store in place, and
// with three host routines replaced by the wrappers above. Objects passed to keep() live until
// TearDown.
class record_sources_test : public data_test {
 protected:
  void SetUp() override {
    data_test::SetUp();
    helper = helper_state{};
    read_values.clear();
    read_modes.clear();
    read_rows.clear();
    read_record = 4;
    spill_opens = 0;
    platform::register_module_entry(host(), "qis", &qis_entry);
    platform::register_module_entry(host(), "stest", &reader_entry);
    ASSERT_EQ(store_.start(host()), ST_OK);
    // The present routine has to be fetched before the slot is overwritten. The other way round,
    // real_open would point at spill_open, which would then call itself without end. The same
    // holds for the two pairs below.
    real_open = reinterpret_cast<open_routine*>(
        ::host::slot_routine(::host::xysopen_slot::table, ::host::xysopen_slot::index));
    host().set<::host::xysopen_slot>(&spill_open);
    real_xoopen = reinterpret_cast<xoopen_type*>(
        ::host::slot_routine(::host::xoopen_slot::table, ::host::xoopen_slot::index));
    real_xoclose = reinterpret_cast<xoclose_type*>(
        ::host::slot_routine(::host::xoclose_slot::table, ::host::xoclose_slot::index));
    host().set<::host::xoopen_slot>(&read_or_write_open);
    host().set<::host::xoclose_slot>(&read_or_write_close);
  }
  // Writes member.csv into the store's library.
  void write_data_set(const std::string& member, const std::string& text) {
    std::uint32_t id = 0;
    ASSERT_TRUE(platform::library_of_alias(host(), "PLIB", id));
    std::string path = platform::member_path(host(), id, member);
    // member_path gives a path with an extension of its own. It is cut at the last dot and ".csv"
    // is put there instead. The stream is a temporary, so the file is closed and complete when the
    // statement ends.
    path.resize(path.rfind('.'));
    std::ofstream(path + ".csv") << text;
  }
  void TearDown() override {
    // Objects go first, while the store is still running, since they may hold tokens or data sets
    // open. They are destroyed in the order they were kept, so an object that a test destroys
    // itself must not be kept.
    for (void* o : objects_) destroy(o);
    store_.stop(host());
    data_test::TearDown();
  }
  // Returns its argument, so it can be wrapped around the call that makes the object.
  void* keep(void* o) {
    objects_.push_back(o);
    return o;
  }
  // Makes a reader object and registers it with d, naming OM_NOTE as the method to call with rows.
  // The reader is kept after d, so TearDown destroys the data object before its reader.
  void* add_reader(void* d) {
    argument_item make[3] = {make_text_item(KEY_FAMILY, "stest", 5), make_text_item(KEY_CLASS, "reader", 6),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, 3, make), ST_OK);
    std::vector<argument_item> items = {make_int_item(0, 0),
                                        make_address_item(KEY_READER, ITEM_OBJECT, make[2].address),
                                        make_int_item(KEY_READER_METHOD, OM_NOTE)};
    EXPECT_EQ(send_items(d, OM_INIT_TRANSFER, items), ST_OK);
    return keep(make[2].address);
  }
  qis_fixture::test_store store_;
  std::vector<void*> objects_;
};

// Follows rows through both passes: puts go to the helper while the widths are open, and OM_TERM
// reads them back and gives them to the reader.
TEST_F(record_sources_test, best_widths_hold_the_rows_back_until_termination) {
  void* d = keep(make_data());
  std::int32_t value = 0;
  double number = 0;
  ASSERT_EQ(send(d, OM_NEW_COL,
                 {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value),
                  handle_item(KEY_NAME, handle("I"))}),
            ST_OK);
  // The column starts 3 wide, but the largest number put is 7 * 1000.5 = 7003.5, which has four
  // digits before the point. The width therefore has to grow for the check further down to hold.
  ASSERT_EQ(send(d, OM_NEW_COL,
                 {make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &number), make_int_item(KEY_WIDTH, 3),
                  make_int_item(KEY_DECIMALS, 0), make_int_item(KEY_COLUMN_FLAG, qis::BEST_DIGITS),
                  handle_item(KEY_NAME, handle("X"))}),
            ST_OK);
  block(d)->data.rows_per_buffer = 2;  // three rows a buffer
  ASSERT_EQ(send(d, OM_INIT, {}), ST_OK);
  // The record length is known once OM_INIT has laid out the columns, and the reader needs it
  // before it gets its first row.
  read_record = block(d)->data.record_length;
  add_reader(d);
  for (std::int32_t i = 1; i <= 7; ++i) {
    value = i;
    number = i * 1000.5;
    ASSERT_EQ(send(d, OM_PUT, {}), ST_OK);
  }
  EXPECT_TRUE(read_values.empty());  // the reader waits for the widths
  EXPECT_EQ(helper.setups, 1);
  // With three rows a buffer, seven puts fill two buffers. Rows 1 to 6 have reached the helper,
  // and row 7 waits in the third buffer until OM_TERM.
  EXPECT_EQ(helper.rows.size(), 6u);
  ASSERT_EQ(send(d, OM_TERM, {}), ST_OK);
  EXPECT_EQ(helper.finishes, 1);
  // The reader sees row 7 too, and the rows keep the order in which they were put.
  EXPECT_EQ(read_values, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read_modes.back(), qis::FLUSH_FINAL);
  // The widths cover the largest value; the object stays, kept, for its owner.
  qis::data_column* x = block(d)->data.last;
  EXPECT_GT(x->width, 3);
  EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_TERMINATED);
  EXPECT_EQ(block(d)->super.keep, 1);
  EXPECT_EQ(block(d)->rows.spill_store, nullptr);
  EXPECT_EQ(block(d)->rows.helper_registration, nullptr);
  // The sources are the producer's again.
  EXPECT_EQ(block(d)->data.first->source, &value);
  EXPECT_EQ(x->source, &number);
  EXPECT_EQ(spill_opens, 2);  // made, then reopened to read back
  // Counts what is left in the store's directory. The spill was a real member there, so a count of
  // 0 shows that it was removed and not just closed.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store_.directory))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);  // the last close discarded it
}

TEST_F(record_sources_test, a_persisted_copy_is_read_back_through_the_helper) {
  ASSERT_EQ(store_.create(), ST_OK);
  void* d = keep(make_data());
  std::int32_t value = 0;
  ASSERT_EQ(send(d, OM_NEW_COL,
                 {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value),
                  handle_item(KEY_NAME, handle("I"))}),
            ST_OK);
  std::int32_t number = -1;
  for (int i = 0; i < 2; ++i) {  // two targets: two copies
    std::vector<argument_item> items = {make_address_item(0, ITEM_OBJECT, keep(make_data())),
                                        make_address_item(0, ITEM_ADDRESS, store_.root),
                                        make_address_item(0, ITEM_OBJECT, manager_), make_int_item(0, 0)};
    ASSERT_EQ(send_items(d, OM_PERSIST, items), ST_OK);
    // OM_PERSIST writes the number of the copy into the fourth item. The loop keeps that of the
    // second copy.
    number = items[3].value;
  }
  // Number 1 is refused as a source below, so the test can go on only with a higher one.
  ASSERT_GE(number, 2);

  struct refusal {
    const char* what;
    std::vector<argument_item> items;
    status_t status;
  } refusals[] = {
      {"copy number 1",
       {make_address_item(KEY_STORE_TOKEN, ITEM_ADDRESS, store_.root), make_int_item(KEY_META_NUMBER, 1)},
       ST_UNKNOWN_KEY},
      {"no store", {make_int_item(KEY_META_NUMBER, number)}, ST_UNKNOWN_KEY},
      {"an unknown key", {make_int_item(KEY_TYPE, 1)}, ST_UNKNOWN_KEY},
  };
  // Each case gets an object of its own, so that one refusal cannot influence the next.
  // OM_STOP_SOURCE answers ST_OK even though no source was prepared.
  for (auto& c : refusals) {
    void* r = keep(make_data());
    EXPECT_EQ(send_items(r, OM_DATA_SOURCE, c.items), c.status) << c.what;
    EXPECT_EQ(send(r, OM_START_SOURCE, {}), ST_BAD_ITEM) << c.what;  // nothing prepared
    EXPECT_EQ(send(r, OM_STOP_SOURCE, {}), ST_OK);
  }

  void* r = keep(make_data());
  std::vector<argument_item> source = {make_address_item(KEY_STORE_TOKEN, ITEM_ADDRESS, store_.root),
                                       make_int_item(KEY_META_NUMBER, number),
                                       make_int_item(KEY_DESCRIPTOR, 0)};
  ASSERT_EQ(send_items(r, OM_DATA_SOURCE, source), ST_OK);
  // The KEY_DESCRIPTOR item went in as an int 0 and comes back as a reference. Its address leads
  // to a pointer, which is why the check two lines below reads through it once before comparing it
  // with store_slots.
  EXPECT_EQ(source[2].type, ITEM_REFERENCE);
  ASSERT_NE(block(r)->rows.store_slots, nullptr);
  EXPECT_EQ(*static_cast<void***>(source[2].address), block(r)->rows.store_slots);
  add_reader(r);
  // A helper with no row leaves the object as it was.
  EXPECT_EQ(send(r, OM_START_SOURCE, {}), ST_OK);
  // The helper has neither spilled nor preset rows yet, so the first OM_NEXT reports the end. The
  // state does not move on, which is what lets the same object be started again below.
  EXPECT_EQ(block(r)->super.progress, qis::PROGRESS_INITIALISED);
  EXPECT_TRUE(read_values.empty());
  for (std::int32_t v : {11, 12, 13}) {
    std::vector<std::uint8_t> row(4);
    std::memcpy(row.data(), &v, 4);
    helper.preset.push_back(row);
  }
  // The second start attaches again, which sets the position back to 0, and now finds the three
  // preset rows. Each is 4 bytes long, the record of a single int column.
  EXPECT_EQ(send(r, OM_START_SOURCE, {}), ST_OK);
  EXPECT_EQ(read_values, (std::vector<std::int32_t>{11, 12, 13}));
  EXPECT_EQ(block(r)->super.progress, qis::PROGRESS_TERMINATED);
  EXPECT_EQ(block(r)->super.keep, 1);  // the caller owns it
}

}  // namespace

namespace {

class data_set_source_test : public record_sources_test {
 protected:
  void SetUp() override {
    record_sources_test::SetUp();
    // The header line declares an 8-byte text and an 8-byte number. The 13.5 is there to show that
    // fractions survive the way into the rows.
    write_data_set("CLASS", "NAME:$8,AGE:8\nAlfred,14\nAlice,13\nBarbara,13.5\n");
  }
  // Returns the full column length with its padding, so "Alfred" in an 8-byte column comes back
  // with two trailing blanks.
  static std::string text_at(const std::vector<std::uint8_t>& row, const qis::data_column* c) {
    return std::string(reinterpret_cast<const char*>(row.data() + c->row_offset),
                       static_cast<std::size_t>(c->length));
  }
  // Copies 8 bytes, so the column must hold a full double. The copy also works when the value is
  // not aligned within the row's bytes.
  static double double_at(const std::vector<std::uint8_t>& row, const qis::data_column* c) {
    double v = 0;
    std::memcpy(&v, row.data() + c->row_offset, 8);
    return v;
  }
};

TEST_F(data_set_source_test, variables_become_columns_and_observations_rows) {
  auto& hostside = host().area<platform::data_rows_state>();
  const std::int32_t closes = hostside.closes;
  void* d = keep(make_data());
  std::vector<argument_item> source = {make_text_item(KEY_LIBREF, "PLIB", 4),
                                       make_text_item(KEY_MEMBER, "CLASS", 5),
                                       make_int_item(KEY_DESCRIPTOR, 0)};
  ASSERT_EQ(send_items(d, OM_DATA_SOURCE, source), ST_OK);
  EXPECT_EQ(source[2].type, ITEM_REFERENCE);
  // For a data set the descriptor is the source record itself; for a persisted copy it led to the
  // store slots instead.
  EXPECT_EQ(source[2].address, block(d)->rows.data_set_source);
  EXPECT_EQ(text(block(d)->super.name), "PLIB_CLASS");
  ASSERT_EQ(block(d)->data.column_count, 2);
  const qis::data_column* name = block(d)->data.first;
  const qis::data_column* age = name->next;
  EXPECT_EQ(text(name->name), "NAME");
  EXPECT_EQ(name->type, 20);
  EXPECT_EQ(name->storage_type, 6);
  EXPECT_EQ(name->length, 8);
  EXPECT_EQ(text(age->name), "AGE");
  EXPECT_EQ(age->type, 5);
  EXPECT_EQ(age->length, 8);
  // Preparing the source has already initialised the object. No OM_INIT is sent, and the record
  // length can be read straight away.
  EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_INITIALISED);
  read_record = block(d)->data.record_length;
  add_reader(d);
  ASSERT_EQ(send(d, OM_START_SOURCE, {}), ST_OK);
  ASSERT_EQ(read_rows.size(), 3u);
  EXPECT_EQ(text_at(read_rows[0], name), "Alfred  ");
  EXPECT_EQ(double_at(read_rows[0], age), 14);
  EXPECT_EQ(text_at(read_rows[2], name), "Barbara ");
  EXPECT_EQ(double_at(read_rows[2], age), 13.5);
  EXPECT_EQ(block(d)->super.progress, qis::PROGRESS_TERMINATED);
  EXPECT_EQ(block(d)->super.keep, 1);
  EXPECT_EQ(hostside.closes, closes + 1);                // opened here, closed here
  EXPECT_EQ(send(d, OM_START_SOURCE, {}), ST_BAD_ITEM);  // nothing left to read
}

TEST_F(data_set_source_test, a_given_data_set_stays_open_and_hidden_variables_give_no_column) {
  auto& hostside = host().area<platform::data_rows_state>();
  std::uint8_t request[host::OPEN_REQUEST_BYTES] = {};
  // The library name is padded with blanks to 8 bytes and copied without a terminator. The member
  // name has a length field of its own, so it needs no padding.
  std::memcpy(request, "PLIB    ", 8);
  kiv::store_u16(request + host::OPEN_REQUEST_MEMBER_LENGTH, 5);
  std::memcpy(request + host::OPEN_REQUEST_MEMBER, "CLASS", 5);
  void* handle = nullptr;
  ASSERT_EQ(platform::open_for_reading(host(), request, &handle), ST_OK);
  // Hides the first variable, NAME, which leaves AGE as the one column.
  hostside.hidden = {1};
  const std::int32_t closes = hostside.closes;
  void* d = keep(make_data());
  ASSERT_EQ(send(d, OM_DATA_SOURCE, {make_address_item(KEY_DATA_SET_HANDLE, ITEM_ADDRESS, handle)}), ST_OK);
  // The object was given just a handle, so both parts of this name come from the open data set.
  EXPECT_EQ(text(block(d)->super.name), "PLIB_CLASS");
  ASSERT_EQ(block(d)->data.column_count, 1);
  EXPECT_EQ(text(block(d)->data.first->name), "AGE");
  read_record = block(d)->data.record_length;
  add_reader(d);
  ASSERT_EQ(send(d, OM_START_SOURCE, {}), ST_OK);
  ASSERT_EQ(read_rows.size(), 3u);
  EXPECT_EQ(double_at(read_rows[1], block(d)->data.first), 13);
  EXPECT_EQ(hostside.closes, closes);  // not ours to close
  // The close succeeds because the handle is still open after the object has read it to its end.
  EXPECT_EQ(platform::close_read(host(), handle), ST_OK);
}

// The file check refuses a data set that cannot be read one observation
// after another: no column is made, nothing is left bound, and the data set
// is closed again; a given one stays open.
TEST_F(data_set_source_test, a_data_set_the_file_check_refuses_leaves_no_columns_and_is_closed) {
  auto& hostside = host().area<platform::data_rows_state>();
  hostside.out_of_order = {"CLASS"};
  const std::int32_t closes = hostside.closes;
  void* d = keep(make_data());
  EXPECT_EQ(send(d, OM_DATA_SOURCE, {make_text_item(KEY_LIBREF, "PLIB", 4), make_text_item(KEY_MEMBER, "CLASS", 5)}),
            DS_NOT_IN_ORDER);
  EXPECT_EQ(block(d)->data.column_count, 0);
  EXPECT_EQ(hostside.closes, closes + 1);
  EXPECT_EQ(send(d, OM_START_SOURCE, {}), ST_BAD_ITEM);

  std::uint8_t request[host::OPEN_REQUEST_BYTES] = {};
  std::memcpy(request, "PLIB    ", 8);
  kiv::store_u16(request + host::OPEN_REQUEST_MEMBER_LENGTH, 5);
  std::memcpy(request + host::OPEN_REQUEST_MEMBER, "CLASS", 5);
  void* handle = nullptr;
  ASSERT_EQ(platform::open_for_reading(host(), request, &handle), ST_OK);
  void* e = keep(make_data());
  EXPECT_EQ(send(e, OM_DATA_SOURCE, {make_address_item(KEY_DATA_SET_HANDLE, ITEM_ADDRESS, handle)}),
            DS_NOT_IN_ORDER);
  EXPECT_EQ(block(e)->data.column_count, 0);
  // Still the one close from the first half: the second refusal added none.
  EXPECT_EQ(hostside.closes, closes + 1);  // not ours to close
  EXPECT_EQ(platform::close_read(host(), handle), ST_OK);
  hostside.out_of_order.clear();
}

// Covers two ends without a read: an open that fails, and a prepared source whose object is
// deleted. KEY_319 and KEY_320 carry library and member here; the answer is a failed open and not
// ST_UNKNOWN_KEY, so both keys are accepted.
TEST_F(data_set_source_test, a_data_set_that_cannot_be_opened_leaves_no_columns) {
  void* d = keep(make_data());
  EXPECT_EQ(send(d, OM_DATA_SOURCE, {make_text_item(KEY_319, "PLIB", 4), make_text_item(KEY_320, "NOPE", 4)}),
            DS_CANNOT_OPEN);
  EXPECT_EQ(block(d)->data.column_count, 0);
  EXPECT_EQ(send(d, OM_START_SOURCE, {}), ST_BAD_ITEM);
  // Prepared but never read: deleting the object closes the data set.
  void* e = make_data();
  ASSERT_EQ(send(e, OM_DATA_SOURCE,
                 {make_text_item(KEY_LIBREF, "PLIB", 4), make_text_item(KEY_MEMBER, "CLASS", 5)}),
            ST_OK);
  // Taken after the source was prepared, so the difference below is the close made by destroy
  // alone. The object is not passed to keep(), because TearDown would destroy it a second time.
  const std::int32_t closes = host().area<platform::data_rows_state>().closes;
  destroy(e);
  EXPECT_EQ(host().area<platform::data_rows_state>().closes, closes + 1);
}

}  // namespace
