// The per-file WHERE stack over the stand-in's data sets: push kinds and the
// pop rules, the notes answered, the combined active clause evaluated on the
// data set, yowinfo, and the WHERE statement over the open files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/open_data_sets.h"
#include "host/statement.h"
#include "host/where_stack.h"
#include "platform/services/data_sets.h"
#include "platform/host.h"
#include "platform/services/where_stack.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"
#include "where/evaluate.h"
#include "where/parse.h"
#include "where/stack.h"

namespace {

// Ages rise by one from 13 and the sexes alternate, so expected lists can be worked out by eye:
// age > 14 with sex 'F' leaves Cat and Eve.
const char* const people =
    "NAME:$8,AGE,SEX:$1\n"
    "Ann,13,F\n"
    "Bob,14,M\n"
    "Cat,15,F\n"
    "Dan,16,M\n"
    "Eve,17,F\n";

// Tests push clause texts on one open file, then check the status, the kinds left on the stack and
// the names delivered. The two views back each other up: kinds shows what is stacked, delivered
// shows what the combined clause lets through.
class where_stack : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    ASSERT_EQ(platform::data_set::read(host(), people, ds_), 0u);
  }
  void TearDown() override {
    // As members, the data sets would otherwise be destroyed only after host_test::TearDown, so
    // they are released here while the session and the host still exist.
    others_.clear();
    ds_.reset();
    filtr::yowrterm(nullptr);
    host_test::TearDown();
  }
  open_file& file() { return ds_->file(); }
  where_node* parse(const std::string& text) {
    where_node* tree = nullptr;
    status_t st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
    // Only failures are reported; a parse that answers a mere note, as "<>" does, passes.
    EXPECT_FALSE(st_failed(st)) << text;
    return tree;
  }
  status_t push(const std::string& text, std::int32_t mode, open_file* f = nullptr) {
    return filtr::yowpush(f != nullptr ? f : &file(), parse(text), mode);
  }
  // Names of the observations the file delivers under its active clause.
  std::string delivered(platform::data_set& d) {
    open_file& f = d.file();
    std::string out;
    for (std::int32_t o = 0; o < d.observations(); ++o) {
      d.read_observation(o);
      where_node r{};
      // The clause is evaluated only if the file carries FILE_NO_MATCH; without that flag every
      // observation counts as delivered. A result of 0 drops the observation.
      if ((f.flags & FILE_NO_MATCH) != 0 && filtr::yoweval(f.active_clause, f.data.observation, &r) == 0) continue;
      std::string n = d.shown(0);
      out += (out.empty() ? "" : " ") + n.substr(0, n.find(' '));
    }
    return out;
  }
  std::string delivered() { return delivered(*ds_); }
  // Push kinds of the clauses on the stack, in order.
  std::vector<int> kinds() {
    std::vector<int> k;
    where_node* s = file().where_stack;
    // A file without a stack and one with an emptied stack both give an empty list, so tests that
    // must tell them apart look at the pop status instead.
    for (std::int32_t i = 0; s != nullptr && i < s->op.count; ++i) k.push_back(filtr::yowgetf(s, i)->push_kind);
    return k;
  }
  std::unique_ptr<platform::data_set> ds_;
  std::vector<std::unique_ptr<platform::data_set>> others_;
};

