// Restoring templates from definition streams: sections, children, parents
// named by the stream, source-string lists, damaged streams, and the whole
// restore from a template store's directory.
#include "templates/definition_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/services/host_functions.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/template_base.h"
#include "tests/runtime/qis_fixture.h"
#include "tests/templates/template_stand_ins.h"

namespace {

using qis::tag_stream;
using qis::text_handle;

// A definition stream as the writer lays it out: u16 at even offsets, u32
// at multiples of 4, byte runs unaligned.
struct stream_builder : template_stand_ins::stream_bytes<stream_builder> {
  // Announces how many attributes, dynamic values and children follow, in that order. Attribute
  // and child sections without it are refused, so call it before them.
  stream_builder& counts(std::uint32_t a, std::uint32_t d, std::uint32_t l) {
    return u16(qis::TAG_COUNTS).u32(a).u32(d).u32(l);
  }
  // The value is aligned to 4. With the key at offset 4 it sits at 8; with the key at 2 the type
  // ends at 6 and two bytes of padding come first.
  stream_builder& int_item(std::uint32_t key, std::uint32_t value) {
    return u16(key).u16(ITEM_INT).u32(value);
  }
  // Writes a string table index, not a text. In an attribute list the caller must add the value
  // kind as a u32; names of children and of dynamic values have none.
  stream_builder& handle_item(std::uint32_t key, std::uint32_t index) {
    return u16(key).u16(ITEM_TEXT_HANDLE).u16(index);
  }
  // The text stands in the stream itself, without a terminating zero. An odd length is made up by
  // padding before the next u16.
  stream_builder& text_item(std::uint32_t key, const std::string& text) {
    return u16(key).u16(ITEM_TEXT).u32(static_cast<std::uint32_t>(text.size())).raw(text);
  }
  // A dynamic value: a one-item list {source, type 66, name}.
  stream_builder& dynamic_item(std::uint32_t key, std::uint32_t source, std::uint32_t index) {
    // The outer key is the setting, the inner key says where its value comes from. KEY_444 with
    // KEY_SYMBOL_TEXT and SYM is decided by the macro variable SYM.
    return u16(key).u16(ITEM_ITEM_LIST).u32(1).handle_item(source, index);
  }
};

// TEMPLATE.COLUMN stand-in: its section holds nothing but the end tag.
status_t column_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  // The parent class reads the base section first and moves the shared stream past its end tag.
  // Reading the own tag before this call would take a tag from the base section.
  status_t st = qis::wobmth(object, context->parent, id, count, items);
  if (st_failed(st)) return st;
  std::uint16_t tag = 0;
  if (st_failed(st = qis::read_u16(static_cast<tag_stream*>(items[0].address), &tag))) return st;
  return tag == qis::TAG_END ? ST_OK : ST_BAD_STREAM;
}

// Routes class names as they come in, after lower-casing them. The column class defined here
// derives from TEMPLATE.TEMPLATE and adds no fields, so its block has the size of a
// template_block. Its declaration, rows and binds are static and outlive the call.
status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "template") return qis::otmpld(r);
  if (name == "column") {
    static const qis::class_declaration decl{
        "TEMPLATE", "COLUMN", "TEMPLATE.TEMPLATE", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_RESTORE_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_RESTORE_YOURSELF, &column_restore, BIND_INSTANCE_METHOD}};
    qis::class_definition d{&decl, rows, {}, static_cast<std::int32_t>(sizeof(qis::template_block)),
                            {},    binds};
    return qis::define_class(r, d);
  }
  return ST_NOT_IN_MODULE;
}

// Template path manager stand-in: OM_RESTORE answers the template kept
// under a name, and records the key of the cache item it was given.
std::map<const void*, void*> named_templates;
// One entry for each OM_RESTORE that carried enough items, in call order. It is shared by the
// whole file, so SetUp clears it.
std::vector<std::uint16_t> cache_keys;

// The key is noted before the lookup, so a request for an unknown name leaves its trace too. Names
// are compared as handle addresses, which means that a test has to register a template under the
// handle from the same manager.
status_t paths_restore(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count < 4) return ST_TOO_FEW_ITEMS;
  cache_keys.push_back(items[2].key);
  auto it = named_templates.find(items[0].address);
  if (it == named_templates.end()) return ST_NOT_FOUND;
  items[3].address = it->second;
  return ST_OK;
}

// Defines TPTEST.PATHS in the same call that asks for it, with paths_restore as its one method.
status_t paths_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  static const qis::class_declaration decl{"TPTEST", "PATHS", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0,
                                           0,        0};
  static const method_declaration_row rows[] = {{.method_id = OM_RESTORE}};
  static const qis::method_to_bind binds[] = {{OM_RESTORE, &paths_restore, BIND_INSTANCE_METHOD}};
  qis::class_definition d{&decl, rows, {}, 8, {}, binds};
  return qis::define_class(r, d);
}

// SetUp stores these in the string table; at() throws for a text that is not among them.
const char* const strings[] = {"T1", "PARENT", "kid", "a", "b", "c", "d", "e", "f", "SYM"};

