// One fixture for every test that needs a host: it boots a stand-in host,
// points the code linked into the test at it (as mcn_main does for a loaded
// module), and at tear-down ends every task (their cleanups run) and fails
// the test if a pool still holds blocks, a block was freed twice, or a lock
// is still held.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/host.h"

class host_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  platform::host& host() { return *host_; }

  // Ends the tasks and answers what the host still holds.
  std::vector<std::string> leaks();

 private:
  std::unique_ptr<platform::host> host_;
};
