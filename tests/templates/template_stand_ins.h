// Stand-ins shared by the template store, lookup and source-writer tests:
// the template cache (an associative array of template objects by identity
// word), the class-request name decoding, and the object and store helpers
// their fixtures use. Each test keeps its own template class.
#pragma once

#include "templates/definition_stream.h"

#include <cstdint>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "templates/os_manager.h"
#include "tests/runtime/qis_fixture.h"

namespace template_stand_ins {

// Bytes of a stored stream as its writers lay them out: u16 at even
// offsets, u32 and doubles at multiples of 4, bytes and runs unaligned.
// A test's builder derives from it to add the records of its own stream.
template <typename Derived>
struct stream_bytes {
  std::string bytes;
  Derived& self() { return static_cast<Derived&>(*this); }
  void pad(std::size_t a) {
    while (bytes.size() % a != 0) bytes.push_back('\0');
  }
  Derived& u8(std::uint32_t v) {
    bytes.push_back(static_cast<char>(v & 0xFF));
    return self();
  }
  Derived& u16(std::uint32_t v) {
    pad(2);
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    return self();
  }
  Derived& u32(std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return self();
  }
  Derived& f64(double d) {
    pad(4);
    char b[8];
    std::memcpy(b, &d, 8);
    bytes.append(b, 8);
    return self();
  }
  Derived& raw(const std::string& s) {
    bytes += s;
    return self();
  }
  Derived& end() { return u16(qis::TAG_END); }
};

// The root tag of a template store.
inline const char TEMPLATE_TAG[4] = {'\xF0', '\x0D', '\x00', '\x02'};

// ---- the template cache ----

// Cache contents by cache object: identity word -> object; and each cache's
// pool.
inline std::map<void*, std::map<std::uint32_t, void*>> caches;
inline std::map<void*, host_pool*> cache_pools;

inline void clear_caches() {
  caches.clear();
  cache_pools.clear();
}

inline status_t cache_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                          argument_item* items) {
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_POOL) cache_pools[items[0].address] = static_cast<host_pool*>(items[i].address);
  return st;
}

inline status_t cache_attributes(void* object, const method_context*, std::int32_t, std::int32_t count,
                                 argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == KEY_POOL) items[i].address = cache_pools[object];
  return ST_OK;
}

inline status_t cache_add(void* object, const method_context*, std::int32_t, std::int32_t count,
                          argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  caches[object][static_cast<std::uint32_t>(items[0].value)] = items[1].address;
  return ST_OK;
}

inline status_t cache_remove(void* object, const method_context*, std::int32_t, std::int32_t count,
                             argument_item* items) {
  if (count < 1) return ST_TOO_FEW_ITEMS;
  caches[object].erase(static_cast<std::uint32_t>(items[0].value));
  return ST_OK;
}

inline status_t cache_find(void* object, const method_context*, std::int32_t, std::int32_t count,
                           argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  auto& c = caches[object];
  auto it = c.find(static_cast<std::uint32_t>(items[0].value));
  items[1].address = it != c.end() ? it->second : nullptr;
  return ST_OK;
}

// Defines COLLECTION.ASSOCIATIVEARRAY over the maps above; without OM_FIND
// when `with_find` is false (a cache that can only be filled and emptied).
template <bool with_find>
status_t define_cache_class(class_request* r) {
  constexpr std::int32_t methods = with_find ? 4 : 3;
  static const qis::class_declaration decl{
      "COLLECTION", "ASSOCIATIVEARRAY", "BASE.OBJECT", nullptr, false, 1, methods, methods, 0, 0, 0};
  static const method_declaration_row rows[] = {{.method_id = OM_NEW},
                                                {.method_id = OM_GET_ATTRIBUTES},
                                                {.method_id = OM_ADD},
                                                {.method_id = OM_REMOVE},
                                                {.method_id = OM_FIND}};
  static const qis::method_to_bind binds[] = {{OM_NEW, &cache_new, BIND_CLASS_METHOD},
                                              {OM_GET_ATTRIBUTES, &cache_attributes, BIND_INSTANCE_METHOD},
                                              {OM_ADD, &cache_add, BIND_INSTANCE_METHOD},
                                              {OM_REMOVE, &cache_remove, BIND_INSTANCE_METHOD},
                                              {OM_FIND, &cache_find, BIND_INSTANCE_METHOD}};
  constexpr std::size_t rows_used = with_find ? 5 : 4;  // OM_FIND is last in both
  qis::class_definition d{&decl, std::span(rows, rows_used), {}, 8, {}, std::span(binds, rows_used)};
  return qis::define_class(r, d);
}