// Prepares a store whose string table holds the texts above, and the helpers that turn bytes into
// a restored template. Tests differ mainly in the stream they build, and look at the result
// through messages or directly in the template block.
class definition_stream_test : public qis_test {
 protected:
  qis_fixture::test_store store;
  void* manager = nullptr;
  void* paths = nullptr;
  qis::string_table_record* table = nullptr;
  std::map<std::string, std::uint16_t> index;
  // Objects that TearDown deletes in reverse order. Those made with keep set to false are missing
  // here and must be deleted by the test.
  std::vector<void*> objects;

  void SetUp() override {
    qis_test::SetUp();
    platform::register_module_entry(host(), "template", &template_entry);
    platform::register_module_entry(host(), "tptest", &paths_entry);
    // Supplies the class thing, which the tests of object references create by name from the
    // stream.
    platform::register_module_entry(host(), "ptest", &qis_fixture::persist_entry);
    // The map outlives a test, and its entries point at objects of the test before, which are gone
    // by now.
    named_templates.clear();
    cache_keys.clear();
    manager = qis::qisgsm();
    ASSERT_NE(qis::qisggcb(nullptr), nullptr);
    ASSERT_EQ(store.start(host()), ST_OK);
    ASSERT_EQ(store.create(), ST_OK);
    qis::string_table_record* writing = load_table(2);
    for (const char* s : strings) {
      std::uint16_t i = qis::NO_INDEX;
      ASSERT_EQ(qis::qissstr(writing, handle(s), &i, 1), ST_OK);
      index[s] = i;
    }
    ASSERT_EQ(release_table(writing), ST_OK);
    // Reopening between writing and reading makes sure that the table loaded next comes from the
    // store.
    ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
    table = load_table(1);
    ASSERT_NE(table, nullptr);
    paths = make("tptest", "paths");
  }
  // Templates go while the string table and the store still exist. The null test covers a SetUp
  // that stopped before the table was loaded.
  void TearDown() override {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) remove(*it);
    if (table != nullptr) release_table(table);
    named_templates.clear();
    store.stop(host());
    qis_test::TearDown();
  }
  qis::string_table_record* load_table(std::int32_t mode) {
    argument_item items[4] = {make_result_item(), make_address_item(0, ITEM_ADDRESS, store.root),
                              make_text_item(0, "_strings_", 9), make_int_item(0, mode)};
    EXPECT_EQ(qis::wobmth(manager, nullptr, OM_STRING_TABLE, 4, items), ST_OK);
    return static_cast<qis::string_table_record*>(items[0].address);
  }
  status_t release_table(qis::string_table_record* t) {
    argument_item item = make_address_item(0, ITEM_ADDRESS, t);
    return qis::wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &item);
  }
  static void remove(void* o) {
    if (o != nullptr)
      call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  // Without a pool the fifth item is not passed at all, rather than passed as null. With keep set
  // to false the caller owns the object, as in tests that count live objects around its deletion.
  // A null result may be recorded, since remove accepts it.
  void* make(const char* family, const char* cls, host_pool* pool = nullptr, bool keep = true) {
    argument_item items[5] = {
        make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
        make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
        make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager),
        make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    EXPECT_EQ(
        qis::wobmth(qis::qisggcb(nullptr)->root, nullptr, OM_NEW_INSTANCE, pool != nullptr ? 5 : 4, items),
        ST_OK);
    if (keep) objects.push_back(items[2].address);
    return items[2].address;
  }
  void* make_template(const char* cls = "template") { return make("TEMPLATE", cls); }
  text_handle handle(const char* s) {
    return qis::qisstxt(manager, s, static_cast<std::int32_t>(std::strlen(s)));
  }
  std::uint16_t at(const char* s) { return index.at(s); }

  // Hands a template the stream, the loaded string table and the path manager. end is filled in
  // after a failure as well, and then shows how far reading came.
  status_t restore(void* t, const std::string& bytes, std::uint32_t* end = nullptr) {
    tag_stream s{};
    s.content = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s.content_length = static_cast<std::uint32_t>(bytes.size());
    argument_item items[4] = {
        make_address_item(0, ITEM_ADDRESS, &s), make_address_item(0, ITEM_ADDRESS, table),
        make_address_item(0, ITEM_OBJECT, paths), make_address_item(0, ITEM_OBJECT, nullptr)};
    status_t st = qis::wobmth(t, nullptr, OM_RESTORE_YOURSELF, 4, items);
    if (end != nullptr) *end = s.generations;
    return st;
  }
  // A nonzero spare marks an attribute that was not found. It is answered as -1, so a stored -1
  // cannot be told from a missing one. Unlike a look into the block, this call also sees values
  // inherited from the parent.
  std::int32_t int_attribute(void* t, std::uint16_t id) {
    argument_item get = make_int_item(id, -1);
    qis::wobmth(t, nullptr, OM_GET_ATTRIBUTES, 1, &get);
    return get.spare == 0 ? get.value : -1;
  }
  // Looks up a linked object, child or parent, by name. A name without a link is no error: the
  // call succeeds and the address is null.
  void* linked(void* t, const char* name) {
    argument_item ask[2] = {make_text_item(0, name, static_cast<std::uint16_t>(std::strlen(name))),
                            make_result_item()};
    EXPECT_EQ(qis::wobmth(t, nullptr, OM_EXPORT_OBJ, 2, ask), ST_OK);
    return ask[1].address;
  }
  // Gives the values of each matching message in the order raised, so a test can check the number
  // of messages and the names in them.
  std::vector<std::vector<std::string>> raised(std::int32_t number) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : host().area<platform::message_state>().raised)
      if (m.set == 580 && m.number == number) out.push_back(m.values);
    return out;
  }
  std::string text(text_handle h) { return qis_test::text(h, manager); }
};

