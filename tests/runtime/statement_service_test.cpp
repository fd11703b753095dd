// The statement parsing service over the stand-in's tokenizer and parser
// engine, with a one-rule grammar: statement = @1 NAME ";" @2 END (an action
// sees the look-ahead token).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "host/where_grammar.h"
#include "platform/objects/object_system.h"
#include "runtime/class_definition.h"
#include "runtime/statement_service.h"
#include "runtime/support/dispatch.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// Production 0, symbols in reverse order: action slot 0, NAME, ";", action
// slot 1, END.
const std::int16_t prdlst[] = {5, TK_END, -2, TK_SEMI, TK_NAMEX, -1};
// Production 0 starts at offset 0 of prdlst, where the leading 5 counts the symbols that follow
// it.
const std::int16_t prdndx[] = {0};
const std::int16_t lhstbl[] = {0};
const std::int16_t prslst[] = {TK_NAMEX, 0, 0};
const std::int16_t prsndx[] = {0};
// Turns a slot into the code that on_action tests: slot 0 gives code 1, before the name is
// consumed, and slot 1 gives code 2, after the semicolon.
const std::int16_t actmap[] = {1, 2};
const std::int16_t argndx[] = {-1, -1};
const std::int16_t argtbl[] = {0};
const std::uint8_t symtbl[] = {1, '?'};
const std::int16_t symndx[WHERE_TERMINALS] = {};

// Clears the whole record before filling it, so no parse flags or user control survive from
// earlier use. The tables are constant arrays shared by every grammar filled here, which lets a
// nested parse have its own record over the same rule. The counts must follow the arrays: one
// production, one nonterminal and two action slots, as many as actmap has.
void fill_grammar(where_grammar& g) {
  g = where_grammar{};
  g.first_nonterminal = WHERE_FIRST_NONTERMINAL;
  g.terminal_count = WHERE_TERMINALS;
  g.tables[GT_PRDLST] = prdlst;
  g.tables[GT_PRDNDX] = prdndx;
  g.tables[GT_LHSTBL] = lhstbl;
  g.tables[GT_PRSLST] = prslst;
  g.tables[GT_PRSNDX] = prsndx;
  g.tables[GT_ACTMAP] = actmap;
  g.tables[GT_ARGNDX] = argndx;
  g.tables[GT_ARGTBL] = argtbl;
  g.tables[GT_SYMTBL] = symtbl;
  g.tables[GT_SYMNDX] = symndx;
  g.production_count = 1;
  g.nonterminal_count = 1;
  g.action_slot_count = 2;
}

// What the semantic routine saw, and what it does on a name.
struct observed {
  // Names in the order their first action ran, so a statement that fails after its name is still
  // listed.
  std::vector<std::string> names;
  // Tokenizer settings read from inside an action; each name overwrites them, so the values of the
  // last name remain.
  std::int32_t warning = 0, error = 0, option31 = 0;
  std::string specials;
  std::string stop_at;    // sets status 3 after this name
  std::string nest_at;    // runs a nested parse after this name's ";"
  std::string pending;    // the name of the statement being parsed
  // Set when an action of the nested parse finds PARSE_NESTED in the flags of the outer grammar.
  bool outer_marked = false;
  where_grammar* outer = nullptr;
} seen;

// The service keeps its context in user_control only while it parses, and the tests expect null
// there afterwards, so call this only from within an action.
qis::parse_context* context_of(where_grammar* g) { return static_cast<qis::parse_context*>(g->user_control); }

// Declared ahead because parse passes on_action to the service and on_action calls parse for the
// nested case.
std::int32_t on_action(where_grammar* g, statement_token* token, const semantic_action* a);

// Without a receiver the actions go to on_action; with one the routine is null and they arrive as
// OM_SEMANTIC calls on the object. The default terminator, length 0 with a null text, stands for
// the word END.
void parse(void* tokenizer, where_grammar* g, qis::parse_state* state, std::int32_t terminator_length = 0,
           const char* terminator = nullptr, std::int32_t option_sign = 0, std::int32_t equals_flag = 1,
           void* receiver = nullptr, void* marker = nullptr, void* user_word = nullptr) {
  qis::qisprse(receiver, tokenizer, g, receiver == nullptr ? &on_action : nullptr, nullptr, user_word, marker, 0,
               nullptr, terminator_length, terminator, option_sign, state, equals_flag);
}

