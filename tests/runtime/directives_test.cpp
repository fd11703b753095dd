// Directives with format specifications, indirection, counted and
// three-part names, scalar values of collections, and the format table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/formats.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/qis_table.h"
#include "host/supervisor_formats.h"
#include "platform/supervisor/formats.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

class directives_test : public qis_test {
 protected:
  std::string format(const char* directive, std::vector<qis::text_argument> args) {
    const char* t = nullptr;
    std::int32_t n = 0;
    EXPECT_EQ(
        qis::qissfmt(nullptr, directive, -1, &t, &n, args.data(), static_cast<std::int32_t>(args.size())),
        ST_OK)
        << directive;
    return t == nullptr ? std::string() : std::string(t, static_cast<std::size_t>(n));
  }
};

TEST_F(directives_test, format_specifications_and_indirection) {
  std::int32_t five = 5;
  double half = 0.5;
  const char* abc = "abc";
  struct row {
    const char* directive;
    std::vector<qis::text_argument> args;
    const char* expected;
  };
  const row rows[] = {
      {"%{DATE9.}D", {qis::int_arg(0)}, "01JAN1960"},
      {"[%{F8.2}F]", {qis::double_arg(3.14159)}, "[    3.14]"},
      {"[%-8{F8.2}F]", {qis::double_arg(3.14159)}, "[3.14]"},
      {"[%{$5.}S]", {qis::text_arg("abcdefg")}, "[abcde]"},
      {"[%&F]", {qis::text_arg("F6.1"), qis::double_arg(2.5)}, "[   2.5]"},
      {"%{}D", {qis::int_arg(7)}, "7"},
      {"%{NOSUCH.}D", {qis::int_arg(7)}, "7"},        // an unknown format is not applied
      {"%{DATE9.D", {qis::int_arg(0)}, "%{DATE9.D"},  // without "}" copied as it stands
      {"%@D", {qis::pointer_arg(&five)}, "5"},
      {"%@F", {qis::pointer_arg(&half)}, "0.50"},
      {"%@S", {qis::pointer_arg(&abc)}, "abc"},
  };
  for (const row& r : rows) EXPECT_EQ(format(r.directive, r.args), r.expected) << r.directive;
  status_t st = qis::qissfmt(nullptr, "%@D", -1, nullptr, nullptr, std::vector{qis::int_arg(5)}.data(), 1);
  EXPECT_EQ(st, ST_BAD_ARGUMENT);  // "@" needs a pointer
}

TEST_F(directives_test, records_keep_their_format_index_for_later_expansions) {
  qis::text_handle inner = qis::qistxt("day", -1);
  qis::text_argument args[] = {qis::handle_arg(inner), qis::int_arg(1)};
  // A nested handle keeps the records: the format is applied at each read.
  qis::text_handle h = qis::qistxts("%K %{DATE9.}D", -1, args, 2);
  EXPECT_EQ(text(h), "day 02JAN1960");
  qis::string_manager_block* m = qis::manager_of(qis::qisgsm());
  // Equal specifications share a row; the table grows past its first ten.
  std::int32_t first = qis::add_format(m, 0, "DATE9.", -1);
  EXPECT_EQ(qis::add_format(m, 0, "DATE9.", 6), first);
  std::vector<std::int32_t> rows;
  for (int i = 1; i <= 30; ++i)
    rows.push_back(qis::add_format(m, 0, ("F" + std::to_string(i) + ".").c_str(), -1));
  for (int i = 1; i <= 30; ++i) {
    std::string spec = "F" + std::to_string(i) + ".";
    EXPECT_EQ(qis::add_format(m, 0, spec.c_str(), -1), rows[static_cast<std::size_t>(i - 1)]);
    const char* t = nullptr;
    std::int32_t n = qis::format_specification(m, rows[static_cast<std::size_t>(i - 1)], &t);
    EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), spec);
  }
  EXPECT_EQ(text(h), "day 02JAN1960");
}