// The smallest sound stream is one tag of two bytes. The bits 0x20 in byte 0 and 0x10 in byte 7
// come from the constructor and must survive a stream without bit sections.
TEST_F(definition_stream_test, a_stream_of_only_the_end_tag_leaves_the_constructor_defaults) {
  void* t = make_template();
  std::uint32_t end = 0;
  std::string bytes = stream_builder{}.end().bytes;
  EXPECT_EQ(restore(t, bytes, &end), ST_OK);
  EXPECT_EQ(end, 2u);
  qis::template_block* b = qis::template_of(t);
  EXPECT_EQ(b->value_bits[0], 0x20);
  EXPECT_EQ(b->value_bits[7], 0x10);
  EXPECT_EQ(b->attributes, nullptr);
  EXPECT_EQ(b->parent, nullptr);
}

// Passes every simple part of a base section through one stream, checks that it is read to its
// last byte, and then looks at the parts both in the block and through messages.
TEST_F(definition_stream_test, attributes_bits_and_dynamic_booleans_are_restored) {
  void* t = make_template();
  stream_builder s;
  // The tag takes one u32, which is read past; its value has no effect.
  s.u16(qis::TAG_SKIP).u32(0xDEAD);
  s.u16(qis::TAG_BOOL_VALUES).u32(2).raw(std::string("\xFF\x01", 2));
  // One byte is given, so just the first eight of the was-set bits are described by the stream.
  s.u16(qis::TAG_BOOL_SET).u32(1).raw(std::string("\x80", 1));
  s.counts(3, 1, 0);
  s.u16(qis::TAG_ATTRIBUTES).handle_item(KEY_NAME, at("T1")).u32(qis::VALUE_KIND_PLAIN_TEXT);
  // 20 characters written in the stream itself, in contrast to the name above, which is an index.
  s.int_item(500, 42).text_item(501, std::string(20, 'z'));
  s.u16(qis::TAG_PARMBLOCKS).dynamic_item(qis::KEY_444, qis::KEY_SYMBOL_TEXT, at("SYM"));
  s.end();
  std::uint32_t end = 0;
  ASSERT_EQ(restore(t, s.bytes, &end), ST_OK);
  EXPECT_EQ(end, s.bytes.size());
  qis::template_block* b = qis::template_of(t);
  EXPECT_EQ(b->value_bits[0], 0xFF);
  EXPECT_EQ(b->value_bits[1], 0x01);
  EXPECT_EQ(b->was_set_bits[0], 0x80);
  EXPECT_EQ(text(b->name), "T1");
  EXPECT_EQ(b->attribute_count, 4u);  // three read, and the was-set bits as an internal one
  EXPECT_EQ(int_attribute(t, 500), 42);
  argument_item was_set = make_address_item(qis::KEY_BOOL_SET_INTERNAL, ITEM_ADDRESS, nullptr);
  EXPECT_EQ(qis::wobmth(t, nullptr, OM_GET_ATTRIBUTES, 1, &was_set), ST_OK);
  EXPECT_EQ(was_set.address, b->was_set_bits);
  // Asked for with no address and no length; the answer fills in both.
  argument_item long_text = make_text_item(501, nullptr, 0);
  EXPECT_EQ(qis::wobmth(t, nullptr, OM_GET_ATTRIBUTES, 1, &long_text), ST_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(long_text.counted.address), long_text.counted.length),
            std::string(20, 'z'));

  // The dynamic boolean decides bit 5 from the symbol at export time.
  for (const char* value : {"yes", "no"}) {
    // SYM is changed after the restore and between two exports of the same template, which shows
    // that the value is fetched at each export and not kept from the first.
    platform::set_macro_variable(host(), "SYM", value);
    std::uint8_t bits[qis::TEMPLATE_BIT_BYTES] = {};
    argument_item items[2] = {argument_item{}, make_address_item(0, ITEM_ADDRESS, bits)};
    ASSERT_EQ(qis::wobmth(t, nullptr, OM_EXPORT, 2, items), ST_OK);
    EXPECT_EQ((bits[0] & qis::bit_mask(5)) != 0, std::string(value) == "yes") << value;
  }
}

