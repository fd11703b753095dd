// A host with kivqis's classes and the stand-ins of qis_stand_ins.h.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "host/ids.h"
#include "host/status.h"
#include "platform/objects/object_system.h"
#include "runtime/class_definition.h"
#include "runtime/entry.h"
#include "runtime/string_manager.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/support/host_fixture.h"

namespace qis_fixture {
// The class of a test's own under family "test" (see new_test_object).
inline qis::class_definition test_class{};
}  // namespace qis_fixture

class qis_test : public host_test {
 protected:
  // Registers family "test" with one class of the test's own, made of a
  // declaration, method rows and bindings of static storage, and makes an
  // instance of it below root (null when it cannot be made).
  void* new_test_object(void* root, const char* class_name, const qis::class_declaration& declaration,
                        std::span<const method_declaration_row> rows, std::span<const qis::method_to_bind> binds) {
    qis_fixture::test_class = qis::class_definition{};
    qis_fixture::test_class.declaration = &declaration;
    qis_fixture::test_class.methods = rows;
    qis_fixture::test_class.bindings = binds;
    platform::register_module_entry(host(), "test", [](std::int32_t, void* request) {
      return qis::define_class(*static_cast<class_request**>(request), qis_fixture::test_class);
    });
    argument_item make[] = {make_text_item(KEY_FAMILY, "test", 4),
                            make_text_item(KEY_CLASS, class_name, static_cast<std::uint16_t>(std::strlen(class_name))),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    return st_failed(qis::wobmth(root, nullptr, OM_NEW_INSTANCE, 3, make)) ? nullptr : make[2].address;
  }
  void SetUp() override {
    host_test::SetUp();
    qis_fixture::server_preferences = 0;
    platform::register_module_entry(host(), "qis", &qis_fixture::entry);
  }
  std::string text(qis::text_handle h, void* manager = nullptr) {
    const char* t = nullptr;
    std::int32_t n = 0;
    EXPECT_EQ(qis::qisgstr(manager, h, &t, &n), ST_OK);
    return t == nullptr ? std::string() : std::string(t, static_cast<std::size_t>(n));
  }
};
