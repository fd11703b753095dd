// Restoring styles from definition streams: the style's section (records
// of every kind, colours, texture locations, from name, replace flag), the
// settling that follows it, and damaged streams.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/supervisor/options.h"
#include "platform/kernel/kernel_environment.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/definition_stream.h"
#include "templates/style_template.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using qis::tag_stream;
using qis::text_handle;
using tmpl::style_attribute;

// Defines the real template and style classes on request. The requested name is lowered first, so
// "STYLE" and "style" reach the same class; another name is answered as not in the module.
status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // The detour through unsigned char is needed because tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "template") return qis::otmpld(r);
  if (name == "style") return qis::qistyled(r);
  return ST_NOT_IN_MODULE;
}

// Starts with the base class's section (its end tag alone), so that the
// alignment of the style's section counts from the start of the item.
struct stream_builder : template_stand_ins::stream_bytes<stream_builder> {
  // The two bytes are the 16-bit value 0x0266 with its low byte first. The length is given so that
  // exactly these two are taken, without the terminating zero.
  stream_builder() { bytes.assign("\x66\x02", 2); }
  // Starts a record with its kind, its local mark and a number. With a positive kind the number is
  // an attribute id; with a negative kind it is the string index of an attribute name, as in
  // header(-5, 0, I_ATTR7).
  stream_builder& header(std::int32_t k, std::uint32_t local, std::int32_t v) {
    return u16(k).u8(local).u16(v);
  }
  // Announces a ordinary and d deferred records. It has to come before the attributes tag, and the
  // damage tests show that the reverse order, or two zero counts, is refused.
  stream_builder& counts(std::uint32_t a, std::uint32_t d) {
    return u16(qis::TAG_COUNTS).u32(a).u32(d).u32(0);
  }
};

// Strings of the template's "_strings_" table, by index.
const char* const strings[] = {"S",     "red",   "no_such_colour",      "Courier",   "12pt", "3cm",
                               "OTHER", "attr7", "!TEXTURELOCwood.png", "plain.png", "BASE",
                               "dmsblue", "DmSRed"};
// Each value is the position of its text in strings, so the two lists must change together:
// I_TEXTURE is 8 and strings[8] is "!TEXTURELOCwood.png".
enum : std::int32_t {
  I_NAME,
  I_RED,
  I_UNKNOWN,
  I_COURIER,
  I_12PT,
  I_3CM,
  I_OTHER,
  I_ATTR7,
  I_TEXTURE,
  I_PLAIN,
  I_BASE,
  I_DMS_LOWER,
  I_DMS_MIXED
};

class style_stream_test : public qis_test {
 protected:
  void* manager = nullptr;
  // The string table points into this vector's storage, so nothing may be added once SetUp has
  // filled it.
  std::vector<text_handle> handles;
  qis::string_table_record table{};
  // The objects in order of creation, deleted by TearDown.
  std::vector<void*> objects;

  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "template", &template_entry);
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    // Must finish before the table takes the address of the handles, since a growing vector moves
    // its elements.
    for (const char* s : strings) handles.push_back(handle(s));
    table.manager = manager;
    table.handles = handles.data();
    table.count = static_cast<std::int32_t>(handles.size());
    table.mode = qis::TABLE_READ;
  }
  // Deletes in reverse order of creation. A test that makes its container first thus has it
  // deleted last, after the elements linked into it.
  void TearDown() override {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
      call_cell(static_cast<object_header*>(*it)->cls->cells[CELL_DELETE], *it, OM_DELETE, 0, nullptr);
    qis_test::TearDown();
  }
  text_handle handle(const char* s) {
    return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s)));
  }
  // Asks the root object for a new instance and takes the result out of the third item. The name
  // is set by hand afterwards, because a restored section carries none.
  void* make(const char* name) {
    argument_item items[4] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                              make_text_item(KEY_CLASS, "STYLE", 5),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
    EXPECT_EQ(qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
    void* o = items[2].address;
    objects.push_back(o);
    qis::style_of(o)->base.name = handle(name);
    return o;
  }
  static qis::style_block* S(void* o) { return qis::style_of(o); }
  // Restores from memory without copying, so bytes must live until the call returns. The items are
  // read by position: stream, string table and two null objects. cache_key gives the fourth its
  // key, and KEY_PARENT there marks a restore as somebody's parent.
  status_t restore(void* o, const std::string& bytes, std::uint16_t cache_key = 0) {
    tag_stream s{};
    s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s.content_length = static_cast<std::uint32_t>(bytes.size());
    argument_item items[4] = {
        make_address_item(0, ITEM_ADDRESS, &s), make_address_item(0, ITEM_ADDRESS, &table),
        make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(cache_key, ITEM_OBJECT, nullptr)};
    return qis::wobmth(o, nullptr, OM_RESTORE_YOURSELF, 4, items);
  }
  // Sets the bit that asks a style to settle itself after its restore. Without it, or a container
  // that does the settling, the by_id tree stays null.
  static void set_flag(void* o) { S(o)->base.value_bits[8] |= 0x80; }
  std::string text(text_handle h) { return qis_test::text(h, manager); }
  // Lays the linked list out as a vector in list order, so that the tests can count and index the
  // records.
  static std::vector<const style_attribute*> records(const style_attribute* r) {
    std::vector<const style_attribute*> out;
    for (; r != nullptr; r = r->next) out.push_back(r);
    return out;
  }
  std::vector<std::vector<std::string>> raised(std::int32_t number) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number) out.push_back(m.values);
    return out;
  }
};