// No row may crash, hang or succeed, and each has a definite status. Counts and lengths are the
// main danger, since they are read before the data they promise.
TEST_F(definition_stream_test, damaged_streams_fail_without_reading_past_the_end) {
  struct row {
    const char* what;
    std::string bytes;
    status_t status;
  };
  // Running out of bytes at a tag or in a bit run gives ST_FAIL; inside an attribute or a list,
  // and for wrong contents, it is ST_BAD_STREAM. Class 0xFFF7 is -9 as a signed 16-bit number,
  // which names no known class, while -1 stands for COLUMN elsewhere in these tests. The bit run
  // of 15 bytes is one byte over the limit.
  std::vector<row> rows = {
      {"empty", "", ST_FAIL},
      {"unknown tag", stream_builder{}.u16(999).end().bytes, ST_BAD_STREAM},
      {"attributes without counts", stream_builder{}.u16(qis::TAG_ATTRIBUTES).int_item(500, 1).end().bytes,
       ST_BAD_STREAM},
      {"children without counts", stream_builder{}.u16(qis::TAG_CHILDREN).end().bytes, ST_BAD_STREAM},
      {"counts past the end", stream_builder{}.counts(100000, 0, 0).end().bytes, ST_BAD_STREAM},
      {"huge counts", stream_builder{}.counts(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF).bytes, ST_BAD_STREAM},
      {"bit run over 14 bytes",
       stream_builder{}.u16(qis::TAG_BOOL_VALUES).u32(15).raw(std::string(15, 'x')).end().bytes,
       ST_BAD_STREAM},
      {"short bit run", stream_builder{}.u16(qis::TAG_BOOL_VALUES).u32(4).raw("ab").bytes, ST_FAIL},
      {"truncated attribute",
       stream_builder{}.counts(1, 0, 0).u16(qis::TAG_ATTRIBUTES).u16(500).u16(ITEM_INT).bytes, ST_BAD_STREAM},
      {"text past the end",
       stream_builder{}.counts(1, 0, 0).u16(qis::TAG_ATTRIBUTES).u16(501).u16(ITEM_TEXT).u32(9999).bytes,
       ST_BAD_STREAM},
      {"attributes twice",
       stream_builder{}
           .counts(1, 0, 0)
           .u16(qis::TAG_ATTRIBUTES)
           .int_item(500, 1)
           .u16(qis::TAG_ATTRIBUTES)
           .int_item(500, 2)
           .end()
           .bytes,
       ST_BAD_STREAM},
      {"unknown child class",
       stream_builder{}
           .counts(0, 0, 1)
           .u16(qis::TAG_CHILDREN)
           .handle_item(0, at("kid"))
           .u16(0)
           .u16(0xFFF7)
           .end()
           .bytes,
       ST_BAD_STREAM},
      {"source lists past the end", stream_builder{}.u16(qis::TAG_SOURCE_LISTS).u32(1000).u32(0).u32(0).bytes,
       ST_BAD_STREAM},
      {"damaged conditional list", stream_builder{}.u16(qis::TAG_CONDFMT_A).u16(5).u16(7).bytes,
       ST_BAD_STREAM},
      {"missing end tag", stream_builder{}.counts(1, 0, 0).u16(qis::TAG_ATTRIBUTES).int_item(500, 1).bytes,
       ST_FAIL},
  };
  // Half-restored templates stay in objects, so TearDown also exercises deleting them.
  for (const row& r : rows) {
    void* t = make_template();
    EXPECT_EQ(restore(t, r.bytes), r.status) << r.what;
  }
}

// Both dynamic values carry the integer 0x678F where a text handle belongs. Taken for a handle it
// would be followed as an address, so it has to be ignored, while the restore itself succeeds.
TEST_F(definition_stream_test, a_dynamic_value_whose_name_is_not_a_text_handle_names_nothing) {
  void* t = make_template();
  stream_builder s;
  s.counts(1, 1, 0);
  s.u16(qis::TAG_ATTRIBUTES).u16(500).u16(ITEM_ITEM_LIST).u32(1).int_item(qis::KEY_SYMBOL_TEXT, 0x678F);
  s.u16(qis::TAG_PARMBLOCKS)
      .u16(qis::KEY_444)
      .u16(ITEM_ITEM_LIST)
      .u32(1)
      .int_item(qis::KEY_SYMBOL_NUMBER, 0x678F);
  s.end();
  ASSERT_EQ(restore(t, s.bytes), ST_OK);
  std::uint8_t bits[qis::TEMPLATE_BIT_BYTES] = {};
  argument_item items[3] = {argument_item{}, make_address_item(0, ITEM_ADDRESS, bits), make_int_item(500, 5)};
  ASSERT_EQ(qis::wobmth(t, nullptr, OM_EXPORT, 3, items), ST_OK);
  // The caller's 5 must not pass for the template's value: the item is marked as having none.
  EXPECT_EQ(items[2].spare, qis::EXPORT_NO_VALUE);
  EXPECT_EQ(bits[0] & qis::bit_mask(5), 0) << "a missing number counts as 0";
}

