// Data references of kind 10: a string manager's text handle, read through
// kivqis's raw-text routine or, for a text that needs expansion, through
// the manager's OM_STRING_GET.
#include <gtest/gtest.h>

#include <string>

#include "host/kernel_tables.h"
#include "host/status.h"
#include "host/tables.h"
#include "runtime/entry.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_fixture.h"
#include "where/evaluate.h"
#include "where/session.h"

namespace {

class manager_reference : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    ASSERT_EQ(qis::zqisi(), ST_OK);  // kivqis's routine table, as the module entry registers it
    manager_ = qis::qisgsm();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    host::wideprt(tables::QIS_ID);
    filtr::yowrterm(nullptr);
    qis_test::TearDown();
  }
  // Evaluates a kind-10 reference to handle with the manager cell given.
  std::string read(const void* handle, void* const* cell, std::int32_t* truth = nullptr) {
    where_node* n = filtr::yowaloc(WN_DREF);
    n->dref.kind = 10;
    n->dref.offset = -1;
    void* h = const_cast<void*>(handle);
    n->dref.address = &h;
    n->dref.cell = const_cast<void**>(cell);
    where_node r{};
    std::int32_t t = filtr::yoweval(n, nullptr, &r);
    if (truth != nullptr) *truth = t;
    EXPECT_EQ(r.type, WN_LITC);
    return std::string(r.litc.text, static_cast<std::size_t>(r.litc.length));
  }
  void* manager_ = nullptr;
};

TEST_F(manager_reference, stored_text_message_and_empty_cases) {
  qis::text_handle plain = qis::qistxt("Weight", 6);
  qis::text_handle message = qis::qismsg(580, 901);  // no stored text: expanded by the manager
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(message, nullptr);
  std::int32_t truth = -1;
  EXPECT_EQ(read(plain, &manager_, &truth), "Weight");
  EXPECT_EQ(truth, 1);
  EXPECT_EQ(read(message, &manager_), text(message));
  EXPECT_FALSE(text(message).empty());
  void* none = nullptr;
  EXPECT_EQ(read(plain, &none, &truth), "");  // no manager in the cell
  EXPECT_EQ(truth, 0);
  EXPECT_EQ(read(plain, nullptr), "");  // no cell
  EXPECT_EQ(read(nullptr, &manager_), "");  // handle 0
}

}  // namespace
