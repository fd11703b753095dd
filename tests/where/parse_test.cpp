// WHERE text through the grammar tables, the parser engine, the semantic
// actions and the drivers.
#include "host/statement_tokens.h"
#include "host/supervisor_formats.h"
#include "host/where_stack.h"
#include "where/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "host/statement.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"

namespace {

// Most tests go one way: text into yowpars, the tree out, the tree rendered by compact and
// compared as a string. Tests that need node pointers, chunked text or a caller's tokens call the
// drivers themselves instead of parse.
class where_parse : public host_test {
 protected:
  // Parses text with yowpars; answers the compact tree and sets status.
  std::string parse(const std::string& text, status_t* status = nullptr) {
    // Starts null because a refused clause leaves no tree, and compact renders that as "-", the
    // value the syntax error rows expect.
    where_node* tree = nullptr;
    status_t st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
    if (status != nullptr) *status = st;
    return compact(tree);
  }
};

// A row can pair a tree with a non-zero status: "a <> b" gives CNE(NAME:a,NAME:b) along with a
// note. A row with SYNTAX always expects "-", since a syntax error answers no tree.
struct parse_case {
  const char* text;
  const char* tree;
  status_t status;
};

constexpr status_t SYNTAX = filtr::ST_WHERE_SYNTAX;

// The binding ladder, loosest first, then each form of every rung.
const parse_case ladder[] = {
    // OR
    {"a or b and c", "LOR(NAME:a,LAND(NAME:b,NAME:c))", 0},
    {"a and b or c", "LOR(LAND(NAME:a,NAME:b),NAME:c)", 0},
    {"a | b ! c", "LOR(NAME:a,NAME:b,NAME:c)", 0},
    // AND
    {"a & b and c", "LAND(NAME:a,NAME:b,NAME:c)", 0},
    {"x = 1 and y = 2", "LAND(CEQ(NAME:x,LITN:1),CEQ(NAME:y,LITN:2))", 0},
    {"(a or b) and c", "LAND(LOR(NAME:a,NAME:b),NAME:c)", 0},
    // One predicate after an operand, NOT before it negating it.
    {"x = 1", "CEQ(NAME:x,LITN:1)", 0},
    {"x eq 1", "CEQ(NAME:x,LITN:1)", 0},
    {"a = b = d", "CEQ(NAME:a,NAME:b,CEQ(NAME:d))", 0},
    {"x ^= 1", "CNE(NAME:x,LITN:1)", 0},
    {"x ne 1", "CNE(NAME:x,LITN:1)", 0},
    {"x ~= 1", "CNE(NAME:x,LITN:1)", 0},
    {"x < 1", "CLT(NAME:x,LITN:1)", 0},
    {"x lt 1", "CLT(NAME:x,LITN:1)", 0},
    {"x <= 1", "CLE(NAME:x,LITN:1)", 0},
    {"x le 1", "CLE(NAME:x,LITN:1)", 0},
    {"x > 1", "CGT(NAME:x,LITN:1)", 0},
    {"x gt 1", "CGT(NAME:x,LITN:1)", 0},
    {"x >= 1", "CGE(NAME:x,LITN:1)", 0},
    {"x ge 1", "CGE(NAME:x,LITN:1)", 0},
    {"x not = 1", "CNE(NAME:x,LITN:1)", 0},
    {"x not < 1", "CGE(NAME:x,LITN:1)", 0},
    {"x =: 'ab'", "CTEQ(NAME:x,LITC:'ab')", 0},
    {"x <: 'ab'", "CTLT(NAME:x,LITC:'ab')", 0},
    {"x >=: 'ab'", "CTGE(NAME:x,LITC:'ab')", 0},
    {"x ne: 'ab'", "CTNE(NAME:x,LITC:'ab')", 0},
    {"x =* 'abc'", "SDX(NAME:x,LITC:'abc')", 0},
    {"x not =* 'abc'", "NSDX(NAME:x,LITC:'abc')", 0},
    {"x is missing", "ISNL(NAME:x)", 0},
    {"x is null", "ISNL(NAME:x)", 0},
    {"x is not missing", "NTNL(NAME:x)", 0},
    {"x in (1, -2 3)", "IN(NAME:x,SET(LITN:1,ANEG(LITN:2),LITN:3))", 0},
    {"x in (1 2 3)", "IN(NAME:x,SET(LITN:1,LITN:2,LITN:3))", 0},
    {"x in ('a', 'b',)", "IN(NAME:x,SET(LITC:'a',LITC:'b'))", 0},
    {"x in (-1)", "IN(NAME:x,SET(ANEG(LITN:1)))", 0},
    {"x not in (1)", "NIN(NAME:x,SET(LITN:1))", 0},
    {"x notin (1)", "NIN(NAME:x,SET(LITN:1))", 0},
    {"x in: ('a')", "TIN(NAME:x,SET(LITC:'a'))", 0},
    {"x notin: ('a')", "TNIN(NAME:x,SET(LITC:'a'))", 0},
    {"x in ('4142'x)", "IN(NAME:x,SET(LITC:'AB'))", 0},
    {"x between 1 and 2", "BETW(NAME:x,LITN:1,LITN:2)", 0},
    {"x not between 1 and 2", "NBTW(NAME:x,LITN:1,LITN:2)", 0},
    {"x like 'a%'", "LIKE(NAME:x,LITC:'a%')", 0},
    {"x not like 'a%'", "NLKE(NAME:x,LITC:'a%')", 0},
    {"x contains 'a'", "CONT(NAME:x,LITC:'a')", 0},
    {"x ? 'a'", "CONT(NAME:x,LITC:'a')", 0},
    {"x not ? 'a'", "NCON(NAME:x,LITC:'a')", 0},
    // Concatenation
    {"a || b !! c", "CONC(NAME:a,NAME:b,NAME:c)", 0},
    {"a || b + c = d", "CEQ(CONC(NAME:a,AADD(NAME:b,NAME:c)),NAME:d)", 0},
    // + and -
    {"a + b - c", "ASUB(AADD(NAME:a,NAME:b),NAME:c)", 0},
    {"a + b * c", "AADD(NAME:a,AMUL(NAME:b,NAME:c))", 0},
    // * and /
    {"a * b / c", "ADIV(AMUL(NAME:a,NAME:b),NAME:c)", 0},
    // Prefix NOT: of one operand of a multiplication
    {"not a * b", "AMUL(LNOT(NAME:a),NAME:b)", 0},
    {"not x = 1", "CEQ(LNOT(NAME:x),LITN:1)", 0},
    {"~ a", "LNOT(NAME:a)", 0},
    // ...and the right operand of an operator, which keeps its operator.
    {"a * not b", "AMUL(NAME:a,LNOT(NAME:b))", 0},
    {"a / ~b * c", "AMUL(ADIV(NAME:a,LNOT(NAME:b)),NAME:c)", 0},
    {"a - not b = 1", "CEQ(ASUB(NAME:a,LNOT(NAME:b)),LITN:1)", 0},
    // MIN$ and MAX$
    {"a * b max$ c", "AMUL(NAME:a,MAX(NAME:b,NAME:c))", 0},
    {"a max$ b min$ c", "MIN(MAX(NAME:a,NAME:b),NAME:c)", 0},
    // **
    {"a max$ b ** c", "MAX(NAME:a,APOW(NAME:b,NAME:c))", 0},
    {"a ** b ** c", "APOW(NAME:a,NAME:b,NAME:c)", 0},
    // Prefix minus and plus
    {"-a ** b", "APOW(ANEG(NAME:a),NAME:b)", 0},
    {"- - a", "APOS(NAME:a)", 0},
    {"+ + a", "NAME:a", 0},
    {"x = -1", "CEQ(NAME:x,ANEG(LITN:1))", 0},
    // Primaries
    {"f(a, b + 1)", "FLST(FNAM:F,NAME:a,AADD(NAME:b,LITN:1))", 0},
    {"f()", "FLST(FNAM:F)", 0},
    {"'a b'n = 1", "CEQ(NAME:a b,LITN:1)", 0},
    {"x = 1.5e1", "CEQ(NAME:x,LITN:15)", 0},
    {"x = '01jan2000'd", "CEQ(NAME:x,LITN:14610/1)", 0},
    {"x = '10:30't", "CEQ(NAME:x,LITN:37800/2)", 0},
    {"x = '02jan1960:00:00:01'dt", "CEQ(NAME:x,LITN:86401/3)", 0},
    {"x = .", "CEQ(NAME:x,LITN:.)", 0},
    {"x = .a", "CEQ(NAME:x,LITN:.A)", 0},
    {"x = ._", "CEQ(NAME:x,LITN:._)", 0},
    {"x = \"it\"\"s\"", "CEQ(NAME:x,LITC:'it\"s')", 0},
    // PUT and INPUT
    {"PUT(x, best12.)", "FLST(FNAM:PUT,NAME:x,FMT:best/12/0)", 0},
    {"PUT(x, 8.2)", "FLST(FNAM:PUT,NAME:x,FMT:/8/2)", 0},
    {"PUT(x, best.)", "FLST(FNAM:PUT,NAME:x,FMT:best/0/0)", 0},
    {"INPUT(x, ? $char10. -L)", "FLST(FNAM:INPUT,NAME:x,FMT:$char/10/0,LITC:'?',LITC:'L')", 0},
    {"input(x, comma8.2 -r) > 1", "CGT(FLST(FNAM:INPUT,NAME:x,FMT:comma/8/2,-,LITC:'r'),LITN:1)", 0},
    {"c = l", "CEQ(NAME:c,NAME:l)", 0},
    // Requests
    {"   ", "CLR", 0},
    {"CLEAR", "CLR", 0},
    {"UNDO", "UNDO", 0},
    {"?", "SAY", 0},
    {"ALSO x=1", "SAME(CEQ(NAME:x,LITN:1))", 0},
    {"SAME x=1", "SAME(CEQ(NAME:x,LITN:1))", 0},
    {"SAME AND y>2", "SAME(CGT(NAME:y,LITN:2))", 0},
    // "<>" is not-equal with a note
    {"a <> b", "CNE(NAME:a,NAME:b)", filtr::ST_WHERE_NOTE_NE},
    // Syntax errors
    {"x =", "-", SYNTAX},
    {"x in 1", "-", SYNTAX},
    {"x in (a)", "-", SYNTAX},
    {"(a", "-", SYNTAX},
    {"x = 'abc", "-", SYNTAX},
    {"x = 1 y", "-", SYNTAX},
    {"and", "-", SYNTAX},
    {"x = '31feb2000'd", "-", SYNTAX},
    {"x = '4'x", "-", SYNTAX},
    {"PUT(x, 8.2 -Q)", "-", SYNTAX},
    {"PUT(x, w-1.)", "-", SYNTAX},
    {"x = 12abc", "-", SYNTAX},
    {"x = 1 # 2", "-", SYNTAX},
};

// All rows run in order on one host, so each parse also follows whatever the row before it left
// behind, errors included. EXPECT rather than ASSERT lets the remaining rows run after a mismatch,
// with the clause text as the label.
TEST_F(where_parse, grammar_cases) {
  for (const auto& c : ladder) {
    status_t st = 0;
    EXPECT_EQ(parse(c.text, &st), c.tree) << c.text;
    EXPECT_EQ(st, c.status) << c.text;
  }
}

TEST_F(where_parse, syntax_error_is_logged_and_the_next_parse_works) {
  status_t st = 0;
  parse("x = (1", &st);
  EXPECT_EQ(st, SYNTAX);
  auto& lines = host().area<platform::log_state>().lines[0];
  // back() on an empty vector is undefined, so this check has to stop the test before the last
  // line is read.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Syntax error"), std::string::npos);
  // The clause the engine abandoned leaves no state behind.
  EXPECT_EQ(parse("y = 2", &st), "CEQ(NAME:y,LITN:2)");
  EXPECT_EQ(st, 0u);
  // Zero shows that the abandoned clause was closed as well as the good one that followed. A
  // clause left open would still be counted here even though the second tree came out right.
  EXPECT_EQ(filtr::yowgcb()->active, 0);
}

// 20,000 brackets must be refused and 2,000 accepted, so the limit lies between the two. Brackets
// leave no nodes of their own: the accepted clause gives the same tree as a bare "x = 1". Running
// it second also shows that the stack is usable after the refusal.
TEST_F(where_parse, nesting_deeper_than_the_stack_is_a_syntax_error) {
  status_t st = 0;
  EXPECT_EQ(parse(std::string(20000, '(') + "x" + std::string(20000, ')'), &st), "-");
  EXPECT_EQ(st, SYNTAX);
  EXPECT_EQ(parse(std::string(2000, '(') + "x = 1" + std::string(2000, ')'), &st), "CEQ(NAME:x,LITN:1)");
  EXPECT_EQ(st, 0u);
}

// A chain of binary operators deepens the tree one level per operator with
// a flat parse stack: it meets the same limit, before any walk of the tree
// can run out of stack. Long AND and OR lists stay flat and parse.
TEST_F(where_parse, operator_chains_are_bounded_like_nesting) {
  // Joins the given number of copies of term with one operator fewer: chain("x", "+", 3) gives
  // "x+x+x". The "-x" row thus yields "-x--x--x", in which each binary minus is followed by a
  // prefix one.
  auto chain = [](const std::string& term, const std::string& op, int terms) {
    std::string out = term;
    for (int k = 1; k < terms; ++k) out += op + term;
    return out;
  };
  // The first two rows close in on the limit: 999 terms make 998 additions and parse, 1,001 terms
  // make 1,000 and are refused. The much longer rows check that the refusal comes early enough to
  // hold at any length, while 10,000 tests joined by AND or OR stay in one flat list and pass.
  const struct {
    std::string text;
    status_t status;
  } rows[] = {
      {"x > " + chain("x", "+", 999), 0},
      {"x > " + chain("x", "+", 1001), SYNTAX},
      {"x > " + chain("x", "+", 30000), SYNTAX},
      {"x > " + chain("x", "*", 100000), SYNTAX},
      {"x > " + chain("x", " max$ ", 45000), SYNTAX},
      {"x > " + chain("-x", "-", 5000), SYNTAX},
      {"x > " + chain("(x+1)", "*", 1200), SYNTAX},
      {chain("x = 1", " and ", 10000), 0},
      {chain("x = 1", " or ", 10000), 0},
  };
  for (const auto& r : rows) {
    // Only the first 40 characters label a failure, because the longest clause here has about
    // 200,000.
    SCOPED_TRACE(r.text.substr(0, 40));
    where_node* tree = nullptr;
    status_t st = filtr::yowpars(r.text.data(), static_cast<std::int32_t>(r.text.size()), &tree);
    EXPECT_EQ(st, r.status);
    // For these rows a tree comes back exactly when the status is 0. That does not hold for a
    // clause with a note, which has a non-zero status and a tree.
    EXPECT_EQ(tree == nullptr, r.status != 0);
    if (tree != nullptr) filtr::yowfret(&tree);
  }
  auto& lines = host().area<platform::log_state>().lines[0];
  bool logged = false;
  // Searches every line instead of the last one, since several refused rows each write to the log
  // and accepted rows run after them.
  for (const auto& line : lines) logged = logged || line.find("nested too deeply") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(where_parse, empty_text_gives_no_tree) {
  // The pointer value 1 is never followed. It shows that yowpars stores null itself, where a null
  // start could not tell that from leaving the argument alone. Length 0 also differs from blank
  // text, which the table turns into a CLR node.
  where_node* tree = reinterpret_cast<where_node*>(1);
  EXPECT_EQ(filtr::yowpars("", 0, &tree), 0u);
  EXPECT_EQ(tree, nullptr);
}

TEST_F(where_parse, name_length_limit) {
  std::string n32(32, 'a'), n33(33, 'b');
  status_t st = 0;
  EXPECT_EQ(parse(n32 + " = 1", &st), "CEQ(NAME:" + n32 + ",LITN:1)");
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(parse(n33 + " = 1", &st), "-");
  EXPECT_EQ(st, SYNTAX);
  auto& raised = host().area<platform::message_state>().raised;
  // The count covers both parses above, so it also proves that the 32-byte name raised no message
  // and that the 33-byte name raised its message once.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].set, 58);
  EXPECT_EQ(raised[0].number, 65);
  // The cut-name flag does not outlive its parse.
  EXPECT_EQ(parse("x = 1", &st), "CEQ(NAME:x,LITN:1)");
  EXPECT_EQ(st, 0u);
}

TEST_F(where_parse, literal_text_inline_or_in_the_pool) {
  std::string t48(48, 'x'), t49(49, 'y');
  where_node* tree = nullptr;
  std::string text = "a = '" + t48 + "' and b = '" + t49 + "'";
  ASSERT_EQ(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree), 0u);
  const where_node* l48 = filtr::yowgetf(filtr::yowgetf(tree, 0), 1);
  const where_node* l49 = filtr::yowgetf(filtr::yowgetf(tree, 1), 1);
  // Short text lives inside the node, so litc.text points into the node itself. A plain byte copy
  // of such a node would still point at the first node's buffer; a copy has to aim text at its own
  // inline_text.
  EXPECT_EQ(l48->litc.text, l48->litc.inline_text);
  EXPECT_EQ(std::string(l48->litc.text, 48), t48);
  EXPECT_NE(l49->litc.text, l49->litc.inline_text);
  // Built without a length, so this comparison also requires the pooled text to end with a zero
  // byte.
  EXPECT_EQ(std::string(l49->litc.text), t49);
  EXPECT_EQ(l49->length_attribute, 49);
}

TEST_F(where_parse, text_pieces_are_read_oldest_first) {
  // The pieces are gathered first by yowprsi and yowprs, and only yowprst parses them, as one
  // clause. A piece may therefore end anywhere between tokens: "x" alone is no complete test, and
  // an empty piece adds nothing.
  filtr::yowprsi();
  ASSERT_EQ(filtr::yowprs("x", 1), 0u);
  ASSERT_EQ(filtr::yowprs("= 1", 3), 0u);
  ASSERT_EQ(filtr::yowprs("", 0), 0u);
  // A piece longer than one chunk holds.
  std::string long_piece = "and y in (" + std::string(300, ' ') + "'" + std::string(260, 'z') + "')";
  ASSERT_EQ(filtr::yowprs(long_piece.data(), static_cast<std::int32_t>(long_piece.size())), 0u);
  // Only what was written in an older chunk is read: a byte after it is not.
  filtr::text_chunk* older = filtr::yowgcb()->chunks->next;
  ASSERT_NE(older, nullptr);
  // Chunks are linked newest first, so next leads to an earlier one. The stray byte sits just past
  // its used count and would appear in the clause if the reader went by capacity.
  older->bytes()[older->used] = 'Q';
  where_node* tree = nullptr;
  // With no file and 0 as the last argument, the tree is handed to the caller. The push test
  // further down passes a file and 2 instead.
  EXPECT_EQ(filtr::yowprst(nullptr, &tree, 0), 0u);
  EXPECT_EQ(compact(tree), "LAND(CEQ(NAME:x,LITN:1),IN(NAME:y,SET(LITC:'" + std::string(260, 'z') + "')))");
  // The parse consumes its text. Chunks left here would be read again as the start of the next
  // clause, and the call below would not find an empty list.
  EXPECT_EQ(filtr::yowgcb()->chunks, nullptr);
  // Without text: no tree, status 0.
  tree = reinterpret_cast<where_node*>(1);
  EXPECT_EQ(filtr::yowprst(nullptr, &tree, 0), 0u);
  EXPECT_EQ(tree, nullptr);
}

TEST_F(where_parse, closing_semicolon_after_a_full_chunk) {
  // "x " and the second piece with its blank leave one byte of the chunk.
  std::string piece = "=  '" + std::string(231, 'a') + "'";
  // Four bytes, 231 letters and a closing quote make 236. With a blank after each piece, the chunk
  // holds 2 + 237 = 239 bytes.
  ASSERT_EQ(piece.size(), 236u);
  ASSERT_EQ(filtr::yowprs("x", 1), 0u);
  ASSERT_EQ(filtr::yowprs(piece.data(), static_cast<std::int32_t>(piece.size())), 0u);
  // Guards the premise of the test: one byte left means a capacity of 240. If the chunk size or
  // the added blanks change, the test stops here instead of passing on an ordinary case.
  ASSERT_EQ(filtr::yowgcb()->chunks->capacity - filtr::yowgcb()->chunks->used, 1);
  where_node* tree = nullptr;
  EXPECT_EQ(filtr::yowprst(nullptr, &tree, 0), 0u);
  EXPECT_EQ(compact(tree), "CEQ(NAME:x,LITC:'" + std::string(231, 'a') + "')");
}

TEST_F(where_parse, failing_push_wins_over_the_note) {
  // A file without variables: the clause cannot be resolved, so the push
  // fails, and that failure is the answer rather than the parse's note.
  open_file file{};
  ASSERT_EQ(filtr::yowprs("a <> b", 6), 0u);
  where_node* tree = nullptr;
  // The same text gives a tree and a note in the grammar table, so the parse itself succeeds and
  // the failure comes from the push. The tree is then withheld from the caller.
  EXPECT_TRUE(st_failed(filtr::yowprst(&file, &tree, 2)));
  EXPECT_EQ(tree, nullptr);
}

// A caller's token routine: ";" then the end.
std::int32_t semicolon_tokens(void*, statement_token* t) {
  // Even calls answer ";" and odd calls the end. The count outlives a parse, so a further user of
  // this routine would start at ";" only after an even number of calls.
  static int n = 0;
  *t = statement_token{};
  // Both pointers refer to a string literal, which outlives the call, so the token stays readable
  // after the routine returns.
  t->text = t->value = ";";
  t->length = t->value_length = 1;
  t->token_class = n++ % 2 == 0 ? TK_SEMI : TK_END;
  return t->token_class;
}

TEST_F(where_parse, semicolon_alone_is_a_clear_request) {
  where_node* tree = nullptr;
  // Here the tokens come from the routine and not from text. A lone ";" is an empty clause and
  // gives the same CLR node as blank text.
  EXPECT_EQ(filtr::yowprsf(&semicolon_tokens, &tree), 0u);
  EXPECT_EQ(compact(tree), "CLR");
}

TEST_F(where_parse, nested_clause_restores_the_outer_stack) {
  filtr::where_session* s = filtr::yowinit(0);
  // An outer clause is under way: its stack holds one finished item.
  where_grammar g{};
  filtr::user_control uc{};
  // yowsem is given no session directly; the grammar record reaches it through user_control, so
  // both links must be set before SA_INIT runs.
  uc.session = s;
  g.user_control = &uc;
  semantic_action init{SA_INIT, 0, 0, 0};
  filtr::yowsem(&g, nullptr, &init);
  filtr::yowspsh(s);
  where_node** outer_cells = s->cells;
  ASSERT_EQ(s->depth, 1);
  where_node* tree = nullptr;
  EXPECT_EQ(filtr::yowpars("y = 2", 5, &tree), 0u);
  EXPECT_EQ(compact(tree), "CEQ(NAME:y,LITN:2)");
  // The same address, not just the same depth, shows that the outer clause got its own cells back.
  // With the inner cells left in place, the outer clause would go on to build from the wrong
  // items.
  EXPECT_EQ(s->cells, outer_cells);
  EXPECT_EQ(s->depth, 1);
  // The inner clause has closed and the outer one is still open, so exactly one remains counted.
  EXPECT_EQ(s->active, 1);
}

TEST_F(where_parse, negation_table) {
  const std::pair<int, int> pairs[] = {{WN_CLT, WN_CGE},   {WN_CGE, WN_CLT},  {WN_CTLE, WN_CTGT},
                                       {WN_CTEQ, WN_CTNE}, {WN_IN, WN_NIN},   {WN_TNIN, WN_TIN},
                                       {WN_SDX, WN_NSDX},  {WN_ISNL, WN_NTNL}};
  // The parser relies on this mapping when NOT stands before an operator: "x not < 1" becomes CGE.
  // The less-than pair is checked in both directions.
  for (auto [code, negated] : pairs) EXPECT_EQ(filtr::yowsnot(code), negated) << code;
  // A code without a negation ends the step.
  EXPECT_EQ(platform::run_step([] { filtr::yowsnot(WN_CONC); }), ST_NO_MEMORY);
  auto& ends = host().area<platform::step_state>().ends;
  ASSERT_EQ(ends.size(), 1u);
  // The status alone does not identify this end, so the recorded exit flag and kind are checked as
  // well.
  EXPECT_TRUE(ends[0].exit);
  EXPECT_EQ(ends[0].kind, 1012);
}

// A width or decimals of -1 means the part was not written: "BEST." has neither, ".5" has decimals
// only. The last three columns count only when answer is 0.
struct format_case {
  const char* text;
  std::int32_t cls;
  std::int32_t answer;
  const char* name;
  std::int32_t width, decimals;
};

TEST_F(where_parse, format_tokens) {
  const format_case cases[] = {
      {"CHAR12.3", TK_FMT, 0, "CHAR", 12, 3}, {"$CHAR10.", TK_FMT, 0, "$CHAR", 10, -1},
      {"BEST.", TK_FMT, 0, "BEST", -1, -1},   {"8.2", TK_NBR, 0, "", 8, 2},
      {".5", TK_NBR, 0, "", -1, 5},           {"BEST", TK_FMT, 1, "", -1, -1},
      {"8.2e1", TK_NBR, 1, "", -1, -1},       {"W99999.", TK_FMT, 2, "", -1, -1},
      {"F.1x", TK_FMT, 2, "F", -1, -1},
  };
  for (const auto& c : cases) {
    statement_token t{};
    t.token_class = c.cls;
    t.text = c.text;
    t.length = static_cast<std::int32_t>(std::strlen(c.text));
    char name[32];
    std::int32_t w = 0, d = 0;
    EXPECT_EQ(filtr::zspltfm(&t, name, &w, &d), c.answer) << c.text;
    // A refused token promises nothing about the outputs, so the name, width and decimals of such
    // rows are not compared.
    if (c.answer != 0) continue;
    std::string n(name, 32);
    // The name comes back padded with blanks to 32 bytes, without a terminator. For "8.2" it is
    // all blanks: find_last_not_of answers npos, adding 1 wraps to 0, and the whole string is
    // erased, matching the empty name in the row.
    n.erase(n.find_last_not_of(' ') + 1);
    EXPECT_EQ(n, c.name) << c.text;
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(d, c.decimals) << c.text;
  }
}

// Feeds a clause as command tokens rather than text: add queues them, and rebuilt has yowhcmd turn
// them back into a clause and parse it.
class command_tokens : public where_parse {
 protected:
  void add(std::int32_t kind, std::int32_t subkind, const std::string& text, bool blank = true) {
    host().area<platform::command_stream_state>().tokens.push_back({kind, subkind, text, blank});
  }
  std::string rebuilt(status_t* st) {
    *st = filtr::yowhcmd(nullptr);
    // yowhcmd answers only a status; its tree is left in the control block, so it has to be read
    // after the call.
    return compact(filtr::yowgcb()->result);
  }
};

TEST_F(command_tokens, strings_are_requoted_and_hex_rewritten) {
  add(COMMAND_WORD, 0, "x", false);
  add(COMMAND_SPECIAL, 0, "=");
  // The token carries the bare text without enclosing quotes, so its apostrophe must be protected
  // when the clause is rebuilt or the literal would end after "it".
  add(COMMAND_STRING, 0, "it's");
  add(COMMAND_WORD, 0, "or");
  add(COMMAND_WORD, 0, "y");
  add(COMMAND_SPECIAL, 0, "=");
  // The token holds the bytes themselves, not hex digits: "AB" comes out as the two letters, where
  // digits would have made a single byte.
  add(COMMAND_STRING, STRING_HEX, "AB");
  add(COMMAND_END_STATEMENT, 0, ";");
  // Shows that reading stops at the end of the statement. Taken into the clause, this word would
  // follow a complete test and be a syntax error, like "x = 1 y" in the table.
  add(COMMAND_WORD, 0, "ignored");
  status_t st = 1;
  EXPECT_EQ(rebuilt(&st), "LOR(CEQ(NAME:x,LITC:'it's'),CEQ(NAME:y,LITC:'AB'))");
  EXPECT_EQ(st, 0u);
}

TEST_F(command_tokens, many_quotes_fit_their_chunk) {
  // Between single quotes each of these must be doubled, so 250 bytes of text can need 500 plus
  // the enclosing pair. Room reckoned from the token's own length would be too small.
  std::string quotes(250, '\'');
  add(COMMAND_WORD, 0, "x", false);
  add(COMMAND_SPECIAL, 0, "=");
  add(COMMAND_STRING, 0, quotes);
  status_t st = 1;
  EXPECT_EQ(rebuilt(&st), "CEQ(NAME:x,LITC:'" + quotes + "')");
  EXPECT_EQ(st, 0u);
}

TEST_F(command_tokens, special_string_fails_the_parse) {
  add(COMMAND_WORD, 0, "x", false);
  add(COMMAND_SPECIAL, 0, "=");
  add(COMMAND_STRING, STRING_SPECIAL, "'abc'");
  status_t st = 0;
  rebuilt(&st);
  // The status is a separate one, so a caller can tell this string from an ordinary syntax error.
  EXPECT_EQ(st, filtr::ST_WHERE_SPECIAL_STRING);
}

TEST_F(command_tokens, no_tokens_pushes_a_null_clause) {
  // Starts at 0 so that the failure must really be written; the tests expecting success start at 1
  // for the same reason.
  status_t st = 0;
  rebuilt(&st);
  EXPECT_EQ(st, 0x80003815u);  // pushed, but on no open file
}

TEST_F(where_parse, grammar_record_is_released_after_each_parse) {
  auto* pool = host().gcb().default_pool;
  // Counted after the host is set up, so only blocks taken by the two parses can change the
  // number. One clause succeeds and one fails, because the record must be released on both paths.
  std::size_t before = static_cast<platform::pool*>(pool)->blocks.size();
  status_t st;
  parse("x = 1", &st);
  parse("x = (", &st);
  EXPECT_EQ(static_cast<platform::pool*>(pool)->blocks.size(), before);
}

}  // namespace