TEST_F(directives_test, counted_and_three_part_names) {
  std::uint8_t counted[34] = {3, 0, 'a', ' ', 'b'};
  std::uint8_t too_long[34];
  std::memset(too_long, 'z', sizeof too_long);
  too_long[0] = 200;  // a count past the record's room is capped at 32
  too_long[1] = 0;
  std::uint8_t wide[258] = {3, 0, 'x', '%', 'y'};
  std::uint8_t name[64];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "LIB", 3);
  name[20] = 4;
  name[21] = 0;
  std::memcpy(name + 22, "my t", 4);
  std::memcpy(name + 54, "DATA", 4);
  struct row {
    const char* directive;
    const void* argument;
    const char* expected;
  };
  const row rows[] = {
      {"%U", counted, "'a b'n"},     {"%U", too_long, "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
      {"%LU", wide, "x%y"},          {"%1Y", name, "LIB"},
      {"%2Y", name, "'my t'n"},      {"%3Y", name, "LIB.'my t'n"},
      {"%4Y", name, "DATA"},         {"%5Y", name, "LIB.'my t'n.DATA"},
      {"%6Y", name, "'my t'n.DATA"}, {"%9Y|", name, "%9Y|"},  // Y needs a width from 1 to 7
  };
  // A record shorter than the directive reads is refused.
  status_t st = ST_OK;
  const char* out = nullptr;
  std::int32_t n = 0;
  qis::text_argument short_name[] = {qis::text_arg(reinterpret_cast<const char*>(name), 63)};
  st = qis::qissfmt(nullptr, "%3Y", -1, &out, &n, short_name, 1);
  EXPECT_EQ(st, ST_BAD_ARGUMENT);
  for (const row& r : rows) {
    std::int32_t size = r.argument == wide ? 258 : r.argument == name ? 64 : 34;
    std::vector<qis::text_argument> args{qis::text_arg(static_cast<const char*>(r.argument), size)};
    if (std::string(r.directive) == "%9Y|") args.clear();
    EXPECT_EQ(format(r.directive, args), r.expected) << r.directive;
  }
}

// A scalar collection: names to values, and a parent scope.
struct collection {
  std::map<std::string, argument_item> values;
  void* parent = nullptr;
};
std::map<void*, collection> collections;

status_t find(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  collection& c = collections[object];
  std::string name;
  // Item 0 the key (a handle, or the hidden entry's counted text), item 1
  // the receiver.
  if (items[0].type == ITEM_TEXT) {
    name.assign(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
  } else if (items[0].type == ITEM_TEXT_HANDLE) {
    const char* t = nullptr;
    std::int32_t n = 0;
    qis::qissraw(nullptr, static_cast<qis::text_handle>(items[0].address), &t, &n);
    name.assign(t, static_cast<std::size_t>(n));
  } else {
    return ST_BAD_ITEM;
  }
  if (name == "^P_S_T^") {
    if (c.parent == nullptr) return ST_NOT_FOUND;
    items[1] = make_address_item(0, ITEM_OBJECT, c.parent);
    return ST_OK;
  }
  auto it = c.values.find(name);
  if (it == c.values.end()) return ST_NOT_FOUND;
  items[1] = it->second;
  return ST_OK;
}

TEST_F(directives_test, parenthesised_names_read_scalar_collections_and_climb_to_their_parents) {
  static const method_declaration_row rows[] = {{.method_id = OM_FIND}};
  static const qis::method_to_bind binds[] = {{OM_FIND, &find, BIND_INSTANCE_METHOD}};
  static const qis::class_declaration decl{"TEST", "SCALARS", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,      0};
  object_header* root = nullptr;
  ASSERT_EQ(host::xobinit(&root, nullptr), ST_OK);
  void* parent = new_test_object(root, "scalars", decl, rows, binds);
  void* child = new_test_object(root, "scalars", decl, rows, binds);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  collections.clear();
  qis::text_handle inner = qis::qistxt("nested", -1);
  collections[child].values = {
      {"N", make_int_item(0, 42)},
      {"T", make_text_item(0, "hi", 2)},
      {"D", argument_item{0, ITEM_DOUBLE, 0, {}}},
      {"H", make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(inner))}};
  collections[child].values["D"].real = 2.5;
  collections[child].parent = parent;
  collections[parent].values = {{"P", make_int_item(0, 7)}};

  qis::text_handle h = qis::qistxt("n=%(N) t=%(T) d=%(D) h=%(H) p=%(P) x=%(X)!", -1);
  void* list[1] = {child};
  char out[128];
  argument_item items[3] = {
      make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(h)),
      make_address_item(KEY_SCALAR, ITEM_ARRAY_4, nullptr), make_text_item(KEY_TEXT_OUT, out, sizeof out)};
  items[1].counted.length = 1;
  items[1].counted.address = list;
  ASSERT_EQ(qis::wobmth(qis::qisgsm(), nullptr, OM_STRING_GET, 3, items), ST_OK);
  EXPECT_EQ(std::string(out, items[2].counted.length), "n=42 t=hi d=2.50 h=nested p=7 x=!");
  // Read without collections the directives stand as they are.
  EXPECT_EQ(text(h), "n=%(N) t=%(T) d=%(D) h=%(H) p=%(P) x=%(X)!");
  argument_item value{};
  EXPECT_EQ(st_code(qis::qisscvl(&value, child, qis::qistxt("P", 1), 0)),
            st_code(ST_NOT_FOUND));  // no climbing
  EXPECT_EQ(value.type, 0);
  for (void* o : {child, parent, static_cast<void*>(root)})
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
}

}  // namespace

