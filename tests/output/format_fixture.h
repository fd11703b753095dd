// A host with kivqis's format classes, a small catalog of user formats
// served through the format host routines, a document manager that records
// the statements submitted to it, and the rows added to control data sets.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "host/format_definitions.h"
#include "host/ids.h"
#include "host/missing.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "output/user_format_class.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace format_fixture {

// Labels and ranges of the catalog's formats.
inline const format_label low_label{.kind = 6, .text = "low", .text_length = 3};
// text_length counts the characters without the terminating null, 8 for "negative", so it has to
// change together with the text.
inline const format_label negative_label{.kind = 6, .text = "negative", .text_length = 8};
inline const format_label first{.kind = 6, .text = "first", .text_length = 5};
inline const format_label second{.kind = 6, .text = "second", .text_length = 6};
inline const format_label third{.kind = 6, .text = "third", .text_length = 5};
// Shares kind 5 with twelve; here special is set and no number is given, while twelve gives a
// number and leaves special out.
inline const format_label same{.kind = 5, .special = 1};
inline const format_label twelve{.kind = 5, .number = 12};
// The text is the name of another format, not output text, and has to match the name for which
// xfrdfmt answers inner. Its width of 6 differs from INNER's own default of 5, so the two can be
// told apart in a result.
inline const format_label nested{.kind = 9, .text = "INNER", .text_length = 5, .width = 6, .decimals = -1};
inline const format_label other_label{.kind = 6, .text = "other", .text_length = 5};
// A range points at an array of label pointers, so even a single label needs an array, and the
// range's label_count must equal that array's length.
inline const format_label* const low_labels[] = {&low_label};
inline const format_label* const negative_labels[] = {&negative_label};
inline const format_label* const three_labels[] = {&first, &second, &third};
inline const format_label* const same_labels[] = {&same};
inline const format_label* const twelve_labels[] = {&twelve};
inline const format_label* const nested_labels[] = {&nested};

// AGES: 1-5 "low"; LOW-<0 "negative"; 7 with three labels; .A as 12;
// 9 as _SAME_; OTHER "other".
inline format_range age_ranges[] = {
    {.kind = 1, .start = 1, .end = 5, .labels = low_labels, .label_count = 1},
    {.kind = 1, .flags = RANGE_LOW_OPEN | RANGE_END_EXCLUDED, .start = 0, .end = 0, .labels = negative_labels,
     .label_count = 1},
    {.kind = 2, .flags = RANGE_MULTI_LABEL, .start = 7, .labels = three_labels, .label_count = 3},
    {.kind = 2, .start = missing::of_letter('A'), .labels = twelve_labels, .label_count = 1},
    {.kind = 2, .start = 9, .labels = same_labels, .label_count = 1},
};
// Neither ages nor age_ranges is const, and SetUp does not restore them, so a test that changes
// one must put it back. range_count must follow the length of age_ranges; the OTHER label is kept
// outside the ranges and is not counted.
inline format_definition ages{.kind = 1, .minimum_width = 1, .maximum_width = 40, .default_width = 8,
                              .length = 8, .fuzz = 1e-12, .flag_08 = true, .ranges = age_ranges,
                              .range_count = 5, .other = &other_label};
// INNER: one range; OUTER names INNER in its label; EMPTY has no ranges.
inline const format_range inner_ranges[] = {
    {.kind = 3, .start_text = "a", .start_length = 1, .labels = low_labels, .label_count = 1}};
inline const format_definition inner{.kind = 11, .minimum_width = 1, .maximum_width = 40, .default_width = 5,
                                     .length = 5, .ranges = inner_ranges, .range_count = 1};
inline const format_range outer_ranges[] = {
    {.kind = 4, .start_text = "a", .start_length = 1, .end_text = "m", .end_length = 1, .labels = nested_labels,
     .label_count = 1}};
inline const format_definition outer{.kind = 11, .minimum_width = 1, .maximum_width = 40, .default_width = 5,
                                     .length = 5, .ranges = outer_ranges, .range_count = 1};
inline const format_definition empty{.kind = 1, .minimum_width = 1, .maximum_width = 40, .default_width = 1,
                                     .length = 1};

// Each text is preceded by its length. xlmopen recognises WORK by the length 4 alone, so another
// library added here needs a name of a different length, and yfopts needs its count raised.
inline const format_search_entry search_list[] = {{{4, "WORK"}, {0, ""}}, {{5, "MYLIB"}, {4, "CATS"}}};
// Changing this list or the next moves a format between catalogs for xlmopen. SetUp does not reset
// either one, so a test that edits them has to restore them.
inline std::string work_formats = "AGES EMPTY";   // the formats WORK's catalog holds
inline std::string mylib_formats = "AGES INNER OUTER";

