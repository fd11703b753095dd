/*
 * Boots a host for each test, publishes it through global pointers, and at tear-down reports
 * leftovers as test failures before destroying it and clearing the anchors.
 */
#include "tests/support/host_fixture.h"

#include "host/stub.h"
#include "platform/tasks.h"

void host_test::SetUp() {
  host_ = std::make_unique<platform::host>();
  v_global_gcb_anchor = &host_->gcb();
  v_global_pidb_anchor = host_.get();
  Exported_RZHandle = host_->gcb().kernel_handle;
}

std::vector<std::string> host_test::leaks() {
  platform::end_all_tasks(*host_);
  return host_->leaks();
}

void host_test::TearDown() {
  for (const auto& leak : leaks()) ADD_FAILURE() << leak;
  host_.reset();
  v_global_gcb_anchor = nullptr;
  v_global_pidb_anchor = nullptr;
}
