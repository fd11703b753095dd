// A host with kivqis's classes and the stand-ins of qis_stand_ins.h.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/ids.h"
#include "host/status.h"
#include "platform/object_system.h"
#include "runtime/class_definition.h"
#include "runtime/entry.h"
#include "runtime/string_manager.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/support/host_fixture.h"

class qis_test : public host_test {
 protected:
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