TEST_F(where_stack, pushes_combine_and_note_what_happened) {
  struct step {
    const char* text;
    std::int32_t mode;
    status_t answer;
    std::vector<int> kinds;
    const char* delivered;
  };
  // The steps build on one another. A plain clause replaces the last one only if it has the same
  // kind: "name = 'Cat'" takes the place of the 0x20 clause, and the two clauses of kind 2 below
  // it stay.
  const step steps[] = {
      {"age > 13", 2, 0, {2}, "Bob Cat Dan Eve"},
      {"age > 14", 2, filtr::ST_WHERE_REPLACED, {2}, "Cat Dan Eve"},   // replaces its kind
      {"also sex = 'F'", 2, filtr::ST_WHERE_ADDED, {2, 2}, "Cat Eve"}, // ALSO joins
      {"same and age < 17", 0x20, filtr::ST_WHERE_ADDED, {2, 2, 0x20}, "Cat"},
      {"name = 'Cat'", 0x20, filtr::ST_WHERE_ADDED, {2, 2, 0x20}, "Cat"},  // replaces the 0x20 clause
      {"undo", 0x20, filtr::ST_WHERE_UNDONE, {2, 2}, "Cat Eve"},
      {"undo", 0x20, filtr::ST_WHERE_NOTHING_POPPED, {2, 2}, "Cat Eve"},  // last clause is not of kind 0x20
      {"clear", 2, filtr::ST_WHERE_EMPTIED, {}, "Ann Bob Cat Dan Eve"},
      {"clear", 2, 0, {}, "Ann Bob Cat Dan Eve"},
      {"age = 13", 1, 0, {1}, "Ann"},
      {"undo", 1, filtr::ST_WHERE_EMPTIED, {}, "Ann Bob Cat Dan Eve"},
  };
  // Of the eleven answers the first, ninth and tenth are 0, which leaves the eight recorded
  // statuses checked after the loop.
  for (const auto& s : steps) {
    EXPECT_EQ(push(s.text, s.mode), s.answer) << s.text;
    EXPECT_EQ(kinds(), s.kinds) << s.text;
    EXPECT_EQ(delivered(), s.delivered) << s.text;
  }
  // Every nonzero answer went through the host's status recording.
  EXPECT_EQ(host().area<platform::where_stack_state>().recorded.size(), 8u);
}

TEST_F(where_stack, clear_removes_only_the_clauses_of_its_kind_at_the_top) {
  push("age > 13", 0x40);
  push("also sex = 'F'", 2);
  push("also age < 17", 2);
  // Both clauses of kind 2 go in one call. The 0x40 clause below them ends the removal, hence the
  // answer is ST_WHERE_KIND_REMOVED and not ST_WHERE_EMPTIED.
  EXPECT_EQ(push("clear", 2), filtr::ST_WHERE_KIND_REMOVED);
  EXPECT_EQ(kinds(), std::vector<int>{0x40});
  EXPECT_EQ(delivered(), "Bob Cat Dan Eve");
}

TEST_F(where_stack, extra_pops_before_the_push) {
  // Mode bit 4: one more pop; mode bit 8: one more pop, then all of the kind.
  push("age > 13", 0x40);
  push("also sex = 'F'", 2);
  push("also age < 17", 2);
  // The extra pop takes "age < 17" off before ALSO adds the new clause, so the stack stays at
  // three; without bit 4 it would grow to four.
  EXPECT_EQ(push("also name = 'Cat'", 2 | 4), filtr::ST_WHERE_ADDED);
  EXPECT_EQ(kinds(), (std::vector<int>{0x40, 2, 2}));
  EXPECT_EQ(push("also name = 'Bob'", 2 | 8), filtr::ST_WHERE_ADDED);
  EXPECT_EQ(kinds(), (std::vector<int>{0x40, 2}));
  // Bob is male, so he can appear only if the sex = 'F' clause was really removed along with the
  // rest of its kind.
  EXPECT_EQ(delivered(), "Bob");
}

TEST_F(where_stack, constant_false_clause_delivers_nothing) {
  EXPECT_EQ(push("age > 13", 2), 0u);
  EXPECT_EQ(push("also age < 10", 2), filtr::ST_WHERE_ADDED);  // the optimiser folds the AND to false
  // FILE_NO_MATCH stays on for a constant clause, so delivered still evaluates it and gets 0 for
  // each observation.
  EXPECT_NE(file().flags & FILE_NO_MATCH, 0u);
  EXPECT_EQ(compact(file().active_clause), "LITN:0");
  EXPECT_NE(file().extended_flags & FILE_CONSTANT_FALSE, 0u);
  EXPECT_EQ(delivered(), "");
  EXPECT_EQ(push("undo", 2), filtr::ST_WHERE_UNDONE);
  EXPECT_EQ(file().extended_flags & FILE_CONSTANT_FALSE, 0u);
  EXPECT_EQ(delivered(), "Bob Cat Dan Eve");
}

