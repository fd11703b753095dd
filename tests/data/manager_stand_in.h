// A stand-in for the task's output manager as the output-building classes
// (equation, fact list, matrix) see it: it makes objects through the
// object-system root, answers OM_ADD_OUTPUT with an output of its own
// (or with none, to play a manager that swallowed a failure) and records
// every output added and ended. It sits in the task block while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/columns.h"
#include "data/datatree.h"
#include "data/equation.h"
#include "data/factoid.h"
#include "data/matrix.h"
#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/session.h"
#include "runtime/text_service.h"
#include "tests/data/data_fixture.h"

namespace manager_stand_in {

struct added_output {
  void* data = nullptr;  // item 1, or the KEY_DATA_OBJECT item
  std::vector<argument_item> items;
  bool ended = false;
};

struct manager_state {
  void* root = nullptr;
  bool answer_output = true;          // false: OM_ADD_OUTPUT answers 0 without an output
  status_t add_status = ST_OK;        // answered by OM_ADD_OUTPUT
  std::vector<added_output> outputs;  // output i is the address &outputs_tag[i]
  std::vector<std::string> classes_made;
  std::int32_t unknown_ends = 0;
  // When set, the manager reads the rows of every data object it is given,
  // as an output would: each row as "column=value" texts.
  bool read_rows = false;
  void* self = nullptr;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

inline manager_state state;
inline char outputs_tag[16];

// One row of a QIS.DATA as texts, column by column.
inline std::vector<std::string> decode_row(void* data, const std::uint8_t* row) {
  auto* cls = static_cast<object_header*>(data)->cls;
  auto* b = reinterpret_cast<qis::data_block*>(static_cast<char*>(data) + cls->module_block_offset);
  std::vector<std::string> out;
  for (const qis::data_column* c = b->data.first; c != nullptr; c = c->next) {
    const std::uint8_t* v = row + c->row_offset;
    std::string text;
    if (c->storage_type == 66) {
      qis::text_handle h = nullptr;
      std::memcpy(&h, v, sizeof h);
      const char* t = nullptr;
      std::int32_t n = 0;
      if (h != nullptr && !st_failed(qis::qisgstr(nullptr, h, &t, &n)) && t != nullptr)
        text.assign(t, static_cast<std::size_t>(n));
    } else if (c->storage_type == 20) {
      std::int32_t n = 0;
      std::memcpy(&n, v - 4, 4);
      const char* t = reinterpret_cast<const char*>(v);
      if (c->length == 0) std::memcpy(&t, v, sizeof t);
      if (t != nullptr && n > 0) text.assign(t, static_cast<std::size_t>(n));
    } else if (c->storage_type == 5) {
      double d = 0;
      std::memcpy(&d, v, sizeof d);
      char b8[32];
      std::snprintf(b8, sizeof b8, "%g", d);
      text = b8;
    }
    out.push_back(text);
  }
  return out;
}

inline status_t manager_method(void*, const method_context*, std::int32_t id, std::int32_t count,
                               argument_item* items) {
  if (id == OM_NOTE) {  // rows of a data object read
    // At the end of a run the rows restart at 1: the reader goes back to
    // its mark (row 0) to read them from there.
    bool run_end = items[2].value == qis::FLUSH_BY_END || items[2].value == qis::FLUSH_FORCED;
    items[4].value = run_end ? qis::MOVE_TO_MARK : qis::MOVE_ADVANCE;
    auto* data = state.outputs.empty() ? nullptr : state.outputs.back().data;
    const auto* first = static_cast<const std::uint8_t*>(items[0].address);
    if (data == nullptr || first == nullptr) return ST_OK;
    auto* cls = static_cast<object_header*>(data)->cls;
    auto* b = reinterpret_cast<qis::data_block*>(static_cast<char*>(data) + cls->module_block_offset);
    if (state.columns.empty())
      for (const qis::data_column* c = b->data.first; c != nullptr; c = c->next) {
        const char* t = nullptr;
        std::int32_t n = 0;
        EXPECT_EQ(qis::qisgstr(nullptr, c->name, &t, &n), ST_OK);
        state.columns.emplace_back(t, static_cast<std::size_t>(n));
      }
    std::int32_t record = (b->data.record_length + 3) / 4 * 4;
    for (std::int32_t i = 0; i < items[1].value; ++i)
      state.rows.push_back(decode_row(data, first + static_cast<std::ptrdiff_t>(i) * record));
    return ST_OK;
  }
  if (id == OM_NEW_INSTANCE) {
    for (std::int32_t i = 0; i < count; ++i)
      if (items[i].key == KEY_CLASS)
        state.classes_made.emplace_back(static_cast<const char*>(items[i].counted.address),
                                        items[i].counted.length);
    return qis::wobmth(state.root, nullptr, OM_NEW_INSTANCE, count, items);
  }
  if (id == OM_ADD_OUTPUT) {
    if (st_failed(state.add_status)) return state.add_status;
    added_output o;
    o.items.assign(items, items + count);
    o.data = count > 1 ? items[1].address : nullptr;
    for (std::int32_t i = 1; i < count; ++i)
      if (items[i].key == KEY_DATA_OBJECT) o.data = items[i].address;
    if (state.answer_output && state.outputs.size() < sizeof outputs_tag) {
      items[0].address = &outputs_tag[state.outputs.size()];
      // A table filled again is already being read.
      bool reading = false;
      for (const added_output& earlier : state.outputs) reading = reading || earlier.data == o.data;
      state.outputs.push_back(o);
      if (state.read_rows && o.data != nullptr && !reading) {
        argument_item reader[3] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                                   make_address_item(KEY_READER, ITEM_OBJECT, state.self),
                                   make_int_item(KEY_READER_METHOD, OM_NOTE)};
        EXPECT_EQ(qis::wobmth(o.data, nullptr, OM_INIT_TRANSFER, 3, reader), ST_OK);
      }
    }
    return ST_OK;
  }
  if (id == OM_END_OUTPUT) {
    void* output = nullptr;
    for (std::int32_t i = 0; i < count; ++i)
      if (items[i].key == 0 || items[i].key == KEY_1863) output = items[i].address;
    auto* at = static_cast<char*>(output);
    if (at >= outputs_tag && at < outputs_tag + state.outputs.size())
      state.outputs[static_cast<std::size_t>(at - outputs_tag)].ended = true;
    else
      ++state.unknown_ends;
    return ST_OK;
  }
  return ST_OK;
}

inline const qis::class_declaration declaration{"TEST", "MANAGER", "BASE.OBJECT", nullptr, false, 0, 4, 4, 0,
                                                0,      0};
inline const method_declaration_row rows[] = {{.method_id = OM_NEW_INSTANCE},
                                              {.method_id = OM_ADD_OUTPUT},
                                              {.method_id = OM_END_OUTPUT},
                                              {.method_id = OM_NOTE}};
inline const qis::method_to_bind binds[] = {{OM_NEW_INSTANCE, &manager_method, BIND_INSTANCE_METHOD},
                                            {OM_ADD_OUTPUT, &manager_method, BIND_INSTANCE_METHOD},
                                            {OM_END_OUTPUT, &manager_method, BIND_INSTANCE_METHOD},
                                            {OM_NOTE, &manager_method, BIND_INSTANCE_METHOD}};

// Answers the output-building classes and the data classes they make.
inline status_t qis_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (name == "datatree") return qis::qisdtrl(r);
  if (name == "equation") return qis::qiseq(r);
  if (name == "factoid") return qis::qisfact(r);
  if (name == "matrix") return qis::qismatd(r);
  return data_fixture::qis_entry(operation, request);
}

}  // namespace manager_stand_in