// Each tag is followed by a count of 0. The empty list is still recorded as an attribute, so
// asking for it succeeds and yields null.
TEST_F(definition_stream_test, conditional_format_lists_are_kept_as_internal_attributes) {
  void* t = make_template();
  ASSERT_EQ(
      restore(t, stream_builder{}.u16(qis::TAG_CONDFMT_A).u16(0).u16(qis::TAG_CONDFMT_B).u16(0).end().bytes),
      ST_OK);
  for (std::uint16_t key : {qis::KEY_CONDFMT_A_INTERNAL, qis::KEY_CONDFMT_B_INTERNAL}) {
    // The item starts with an address that is not null, so the null checked below must have been
    // written by the call.
    argument_item get = make_address_item(key, ITEM_ADDRESS, this);
    EXPECT_EQ(qis::wobmth(t, nullptr, OM_GET_ATTRIBUTES, 1, &get), ST_OK) << key;
    EXPECT_EQ(get.address, nullptr) << "an empty list";
  }
  EXPECT_EQ(qis::template_of(t)->attributes->flag, 1u) << "internal";
}

// The run promises 8 bytes and holds 2. The constructor's 0x20 in byte 0 and 0x10 in byte 7 are
// both gone afterwards, and the letter a (0x61) has not reached byte 0 either: the target is
// cleared and the partial data is not kept.
TEST_F(definition_stream_test, a_short_bit_run_clears_the_bits_it_would_have_filled) {
  void* t = make_template();
  EXPECT_EQ(restore(t, stream_builder{}.u16(qis::TAG_BOOL_VALUES).u32(8).raw("ab").bytes), ST_FAIL);
  EXPECT_EQ(qis::template_of(t)->value_bits[0], 0);
  EXPECT_EQ(qis::template_of(t)->value_bits[7], 0);
}

// The counts promise two attributes; 500 is complete and 501 is cut after its key. Asking by id
// goes through the index, so finding 500 shows that the index is built even when the section
// fails.
TEST_F(definition_stream_test, what_a_failed_section_read_is_still_indexed) {
  void* t = make_template();
  std::string bytes =
      stream_builder{}.counts(2, 0, 0).u16(qis::TAG_ATTRIBUTES).int_item(500, 1).u16(501).bytes;
  EXPECT_EQ(restore(t, bytes), ST_BAD_STREAM);
  EXPECT_EQ(int_attribute(t, 500), 1);
}

// Tag 700 stands where the base section should end. The base reader must refuse it and not stop
// there, or a subclass tag could close the section by accident. The second stream has both end
// tags, one for the base and one for the column section.
TEST_F(definition_stream_test, a_base_section_without_its_end_tag_fails_on_the_subclass_tag) {
  void* column = make_template("column");
  EXPECT_EQ(restore(column, stream_builder{}.counts(0, 0, 0).u16(700).end().bytes), ST_BAD_STREAM);
  void* sound = make_template("column");
  EXPECT_EQ(restore(sound, stream_builder{}.end().end().bytes), ST_OK);
}

TEST_F(definition_stream_test, children_with_the_same_name_keep_the_one_stored_last_in_the_link_index) {
  void* t = make_template();
  stream_builder s;
  s.counts(0, 0, 2).u16(qis::TAG_CHILDREN);
  for (std::uint32_t n : {1u, 2u}) {
    // Name item, link flag, class number. The flag is stored wider than it is read: 0xFFFF comes
    // out as 0xFFFFFFFF below, that is, with its sign extended.
    s.handle_item(0, at("kid")).u16(n == 1 ? 0 : 0xFFFF).u16(0xFFFF);  // flag 0, then -1; class -1: COLUMN
    // The attribute 500 holds 1 or 2 and tells the two children apart, as they share name and
    // class.
    s.counts(1, 0, 0).u16(qis::TAG_ATTRIBUTES).int_item(500, n).end().end();
  }
  s.end();
  std::uint32_t end = 0;
  ASSERT_EQ(restore(t, s.bytes, &end), ST_OK);
  EXPECT_EQ(end, s.bytes.size());
  qis::template_block* b = qis::template_of(t);
  EXPECT_EQ(b->link_count, 2u);
  void* kid = linked(t, "kid");
  ASSERT_NE(kid, nullptr);
  // The second child was linked last, so the index answers it for the shared name.
  EXPECT_EQ(int_attribute(kid, 500), 2);
  // The list runs in reverse stream order; both stay on it.
  ASSERT_NE(b->links, nullptr);
  ASSERT_NE(b->links->next, nullptr);
  EXPECT_EQ(qis::link_cell(b->links)->object, kid);
  EXPECT_EQ(b->links->flag, 0xFFFFFFFFu);
  EXPECT_EQ(int_attribute(qis::link_cell(b->links->next)->object, 500), 1);
  EXPECT_EQ(b->links->next->flag, 0u);
  std::string name(static_cast<object_header*>(kid)->cls->name,
                   static_cast<std::size_t>(static_cast<object_header*>(kid)->cls->name_length));
  EXPECT_EQ(name, "TEMPLATE.COLUMN");
}

