// A host with kivqis's data-object classes and the collection stand-in of
// collection_stand_in.h.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/columns.h"
#include "data/dsuper.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "tests/data/collection_stand_in.h"
#include "tests/runtime/qis_fixture.h"

// Starts a session with the data-object classes and gives derived tests short ways to make an
// object, send it messages and look into its block. SetUp first empties the collection records,
// which outlive a single test, then registers the module entries and starts the session whose root
// object creates the others. Text handles come from the session's string manager, so they can be
// made only after SetUp.
class data_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    data_fixture::collections.clear();
    data_fixture::iterators.clear();
    data_fixture::deleted_collections = 0;
    platform::register_module_entry(host(), "qis", &data_fixture::qis_entry);
    platform::register_module_entry(host(), "collection", &data_fixture::collection_entry);
    // Formatted columns save and replay their formats through "Format" objects.
    platform::register_module_entry(host(), "format", &qis_fixture::entry);
    session_ = qis::qistini(nullptr);
    ASSERT_NE(session_, nullptr);
    ASSERT_NE(session_->root, nullptr);
    manager_ = qis::qisgsm();
  }

  // A new QIS.DATA; in the host's default pool's child of its own unless a
  // pool is given.
  void* make_data(host_pool* pool = nullptr, status_t* status = nullptr) {
    argument_item items[5] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "data", 4),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager_),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    // The pool item is last so that a count of 4 drops it: without a pool the message has no
    // KEY_POOL at all, not one with a null address.
    status_t st = qis::wobmth(session_->root, nullptr, OM_NEW_INSTANCE, pool != nullptr ? 5 : 4, items);
    if (status != nullptr)
      *status = st;
    else
      EXPECT_EQ(st, ST_OK);
    // The class writes the new object into the third item; it is still null when creation failed.
    void* object = items[2].address;
    if (object != nullptr) block(object)->super.string_manager = manager_;
    return object;
  }

  // An object pointer leads to its header, and the class knows how far behind it the module's
  // block lies. Use this only on data objects, since the cast is not checked.
  static qis::data_block* block(void* object) {
    auto* cls = static_cast<object_header*>(object)->cls;
    return reinterpret_cast<qis::data_block*>(static_cast<char*>(object) + cls->module_block_offset);
  }

  // The items are a copy, so answers written into them are lost; send_items keeps them.
  static status_t send(void* object, std::int32_t id, std::vector<argument_item> items) {
    return qis::wobmth(object, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }
  static status_t send_items(void* object, std::int32_t id, std::vector<argument_item>& items) {
    return qis::wobmth(object, nullptr, id, static_cast<std::int32_t>(items.size()), items.data());
  }

  static status_t destroy(void* object) { return qis::delete_object(object); }

  qis::text_handle handle(const char* text) {
    return qis::qisstxt(manager_, text, static_cast<std::int32_t>(std::strlen(text)));
  }
  static argument_item handle_item(std::uint16_t key, qis::text_handle h) {
    return make_address_item(key, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(h));
  }
  static argument_item double_item(std::uint16_t key, double v) {
    argument_item i{};
    i.key = key;
    i.type = ITEM_DOUBLE;
    i.real = v;
    return i;
  }

  qis::session_control_block* session_ = nullptr;
  void* manager_ = nullptr;
};