TEST_F(style_stream_test, an_empty_section_restores_an_empty_style_and_settles_it) {
  void* s = make("S");
  set_flag(s);
  EXPECT_EQ(restore(s, stream_builder{}.end().bytes), ST_OK);
  // Settling a style without records has nothing to sort, so both the list and the tree stay null.
  EXPECT_EQ(S(s)->attributes, nullptr);
  EXPECT_EQ(S(s)->by_id, nullptr);
}

TEST_F(style_stream_test, records_of_every_kind_are_read_in_stream_order) {
  void* s = make("S");
  set_flag(s);
  stream_builder b;
  b.u16(1649).u16(I_BASE);
  // The second number is the replace flag, which is read back as 1 below.
  b.u16(613).u32(0).u32(1);
  // Must agree with what follows: nine records for the style's own list and one deferred, ten
  // headers in all.
  b.counts(9, 1);
  b.u16(qis::TAG_ATTRIBUTES);
  b.header(-5, 0, I_ATTR7).u16(I_PLAIN).u8(1);                                         // text by name
  b.header(5, 1, 694).u16(I_PLAIN).u8(0);                                              // text by id, local
  b.header(3, 0, 626).u16(I_COURIER).u16(I_12PT).f64(12).u16(1).u16(5).u16(1).u16(2);  // font
  b.header(4, 0, 674).f64(3).u16(I_3CM).u16(3);                                        // dimension
  b.header(6, 0, 681).u16(1);                                                          // boolean
  b.header(8, 0, 874).u16(4);                                                          // weight
  // A negative number gives the referenced attribute by id, so -666 is read back as 666. A
  // positive one is the string index of a name, as in the truncation test.
  b.header(1, 0, 427).u16(I_OTHER).u16(-666).u16(0).u16(0);                            // reference by id
  b.header(12, 0, 673);                                                                // empty
  b.header(99, 0, 5000);               // unknown kind: nothing more
  b.header(11, 0, 5001).u16(I_PLAIN);  // deferred text reference
  b.end();
  ASSERT_EQ(restore(s, b.bytes), ST_OK);
  EXPECT_EQ(text(S(s)->from_name), "BASE");
  EXPECT_EQ(S(s)->replace, 1u);
  EXPECT_EQ(S(s)->count, 9u);
  // The deferred record is kept on a list of its own, so nine are expected here and not ten.
  auto r = records(S(s)->attributes);
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0]->kind, tmpl::STYLE_TEXT);
  // A record given by name has no id and carries 0 instead.
  EXPECT_EQ(r[0]->id, 0);
  EXPECT_EQ(text(r[0]->name), "attr7");
  EXPECT_EQ(r[0]->value.text.flag, 1);
  EXPECT_EQ(std::string(r[0]->value.text.pointer, static_cast<std::size_t>(r[0]->value.text.length)),
            "plain.png");
  EXPECT_EQ(r[1]->id, 694);
  EXPECT_EQ(r[1]->local, 1);
  const tmpl::style_font& f = r[2]->value.font;
  EXPECT_EQ(std::string(f.face_text, static_cast<std::size_t>(f.face_length)), "Courier");
  EXPECT_EQ(text(f.size.text), "12pt");
  EXPECT_DOUBLE_EQ(f.size.number, 12.0);
  EXPECT_EQ(f.size.unit, 1);
  EXPECT_EQ(f.weight, 5);
  EXPECT_EQ(f.style, 1);
  EXPECT_EQ(f.width, 2);
  EXPECT_DOUBLE_EQ(r[3]->value.dimension.dimension.number, 3.0);
  EXPECT_EQ(r[3]->value.dimension.dimension.unit, 3);
  EXPECT_EQ(r[4]->value.word.value, 1);
  // A weight record is stored in the font part of the value, not as a plain word.
  EXPECT_EQ(r[5]->value.font.weight, 4);
  EXPECT_EQ(r[6]->value.reference.attribute_id, 666);
  EXPECT_EQ(text(r[6]->value.reference.element), "OTHER");
  EXPECT_EQ(r[7]->kind, tmpl::STYLE_EMPTY);
  // The unknown kind is kept as it was read, so the record still counts and the one after it is
  // found in the right place.
  EXPECT_EQ(r[8]->kind, 99);
  ASSERT_EQ(records(S(s)->deferred).size(), 1u);
  EXPECT_EQ(S(s)->deferred->kind, tmpl::STYLE_TEXT_REF);
  // The style settled its own trees (own values, the from name unresolved).
  EXPECT_NE(qis::style_find(S(s)->by_id, 874), nullptr);
  EXPECT_NE(qis::style_find(S(s)->by_name, qis::name_identity(handle("attr7"))), nullptr);
}