// Blanks around both strings make the search match whole names: "INNER" is sought as " INNER " and
// found in " AGES INNER OUTER ", while "INN" is not found.
inline bool has(const std::string& list, const std::string& name) {
  return (" " + list + " ").find(" " + name + " ") != std::string::npos;
}
// The name is counted and need not be null-terminated; length must not be negative, since it is
// cast to an unsigned size. Trailing blanks are kept, so "ages " becomes "AGES " and equals no
// catalog name.
inline std::string upper(const char* name, std::int32_t length) {
  std::string s(name, static_cast<std::size_t>(length));
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

// Any name but BEST and DOLLAR counts as a user format, even one no catalog holds; such a name
// fails later, in xlmopen or xfrdfmt.
inline status_t yfubfmt(const char* name, std::int32_t length) {
  std::string n = upper(name, length);
  return n == "BEST" || n == "DOLLAR" ? ST_OK : YFUBFMT_USER;
}
// Hands out the address of a definition with static storage, which the caller must not free. The
// catalog lists are not consulted, so a name taken out of work_formats is still answered here. An
// unknown name sets *d to null and returns the error status.
inline status_t xfrdfmt(void*, const char* name, std::int32_t length, const format_definition** d) {
  std::string n = upper(name, length);
  *d = n == "AGES" ? &ages : n == "INNER" ? &inner : n == "OUTER" ? &outer : n == "EMPTY" ? &empty : nullptr;
  return *d != nullptr ? ST_OK : 0x80001111;
}
inline status_t yfopts(void*, const format_search_entry** list, std::int32_t* count) {
  *list = search_list;
  *count = 2;
  return ST_OK;
}
// Catalogs open now, and the entries opened in them ("LIBRARY:ENTRY").
inline std::int32_t open_catalogs = 0;
// Holds attempts in the order they were made, including those that found nothing, so a test can
// check the search order.
inline std::vector<std::string> entries_opened;
// The handle is the search entry itself, which lets xlmopen read the library name back from it.
// The const_cast only fits the void* parameter; the entry is not written through it. Every open
// must be matched by an xlclose for open_catalogs to return to 0.
inline status_t xlopen(const format_search_entry* e, void** catalog) {
  *catalog = const_cast<format_search_entry*>(e);
  ++open_catalogs;
  return ST_OK;
}
// Looking up "inner" along the search list records "WORK:INNER" and returns ST_NOT_FOUND, then
// records "MYLIB:INNER" and succeeds with *value 2.0. On failure *value is left untouched. The
// values 1.0 and 2.0 tell which library answered.
inline status_t xlmopen(void* catalog, const char* name, std::int32_t length, const char* type, double* value) {
  const auto* e = static_cast<const format_search_entry*>(catalog);
  const bool work = e->library.length == 4;
  // Recorded ahead of both checks below, so a lookup with the wrong type or a missing name shows
  // up too.
  entries_opened.push_back(std::string(e->library.text, static_cast<std::size_t>(e->library.length)) + ":" +
                           upper(name, length));
  // Compares six bytes, so a blank-padded type passes as well; type must have at least six
  // readable bytes.
  if (std::memcmp(type, "FORMAT", 6) != 0) return ST_NOT_FOUND;
  if (!has(work ? work_formats : mylib_formats, upper(name, length))) return ST_NOT_FOUND;
  *value = work ? 1.0 : 2.0;
  return ST_OK;
}
// Nothing is released because the handle points into search_list; only the count of open catalogs
// changes.
inline status_t xlclose(void*) {
  --open_catalogs;
  return ST_OK;
}

// Rows added to control data sets, captured from the first binding's
// address (FMTNAME is the row's first field).
inline std::vector<qis::format_control_row> rows_added;
// Borrowed pointer into the caller's row, null until a binding is seen. The row must stay alive
// while rows are being added, since xoadd reads through it.
inline const qis::format_control_row* bound_row = nullptr;
inline status_t (*original_xvputd)(void*, std::int32_t, std::int32_t, const void*) = nullptr;
inline status_t (*original_xoadd)(void*) = nullptr;
// Bindings after the first point at fields further into the row, so they must not replace
// bound_row. Each binding is still passed on, so the real data set is built as usual.
inline status_t xvputd(void* b, std::int32_t type, std::int32_t length, const void* address) {
  if (bound_row == nullptr) bound_row = static_cast<const qis::format_control_row*>(address);
  return original_xvputd(b, type, length, address);
}
inline status_t xoadd(void* handle) {
  // Copies the row at the time of the add, so later changes to the caller's buffer do not alter
  // rows already captured. The copy is made before the real routine runs, so a row whose add fails
  // is captured as well.
  if (bound_row != nullptr) rows_added.push_back(*bound_row);
  return original_xoadd(handle);
}

// The session's document manager: records the statements, answers
// submit_answer as the host's status of each.
inline std::vector<std::string> submitted;
inline std::int32_t submit_answer = 0;
// Expects the statement as counted text in items[0] and writes submit_answer to items[1]. The
// returned ST_OK says only that the method ran; the statement's own result is the value in
// items[1]. With fewer than two items nothing is recorded and bound_row keeps its value.
inline status_t submit(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  submitted.emplace_back(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
  items[1].value = submit_answer;
  bound_row = nullptr;  // the next data set binds anew
  return ST_OK;
}

}  // namespace format_fixture

// Puts the catalog and recording routines above into the host's slots, then starts a session whose
// document manager is an instance of the small class defined in SetUp. Tests act through create,
// load and destroy and check the results in submitted, rows_added, entries_opened and
// open_catalogs.
class format_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    using namespace format_fixture;
    // The recorders are namespace variables shared by the tests of a process, so they are emptied
    // here or one test would see another's statements and rows.
    rows_added.clear();
    submitted.clear();
    submit_answer = 0;
    bound_row = nullptr;
    host().set<::host::yfubfmt_slot>(&format_fixture::yfubfmt);
    host().set<::host::xfrdfmt_slot>(&format_fixture::xfrdfmt);
    host().set<::host::yfopts_slot>(&format_fixture::yfopts);
    host().set<::host::xlopen_slot>(&format_fixture::xlopen);
    host().set<::host::xlmopen_slot>(&format_fixture::xlmopen);
    host().set<::host::xlclose_slot>(&format_fixture::xlclose);
    open_catalogs = 0;
    entries_opened.clear();
    // Both current routines must be read before the slots are replaced below. Read afterwards,
    // they would be the fixture's own functions, and each would call itself without end.
    original_xvputd = reinterpret_cast<decltype(original_xvputd)>(
        ::host::slot_routine(::host::xvputd_slot::table, ::host::xvputd_slot::index));
    original_xoadd = reinterpret_cast<decltype(original_xoadd)>(
        ::host::slot_routine(::host::xoadd_slot::table, ::host::xoadd_slot::index));
    host().set<::host::xvputd_slot>(&format_fixture::xvputd);
    host().set<::host::xoadd_slot>(&format_fixture::xoadd);
    // These tables are static because the lambda below refers to them without a capture and they
    // must outlive SetUp. The method id in rows and in binds has to agree for submit to be
    // reached.
    static const method_declaration_row rows[] = {{.method_id = OM_SUBMIT}};
    static const qis::method_to_bind binds[] = {{OM_SUBMIT, &format_fixture::submit, BIND_INSTANCE_METHOD}};
    static const qis::class_declaration decl{"TEST", "DOCMAN", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    platform::register_module_entry(host(), "test", [](std::int32_t, void* request) {
      qis::class_definition d{};
      d.declaration = &decl;
      d.methods = rows;
      d.bindings = binds;
      return qis::define_class(*static_cast<class_request**>(request), d);
    });
    // The subclasses' family is served by the same module.
    platform::register_module_entry(host(), "format", &qis_fixture::entry);
    // The order from here on matters: the modules are registered before create asks for a class
    // from them, and the root object must exist because create sends its request to it.
    session_ = qis::qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(host::xobinit(&root_, nullptr), ST_OK);
    manager_ = create("test", "docman");
    session_->words19_24[2] = manager_;
  }
  void TearDown() override {
    // The session's pointer is cleared before the manager is destroyed, so it never refers to a
    // deleted object; the root, through which the manager was created, goes last.
    session_->words19_24[2] = nullptr;
    destroy(manager_);
    destroy(root_);
    qis_test::TearDown();
  }
  // The new object comes back in the address of the third item. A failure is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value, so the caller still receives
  // whatever that item holds.
  void* create(const char* family, const char* name) {
    argument_item items[] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK) << family << "." << name;
    return items[2].address;
  }
  // Calls the delete cell of the object's own class, so it works for any class. Null counts as
  // success, which lets TearDown pass a manager or root that was not created.
  static status_t destroy(void* object) {
    if (object == nullptr) return ST_OK;
    auto* cls = static_cast<object_header*>(object)->cls;
    return call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }
  static status_t load(void* object, const char* name) {
    argument_item item = make_text_item(KEY_FORMAT_SPEC, name, static_cast<std::uint16_t>(std::strlen(name)));
    return qis::wobmth(object, nullptr, OM_LOAD, 1, &item);
  }
  // n is the column's width, as a row field has no terminator. Only trailing blanks go: "  12  "
  // gives "  12", and an all-blank field gives an empty string.
  static std::string field(const char* f, std::size_t n) {
    std::string s(f, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  qis::session_control_block* session_ = nullptr;
  object_header* root_ = nullptr;
  void* manager_ = nullptr;
};