TEST_F(where_stack, file_that_filters_itself_needs_no_evaluator) {
  // The callback becomes a plain function pointer and cannot capture, so the list must be static;
  // it is cleared because it would keep its contents if the test ran again.
  static std::vector<where_node*> installed;
  installed.clear();
  file().apply = [](void*, open_file*, where_node* clause) -> status_t {
    installed.push_back(clause);
    return 0;
  };
  push("age > 13", 2);
  // The file's apply answered 0 and so took over the filtering. With the flag off, delivered would
  // evaluate nothing here, which is why the test checks the installed clauses instead.
  EXPECT_EQ(file().flags & FILE_NO_MATCH, 0u);
  EXPECT_EQ(filtr::yowpop(&file(), 2), 0u);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_NE(installed[0], nullptr);
  EXPECT_EQ(installed[1], nullptr);  // the popped stack installs no clause
  EXPECT_EQ(file().active_clause, nullptr);
}

TEST_F(where_stack, pop_rules_and_refusals) {
  EXPECT_EQ(filtr::yowpop(nullptr, 2), filtr::ST_NO_OPEN_FILE);
  EXPECT_EQ(filtr::yowpop(&file(), 2), filtr::ST_WHERE_NO_STACK);
  push("age > 13", 2);
  push("also sex = 'F'", 0x20);
  EXPECT_EQ(filtr::yowpop(&file(), 2), filtr::ST_WHERE_NOTHING_POPPED);  // shares no bit
  EXPECT_EQ(filtr::yowpop(&file(), 64), filtr::ST_WHERE_NOTHING_POPPED);
  // Mode 0x10 takes off the 0x20 clause that modes 2 and 64 could not, leaving the clause of kind
  // 2 for the next pop.
  EXPECT_EQ(filtr::yowpop(&file(), 0x10), 0u);  // whatever its kind
  EXPECT_EQ(kinds(), std::vector<int>{2});
  EXPECT_EQ(filtr::yowpop(&file(), 2), 0u);
  // Once a stack has existed, popping it when empty answers differently from the ST_WHERE_NO_STACK
  // given before the first push.
  EXPECT_EQ(filtr::yowpop(&file(), 2), filtr::ST_WHERE_STACK_EMPTY);
  EXPECT_EQ(delivered(), "Ann Bob Cat Dan Eve");

  file().marks |= MARK_NO_WHERE;
  EXPECT_EQ(filtr::yowpop(&file(), 2), filtr::ST_WHERE_NOT_ACCEPTED);
  file().marks = 0;
  // A gate that returns 0 refuses pops and pushes alike. It stays installed until replaced, so it
  // is taken out again before the last check.
  filtr::yowgate([]() -> std::int32_t { return 0; });
  EXPECT_EQ(filtr::yowpop(&file(), 2), filtr::ST_WHERE_REFUSED);
  EXPECT_EQ(push("age > 13", 2), filtr::ST_WHERE_REFUSED);
  filtr::yowgate(nullptr);
  EXPECT_EQ(filtr::yowpush(nullptr, parse("age > 1"), 2), filtr::ST_NO_OPEN_FILE);
}

TEST_F(where_stack, pop_of_the_kind_with_mode_bit_8) {
  push("age > 13", 0x40);
  push("also sex = 'F'", 0x20);
  push("also age < 17", 0x20);
  // The first nonzero pop answer: the pop of the kind's.
  EXPECT_EQ(filtr::yowpop(&file(), 0x28), filtr::ST_WHERE_KIND_REMOVED);
  EXPECT_EQ(kinds(), std::vector<int>{0x40});
}