TEST_F(style_stream_test, colour_records_by_marker) {
  struct row {
    std::int32_t text;
    std::int32_t marker;
    std::vector<std::int32_t> rgb;  // read from the stream for markers 0 and 'c'
    // The marker may change while reading: a name that is not a known colour turns 1 into 'c'.
    std::uint8_t red, green, blue, marker_after;
    const char* hex;  // null: no "#" text
    const char* text_after;
  };
  // Marker 0 brings three components and builds the hex text from them: 255, 0, 128 gives FF, 00,
  // 80. Marker 'c' also brings them but gets no hex text. Marker 1 brings none, and the colour
  // comes from its name. The unknown name stays black, with its underscores turned into spaces.
  const row rows[] = {
      {I_RED, 0, {255, 0, 128}, 255, 0, 128, 0, "#FF0080", "red"},
      {I_RED, 'c', {1, 2, 3}, 1, 2, 3, 'c', nullptr, "red"},
      {I_RED, 1, {}, 255, 0, 0, 1, "#FF0000", "red"},
      {I_UNKNOWN, 1, {}, 0, 0, 0, 'c', nullptr, "no such colour"},
      // The old "DMS" spelling of the display-manager names, in any case.
      {I_DMS_LOWER, 1, {}, 0, 0, 255, 1, "#0000FF", "dmsblue"},
      {I_DMS_MIXED, 1, {}, 255, 0, 0, 1, "#FF0000", "DmSRed"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.marker);
    void* s = make("S");
    stream_builder b;
    b.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(2, 0, 427).u16(w.text).u16(w.marker);
    // Adds nothing for marker 1, whose record ends with the marker itself.
    for (std::int32_t v : w.rgb) b.u16(v);
    b.end();
    ASSERT_EQ(restore(s, b.bytes), ST_OK);
    const tmpl::style_colour& c = S(s)->attributes->value.colour;
    EXPECT_EQ(c.red, w.red);
    EXPECT_EQ(c.green, w.green);
    EXPECT_EQ(c.blue, w.blue);
    EXPECT_EQ(c.marker, w.marker_after);
    // A hex text is "#" and six digits, so seven characters are compared, or none where no text is
    // expected.
    EXPECT_EQ(std::string(c.hex, w.hex != nullptr ? 7 : 0), w.hex != nullptr ? w.hex : "");
    if (w.hex == nullptr) {
      EXPECT_EQ(c.hex[0], '\0');
    }
    EXPECT_EQ(text(c.written), w.text_after);
  }
}