// ---- a source writer ----

// What a writer object received: one string per OM_ADD, words separated by
// blanks, controls as #n. With fail_writer set it refuses every OM_ADD.
inline std::vector<std::string> written;
inline bool fail_writer = false;

inline status_t writer_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (fail_writer) return ST_BAD_ITEM;
  std::string line;
  for (std::int32_t i = 0; i < count; ++i) {
    if (!line.empty()) line += ' ';
    if (items[i].type == ITEM_TEXT)
      line.append(static_cast<const char*>(items[i].counted.address), items[i].counted.length);
    else
      line += "#" + std::to_string(items[i].value);
  }
  written.push_back(line);
  return ST_OK;
}

// ---- class requests ----

// The family and class a request names, lower-cased.
struct requested_class {
  std::string family;
  std::string name;
};

inline class_request* request_of(void* request) { return *static_cast<class_request**>(request); }

inline requested_class requested(void* request) {
  const class_request* r = request_of(request);
  requested_class q{std::string(r->family_name, static_cast<std::size_t>(r->family_length)),
                    std::string(r->class_name, static_cast<std::size_t>(r->class_length))};
  for (char& c : q.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : q.family) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return q;
}

// ---- objects and stores ----

inline void* create_object(qis::session_control_block* session, const char* family, const char* name) {
  argument_item items[3] = {
      make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(std::strlen(family))),
      make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(std::strlen(name))),
      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  EXPECT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
  return items[2].address;
}

inline status_t destroy_object(void* object) {
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0,
                   nullptr);
}

// The path manager's own block inside the manager object.
inline qis::os_manager_block* os_manager_block_of(void* manager) {
  return reinterpret_cast<qis::os_manager_block*>(
      static_cast<char*>(manager) + static_cast<object_header*>(manager)->cls->module_block_offset);
}

// Makes a template cache in `pool` into *cache.
inline void make_cache(qis::session_control_block* session, host_pool* pool, void** cache) {
  argument_item items[4] = {make_text_item(KEY_FAMILY, "Collection", 10),
                            make_text_item(KEY_CLASS, "AssociativeArray", 16),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  ASSERT_EQ(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, items), ST_OK);
  *cache = items[2].address;
}

// A template store PLIB.member: the template root tag and store type 2.
inline void make_template_store(const std::string& member) {
  const std::string name = "PLIB." + member;
  host::item_attribute_block a{};
  a.extension = TEMPLATE_TAG;
  a.extension_length = 4;
  void* root = nullptr;
  ASSERT_EQ(host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 1,
                          0xA, &a),
            ST_OK);
  void* t = nullptr;
  ASSERT_EQ(host::xysopen(root, &t, "_storetype_", 11, nullptr, 16, 2, nullptr), ST_OK);
  ASSERT_EQ(host::xyswrit(t, "i", 2), ST_OK);
  ASSERT_EQ(host::xysclos(t, 1), ST_OK);
  ASSERT_EQ(host::xysclos(root, 1), ST_OK);
}

// The messages raised so far with (set, number).
inline std::vector<platform::raised_message> raised_messages(platform::host& h, std::int32_t set,
                                                             std::int32_t number) {
  auto& m = h.area<platform::message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  std::vector<platform::raised_message> out;
  for (const auto& r : m.raised)
    if (r.set == set && r.number == number) out.push_back(r);
  return out;
}

}  // namespace template_stand_ins