#include "platform/supervisor/session_tables.h"
#include "platform/services/text_services.h"

namespace {

TEST_F(directives_test, a_percent_inside_a_double_byte_character_is_no_directive) {
  host().area<platform::session_tables>().session_info.double_byte = 1;
  host().area<platform::multibyte_state>().lead_byte[0x81] = true;
  // 0x81 '%' is one character; the '%' after it starts a directive.
  const char text[] = "\x81%D=%D";
  EXPECT_EQ(qis::kstrpos(text, 0, 6, '%'), 4);
  EXPECT_EQ(format(text, {qis::int_arg(4)}), std::string("\x81%D=4"));
  host().area<platform::session_tables>().session_info.double_byte = 0;
  EXPECT_EQ(qis::kstrpos(text, 0, 6, '%'), 1);
}

}  // namespace

#include "platform/services/host_functions.h"
#include "platform/messages.h"

namespace {

TEST_F(directives_test, macro_variables_in_catalogue_texts_show_as_text_or_number) {
  platform::set_macro_variable(host(), "X", "2.5");
  {
    auto& m = host().area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 901}] = "v=%(*X) a=%(&X) n=%{F6.1}(&X) u=%(&NOPE)!";
  }
  EXPECT_EQ(text(qis::qismsg(580, 901)), "v=%(*X) a=%(&X) n=%{F6.1}(&X) u=%(&NOPE)!");  // left standing
  char out[64];
  argument_item items[2] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE,
                                              const_cast<qis::text_handle_data*>(qis::qismsg(580, 901))),
                            make_text_item(KEY_TEXT_OUT, out, sizeof out)};
  ASSERT_EQ(qis::wobmth(qis::qisgsm(), nullptr, OM_STRING_GET, 2, items), ST_OK);
  EXPECT_EQ(std::string(out, items[1].counted.length), "v=2.50 a=2.5 n=2.5 u=!");
  auto& m = host().area<platform::message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  int numeric = 0, unknown = 0;
  for (const auto& r : m.raised)
    numeric += r.set == 580 && r.number == 166, unknown += r.set == 580 && r.number == 72;
  EXPECT_EQ(numeric, 1);  // "&" with a numeric format says so
  EXPECT_EQ(unknown, 1);
}

}  // namespace

