// A whole producing step with each of its allocations refused in turn: the
// manager, titles, notes, a BY group, outputs and the deletion of a manager
// while its output is open; and the same step run on a second task, served
// through the manager that holds the server's name lock. Whatever
// is refused, every call ends with a status, and nothing is left behind
// (the fixture checks the pools and objects at its end; the asan preset
// checks for double frees and use after free).
#include "tests/output/manager_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace manager_fixture;

class refusal_test : public manager_test {
 protected:
  // An output over a new data object; its data object in *data. Either is 0
  // when refused.
  void* open_output(void* m, const char* name, void** data) {
    argument_item make[3] = {txt(0, "qis"), txt(0, "data"), object(0, nullptr)};
    *data = nullptr;
    if (st_failed(qis::wobmth(m, nullptr, OM_NEW_INSTANCE, 3, make))) return nullptr;
    void* d = make[2].address;
    argument_item col[3] = {make_int_item(KEY_TYPE, 3), make_address_item(KEY_ADDRESS, ITEM_ADDRESS, &value_),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE,
                                              const_cast<qis::text_handle_data*>(qis::qistxt("X", 1)))};
    if (st_failed(qis::wobmth(d, nullptr, OM_NEW_COL, 3, col)) || st_failed(qis::wobmth(d, nullptr, OM_INIT, 0, nullptr))) {
      qis::delete_object(d);
      return nullptr;
    }
    *data = d;
    argument_item add[3] = {object(0, nullptr), object(0, d), handle(KEY_NAME, name)};
    qis::wobmth(m, nullptr, OM_ADD_OUTPUT, 3, add);
    return add[0].address;
  }
  // Ends an output as a producer does: its data object terminated (which
  // lets it go), then the output ended at the manager.
  void close_output(void* m, void* out, void* d) {
    if (d != nullptr) qis::wobmth(d, nullptr, OM_TERM, 0, nullptr);
    if (out != nullptr) {
      argument_item item = object(0, out);
      qis::wobmth(m, nullptr, OM_END_OUTPUT, 1, &item);
    }
  }
  void note(void* m, const char* text) {
    argument_item n = handle(KEY_TEXT, text);
    qis::wobmth(m, nullptr, OM_NOTE, 1, &n);
  }
  void by(void* m, std::int32_t begin) {
    argument_item items[2] = {txt(KEY_LABEL, "G=1"), make_int_item(0, begin)};
    qis::wobmth(m, nullptr, OM_BYGROUP, 2, items);
  }

  // The step: its statuses are not asserted, a refusal may show in any.
  void step(const char* name = "Print") {
    void* m = task_manager(name);
    if (m == nullptr) return;
    title(m, 1, "Title");
    note(m, "before");
    by(m, 1);
    void* d = nullptr;
    void* out = open_output(m, "Table", &d);
    note(m, "behind");
    argument_item titled[5] = {object(0, nullptr), make_int_item(KEY_440, 2), make_boolean_item(KEY_NOTE, true),
                               make_int_item(KEY_ATTRIBUTES_FOLLOW, 0), handle(KEY_TEXT, "titled")};
    qis::wobmth(m, nullptr, OM_TITLE, 5, titled);
    close_output(m, out, d);
    by(m, 0);
    // Deleted while an output is open: the deletion forces it to its end.
    void* open = open_output(m, "Table", &d);
    // A data object whose output was refused stays the producer's to end.
    if (open == nullptr && d != nullptr) qis::wobmth(d, nullptr, OM_TERM, 0, nullptr);
    qis::delete_object(m);
  }
  // A manager that has begun its step holds the name lock; the same step
  // on a second task is served through it (its first output begins it
  // there), and the holder goes on with its own step afterwards.
  void proxied_step() {
    void* holder = task_manager("Print");
    if (holder == nullptr) return;
    void* d = nullptr;
    void* out = open_output(holder, "Table", &d);
    close_output(holder, out, d);
    platform::run_task("second", [&] { step("Second"); });
    out = open_output(holder, "Table", &d);
    close_output(holder, out, d);
    qis::delete_object(holder);
  }
  void set_refusal(std::int64_t n) {
    auto& pools = host().area<platform::pool_state>();
    pools.fail_after = n;
    pools.fail_once = n >= 0;
  }
  // Refuses the n-th allocation of the run, for every n until the run goes
  // through without reaching it. Answers the last n.
  std::int64_t sweep(const std::function<void()>& run) {
    std::int64_t n = 0;
    for (;; ++n) {
      SCOPED_TRACE(n);
      set_refusal(n);
      run();
      const bool refused = host().area<platform::pool_state>().fail_after == -1;
      set_refusal(-1);
      if (qis::server_of(server)->lock_holder != 0) {
        ADD_FAILURE() << "the name lock outlived the run";
        break;
      }
      if (!refused) break;  // the run went through without reaching allocation n
      if (n >= 100000) {
        ADD_FAILURE() << "the sweep does not end";
        break;
      }
    }
    return n;
  }
};

TEST_F(refusal_test, each_allocation_of_a_producing_step_refused_in_turn_leaves_nothing_behind) {
  open("RECORD");
  EXPECT_GT(sweep([&] { step(); }), 50);  // the sweep reached well into the step
}

TEST_F(refusal_test, each_allocation_of_a_step_served_for_a_second_task_refused_in_turn_leaves_nothing_behind) {
  open("RECORD");
  // The holder's own outputs and the proxied step: well past the step alone.
  EXPECT_GT(sweep([&] { proxied_step(); }), 80);
}

}  // namespace