// Runs twice for a complete statement. Code 1 comes while the name is still the look-ahead token,
// so its text can be taken from there; by code 2 the look-ahead has moved past the semicolon,
// which is why the name is kept in seen.pending.
std::int32_t on_action(where_grammar* g, statement_token* token, const semantic_action* a) {
  qis::parse_context* c = context_of(g);
  void* tokenizer = g->tokenizer;
  if (a->code == 1) {
    // The token text is taken by its length, without relying on a terminating zero.
    seen.pending.assign(token->text, static_cast<std::size_t>(token->length));
    seen.names.push_back(seen.pending);
    seen.warning = qis::tokenwarn(tokenizer);
    seen.error = qis::tokenerr(tokenizer);
    seen.option31 = host::xttkqsp(tokenizer, 31);
    char buffer[16];
    std::int32_t n = 0;
    host::xttkidq(tokenizer, buffer, 16, &n);
    seen.specials.assign(buffer, static_cast<std::size_t>(n));
    if (seen.pending == seen.stop_at) c->state->status = qis::PARSE_STOP;
  } else if (seen.pending == seen.nest_at) {
    seen.outer = g;
    where_grammar inner;
    fill_grammar(inner);
    // Cleared before the nested call so that a later statement of the same name cannot start
    // another nesting.
    seen.nest_at.clear();
    // The nested parse shares the tokenizer and the state record but has its own grammar, since
    // the outer one is still in the middle of a statement.
    parse(tokenizer, &inner, c->state);
  } else if (seen.outer != nullptr && (seen.outer->parse_flags & qis::PARSE_NESTED) != 0) {
    seen.outer_marked = true;
  }
  return 0;
}

class statement_service_test : public qis_test {
 protected:
  void SetUp() override {
    qis_test::SetUp();
    // seen is global, so each test must start from a fresh one.
    seen = observed{};
    fill_grammar(grammar_);
    ASSERT_EQ(host::ytrakcp(nullptr, &tokenizer_), ST_OK);
  }
  void TearDown() override {
    // The tokenizer goes before the base fixture is torn down, the reverse of the order in SetUp.
    host::ytrakdp(tokenizer_);
    qis_test::TearDown();
  }
  // The text goes in with the middle call, which must stay between yttpshi and yttpshe. Reading
  // starts only with the next parse.
  void input(const std::string& text) {
    host::yttpshi(tokenizer_);
    host::yttpsh(tokenizer_, text.data(), static_cast<std::int32_t>(text.size()));
    host::yttpshe(tokenizer_);
  }
  std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

  void* tokenizer_ = nullptr;
  where_grammar grammar_{};
  // Carries status and the terminator flag from one parse call to the next; tests that need
  // independent calls assign a fresh one.
  qis::parse_state state_{};
};

// The first call takes alpha and beta, sees END followed by a semicolon, and returns with
// terminator_seen at 1 and END unread. The second call, on the same state, takes END as an
// ordinary name, goes on to gamma and puts the flag back to 0.
TEST_F(statement_service_test, stops_before_the_terminator_and_parses_it_on_the_next_call) {
  input("alpha; beta ; END; gamma;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "beta"}));
  EXPECT_EQ(state_.status, qis::PARSE_RUNNING);
  EXPECT_EQ(state_.terminator_seen, 1);
  // Both links to the finished parse are cleared; a state whose current is still set would be
  // refused by the next call.
  EXPECT_EQ(state_.current, nullptr);
  EXPECT_EQ(grammar_.user_control, nullptr);

  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "beta", "END", "gamma"}));
  EXPECT_EQ(state_.terminator_seen, 0);
  EXPECT_EQ(state_.done, 0);  // not nested: the end of the input sets nothing
}