namespace {

// What the last number formatting asked of the host.
std::uint32_t last_flags = 0xFFFFFFFF;
std::int32_t last_decimals = -1000;

status_t recording_zfmt(format_request_block* q) {
  last_flags = q->flags;
  last_decimals = q->decimals;
  std::memset(q->output, '#', static_cast<std::size_t>(q->width));
  q->output_length = static_cast<std::int16_t>(q->width);
  return ST_OK;
}

}  // namespace

// Numbers go through the host's formats: E scientific, G the best fit, X
// the value's bytes in memory order, and a precision of 100 or more names a
// host format reference whose decimals are the precision's last two digits.
TEST_F(directives_test, numbers_through_the_host_formats_and_format_references) {
  const std::int32_t e = platform::format_reference("E"), hex = platform::format_reference("HEX"),
                     f = platform::format_reference("F");
  struct pair {
    std::int32_t width, value;
  } indirect{8, 42};
  struct triple {
    std::int32_t width, precision;
    double value;
  } both;
  both.width = 7;
  both.precision = 3;
  both.value = 2.5;
  struct row {
    const char* directive;
    std::vector<qis::text_argument> args;
    const char* expected;
  };
  const row rows[] = {
      {"%E", {qis::double_arg(12346)}, "1.23E+04"},
      {"[%12.3E]", {qis::double_arg(-0.5)}, "[  -5.000E-01]"},
      {"%G", {qis::double_arg(1.0 / 3)}, "0.3333333333"},
      {"[%6G]", {qis::double_arg(1e20)}, "[  1E20]"},
      {"%X", {qis::int_arg(255)}, "FF000000"},
      {"[%10X]", {qis::int_arg(0x01020304)}, "[  04030201]"},
      {"[%-6D]", {qis::int_arg(7)}, "[7]"},
      {"[%40D]", {qis::int_arg(7)}, "[]"},  // an integer field is at most 32 wide
      {"[%2D]", {qis::int_arg(-123)}, "[**]"},
      {"[%10.*F]", {qis::int_arg(e + 2), qis::double_arg(12346)}, "[ 1.235E+04]"},
      {"[%6.*D]", {qis::int_arg(hex), qis::int_arg(4096)}, "[001000]"},
      {"[%8.*F]", {qis::int_arg(f + 3), qis::double_arg(2.5)}, "[   2.500]"},
      {"[%4.*D]", {qis::int_arg(f + 1), qis::int_arg(3)}, "[ 3.0]"},
      {"[%@*D]", {qis::pointer_arg(&indirect)}, "[      42]"},
      {"[%@*.*F]", {qis::pointer_arg(&both)}, "[  2.500]"},
      {"[%*@D]", {qis::int_arg(4), qis::pointer_arg(&indirect.value)}, "[  42]"},
      {"%.72F", {qis::double_arg(-3.14159)}, "-3.14"},  // 70-79: the host sizes the field
  };
  for (const row& r : rows) EXPECT_EQ(format(r.directive, r.args), r.expected) << r.directive;

  // A compiled reference is kept as the decimals and the format row of the
  // reference's description, so a later expansion shows it the same way.
  qis::text_argument args[] = {qis::int_arg(e + 1), qis::double_arg(12346)};
  qis::text_handle h = qis::qistxts("[%10.*F]", -1, args, 2);
  EXPECT_EQ(text(h), "[ 1.235E+04]");  // Ew. shows as many digits as fit
  qis::string_manager_block* m = qis::manager_of(qis::qisgsm());
  const std::int32_t row = qis::add_format(m, e, nullptr, 0);
  const char* t = nullptr;
  ASSERT_EQ(qis::format_specification(m, row, &t), 1);
  EXPECT_EQ(t[0], 'E');
  EXPECT_EQ(qis::add_format(m, 99, nullptr, 0), -1);  // below 100 no reference
}

