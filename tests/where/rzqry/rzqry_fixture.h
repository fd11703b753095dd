// A stand-in kernel with a journal and an rzqry extension, and helpers that
// build trees in an instance's node memory. At tear-down the extension is
// destroyed and the test fails if the kernel still holds anything.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/rz_kernel/rz_kernel.h"
#include "where/rzqry/instance.h"

class rzqry_test : public ::testing::Test {
 protected:
  void SetUp() override {
    extension = rzqry(&kernel, &journal);
    ASSERT_NE(extension, nullptr);
  }
  void TearDown() override {
    if (extension != nullptr) RZQRYRealDestroy(extension);
    EXPECT_TRUE(kernel.leaks().empty()) << ::testing::PrintToString(kernel.leaks());
  }

  RZQRYInstance* create(std::uint32_t option_word = 0, const char* name = nullptr) {
    rzqry_options options{option_word, nullptr};
    return RZQRYCreate(extension, &options, &journal, name);
  }

  // Leaves and operators in the instance's node memory.
  static where_node* name_leaf(RZQRYInstance* in, const char* name) {
    where_node* n = RZQRYNewOp(in, WN_NAME);
    n->name.name_length = static_cast<std::int16_t>(std::strlen(name));
    std::memcpy(n->name.name, name, std::strlen(name));
    n->length_attribute = -8;
    return n;
  }
  static where_node* number(RZQRYInstance* in, double value, std::int32_t date_kind = 0) {
    where_node* n = RZQRYNewOp(in, WN_LITN);
    n->length_attribute = -8;
    n->litn.value = value;
    n->litn.date_kind = date_kind;
    return n;
  }
  // A LITC of 4-byte characters; the text lies in the arena.
  static where_node* text(RZQRYInstance* in, const std::u32string& t) {
    where_node* n = RZQRYNewOp(in, WN_LITC);
    auto bytes = static_cast<std::int32_t>(t.size() * 4);
    n->length_attribute = static_cast<std::int16_t>(bytes);
    n->litc.length = bytes;
    if (bytes <= WHERE_INLINE_TEXT) {
      n->litc.text = n->litc.inline_text;
    } else {
      n->litc.text = static_cast<char*>(RZQRYAlloc(in, bytes));
    }
    std::memcpy(n->litc.text, t.data(), static_cast<std::size_t>(bytes));
    return n;
  }
  static where_node* op(RZQRYInstance* in, std::int32_t type, std::initializer_list<where_node*> children) {
    where_node* n = RZQRYNewOp(in, type);
    std::int32_t k = 0;
    for (where_node* c : children) RZQRYSet(in, n, k++, c);
    return n;
  }

  platform::kernel kernel;
  platform::kernel_journal journal;
  RZQRYExtension* extension = nullptr;
};