// A child made by the restore belongs to the template and dies when its name is linked anew. An
// object linked from outside is merely referred to, so deleting the template must leave it alive.
TEST_F(definition_stream_test, relinking_a_child_name_deletes_the_child_but_never_the_new_object) {
  void* t = make("TEMPLATE", "template", nullptr, false);
  stream_builder s;
  // The three end tags close the child's base section, its column section and the base section of
  // the template.
  s.counts(0, 0, 1).u16(qis::TAG_CHILDREN).handle_item(0, at("kid")).u16(0).u16(0xFFFF).end().end().end();
  ASSERT_EQ(restore(t, s.bytes), ST_OK);
  void* other = make_template();
  // Taken after other was made, so the template, the old child and other are all included.
  std::size_t live = platform::live_objects(host());
  argument_item link[2] = {
      make_address_item(0, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(handle("kid"))),
      make_address_item(0, ITEM_OBJECT, other)};
  ASSERT_EQ(qis::wobmth(t, nullptr, OM_SET_OBJ, 2, link), ST_OK);
  EXPECT_EQ(platform::live_objects(host()), live - 1) << "the replaced child";
  EXPECT_EQ(linked(t, "kid"), other);
  remove(t);
  EXPECT_EQ(platform::live_objects(host()), live - 2) << "the template alone";
  // The template's reference must be withdrawn when it is deleted; otherwise other would keep a
  // reference from an object that no longer exists.
  EXPECT_EQ(static_cast<object_header*>(other)->references, nullptr);
}

// Class number 0 means that the child is described by an object reference: tag 143 with the
// family, tag 138 with the class, then the data that the class reads for itself, here 77 and a
// string index.
TEST_F(definition_stream_test, a_child_given_as_an_object_reference_is_made_by_its_class) {
  void* t = make_template();
  stream_builder s;
  s.counts(0, 0, 1).u16(qis::TAG_CHILDREN).handle_item(0, at("kid")).u16(1).u16(0);
  s.u16(143).u32(5).raw("ptest").u16(138).u32(5).raw("thing").u32(77).u16(at("a"));
  s.end();
  ASSERT_EQ(restore(t, s.bytes), ST_OK);
  void* kid = linked(t, "kid");
  ASSERT_NE(kid, nullptr);
  // The fields of a class lie behind the object header, at the offset held in its class record.
  auto* thing = reinterpret_cast<qis_fixture::thing_block*>(
      static_cast<char*>(kid) + static_cast<object_header*>(kid)->cls->module_block_offset);
  EXPECT_EQ(thing->number, 77);
  EXPECT_EQ(text(thing->label), "a");
}

// The stream is complete: 40 children with two end tags each and one for the outermost template,
// 81 in all. Depth alone makes it fail, which keeps a stream from driving the recursion as deep as
// it likes.
TEST_F(definition_stream_test, children_nested_too_deep_are_refused) {
  void* t = make_template();
  stream_builder s;
  const int depth = 40;
  for (int i = 0; i < depth; ++i)
    s.counts(0, 0, 1).u16(qis::TAG_CHILDREN).handle_item(0, at("kid")).u16(0).u16(0xFFFF);
  s.end();
  for (int i = 0; i < depth; ++i) s.end().end();
  EXPECT_EQ(restore(t, s.bytes), ST_BAD_STREAM);
}

// The stream of a template T1 whose parent is PARENT (kind 2) and which sets
// attribute 500 itself.
std::string child_of_parent(definition_stream_test* f, std::uint16_t name, std::uint16_t parent) {
  (void)f;
  stream_builder s;
  // The three attributes are the name, the parent and 500.
  s.counts(3, 0, 0).u16(qis::TAG_ATTRIBUTES);
  s.handle_item(KEY_NAME, name).u32(qis::VALUE_KIND_PLAIN_TEXT);
  // This value kind marks the text as the name of a template to be looked up, not as plain text.
  s.handle_item(KEY_PARENT, parent).u32(qis::VALUE_KIND_TEMPLATE_NAME);
  s.int_item(500, 1);
  return s.end().bytes;
}

// The parent has 500 and 501, the stream sets 500 alone. So 500 must answer the template's own 1
// and not the parent's 7, and 501 must answer the parent's 8.
TEST_F(definition_stream_test, the_parent_named_by_the_stream_is_linked_and_its_settings_inherited) {
  void* parent = make_template();
  argument_item set[3] = {make_int_item(500, 7), make_int_item(501, 8)};
  ASSERT_EQ(qis::wobmth(parent, nullptr, OM_SET_ATTRIBUTES, 2, set), ST_OK);
  named_templates[handle("PARENT")] = parent;
  void* t = make_template();
  ASSERT_EQ(restore(t, child_of_parent(this, at("T1"), at("PARENT"))), ST_OK);
  qis::template_block* b = qis::template_of(t);
  EXPECT_EQ(b->parent, parent);
  EXPECT_EQ(int_attribute(t, 500), 1) << "the template's own setting hides the parent's";
  EXPECT_EQ(int_attribute(t, 501), 8) << "inherited";
  // The parent is also linked under its name, with flag 1.
  EXPECT_EQ(linked(t, "PARENT"), parent);
  EXPECT_EQ(b->links->flag, 1u);
  // A single entry: the path manager was asked once, with the parent key in the cache item.
  EXPECT_EQ(cache_keys, std::vector<std::uint16_t>{KEY_PARENT});
  EXPECT_TRUE(raised(186).empty());
}