TEST_F(style_stream_test, texture_locations_are_rewritten_from_the_option_and_kivroot) {
  struct row {
    const char* option;  // null: unset
    const char* root;    // null: unset
    const char* expect;
  };
  // The option's value takes the place of "!TEXTURELOC" in front of "wood.png", then a leading
  // "!KIVROOT" in any case gives way to the environment's value. An unset variable or option
  // counts as empty, which leaves "/tex/wood.png" and "wood.png".
  const row rows[] = {
      {"!KIVROOT/tex/", "/opt/kiv", "/opt/kiv/tex/wood.png"},
      {"!kivroot/tex/", "/opt/kiv", "/opt/kiv/tex/wood.png"},
      {"!KIVROOT/tex/", nullptr, "/tex/wood.png"},
      {"/images/", "/opt/kiv", "/images/wood.png"},
      {nullptr, "/opt/kiv", "wood.png"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.expect);
    // Option and variable last beyond one round, so each row sets or clears both and does not
    // inherit the row before.
    if (w.option != nullptr)
      platform::set_named_option(host(), "TEXTURELOC", w.option);
    else
      platform::clear_named_option(host(), "TEXTURELOC");
    if (w.root != nullptr)
      platform::set_environment(host(), "KIVROOT", w.root);
    else
      platform::unset_environment(host(), "KIVROOT");
    void* s = make("S");
    stream_builder b;
    b.counts(2, 0).u16(qis::TAG_ATTRIBUTES);
    // The second record has no location prefix and must come through unchanged whatever the option
    // says.
    b.header(5, 0, 694).u16(I_TEXTURE).u8(0).header(5, 0, 695).u16(I_PLAIN).u8(0).end();
    ASSERT_EQ(restore(s, b.bytes), ST_OK);
    const style_attribute* r = S(s)->attributes;
    EXPECT_EQ(text(r->value.text.text), w.expect);
    // The handle and the direct pointer with its length are two views of the same text, and both
    // have to follow the rewriting.
    EXPECT_EQ(std::string(r->value.text.pointer, static_cast<std::size_t>(r->value.text.length)), w.expect);
    EXPECT_EQ(text(r->next->value.text.text), "plain.png");
  }
  // A location that would pass the longest path is refused, not cut.
  platform::set_named_option(host(), "TEXTURELOC", std::string(1020, 'x'));
  void* s = make("S");
  stream_builder b;
  b.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(5, 0, 694).u16(I_TEXTURE).u8(0).end();
  EXPECT_EQ(restore(s, b.bytes), ST_BAD_STREAM);
}

TEST_F(style_stream_test, damaged_sections_fail_as_bad_streams) {
  struct row {
    const char* what;
    std::string bytes;
  };
  // One deferred record followed by text in chunks: the total promises 8 bytes, but two chunks of
  // 6 bring 12.
  stream_builder chunks_past_total;
  chunks_past_total.counts(0, 1)
      .u16(qis::TAG_ATTRIBUTES)
      .header(1, 0, 5000)
      .u16(I_OTHER)
      .u16(1)
      .u16(0)
      .u16(5);
  chunks_past_total.u32(8).u32(2).u32(6).raw("abcdef").u32(6).raw("ghijkl").end();
  // Here the total itself is far larger than what is left of the stream and no chunk follows.
  stream_builder total_past_end;
  total_past_end.counts(0, 1).u16(qis::TAG_ATTRIBUTES).header(1, 0, 5000).u16(I_OTHER).u16(1).u16(0).u16(5);
  total_past_end.u32(0x7FFFFFFF).u32(0).end();
  const row rows[] = {
      {"622 before 628", stream_builder{}.u16(qis::TAG_ATTRIBUTES).header(6, 0, 681).u16(1).end().bytes},
      {"628 of zero counts", stream_builder{}.counts(0, 0).u16(qis::TAG_ATTRIBUTES).end().bytes},
      {"counts past the end", stream_builder{}.counts(0x40000000, 0x40000000).end().bytes},
      {"no end tag", stream_builder{}.u16(1649).u16(I_BASE).bytes},
      {"unknown tag", stream_builder{}.u16(777).end().bytes},
      {"chunks past the total", chunks_past_total.bytes},
      {"total past the end", total_past_end.bytes},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    // A new style for each row, so that what a failed restore leaves behind cannot affect the next
    // one.
    void* s = make("S");
    EXPECT_EQ(restore(s, w.bytes), ST_BAD_STREAM);
  }
}

TEST_F(style_stream_test, every_truncation_of_a_good_section_fails_cleanly_and_settles_after_an_unknown_tag) {
  stream_builder b;
  b.u16(1649).u16(I_BASE).u16(613).u32(0).u32(0).counts(3, 0).u16(qis::TAG_ATTRIBUTES);
  b.header(3, 0, 626).u16(I_COURIER).u16(I_12PT).f64(12).u16(1).u16(5).u16(1).u16(2);
  b.header(2, 0, 427).u16(I_RED).u16(0).u16(1).u16(2).u16(3);
  b.header(1, 0, 428).u16(I_OTHER).u16(I_ATTR7).u16(0).u16(1).end();
  // Tries each proper prefix, from no bytes at all up to one byte short of the end tag. At n = 0
  // even the base class's section is missing, and at n = 2 it is there alone.
  for (std::size_t n = 0; n < b.bytes.size(); ++n) {
    void* s = make("S");
    EXPECT_EQ(restore(s, b.bytes.substr(0, n)), ST_BAD_STREAM) << n;
  }
  // An unknown tag after the records: the failure stands, the records are settled.
  void* s = make("S");
  // Asks for settling, which the last check needs: the tree is built in spite of the failure.
  set_flag(s);
  // Replaces the two bytes of the end tag by 0x0309, low byte first, which is 777, the unknown tag
  // of the damage test.
  std::string bytes = b.bytes.substr(0, b.bytes.size() - 2) + std::string("\x09\x03", 2);
  EXPECT_EQ(restore(s, bytes), ST_BAD_STREAM);
  EXPECT_NE(qis::style_find(S(s)->by_id, 427), nullptr);
}