TEST_F(statement_service_test, terminator_must_match_exactly_and_be_followed_by_a_semicolon) {
  struct row {
    const char* text;
    std::int32_t length;
    const char* terminator;
    std::vector<std::string> parsed;
    std::int32_t terminator_seen;
  } rows[] = {
      {"alpha; end; beta;", 0, nullptr, {"alpha", "end", "beta"}, 0},   // same case only
      {"alpha; ENDS; beta;", 0, nullptr, {"alpha", "ENDS", "beta"}, 0},  // same length only
      {"alpha; END; beta;", -1, nullptr, {"alpha", "END", "beta"}, 0},   // no terminator word
      {"alpha; STOP; beta;", 4, "STOP", {"alpha"}, 1},
      {"alpha; END; beta;", 4, "STOP", {"alpha", "END", "beta"}, 0},
  };
  // The STOP row returns with text still unread, so each row resets the tokenizer's input before
  // pushing its own.
  for (const row& r : rows) {
    seen = observed{};
    state_ = qis::parse_state{};
    host::yttkina(tokenizer_, 0);
    input(r.text);
    parse(tokenizer_, &grammar_, &state_, r.length, r.terminator);
    EXPECT_EQ(seen.names, r.parsed) << r.text;
    EXPECT_EQ(state_.terminator_seen, r.terminator_seen) << r.text;
    EXPECT_EQ(state_.status, qis::PARSE_RUNNING) << r.text;
  }
}

// With no semicolon after it END does not count as the terminator. Its first action runs and
// records the name, and only then does the missing semicolon make the statement fail.
TEST_F(statement_service_test, terminator_without_semicolon_is_an_ordinary_statement) {
  input("alpha; END");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "END"}));
  EXPECT_EQ(state_.status, qis::PARSE_SYNTAX_ERROR);  // "END" then no ";"
  EXPECT_EQ(state_.terminator_seen, 0);
}