// Each fault has its own message, and 186 is raised along with it. The parent is dropped from the
// block and from the links, but the status stays ST_OK.
TEST_F(definition_stream_test, a_parent_that_cannot_be_used_is_dropped_with_a_note_and_the_restore_goes_on) {
  struct row {
    const char* what;
    int kind;  // 0 missing, 1 other class, 2 cycle
    std::int32_t message;
  } rows[] = {{"missing", 0, 44}, {"other class", 1, 48}, {"cycle", 2, 190}};
  for (const row& r : rows) {
    // The three rows share one fixture, so messages and names of the previous row would otherwise
    // be counted again.
    host().area<platform::message_state>().raised.clear();
    named_templates.clear();
    void* t = make_template();
    void* parent = nullptr;
    // A column object exists and is found under the name, but its class differs from that of the
    // template being restored.
    if (r.kind == 1) parent = make_template("column");
    if (r.kind == 2) {
      parent = make_template();
      qis::template_of(parent)->parent = t;  // the parent's own chain leads back
    }
    if (parent != nullptr) named_templates[handle("PARENT")] = parent;
    EXPECT_EQ(restore(t, child_of_parent(this, at("T1"), at("PARENT"))), ST_OK) << r.what;
    EXPECT_EQ(qis::template_of(t)->parent, nullptr) << r.what;
    EXPECT_EQ(linked(t, "PARENT"), nullptr) << r.what;
    EXPECT_EQ(raised(r.message).size(), 1u) << r.what;
    EXPECT_EQ(raised(186).size(), 1u) << r.what;
    if (r.kind == 2) {
      EXPECT_EQ(raised(190)[0], std::vector<std::string>{"T1"});
      // The pointer was set by hand to form the loop. It is cleared before TearDown deletes the
      // two templates, so neither deletion meets the other through it.
      qis::template_of(parent)->parent = nullptr;
    }
    if (parent != nullptr) {
      // The parent was found before it was rejected, so a reference taken on it must have been
      // given back.
      EXPECT_EQ(static_cast<object_header*>(parent)->references, nullptr) << r.what;
    }
    // 500 stands after the parent in the stream, so its value shows that reading went on.
    EXPECT_EQ(int_attribute(t, 500), 1) << r.what;
  }
}

TEST_F(definition_stream_test,
       source_lists_are_kept_in_reverse_stream_order_only_with_the_keep_source_switch) {
  stream_builder s;
  // The three numbers are the lengths of three lists in pairs: 2, 0 and 1. Three pairs need six
  // strings, a to f.
  s.u16(qis::TAG_SOURCE_LISTS).u32(2).u32(0).u32(1);
  for (const char* p : {"a", "b", "c", "d", "e", "f"}) s.u16(at(p));
  s.end();
  qis::session_control_block* session = qis::qisggcb(nullptr);
  session->flags |= qis::KEEP_SOURCE_SWITCH;
  void* kept = make_template();
  ASSERT_EQ(restore(kept, s.bytes), ST_OK);
  session->flags &= ~qis::KEEP_SOURCE_SWITCH;
  qis::source_strings* source = qis::template_of(kept)->source;
  ASSERT_NE(source, nullptr);
  // The pairs of list 0 are ab and cd. Each is put in at the front, so cd comes first.
  qis::source_pair* first = source->lists[0];
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(text(first->first) + text(first->second), "cd");
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(text(first->next->first) + text(first->next->second), "ab");
  EXPECT_EQ(first->next->next, nullptr);
  EXPECT_EQ(source->lists[1], nullptr);
  ASSERT_NE(source->lists[2], nullptr);
  EXPECT_EQ(text(source->lists[2]->first) + text(source->lists[2]->second), "ef");
  EXPECT_EQ(source->lists[2]->next, nullptr);
  EXPECT_TRUE(source->lists[2] != first && source->lists[2] != first->next);

  void* dropped = make_template();
  std::uint32_t end = 0;
  ASSERT_EQ(restore(dropped, s.bytes, &end), ST_OK);
  // With the switch off the lists are still read through, or the next tag would be taken from the
  // middle of them.
  EXPECT_EQ(end, s.bytes.size());
  EXPECT_EQ(qis::template_of(dropped)->source, nullptr);
}

