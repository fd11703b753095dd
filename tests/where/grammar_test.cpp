// The grammar record and the generated tables, and the parser engine's
// handling of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "tests/support/host_fixture.h"
#include "where/parse.h"

namespace {

class where_grammar_record : public host_test {};

std::string terminal(const where_grammar* g, int t) {
  auto names = static_cast<const std::uint8_t*>(g->tables[GT_SYMTBL]);
  auto index = static_cast<const std::int16_t*>(g->tables[GT_SYMNDX]);
  const std::uint8_t* n = names + index[t - 1];
  return std::string(reinterpret_cast<const char*>(n + 1), n[0]);
}

TEST_F(where_grammar_record, template_words_and_tables) {
  where_grammar* g = filtr::yowg();
  EXPECT_EQ(g->name_width, 1);
  EXPECT_EQ(g->first_nonterminal, 75);
  EXPECT_EQ(g->terminal_count, 74);
  EXPECT_EQ(g->parse_action_count, where_tables::sizes.parse_actions);
  EXPECT_EQ(g->repair_limit, 127);
  EXPECT_EQ(g->repair_limit_2, 63);
  EXPECT_EQ(g->word18, 90);
  EXPECT_EQ(g->word27, 19);
  for (const void* t : g->tables) EXPECT_NE(t, nullptr);
  // 192 productions over 104 nonterminals; the production list has the
  // grammar's 572 entries.
  EXPECT_EQ(g->production_count, 192);
  EXPECT_EQ(g->nonterminal_count, 104);
  EXPECT_EQ(where_tables::sizes.production_list, 572);
  // Terminal names in symbol order, and the token classes agree with them.
  EXPECT_EQ(terminal(g, TK_ENDJB), "endjb");
  EXPECT_EQ(terminal(g, TK_R5), "r5");
  EXPECT_EQ(terminal(g, TK_EXCL), "!");
  EXPECT_EQ(terminal(g, TK_ALSO), "ALSO");
  EXPECT_EQ(terminal(g, TK_MAX), "MAX$");
  EXPECT_EQ(terminal(g, TK_UNDO), "UNDO");
  EXPECT_EQ(terminal(g, TK_TILDE_EQ), "~=");
  EXPECT_EQ(terminal(g, TK_END), "$$$");
  auto del = static_cast<const std::uint8_t*>(g->tables[GT_DELCOST]);
  EXPECT_EQ(del[0], 1);
  EXPECT_EQ(del[73], 127);
  // Every production's symbols are in range.
  auto prdlst = static_cast<const std::int16_t*>(g->tables[GT_PRDLST]);
  auto prdndx = static_cast<const std::int16_t*>(g->tables[GT_PRDNDX]);
  for (int p = 0; p < g->production_count; ++p) {
    const std::int16_t* rhs = prdlst + prdndx[p];
    for (int i = 1; i <= rhs[0]; ++i) {
      EXPECT_LE(rhs[i], 178);
      EXPECT_GE(rhs[i], -g->action_slot_count);
      EXPECT_NE(rhs[i], 0);
    }
  }
  filtr::release_grammar(g);
}

// Token source for the engine tests: a fixed list of classes.
struct token_list {
  std::vector<std::int32_t> classes;
  std::size_t next = 0;
  int calls = 0;
  bool repeat = false;  // the tokenizer was asked to deliver the last token again
};

std::int32_t list_tokens(void* handle, statement_token* t) {
  auto* l = static_cast<token_list*>(handle);
  ++l->calls;
  *t = statement_token{};
  t->text = t->value = "";
  if (l->repeat && l->next > 0) --l->next;
  l->repeat = false;
  t->token_class = l->next < l->classes.size() ? l->classes[l->next++] : TK_END;
  return t->token_class;
}

int actions_seen = 0;
// As @SPECIAL(667) does: the tokenizer is told to rescan and the engine to
// read the token again.
std::int32_t rescan_on_first(where_grammar* g, statement_token*, const semantic_action*) {
  if (actions_seen++ == 0) {
    static_cast<token_list*>(g->tokenizer)->repeat = true;
    g->parse_flags |= PARSE_RESCAN;
  }
  return 0;
}

TEST_F(where_grammar_record, engine_honours_the_rescan_bit) {
  where_grammar g{};
  fill_where_grammar(&g, 1);
  token_list tokens{{TK_UNDO, TK_SEMI, TK_END}};
  g.tokenizer = &tokens;
  host_descriptor t{as_routine(&list_tokens), nullptr}, s{as_routine(&rescan_on_first), nullptr};
  actions_seen = 0;
  ASSERT_EQ(host::ysstmti(&g, &t, &s, nullptr), 0u);
  ASSERT_EQ(host::ysrstmt(nullptr, &g), 0u);
  host::ysstmte(&g);
  EXPECT_EQ(g.syntax_error, 0);
  // The first token was read twice, and UNDO was still matched.
  EXPECT_EQ(tokens.calls, 4);
  EXPECT_GT(actions_seen, 3);
}

std::int32_t refuse(where_grammar*, statement_token*, const semantic_action*) { return 1; }

TEST_F(where_grammar_record, engine_stops_at_a_semantic_failure) {
  where_grammar g{};
  fill_where_grammar(&g, 1);
  token_list tokens{{TK_UNDO, TK_SEMI, TK_END}};
  g.tokenizer = &tokens;
  host_descriptor t{as_routine(&list_tokens), nullptr}, s{as_routine(&refuse), nullptr};
  ASSERT_EQ(host::ysstmti(&g, &t, &s, nullptr), 0u);
  host::ysrstmt(nullptr, &g);
  host::ysstmte(&g);
  EXPECT_EQ(g.syntax_error, 1);
  EXPECT_EQ(tokens.calls, 1);
}

}  // namespace