// alpha is recorded before beta turns up where the semicolon belongs. The rest of that statement
// is skipped, so beta is never recorded, and the good statement gamma does not clear the error
// status.
TEST_F(statement_service_test, syntax_error_marks_the_status_and_the_next_statement_is_parsed) {
  input("alpha beta; gamma;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "gamma"}));
  EXPECT_EQ(state_.status, qis::PARSE_SYNTAX_ERROR);
}

TEST_F(statement_service_test, status_stop_ends_the_loop_and_later_calls) {
  seen.stop_at = "beta";
  input("alpha; beta; gamma;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "beta"}));
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  // The state still says PARSE_STOP, so this call returns without reading gamma, and the count
  // stays at 2.
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names.size(), 2u);
}

// Each row sets values of its own, reads them from inside an action and again after the parse. The
// base set is "+{[": an equals_flag of 1 adds "=", and an option_sign of 0 adds ":", while -1
// leaves it out. So the row {1, -1} gives "+{[=".
TEST_F(statement_service_test, tokenizer_settings_hold_during_the_parse_and_come_back_after) {
  struct row {
    std::int32_t equals_flag, option_sign;
    const char* specials;
  } rows[] = {{1, 0, "+{[:="}, {0, 0, "+{[:"}, {1, -1, "+{[="}, {0, -1, "+{["}};
  for (const row& r : rows) {
    seen = observed{};
    state_ = qis::parse_state{};
    // Both thresholds start below the floors the service applies, so 100 must rise to 512 and 200
    // to 4000 during the parse and drop back afterwards.
    host::xtsctlw(tokenizer_, 100);
    host::xtsctle(tokenizer_, 200);
    host::xttkids(tokenizer_, "ab", 2);
    host::yttkina(tokenizer_, 0);
    input("alpha;");
    parse(tokenizer_, &grammar_, &state_, 0, nullptr, r.option_sign, r.equals_flag);
    EXPECT_EQ(seen.specials, r.specials);
    EXPECT_EQ(seen.warning, 512);
    EXPECT_EQ(seen.error, 4000);
    EXPECT_EQ(seen.option31, 1);
    char buffer[16];
    std::int32_t n = 0;
    host::xttkidq(tokenizer_, buffer, 16, &n);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "ab");
    EXPECT_EQ(qis::tokenwarn(tokenizer_), 100);
    EXPECT_EQ(qis::tokenerr(tokenizer_), 200);
    EXPECT_EQ(host::xttkqsp(tokenizer_, 31), 0);
  }
  // Thresholds already above the floors stay as they are.
  seen = observed{};
  host::xtsctlw(tokenizer_, 600);
  host::xtsctle(tokenizer_, 5000);
  input("alpha;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.warning, 600);
  EXPECT_EQ(seen.error, 5000);
}

// The second action of inner starts a parse that reads beta and gamma from the same tokenizer. At
// the end of the input the nested parse sets done to 1 in the shared state, which also ends the
// outer loop; a parse that is not nested leaves done at 0.
TEST_F(statement_service_test, nested_parse_marks_the_outer_record_and_ends_both_loops) {
  seen.nest_at = "inner";
  input("alpha; inner; beta; gamma;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(seen.names, names({"alpha", "inner", "beta", "gamma"}));
  EXPECT_TRUE(seen.outer_marked);
  EXPECT_EQ(state_.done, 1);
  EXPECT_EQ(state_.current, nullptr);
  EXPECT_EQ(state_.status, qis::PARSE_RUNNING);
}

// kivqis drives the engine and the tokenizer's options through its own
// table-30 entries; the WHERE module's table-31 entries are not its to use.
TEST_F(statement_service_test, the_parse_runs_on_the_table_30_entries_alone) {
  // These slots are emptied before the parse, so the names can only be collected if the service
  // reaches the engine and the options by other entries.
  host().set<::host::ysstmti_slot>(nullptr);
  host().set<::host::ysstmt_slot>(nullptr);
  host().set<::host::ysstmte_slot>(nullptr);
  host().set<::host::yttksvf_slot>(nullptr);
  host().set<::host::yttksp_slot>(nullptr);
  input("alpha; beta;");
  parse(tokenizer_, &grammar_, &state_, 0, nullptr, -1);
  EXPECT_EQ(seen.names, names({"alpha", "beta"}));
  EXPECT_EQ(seen.option31, 1);
  EXPECT_EQ(state_.status, qis::PARSE_RUNNING);
  EXPECT_EQ(host::xttkqsp(tokenizer_, 31), 0);  // the saved options came back
  EXPECT_EQ(host::xttkqsp(tokenizer_, 4), 0);

  // Without the table-30 engine nothing is parsed and the call stops.
  host().set<::host::xsstmti_slot>(nullptr);
  seen = observed{};
  state_ = qis::parse_state{};
  input("gamma;");
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_TRUE(seen.names.empty());
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
}

// The state is renewed between cases because a PARSE_STOP left from one would stop the next call
// by itself and hide what that case tests.
TEST_F(statement_service_test, bad_calls_stop_without_parsing) {
  input("alpha;");
  // Called directly, since parse would supply on_action when there is no receiver; here neither an
  // object nor a routine could take the actions.
  qis::qisprse(nullptr, tokenizer_, &grammar_, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
               &state_, 1);
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  state_ = qis::parse_state{};
  parse(tokenizer_, nullptr, &state_);
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  state_ = qis::parse_state{};
  // Of the negative lengths, -1 is the accepted one, meaning no terminator word; -5 is refused.
  parse(tokenizer_, &grammar_, &state_, -5, nullptr);
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  state_ = qis::parse_state{};
  // A positive length needs a text to go with it.
  parse(tokenizer_, &grammar_, &state_, 3, nullptr);
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  state_ = qis::parse_state{};
  parse(nullptr, &grammar_, &state_);  // no current tokenizer in the stand-in
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  // A record already parsing further out.
  state_ = qis::parse_state{};
  state_.current = &grammar_;
  parse(tokenizer_, &grammar_, &state_);
  EXPECT_EQ(state_.status, qis::PARSE_STOP);
  EXPECT_TRUE(seen.names.empty());
  // With a null state there is nowhere to put a status, so the case only requires that the call
  // returns.
  qis::qisprse(nullptr, tokenizer_, &grammar_, &on_action, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
               nullptr, 1);
}

// A receiving object, with or without OM_PARSE, and the property
// collection the service makes for it.
struct object_calls {
  // Method ids in the order the receiver was called, which shows that OM_PARSE comes before the
  // first OM_SEMANTIC.
  std::vector<std::int32_t> methods;
  // Kept for comparing addresses only; the service deletes the collection before it returns, so it
  // must not be followed after a parse.
  void* parse_collection = nullptr;
  std::string marker_name;
  void* marker = nullptr;
  std::vector<argument_item> semantic_items;
  // Answers the methods below give back; a test sets them to make one step of the set-up fail.
  status_t parse_answer = ST_OK, add_answer = ST_OK;
} objects;

// Serves both methods of the receiver and tells them apart by id. The items are copied out because
// the array belongs to the caller, and each OM_SEMANTIC replaces the copy of the one before.
status_t receiver_method(void*, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  objects.methods.push_back(id);
  if (id == OM_PARSE && count == 1) objects.parse_collection = items[0].address;
  if (id == OM_SEMANTIC) objects.semantic_items.assign(items, items + count);
  return id == OM_PARSE ? objects.parse_answer : ST_OK;
}

// Stands for adding to the collection: the first item carries the name as counted text, the second
// the marker's address.
status_t collection_add(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  if (count == 2) {
    objects.marker_name.assign(static_cast<const char*>(items[0].counted.address), items[0].counted.length);
    objects.marker = items[1].address;
  }
  return objects.add_answer;
}

const method_declaration_row receiver_rows[] = {{.method_id = OM_PARSE}, {.method_id = OM_SEMANTIC}};
const qis::method_to_bind receiver_binds[] = {{OM_PARSE, &receiver_method, BIND_INSTANCE_METHOD},
                                              {OM_SEMANTIC, &receiver_method, BIND_INSTANCE_METHOD}};
// Declares no OM_PARSE, so the service meets a receiver that does not implement it.
const method_declaration_row plain_rows[] = {{.method_id = OM_SEMANTIC}};
const qis::method_to_bind plain_binds[] = {{OM_SEMANTIC, &receiver_method, BIND_INSTANCE_METHOD}};
const method_declaration_row collection_rows[] = {{.method_id = OM_ADD}};
const qis::method_to_bind collection_binds[] = {{OM_ADD, &collection_add, BIND_INSTANCE_METHOD}};
// The pair 2, 2 matches the lengths of receiver_rows and receiver_binds, as 1, 1 does for the
// other two classes; change them together with the arrays.
const qis::class_declaration receiver_decl{"TEST", "RECEIVER", "BASE.OBJECT", nullptr, false, 0, 2, 2, 0, 0, 0};
const qis::class_declaration plain_decl{"TEST", "PLAIN", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
const qis::class_declaration collection_decl{"COLLECTION", "ASSOCIATIVEARRAY", "BASE.OBJECT", nullptr, false, 0,
                                             1, 1, 0, 0, 0};

std::string lower(const char* text, std::int32_t length) {
  std::string s(text, static_cast<std::size_t>(length));
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Defines whichever class the request names, and answers ST_NOT_IN_MODULE for other names. It is
// registered for both the test and the collection family, so one function supplies the receivers
// and the collection.
status_t object_entry(std::int32_t, void* request) {
  // The request arrives as a pointer to the request pointer, hence the extra dereference.
  class_request* r = *static_cast<class_request**>(request);
  std::string name = lower(r->class_name, r->class_length);
  qis::class_definition d{};
  if (name == "receiver") {
    d.declaration = &receiver_decl;
    d.methods = receiver_rows;
    d.bindings = receiver_binds;
  } else if (name == "plain") {
    d.declaration = &plain_decl;
    d.methods = plain_rows;
    d.bindings = plain_binds;
  } else if (name == "associativearray") {
    d.declaration = &collection_decl;
    d.methods = collection_rows;
    d.bindings = collection_binds;
  } else {
    return ST_NOT_IN_MODULE;
  }
  return qis::define_class(r, d);
}

class receiver_parse_test : public statement_service_test {
 protected:
  // The class entries must be registered before make asks for an instance or the service for a
  // collection; the root object is there to send OM_NEW_INSTANCE to.
  void SetUp() override {
    statement_service_test::SetUp();
    objects = object_calls{};
    platform::register_module_entry(host(), "test", &object_entry);
    platform::register_module_entry(host(), "collection", &object_entry);
    ASSERT_EQ(host::xobinit(&root_, nullptr), ST_OK);
  }
  void TearDown() override {
    // The receiver was made through the root, so it is deleted first; both go before the base
    // fixture ends.
    remove(receiver_);
    remove(root_);
    statement_service_test::TearDown();
  }
  // The third item starts null and receives the new object, which the fixture then owns and
  // deletes in TearDown.
  void make(const char* cls) {
    argument_item items[] = {make_text_item(KEY_FAMILY, "test", 4),
                             make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    ASSERT_EQ(qis::wobmth(root_, nullptr, OM_NEW_INSTANCE, 3, items), ST_OK);
    receiver_ = items[2].address;
  }
  // Accepts null, since a test may end before make has set the receiver.
  static void remove(void* object) {
    if (object != nullptr)
      call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }
  object_header* root_ = nullptr;
  void* receiver_ = nullptr;
};

TEST_F(receiver_parse_test, receiver_gets_the_collection_the_marker_and_each_semantic_action) {
  make("receiver");
  int marker = 0, user = 0;
  // Counted after make, so the receiver is part of the baseline and only objects left behind by
  // the parse can change the number.
  std::size_t live = platform::live_objects(host());
  input("alpha;");
  parse(tokenizer_, &grammar_, &state_, 0, nullptr, 0, 1, receiver_, &marker, &user);
  EXPECT_EQ(state_.status, qis::PARSE_RUNNING);
  // One OM_PARSE for the whole call, then two OM_SEMANTIC for the single statement, one for each
  // action code.
  EXPECT_EQ(objects.methods, (std::vector<std::int32_t>{OM_PARSE, OM_SEMANTIC, OM_SEMANTIC}));
  ASSERT_NE(objects.parse_collection, nullptr);
  EXPECT_EQ(objects.marker_name, "^P_S_T^");
  EXPECT_EQ(objects.marker, &marker);
  // These are the items of the last OM_SEMANTIC call, the one for the second action of alpha.
  ASSERT_EQ(objects.semantic_items.size(), 6u);
  EXPECT_EQ(objects.semantic_items[0].address, &grammar_);
  EXPECT_EQ(objects.semantic_items[0].type, ITEM_REFERENCE);
  EXPECT_EQ(objects.semantic_items[3].address, objects.parse_collection);
  EXPECT_EQ(objects.semantic_items[3].type, ITEM_OBJECT);
  EXPECT_EQ(objects.semantic_items[4].address, &user);
  EXPECT_EQ(objects.semantic_items[4].type, ITEM_ADDRESS);
  EXPECT_EQ(objects.semantic_items[5].address, &state_);
  EXPECT_EQ(platform::live_objects(host()), live);  // the collection is gone again
}

TEST_F(receiver_parse_test, receiver_without_om_parse_still_gets_the_parse) {
  make("plain");
  input("alpha; beta;");
  parse(tokenizer_, &grammar_, &state_, 0, nullptr, 0, 1, receiver_);
  EXPECT_EQ(state_.status, qis::PARSE_RUNNING);
  // Two statements with two actions each give four calls, and no OM_PARSE is among them.
  EXPECT_EQ(objects.methods, (std::vector<std::int32_t>(4, OM_SEMANTIC)));
  EXPECT_TRUE(objects.marker_name.empty());
}

// Each row fails or passes at another step: OM_PARSE refused, OM_PARSE not implemented, and the
// marker not added. A refusal stops before any action; the not-implemented answer is recognised
// despite its extra bit, and alpha then gives its 2 calls.
TEST_F(receiver_parse_test, failed_set_up_stops_and_gives_the_collection_back) {
  make("receiver");
  int marker = 0;
  struct row {
    status_t parse_answer, add_answer;
    std::int32_t status;
    std::size_t semantic_calls;
  } rows[] = {
      {ST_FAIL, ST_OK, qis::PARSE_STOP, 0},
      {ST_NO_SUCH_METHOD | 0x00400000, ST_OK, qis::PARSE_RUNNING, 2},  // masked: not implemented
      {ST_OK, ST_FAIL, qis::PARSE_STOP, 0},
  };
  for (const row& r : rows) {
    objects = object_calls{};
    objects.parse_answer = r.parse_answer;
    objects.add_answer = r.add_answer;
    state_ = qis::parse_state{};
    // A row that stops in the set-up leaves its text unread, so the input is reset before the next
    // one.
    host::yttkina(tokenizer_, 0);
    input("alpha;");
    std::size_t live = platform::live_objects(host());
    parse(tokenizer_, &grammar_, &state_, 0, nullptr, 0, 1, receiver_, &marker);
    EXPECT_EQ(state_.status, r.status);
    EXPECT_EQ(std::count(objects.methods.begin(), objects.methods.end(), OM_SEMANTIC),
              static_cast<std::ptrdiff_t>(r.semantic_calls));
    // Holds for every row, so the collection must be released on the failing paths as well as
    // after a finished parse.
    EXPECT_EQ(platform::live_objects(host()), live);
  }
}

}  // namespace