// A data-object host whose task has the stand-in manager.
class builder_test : public data_test {
 protected:
  void SetUp() override {
    data_test::SetUp();
    manager_stand_in::state = manager_stand_in::manager_state{};
    manager_stand_in::state.root = session_->root;
    platform::register_module_entry(host(), "qis", &manager_stand_in::qis_entry);
    output_manager_ = new_test_object(session_->root, "manager", manager_stand_in::declaration,
                                      manager_stand_in::rows, manager_stand_in::binds);
    ASSERT_NE(output_manager_, nullptr);
    manager_stand_in::state.self = output_manager_;
    task_ = qis::qisilcb(nullptr, 1);
    ASSERT_NE(task_, nullptr);
    task_->output_manager = output_manager_;
  }
  void TearDown() override {
    // Tables the manager read stay (a forced end keeps them): they go here.
    if (manager_stand_in::state.read_rows)
      for (const auto& o : manager_stand_in::state.outputs) destroy(o.data);
    task_->output_manager = nullptr;
    destroy(output_manager_);
    data_test::TearDown();
  }

  // A new object of a "qis" class through the object-system root.
  void* make(const char* class_name, std::vector<argument_item> extra = {}, status_t* status = nullptr) {
    std::vector<argument_item> items = {
        make_text_item(KEY_FAMILY, "qis", 3),
        make_text_item(KEY_CLASS, class_name, static_cast<std::uint16_t>(std::strlen(class_name))),
        make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    items.insert(items.end(), extra.begin(), extra.end());
    status_t st = send_items(session_->root, OM_NEW_INSTANCE, items);
    if (status != nullptr)
      *status = st;
    else
      EXPECT_EQ(st, ST_OK);
    return items[2].address;
  }

  template <typename Block>
  static Block* block_of(void* object) {
    auto* cls = static_cast<object_header*>(object)->cls;
    return reinterpret_cast<Block*>(static_cast<char*>(object) + cls->module_block_offset);
  }

  void* output_manager_ = nullptr;
  qis::task_control_block* task_ = nullptr;
};
