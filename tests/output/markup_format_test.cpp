// FORMAT.KIVREPORT: user formats written as report-markup elements to a
// recording markup writer, once per writer, with unique names and nested
// formats first.
#include <gtest/gtest.h>

#include <map>

#include "host/object_records.h"
#include "platform/pools.h"
#include "tests/output/format_fixture.h"

namespace {

// The markup writer: records each element as "code KEY=value ..." and
// keeps the KEY_DUP_NAMES attribute.
std::vector<std::string> elements;
std::map<void*, void*> dup_names;

std::string item_text(const argument_item& i) {
  switch (i.type) {
    case ITEM_TEXT: return std::string(static_cast<const char*>(i.counted.address), i.counted.length);
    case ITEM_DOUBLE: {
      char t[32];
      std::snprintf(t, sizeof t, "%g", i.real);
      return t;
    }
    case ITEM_BOOLEAN: return i.boolean.bit != 0 ? "1" : "0";
    default: return std::to_string(i.value);
  }
}

status_t markup(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  if (id == OM_GET_ATTRIBUTES || id == OM_SET_ATTRIBUTES) {
    for (std::int32_t i = 0; i < count; ++i)
      if (items[i].key == 630) {
        if (id == OM_GET_ATTRIBUTES)
          items[i].address = dup_names[object];
        else
          dup_names[object] = items[i].address;
      }
    return ST_OK;
  }
  std::string e = std::to_string(items[0].value);
  for (std::int32_t i = 1; i < count; ++i) e += " " + std::to_string(items[i].key) + "=" + item_text(items[i]);
  elements.push_back(e);
  return ST_OK;
}

// The associative collection: text keys; at delete, the registered
// release routine gets every value.
struct collection {
  std::map<std::string, void*> values;
  const host_descriptor* release = nullptr;
  void* datum = nullptr;
};
std::map<void*, collection> collections;

status_t collection_method(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  collection& c = collections[object];
  if (id == OM_DELETE) {
    if (c.release != nullptr)
      for (auto& [k, v] : c.values)
        reinterpret_cast<status_t (*)(void*, void*)>(c.release->function)(c.datum, v);
    collections.erase(object);
    return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
  }
  if (id == OM_ADD_CALLBACK) {
    c.release = static_cast<const host_descriptor*>(items[0].address);
    c.datum = items[1].address;
    return ST_OK;
  }
  std::string key = item_text(items[0]);
  if (id == OM_ADD) {
    c.values[key] = items[1].address;
    return ST_OK;
  }
  auto it = c.values.find(key);
  if (it == c.values.end()) return ST_NOT_FOUND;
  items[1].address = it->second;
  return ST_OK;
}

class markup_format_test : public format_test {
 protected:
  void SetUp() override {
    format_test::SetUp();
    elements.clear();
    dup_names.clear();
    collections.clear();
    format_fixture::work_formats = "AGES EMPTY";
    platform::register_module_entry(host(), "markup", [](std::int32_t, void* request) {
      static const method_declaration_row rows[] = {{.method_id = OM_SET_ATTRIBUTES},
                                                    {.method_id = OM_GET_ATTRIBUTES},
                                                    {.method_id = OM_MARKUP_ELEMENT}};
      static const qis::method_to_bind binds[] = {{OM_SET_ATTRIBUTES, &markup, BIND_INSTANCE_METHOD},
                                                 {OM_GET_ATTRIBUTES, &markup, BIND_INSTANCE_METHOD},
                                                 {OM_MARKUP_ELEMENT, &markup, BIND_INSTANCE_METHOD}};
      static const qis::class_declaration decl{"MARKUP", "WRITER", "BASE.OBJECT", nullptr, false, 0, 3, 3, 0, 0, 0};
      qis::class_definition d{};
      d.declaration = &decl;
      d.methods = rows;
      d.bindings = binds;
      return qis::define_class(*static_cast<class_request**>(request), d);
    });
    platform::register_module_entry(host(), "collection", [](std::int32_t, void* request) {
      static const method_declaration_row rows[] = {{.method_id = OM_ADD}, {.method_id = OM_FIND},
                                                    {.method_id = OM_ADD_CALLBACK}, {.method_id = OM_DELETE}};
      static const qis::method_to_bind binds[] = {{OM_ADD, &collection_method, BIND_INSTANCE_METHOD},
                                                 {OM_FIND, &collection_method, BIND_INSTANCE_METHOD},
                                                 {OM_ADD_CALLBACK, &collection_method, BIND_INSTANCE_METHOD},
                                                 {OM_DELETE, &collection_method, BIND_INSTANCE_METHOD}};
      static const qis::class_declaration decl{"COLLECTION", "ASSOCIATIVEARRAY", "BASE.OBJECT", nullptr, false, 0,
                                               4, 4, 0, 0, 0};
      qis::class_definition d{};
      d.declaration = &decl;
      d.methods = rows;
      d.bindings = binds;
      return qis::define_class(*static_cast<class_request**>(request), d);
    });
    // The markup writer lives in a pool of its own, as the destination's
    // objects do.
    writer_pool_ = platform::create_pool(host(), nullptr, "markup writer", false);
    argument_item items[] = {make_text_item(KEY_FAMILY, "markup", 6), make_text_item(KEY_CLASS, "writer", 6),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                             make_address_item(KEY_POOL, ITEM_ADDRESS, writer_pool_)};
    ASSERT_EQ(qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
    writer_ = items[2].address;
    datum_[3] = writer_;
    f_ = create("format", "kivreport");
  }
  void TearDown() override {
    destroy(f_);
    EXPECT_EQ(qis::qisdfmt(datum_, dup_names[writer_]), ST_OK);
    EXPECT_TRUE(collections.empty());
    destroy(writer_);
    platform::delete_pool(host(), writer_pool_);
    format_fixture::work_formats = "AGES EMPTY";
    format_fixture::mylib_formats = "AGES INNER OUTER";
    format_test::TearDown();
  }
  status_t write(const char* name, std::string* written) {
    argument_item items[3] = {make_text_item(KEY_FORMAT_SPEC, name, static_cast<std::uint16_t>(std::strlen(name))),
                              make_address_item(KEY_MARKUP_WRITER, ITEM_OBJECT, writer_),
                              make_text_item(KEY_NAME, "", 0)};
    status_t st = qis::wobmth(f_, nullptr, OM_WRITE, 3, items);
    *written = item_text(items[2]);
    return st;
  }
  void* writer_ = nullptr;
  host_pool* writer_pool_ = nullptr;
  // The destination's datum: its fourth word names the markup writer.
  void* datum_[4] = {};
  void* f_ = nullptr;
};

TEST_F(markup_format_test, written_names_are_recorded_in_the_writer_pool_and_go_with_it) {
  const std::size_t writer_only = platform::pool_blocks(writer_pool_);
  std::string name;
  ASSERT_EQ(write("AGES", &name), ST_OK);
  // The collection and one record.
  EXPECT_EQ(platform::pool_blocks(writer_pool_), writer_only + 2);
  format_fixture::work_formats = "EMPTY";
  ASSERT_EQ(write("AGES", &name), ST_OK);
  EXPECT_EQ(name, "AGES_A");
  EXPECT_EQ(platform::pool_blocks(writer_pool_), writer_only + 3);
  // qisdfmt frees each record into the pool of the datum's object, then the
  // collection.
  EXPECT_EQ(qis::qisdfmt(datum_, dup_names[writer_]), ST_OK);
  dup_names[writer_] = nullptr;
  EXPECT_EQ(platform::pool_blocks(writer_pool_), writer_only);
}

TEST_F(markup_format_test, a_collection_deleted_without_qisdfmt_leaves_its_records_to_the_writer_pool) {
  std::string name;
  ASSERT_EQ(write("AGES", &name), ST_OK);
  const std::size_t with_record = platform::pool_blocks(writer_pool_);
  EXPECT_EQ(destroy(dup_names[writer_]), ST_OK);
  dup_names[writer_] = nullptr;
  EXPECT_EQ(platform::pool_blocks(writer_pool_), with_record - 1);
  // The record goes when the writer's pool does: the fixture finds no block
  // left anywhere.
}

TEST_F(markup_format_test, a_format_is_written_once_per_writer_as_its_elements) {
  std::string name;
  ASSERT_EQ(write("OUTER", &name), ST_OK);  // OUTER's label names INNER, written first
  EXPECT_EQ(name, "OUTER");
  const std::vector<std::string> expected = {
      "167 138=INNER 103=Value",
      "171",
      "173 3473=5 282=0 637=40 3208=1 3476=0 3479=0 3480=0 845=1 2712=1",
      "171 458=1",
      "169",
      "174",
      "172 3470= 818=0 3481=a 3475= 2712=1",
      "170 103=normal 818=0 287=low 2712=1",
      "174 458=1",
      "169 458=1",
      "167 458=1",
      "167 138=OUTER 103=Value",
      "171",
      "173 3473=5 282=0 637=40 3208=1 3476=0 3479=0 3480=0 845=1 2712=1",
      "171 458=1",
      "169",
      "174",
      "172 3470=CLOSEDCLOSED 818=0 3481=a 3475=m 2712=1",
      "170 103=format 818=0 287=INNER6. 2712=1",
      "174 458=1",
      "169 458=1",
      "167 458=1"};
  EXPECT_EQ(elements, expected);
  elements.clear();
  ASSERT_EQ(write("OUTER", &name), ST_OK);
  EXPECT_EQ(name, "OUTER");
  ASSERT_EQ(write("INNER", &name), ST_OK);
  EXPECT_TRUE(elements.empty());
}

TEST_F(markup_format_test, a_different_format_of_a_written_name_gets_a_suffix) {
  std::string name;
  ASSERT_EQ(write("AGES", &name), ST_OK);  // WORK's
  EXPECT_EQ(name, "AGES");
  format_fixture::work_formats = "EMPTY";  // now MYLIB's AGES is found
  elements.clear();
  ASSERT_EQ(write("AGES", &name), ST_OK);
  EXPECT_EQ(name, "AGES_A");
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements.front(), "167 138=AGES_A 103=Value");
  // A single value has no closure and no end; LOW to 0 ends open.
  EXPECT_NE(std::find(elements.begin(), elements.end(), "172 3470= 818=0 3481=7 3475= 2712=1"), elements.end());
  EXPECT_NE(std::find(elements.begin(), elements.end(), "172 3470=CLOSEDOPEN 818=0 3481=LOW 3475=0 2712=1"),
            elements.end());
  format_fixture::work_formats = "AGES EMPTY";
  elements.clear();
  ASSERT_EQ(write("AGES", &name), ST_OK);  // WORK's again: written before under its own name
  EXPECT_EQ(name, "AGES");
  EXPECT_TRUE(elements.empty());
}

TEST_F(markup_format_test, interval_closures_follow_the_exclusion_flags) {
  qis::format_map_record r;
  qis::init_map_record(&r);
  std::memcpy(r.inline_start, "1", 1);
  std::memcpy(r.inline_end, "5", 1);
  r.start = {0, 1, r.inline_start};
  r.end = {0, 1, r.inline_end};
  const struct {
    std::uint16_t flags;
    const char* closure;
  } cases[] = {{0, "CLOSEDCLOSED"}, {qis::MAP_START_EXCLUDED, "OPENCLOSED"}, {qis::MAP_END_EXCLUDED, "CLOSEDOPEN"},
               {qis::MAP_START_EXCLUDED | qis::MAP_END_EXCLUDED, "openopen"}};
  for (const auto& c : cases) {
    r.flags = c.flags;
    argument_item items[4] = {make_address_item(0, ITEM_REFERENCE, &r), {}, {}, {}};
    ASSERT_EQ(qis::wobmth(f_, nullptr, OM_COMPUTE_INTERVAL, 4, items), ST_OK);
    EXPECT_EQ(item_text(items[1]) + " " + item_text(items[2]) + " " + item_text(items[3]),
              std::string(c.closure) + " 1 5");
  }
  r.flags = qis::MAP_OTHER;
  argument_item items[4] = {make_address_item(0, ITEM_REFERENCE, &r), {}, {}, {}};
  ASSERT_EQ(qis::wobmth(f_, nullptr, OM_COMPUTE_INTERVAL, 4, items), ST_OK);
  EXPECT_EQ(item_text(items[1]) + "|" + item_text(items[3]), "|");
}

}  // namespace