// The pool is passed in from outside, so it survives the template and shows each block that was
// not given back. The stream holds one of every kind of value that needs memory.
TEST_F(definition_stream_test, deleting_a_restored_template_in_a_shared_pool_releases_everything) {
  host_pool* pool = platform::create_pool(host(), nullptr, "templates", false);
  // Not recorded for TearDown, because the test deletes the template itself and counts before and
  // after.
  void* t = make("TEMPLATE", "template", pool, false);
  stream_builder s;
  s.counts(3, 1, 1);
  s.u16(qis::TAG_ATTRIBUTES).text_item(501, std::string(40, 'q')).handle_item(KEY_NAME, at("T1")).u32(3);
  // An attribute whose value is an object: the restore creates a thing, and the template has to
  // delete it again.
  s.u16(503).u16(ITEM_OBJECT).u16(143).u32(5).raw("ptest").u16(138).u32(5).raw("thing").u32(9).u16(at("a"));
  s.u16(qis::TAG_PARMBLOCKS).dynamic_item(qis::KEY_444, qis::KEY_SYMBOL_TEXT, at("SYM"));
  s.u16(qis::TAG_CHILDREN).handle_item(0, at("kid")).u16(0).u16(0xFFFF).counts(1, 0, 0);
  s.u16(qis::TAG_ATTRIBUTES).text_item(502, std::string(30, 'k')).end().end();
  s.u16(qis::TAG_SOURCE_LISTS).u32(1).u32(0).u32(0).u16(at("a")).u16(at("b"));
  s.end();
  // On during the restore, so that the source lists also take memory from the template.
  qis::qisggcb(nullptr)->flags |= qis::KEEP_SOURCE_SWITCH;
  status_t st = restore(t, s.bytes);
  qis::qisggcb(nullptr)->flags &= ~qis::KEEP_SOURCE_SWITCH;
  ASSERT_EQ(st, ST_OK);
  void* kid = linked(t, "kid");
  ASSERT_NE(kid, nullptr);
  std::size_t live = platform::live_objects(host());
  remove(t);
  EXPECT_EQ(platform::live_objects(host()), live - 3)
      << "the template, its child and the object of its value";
  // Counts blocks and not objects, so it also catches texts, links and indexes that were left
  // behind.
  EXPECT_EQ(platform::pool_blocks(pool), 0u);
  platform::delete_pool(host(), pool);
}

// Unlike the tests above, this sends OM_RESTORE with the store directory and the string manager.
// The method finds the definition item and the string table for itself; the name T1 can be
// resolved only if it does.
TEST_F(definition_stream_test, restore_reads_the_definition_item_of_a_stored_template_directory) {
  struct row {
    const char* what;
    std::string def;  // empty: no "_def_" item
    status_t status;
  } rows[] = {
      {"sound",
       stream_builder{}
           .counts(2, 0, 0)
           .u16(qis::TAG_ATTRIBUTES)
           .handle_item(KEY_NAME, at("T1"))
           .u32(3)
           .int_item(500, 5)
           .end()
           .bytes,
       ST_OK},
      {"damaged", stream_builder{}.u16(999).bytes, ST_BAD_STREAM},
      {"short", stream_builder{}.u16(qis::TAG_SKIP).bytes, ST_BAD_STREAM},
  };
  for (const row& r : rows) {
    host().area<platform::message_state>().raised.clear();
    // Each row writes the definition item anew, starting from a freshly opened store.
    ASSERT_EQ(store.reopen(qis_fixture::STORE_UPDATE_OPEN), ST_OK);
    void* token = nullptr;
    ASSERT_EQ(host::xysopen(store.root, &token, "_def_", 5, nullptr, 16, 2, nullptr), ST_OK);
    ASSERT_EQ(host::xyswrit(token, "*S", static_cast<std::int32_t>(r.def.size()), r.def.data()), ST_OK);
    // The item is closed before the restore, which opens it to read.
    ASSERT_EQ(host::xysclos(token, 1), ST_OK);
    void* t = make_template();
    argument_item items[4] = {
        make_address_item(0, ITEM_ADDRESS, store.root), make_address_item(0, ITEM_OBJECT, manager),
        make_address_item(0, ITEM_OBJECT, paths), make_address_item(KEY_PARENT, ITEM_OBJECT, nullptr)};
    EXPECT_EQ(qis::wobmth(t, nullptr, OM_RESTORE, 4, items), r.status) << r.what;
    if (r.status == ST_OK) {
      EXPECT_EQ(text(qis::template_of(t)->name), "T1");
      EXPECT_EQ(int_attribute(t, 500), 5);
    }
    // A failure other than a damaged stream is logged before it is
    // answered as one.
    bool logged = false;
    for (const auto& m : host().area<platform::message_state>().raised)
      logged = logged || m.status == ST_FAIL;
    // The short stream stops inside TAG_SKIP, and that read fails with ST_FAIL. This status must
    // appear in a message, since the caller gets ST_BAD_STREAM and could not tell it apart from
    // damage.
    EXPECT_EQ(logged, std::string(r.what) == "short") << r.what;
  }
}

// A new empty directory takes the place of the template's, so there is no definition to open. The
// caller gets the same status as for damaged contents.
TEST_F(definition_stream_test, restore_without_a_definition_item_fails_as_a_damaged_stream) {
  void* t = make_template();
  void* empty_directory = nullptr;
  std::int32_t number = -1;
  ASSERT_EQ(host::xysopen(store.root, &empty_directory, "EMPTY", 5, &number, 4, 2, nullptr), ST_OK);
  argument_item items[4] = {
      make_address_item(0, ITEM_ADDRESS, empty_directory), make_address_item(0, ITEM_OBJECT, manager),
      make_address_item(0, ITEM_OBJECT, paths), make_address_item(0, ITEM_OBJECT, nullptr)};
  EXPECT_EQ(qis::wobmth(t, nullptr, OM_RESTORE, 4, items), ST_BAD_STREAM);
  // The restore used the token of this directory, so it is closed after the call.
  host::xysclos(empty_directory, 1);
}

}  // namespace