// Arguments are taken in the text order of the modifiers that ask for them;
// "#n" numbers the argument slot that follows it and later slots count on
// from there, so a text can reorder or repeat its arguments.
TEST_F(directives_test, positional_arguments_number_the_slots_in_text_order) {
  struct {
    std::int32_t width, value;
  } indirect{8, 42};
  struct row {
    const char* directive;
    std::vector<qis::text_argument> args;
    const char* expected;
  };
  const row rows[] = {
      {"[%*&F]", {qis::int_arg(8), qis::text_arg("F6.1"), qis::double_arg(2.5)}, "[     2.5]"},
      {"%#2D %D %#1D", {qis::int_arg(1), qis::int_arg(2), qis::int_arg(3)}, "2 3 1"},
      {"%D and %#1D again", {qis::int_arg(5)}, "5 and 5 again"},
      {"[%*#1D]", {qis::int_arg(4)}, "[   4]"},  // width and value share argument 1
      // Values read through "@" are no slots: the pointer is the one argument.
      {"[%#2@*D] %#1S", {qis::text_arg("x"), qis::pointer_arg(&indirect)}, "[      42] x"},
      {"%S %#3@*D %D", {qis::text_arg("a"), qis::int_arg(9), qis::pointer_arg(&indirect), qis::int_arg(7)},
       "a       42 7"},
      // A directive copied as it stands keeps its place in the numbering.
      {"%#1S %9Y %D", {qis::text_arg("a"), qis::text_arg("unused"), qis::int_arg(3)}, "a %9Y 3"},
      {"%S %9Y %D", {qis::text_arg("a"), qis::int_arg(3)}, "a %9Y 3"},
      {"%S {#1} %(#N)", {qis::text_arg("a")}, "a {#1} "},  // no "#" modifier
  };
  for (const row& r : rows) EXPECT_EQ(format(r.directive, r.args), r.expected) << r.directive;

  std::string many;
  for (int i = 0; i < 49; ++i) many += "%#1D";
  const struct {
    const char* directive;
    std::vector<qis::text_argument> args;
  } refused[] = {
      {"%#3D", {qis::int_arg(1), qis::int_arg(2)}},      // beyond the arguments given
      {"%#0D", {qis::int_arg(1)}},                       // no argument 0
      {"%#1D %#1S", {qis::int_arg(1)}},                  // one argument, two types
      {"%#1D %D", {qis::int_arg(1)}},                    // the second slot is argument 2
      {many.c_str(), {qis::int_arg(1)}},                 // more than 48 slots
  };
  for (const auto& r : refused)
    EXPECT_EQ(qis::qissfmt(nullptr, r.directive, -1, nullptr, nullptr, r.args.data(),
                           static_cast<std::int32_t>(r.args.size())),
              ST_BAD_ARGUMENT)
        << r.directive;
}

// The session's decimals limit caps the decimals within their class; flag
// 0x400 of the session decides flag 2 of the host's request.
TEST_F(directives_test, the_session_decimals_limit_and_flag_reach_the_host) {
  qis::string_manager_block* m = qis::manager_of(qis::qisgsm());
  ASSERT_NE(m->base.session, nullptr);
  qis::session_control_block* s = m->base.session;
  s->decimals_limit = 1;
  EXPECT_EQ(format("%.4F", {qis::double_arg(3.14159)}), "3.1");
  EXPECT_EQ(format("%.75F", {qis::double_arg(3.14159)}), "3.1");
  EXPECT_EQ(format("%E", {qis::double_arg(12346)}), "1.23E+04");  // negative decimals stay
  s->decimals_limit = -1;
  EXPECT_EQ(format("%.4F", {qis::double_arg(3.14159)}), "3.1416");

  host().set<::host::zfmt_slot>(&recording_zfmt);
  s->session_flags &= ~0x400u;
  EXPECT_EQ(format("%4F", {qis::double_arg(1)}), "####");
  EXPECT_EQ(last_flags, FORMAT_FLAG_2);
  EXPECT_EQ(last_decimals, 2);
  s->session_flags |= 0x400u;
  s->decimals_limit = 3;
  EXPECT_EQ(format("%.86F", {qis::double_arg(1)}), "############");
  EXPECT_EQ(last_flags, 0u);
  EXPECT_EQ(last_decimals, 83);
}