TEST_F(style_stream_test, a_container_settles_its_elements_and_resolves_references_unless_keeping_source) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    // Made before its elements so that TearDown deletes it after them.
    void* container = make("C");
    void* value = make("OTHER");
    void* user = make("U");
    // Puts an element into the container under a name. An ASSERT failing in here leaves the
    // lambda, not the test.
    auto link = [&](const char* name, void* e) {
      argument_item items[2] = {
          make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(handle(name)))),
          make_address_item(0, ITEM_OBJECT, e)};
      ASSERT_EQ(qis::wobmth(container, nullptr, OM_SET_OBJ, 2, items), ST_OK);
    };
    link("OTHER", value);
    link("U", user);
    stream_builder v;
    v.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(2, 0, 427).u16(I_RED).u16(0).u16(9).u16(9).u16(9).end();
    ASSERT_EQ(restore(value, v.bytes), ST_OK);
    stream_builder u;
    // The reference names OTHER and, by -427, its attribute 427, which is the colour restored just
    // above with red 9.
    u.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(1, 0, 427).u16(I_OTHER).u16(-427).u16(0).u16(0).end();
    ASSERT_EQ(restore(user, u.bytes), ST_OK);
    // Taken by reference because the switch belongs to the session, not to the container. The old
    // value is put back before any ASSERT can leave the test.
    std::uint32_t& flags = S(container)->base.base.session->flags;
    const std::uint32_t before = flags;
    if (keep) flags |= qis::KEEP_SOURCE_SWITCH;
    // An empty section is enough: the container's restore settles the elements already linked into
    // it, though neither of them was flagged.
    status_t st = restore(container, stream_builder{}.end().bytes);
    flags = before;
    ASSERT_EQ(st, ST_OK);
    const style_attribute* r = qis::style_find(S(user)->by_id, 427);
    ASSERT_NE(r, nullptr);
    // The record is found either way; its kind tells the cases apart. Resolved, it has become the
    // colour itself, while with the switch on it is still the reference.
    EXPECT_EQ(r->kind, keep ? tmpl::STYLE_REF : tmpl::STYLE_COLOR);
    if (!keep) {
      EXPECT_EQ(r->value.colour.red, 9);
    }
  }
}

}  // namespace

namespace {

// Covers the restore with KEY_PARENT, where the container leaves its elements alone and settles
// itself only if its own flag is set.
TEST_F(style_stream_test, a_container_restored_as_a_parent_settles_only_itself_and_only_when_asked) {
  for (bool flagged : {false, true}) {
    SCOPED_TRACE(flagged);
    void* container = make("C");
    void* element = make("E");
    argument_item items[2] = {
        make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(static_cast<const void*>(handle("E")))),
        make_address_item(0, ITEM_OBJECT, element)};
    ASSERT_EQ(qis::wobmth(container, nullptr, OM_SET_OBJ, 2, items), ST_OK);
    stream_builder e;
    e.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(6, 0, 681).u16(1).end();
    ASSERT_EQ(restore(element, e.bytes), ST_OK);
    if (flagged) set_flag(container);
    stream_builder c;
    c.counts(1, 0).u16(qis::TAG_ATTRIBUTES).header(6, 0, 685).u16(0).end();
    // The key is the one difference from the restore in the test above, which did settle the
    // elements.
    ASSERT_EQ(restore(container, c.bytes, KEY_PARENT), ST_OK);
    // Its elements are settled on behalf of the child container later.
    EXPECT_EQ(S(element)->by_id, nullptr);
    // Attribute 685 is the container's own. Its presence in the tree shows that the container was
    // settled, and that must follow the flag exactly.
    EXPECT_EQ(qis::style_find(S(container)->by_id, 685) != nullptr, flagged);
  }
}

}  // namespace