TEST_F(where_stack, resolution_failure_is_answered_and_recorded) {
  EXPECT_EQ(push("nosuch > 1", 2), DS_UNKNOWN_VARIABLE);
  EXPECT_EQ(file().recorded_status, DS_UNKNOWN_VARIABLE);
  // The failed push leaves no stack behind, not even an empty one.
  EXPECT_EQ(file().where_stack, nullptr);
  // A WHERE-statement push on a file whose option word has bit 4 answers 0.
  file().option_word = FILE_OPTION_IGNORE_WHERE_FAILURE;
  EXPECT_EQ(push("nosuch > 1", 2), 0u);
  // The option covers mode 2 only: the same clause pushed with mode 0x20 still answers its
  // failure.
  EXPECT_EQ(push("nosuch > 1", 0x20), DS_UNKNOWN_VARIABLE);
}

TEST_F(where_stack, say_goes_to_the_clause_editor) {
  push("age > 13", 2);
  // "?" reaches the editor through an ordinary push, yet it adds no clause and leaves the one
  // below in place.
  EXPECT_EQ(push("?", 2), 0u);
  EXPECT_EQ(host().area<platform::where_stack_state>().edits, 1);
  EXPECT_EQ(kinds(), std::vector<int>{2});
}

TEST_F(where_stack, info_tells_the_kinds_on_the_stack) {
  // Request 2 is refused with a status, while request 1 fills bits. A file without a stack gives
  // 0, a clause of kind 2 sets bit 1, and one of kind 0x20 adds bit 2, which makes 3.
  std::int32_t bits = -1;
  EXPECT_EQ(filtr::yowinfo(&file(), 2, &bits), 0x8000080Bu);
  EXPECT_EQ(filtr::yowinfo(&file(), 1, &bits), 0u);
  EXPECT_EQ(bits, 0);
  push("age > 13", 2);
  EXPECT_EQ(filtr::yowinfo(&file(), 1, &bits), 0u);
  EXPECT_EQ(bits, 1);
  push("also sex = 'F'", 0x20);
  EXPECT_EQ(filtr::yowinfo(&file(), 1, &bits), 0u);
  EXPECT_EQ(bits, 3);
}

TEST_F(where_stack, reapply_resets_and_repositions) {
  file().open_flags = 0x8;
  file().engine_flags = ENGINE_SIDE_DATA_SET;
  host().area<platform::where_stack_state>().audit_settings = 1;
  // Moving to observation 3 first makes the check for -1 meaningful: the push has to reset a
  // position that was really in use.
  ds_->read_observation(3);
  push("age > 13", 2);
  EXPECT_EQ(file().side_data_set, 1);
  EXPECT_EQ(file().data.current, -1);  // read again from the start
  EXPECT_NE(file().extended_flags & FILE_REPOSITION, 0u);
  EXPECT_EQ(push("clear", 2), filtr::ST_WHERE_EMPTIED);
  EXPECT_EQ(file().side_data_set, 0);
  auto& st = host().area<platform::where_stack_state>();
  // The push and the clear each reapply the clause, so both counters stand at 2.
  EXPECT_EQ(st.repositions, 2);
  EXPECT_EQ(st.monitor_events, 2);
}

// WHERE statements: the host's statement parser over a token stack.
class where_statement : public where_stack {
 protected:
  // Runs one WHERE statement over the open files. The text gets its closing semicolon and goes
  // onto a new token stack, which the grammar reads as its tokenizer. The status is held until the
  // grammar and then the stack are released, in the reverse order of their creation.
  status_t run(const std::string& text, std::int32_t* statement_word = nullptr) {
    void* stack = nullptr;
    EXPECT_EQ(host::ytrakcp(nullptr, &stack), 0u);
    host::yttkina(stack, 2);
    std::string t = text + ";";
    host::yttpshi(stack);
    host::yttpsh(stack, t.c_str(), static_cast<std::int32_t>(t.size()));
    filtr::user_control uc{};
    uc.statement = statement_word;
    where_grammar* g = filtr::yswinit(&host::yttk, &uc);
    g->tokenizer = stack;
    status_t st = filtr::yswstmt(g);
    filtr::yswterm(g);
    host::yttpshe(stack);
    host::ytrakdp(stack);
    return st;
  }
  platform::data_set& open_another() {
    std::unique_ptr<platform::data_set> d;
    EXPECT_EQ(platform::data_set::read(host(), people, d), 0u);
    // The data set lives on the heap, so references returned earlier stay valid when the vector
    // grows.
    others_.push_back(std::move(d));
    return *others_.back();
  }
};

TEST_F(where_statement, pushes_on_every_open_input_file) {
  platform::data_set& second = open_another();
  platform::data_set& output = open_another();
  // This file sits between two input files, so the test also shows that the walk passes over it
  // and goes on to the third.
  output.file().open_flags = OPEN_NOT_INPUT;
  platform::data_set& third = open_another();
  EXPECT_EQ(run("age > 15"), 0u);
  EXPECT_EQ(delivered(), "Dan Eve");
  EXPECT_EQ(delivered(second), "Dan Eve");
  EXPECT_EQ(delivered(third), "Dan Eve");
  EXPECT_EQ(output.file().where_stack, nullptr);
  // Each file holds its own tree.
  EXPECT_NE(filtr::yowgetf(file().where_stack, 0), filtr::yowgetf(third.file().where_stack, 0));
  // The last file holds the parser's own result tree, and the first file a different one.
  EXPECT_EQ(filtr::yowgetf(third.file().where_stack, 0), filtr::yowgcb()->result);
  // A second statement replaces the first on every file.
  EXPECT_EQ(run("age < 15"), filtr::ST_WHERE_REPLACED);
  EXPECT_EQ(delivered(second), "Ann Bob");
}

TEST_F(where_statement, without_an_open_input_file_nothing_is_pushed) {
  // The only open file refuses WHERE clauses, so it does not count as an input file.
  file().marks = MARK_NO_WHERE;
  EXPECT_EQ(run("age > 15"), filtr::ST_WHERE_NO_INPUT_FILE);
  EXPECT_EQ(file().where_stack, nullptr);
}

TEST_F(where_statement, failed_push_wins_over_the_parse_note) {
  std::int32_t word = 0;
  // The "<>" alone would earn a note from the parser, but the unknown variable makes the push
  // fail, and that status is the one returned.
  EXPECT_EQ(run("nosuch <> 1", &word), DS_UNKNOWN_VARIABLE);
  EXPECT_EQ(word, 2001);
  // The status was recorded while the statement word read -1.
  auto& st = host().area<platform::where_stack_state>();
  ASSERT_FALSE(st.statement_words.empty());
  EXPECT_EQ(st.statement_words.back(), -1);
  EXPECT_EQ(file().statement_word, 0);
  // A successful push leaves the parse's note.
  EXPECT_EQ(run("age <> 13"), filtr::ST_WHERE_NOTE_NE);
  EXPECT_EQ(delivered(), "Bob Cat Dan Eve");
}

TEST_F(where_statement, files_that_ignore_push_failures_do_not_stop_the_walk) {
  file().open_flags = OPEN_IGNORE_PUSH_FAILURE;
  platform::data_set& second = open_another();
  filtr::yowgate(nullptr);
  EXPECT_EQ(run("age > 15"), 0u);
  EXPECT_EQ(delivered(second), "Dan Eve");
  // A refused push on the first file is ignored; the walk goes on.
  filtr::yowinit(0)->push_disabled = 1;
  second.file().open_flags = OPEN_IGNORE_PUSH_FAILURE;
  EXPECT_EQ(run("age > 13"), 0u);
  filtr::yowinit(0)->push_disabled = 0;
  // Bob and Cat would show up here if age > 13 had been pushed; the earlier age > 15 is still in
  // force.
  EXPECT_EQ(delivered(second), "Dan Eve");
}

}  // namespace
