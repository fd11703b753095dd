// The extension entry, instances, node memory and work areas over the
// stand-in kernel.
#include <dlfcn.h>

#include "host/statement_tokens.h"
#include "host/where_grammar.h"

#include <climits>
#include <string>
#include <vector>

#include "tests/where/rzqry/rzqry_fixture.h"

namespace {

TEST(rzqry_extension, entry_failures_write_their_message_and_release_everything) {
  struct row {
    const char* what;
    std::string message;  // empty: no message
  };
  const row rows[] = {
      {"rzstring", "Unable to load rzstring extension"},
      {"nls", "RZQRY: Can't load the RZNLS extension!!!"},
      {"rzeparse", "RZQRY: Can't load the RZEPARSE extension!!!"},
      {"rzetok", "RZQRY: Can't load the RZETOK extension!!!"},
      {"pool", ""},
  };
  for (const row& r : rows) {
    platform::kernel kernel;
    platform::kernel_journal journal;
    if (r.what == std::string("nls"))
      kernel.offer_nls = false;
    else if (r.what == std::string("pool"))
      kernel.refuse_pools.insert("RZQRY extension pool");
    else
      kernel.refuse.insert(r.what);
    EXPECT_EQ(rzqry(&kernel, &journal), nullptr) << r.what;
    auto lines = journal.lines();
    if (r.message.empty()) {
      EXPECT_TRUE(lines.empty()) << r.what;
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.what;
      EXPECT_EQ(lines[0].level, RZ_LEVEL_ERROR);
      EXPECT_EQ(lines[0].text, r.message);
    }
    EXPECT_TRUE(kernel.leaks().empty()) << r.what << ": " << ::testing::PrintToString(kernel.leaks());
  }
}

TEST(rzqry_extension, converter_only_when_conversion_is_needed) {
  for (bool needed : {false, true}) {
    platform::kernel kernel;
    kernel.conversion = needed;
    RZQRYExtension* x = rzqry(&kernel, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->converter != nullptr, needed);
    EXPECT_NE(x->locale, nullptr);
    RZQRYRealDestroy(x);
    EXPECT_TRUE(kernel.leaks().empty());
  }
}

TEST_F(rzqry_test, versions) {
  std::int32_t v[3] = {0, 0, 0};
  EXPECT_EQ(extension->get_required_version(extension, &v[0], &v[1], &v[2]), 0u);
  EXPECT_EQ(std::vector<std::int32_t>(v, v + 3), (std::vector<std::int32_t>{3, 1, 1}));
  EXPECT_EQ(extension->get_version(extension, &v[0], &v[1], &v[2]), 0u);
  EXPECT_EQ(std::vector<std::int32_t>(v, v + 3), (std::vector<std::int32_t>{1, 0, 3}));
  EXPECT_EQ(extension->create, &RZQRYCreate);
}

TEST_F(rzqry_test, instance_record_and_methods) {
  RZQRYInstance* in = create(RZQRY_OPTION_ESC, "orders");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(in->eye_catcher, 4), "nevo");
  EXPECT_EQ(in->extension, extension);
  EXPECT_EQ(in->options, RZQRY_OPTION_ESC);
  EXPECT_EQ(in->new_op, &RZQRYNewOp);
  EXPECT_EQ(in->destroy, &RZQRYDestroy);
  EXPECT_EQ(in->work_list, 0u);
  in->destroy(in);
}

// The name is copied with its terminator: the copy is one byte longer than
// the name's characters and reads back as the same string.
TEST_F(rzqry_test, name_copy_keeps_its_terminator) {
  RZQRYInstance* unnamed = create();
  RZQRYInstance* named = create(0, "alpha");
  ASSERT_NE(unnamed, nullptr);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(unnamed->name, nullptr);
  EXPECT_EQ(kernel.pool_bytes(named->pool) - kernel.pool_bytes(unnamed->pool), 6u);
  EXPECT_EQ(named->name[5], '\0');
  EXPECT_STREQ(named->name, "alpha");
  RZQRYDestroy(named);
  RZQRYDestroy(unnamed);
}

// Every allocation the creation makes may fail: each failure answers null
// and leaves nothing behind.
TEST_F(rzqry_test, creation_failure_at_every_step_leaves_nothing) {
  const std::size_t before = kernel.live_objects();
  int failures = 0;
  for (std::int64_t n = 0; n < 12; ++n) {
    kernel.fail_after = n;
    RZQRYInstance* in = create(0, "beta");
    kernel.fail_after = -1;
    if (in == nullptr) {
      ++failures;
      EXPECT_EQ(kernel.live_objects(), before) << n;
    } else {
      RZQRYDestroy(in);
    }
  }
  EXPECT_GE(failures, 3);
  EXPECT_EQ(kernel.live_objects(), before);
}

TEST_F(rzqry_test, parse_of_blank_text_leaves_no_tree) {
  RZQRYInstance* in = create();
  const std::u32string blanks(10, U' ');
  EXPECT_EQ(RZQRYParse(in, blanks.data(), 10, &journal), 0u);
  EXPECT_EQ(RZQRYRoot(in), nullptr);
  EXPECT_EQ(RZQRYParse(in, nullptr, 0, &journal), 0u);
  EXPECT_EQ(RZQRYRoot(in), nullptr);
  RZQRYDestroy(in);
}

TEST_F(rzqry_test, line_source_hands_over_the_text_once) {
  RZQRYInstance* in = create();
  const std::u32string text = U"x > 1";
  in->user.text = text.data();
  in->user.length = 5;
  std::int32_t flag = 0;
  rz_line* line = nullptr;
  EXPECT_EQ(RZQRYGetLine(&flag, &line, &in->user), 0);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::u32string(line->text, static_cast<std::size_t>(line->characters)), text);
  EXPECT_EQ(RZQRYGetLine(&flag, &line, &in->user), 1);
  EXPECT_EQ(in->user.text, nullptr);
  EXPECT_EQ(RZQRYGetLine(&flag, &line, &in->user), 1);
  RZQRYDestroy(in);
}

// Reset keeps only the first arena block and gives it back its free bytes.
TEST_F(rzqry_test, reset_keeps_the_first_arena_block) {
  RZQRYInstance* in = create();
  const std::size_t blocks = kernel.pool_blocks(in->pool);
  EXPECT_EQ(in->arena_free, 2040);
  for (int k = 0; k < 100; ++k) ASSERT_NE(RZQRYNewOp(in, WN_LITN), nullptr);
  EXPECT_GT(kernel.pool_blocks(in->pool), blocks);
  in->lock_request = 1;
  EXPECT_EQ(RZQRYReset(in), 0u);
  EXPECT_EQ(kernel.pool_blocks(in->pool), blocks);
  EXPECT_EQ(in->arena_free, 2040);
  EXPECT_EQ(in->arena->previous, nullptr);
  EXPECT_EQ(in->free_list, nullptr);
  EXPECT_EQ(in->lock_request, 0);
  RZQRYDestroy(in);
}

TEST_F(rzqry_test, arena_allocation_goes_downward_in_8_byte_steps) {
  RZQRYInstance* in = create();
  auto* base = reinterpret_cast<char*>(in->arena);
  char* a = static_cast<char*>(RZQRYAlloc(in, 5));
  EXPECT_EQ(a, base + 8 + 2032);
  char* b = static_cast<char*>(RZQRYAlloc(in, 16));
  EXPECT_EQ(b, base + 8 + 2016);
  EXPECT_EQ(RZQRYAlloc(in, 0), nullptr);
  // Larger than a block's room: a block of its own, full at once; the next
  // request starts a block of the usual size.
  const std::size_t blocks = kernel.pool_blocks(in->pool);
  char* big = static_cast<char*>(RZQRYAlloc(in, 4001));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big, reinterpret_cast<char*>(in->arena) + 8);
  EXPECT_EQ(in->arena_free, 0);
  std::memset(big, 'x', 4001);
  EXPECT_NE(RZQRYAlloc(in, 8), nullptr);
  EXPECT_EQ(in->arena_free, 2024);
  EXPECT_EQ(kernel.pool_blocks(in->pool), blocks + 2);
  kernel.fail_after = 0;
  EXPECT_EQ(RZQRYAlloc(in, 2030), nullptr);  // needs a new block, refused
  EXPECT_EQ(RZQRYAlloc(in, 5000), nullptr);
  kernel.fail_after = -1;
  EXPECT_EQ(RZQRYAlloc(in, INT32_MAX), nullptr);
  RZQRYDestroy(in);
}

// Nodes go back to the free list and come out zeroed.
TEST_F(rzqry_test, freed_nodes_are_reused) {
  RZQRYInstance* in = create();
  where_node* n = number(in, 5);
  RZQRYFreeOp(in, n);
  where_node* again = RZQRYNewOp(in, WN_NAME);
  EXPECT_EQ(again, n);
  EXPECT_EQ(again->type, WN_NAME);
  EXPECT_EQ(again->name.name_length, 0);
  RZQRYDestroy(in);
}

TEST_F(rzqry_test, children_past_fifteen_live_in_continuation_nodes) {
  RZQRYInstance* in = create();
  where_node* o = RZQRYNewOp(in, WN_LOR);
  std::vector<where_node*> kids;
  for (int k = 0; k < 40; ++k) kids.push_back(number(in, k));
  for (int k = 0; k < 40; ++k) ASSERT_EQ(RZQRYSet(in, o, -1, kids[static_cast<std::size_t>(k)]), o);
  EXPECT_EQ(o->op.count, 40);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(RZQRYGet(in, o, k), kids[static_cast<std::size_t>(k)]);
  EXPECT_EQ(RZQRYGet(in, o, 40), nullptr);
  ASSERT_NE(o->op.continuation, nullptr);
  ASSERT_NE(o->op.continuation->op.continuation, nullptr);
  EXPECT_EQ(o->op.continuation->op.continuation->op.child[9], kids[39]);
  RZQRYDestroy(in);
}

// Child 1 of the ESC wrapper is the instance: a copy keeps pointing at it
// and a free neither follows nor frees it.
TEST_F(rzqry_test, esc_child_one_is_the_instance_in_copy_and_free) {
  RZQRYInstance* in = create(RZQRY_OPTION_ESC);
  where_node* tree = op(in, WN_CGT, {name_leaf(in, "X"), number(in, 1)});
  where_node* esc = op(in, WN_ESC, {tree, reinterpret_cast<where_node*>(in)});
  where_node* copy = CopyTree(esc, in);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(RZQRYGet(in, copy, 1), reinterpret_cast<where_node*>(in));
  where_node* copied_tree = RZQRYGet(in, copy, 0);
  ASSERT_NE(copied_tree, nullptr);
  EXPECT_NE(copied_tree, tree);
  EXPECT_EQ(copied_tree->type, WN_CGT);
  EXPECT_EQ(RZQRYGet(in, copied_tree, 1)->litn.value, 1.0);

  FreeTree(&copy, in);
  EXPECT_EQ(copy, nullptr);
  FreeTree(&esc, in);
  // Both trees (ESC, CGT, NAME, LITN each) are on the free list; the
  // instance record is untouched.
  int freed = 0;
  for (where_node* n = in->free_list; n != nullptr; n = n->op.continuation) ++freed;
  EXPECT_EQ(freed, 8);
  EXPECT_EQ(std::string(in->eye_catcher, 4), "nevo");
  RZQRYDestroy(in);
}

// A parse whose line object the pool refuses answers RZQRY_NO_MEMORY and
// leaves no tree: the parser saw no text, which must not read as a clear
// request that succeeded. The next parse works.
TEST_F(rzqry_test, parse_without_its_line_answers_no_memory) {
  RZQRYInstance* in = create();
  const std::u32string text = U"X = 1";
  kernel.fail_after = 0;
  EXPECT_EQ(RZQRYParse(in, text.data(), static_cast<std::int32_t>(text.size()), &journal), RZQRY_NO_MEMORY);
  kernel.fail_after = -1;
  EXPECT_EQ(RZQRYRoot(in), nullptr);
  EXPECT_EQ(RZQRYParse(in, text.data(), static_cast<std::int32_t>(text.size()), &journal), 0u);
  ASSERT_NE(RZQRYRoot(in), nullptr);
  EXPECT_EQ(RZQRYRoot(in)->type, WN_CEQ);
  RZQRYDestroy(in);
}

// A copy that runs out of node memory answers null and keeps nothing.
TEST_F(rzqry_test, copy_without_memory_answers_null) {
  RZQRYInstance* in = create();
  where_node* o = RZQRYNewOp(in, WN_LAND);
  for (int k = 0; k < 30; ++k) RZQRYSet(in, o, -1, number(in, k));
  const std::size_t blocks = kernel.pool_blocks(in->pool);
  kernel.fail_after = 0;
  // The free list is empty and the current block cannot hold 31 more nodes.
  EXPECT_EQ(CopyTree(o, in), nullptr);
  kernel.fail_after = -1;
  EXPECT_EQ(kernel.pool_blocks(in->pool), blocks);
  RZQRYDestroy(in);
}

TEST_F(rzqry_test, work_area_sizes) {
  RZQRYInstance* in = create();
  struct row {
    std::int32_t needed, size;
    bool list_kept;
  };
  // Each row starts with one area on the list of the size before it.
  const row rows[] = {
      {5000, 8192, false}, {5000, 8192, true}, {20000, 20480, false}, {0, 0, false},
      {100, 4096, false},  {0, 4096, true},    {4096, 4096, true},    {4097, 8192, false},
  };
  for (const row& r : rows) {
    if (in->work_size > 0) rzq::EvalWorkFree(in, rzq::EvalWorkAlloc(in));
    const bool had = in->work_list != 0;
    rzq::size_work_areas(in, r.needed);
    EXPECT_EQ(in->work_size, r.size) << r.needed;
    EXPECT_EQ(in->work_list != 0, had && r.list_kept) << r.needed;
  }
  // A need near the int32 limit gets the largest whole-unit size.
  rzq::size_work_areas(in, INT32_MAX);
  EXPECT_EQ(in->work_size, INT32_MAX / 4096 * 4096);
  RZQRYDestroy(in);
}

TEST_F(rzqry_test, two_evaluations_at_once_get_two_areas) {
  RZQRYInstance* in = create();
  rzq::size_work_areas(in, 100);
  EvalWorkArea* a = rzq::EvalWorkAlloc(in);
  EvalWorkArea* b = rzq::EvalWorkAlloc(in);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  rzq::EvalWorkFree(in, a);
  rzq::EvalWorkFree(in, b);
  EXPECT_EQ(rzq::EvalWorkAlloc(in), b);
  EXPECT_EQ(rzq::EvalWorkAlloc(in), a);
  rzq::EvalWorkFree(in, a);
  rzq::EvalWorkFree(in, b);
  kernel.fail_after = 0;
  rzq::EvalWorkAlloc(in);
  rzq::EvalWorkAlloc(in);
  EXPECT_EQ(rzq::EvalWorkAlloc(in), nullptr);  // list empty, pool refuses
  kernel.fail_after = -1;
  RZQRYDestroy(in);  // the two areas in use are the extension pool's
  EXPECT_EQ(kernel.pool_blocks(extension->pool), 3u);
  extension->pool->ops->free(extension->pool, a);
  extension->pool->ops->free(extension->pool, b);
}

// The library a kernel loads exports the entry, the instance interface and
// the support layer, and nothing of the WHERE code it is built from.
TEST(rzqry_library, loads_and_exports_only_its_interface) {
  platform::kernel kernel;
  void* entry = kernel.load_library(std::string(KIV_MODULE_DIR) + "/rzqry.so", "rzqry");
  ASSERT_NE(entry, nullptr);
  void* l = dlopen((std::string(KIV_MODULE_DIR) + "/rzqry.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(l, nullptr);
  for (const char* name : {"RZQRYCreate", "RZQRYPrintSubtree", "rzAStackPop", "qjmissv_struct", "rzzpower", "FreeTree"})
    EXPECT_NE(dlsym(l, name), nullptr) << name;
  for (const char* name : {"mcn_main", "yowgetf", "yoweval", "kivfiltr"}) EXPECT_EQ(dlsym(l, name), nullptr) << name;
  dlclose(l);
  auto* make = reinterpret_cast<RZQRYExtension* (*)(rz_kernel*, rz_journal*)>(entry);
  RZQRYExtension* x = make(&kernel, nullptr);
  ASSERT_NE(x, nullptr);
  RZQRYInstance* in = x->create(x, nullptr, nullptr, "loaded");
  ASSERT_NE(in, nullptr);
  in->destroy(in);
  x->real_destroy(x);
  EXPECT_TRUE(kernel.leaks().empty());
}

}  // namespace

namespace {

// The token routine reads the instance's text through its tokenizer, the
// text's end read as a statement end; with option bit 4 each token writes
// one trace line.
TEST_F(rzqry_test, token_routine_traces_each_token) {
  for (std::uint32_t option : {0u, RZQRY_OPTION_TOKEN_TRACE}) {
    RZQRYInstance* in = create(option);
    const std::u32string text = U"x<'é'";
    in->user.text = text.data();
    in->user.length = static_cast<std::int32_t>(text.size());
    in->user.journal = &journal;
    where_grammar control{};
    control.user_control = &in->user;
    journal.clear();
    std::vector<std::int32_t> types;
    rz_token token{};
    do {
      ASSERT_EQ(rzq::RZQRYTokenizer(&control, &token), 0);
      types.push_back(token.type);
    } while (token.type != TK_END && types.size() < 10);
    EXPECT_EQ(types, (std::vector<std::int32_t>{TK_NAMEX, TK_LT, TK_QS, TK_SEMI, TK_END}));
    std::vector<std::string> lines;
    for (const auto& l : journal.lines()) lines.push_back(l.text);
    if (option == 0)
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, (std::vector<std::string>{"tok: type  2 \"x\"", "tok: type 33 \"<\"", "tok: type  3 \"'é'\"",
                                                 "tok: type 32 \";\"", "tok: type 74 \"\""}));
    RZQRYDestroy(in);
  }
}

}  // namespace

namespace {

// The parser's grammar record: kivfiltr's tables with the symbol names in
// 4-byte characters.
TEST(rzqry_grammar, record_has_wide_symbol_names) {
  where_grammar narrow{}, wide{};
  fill_where_grammar(&narrow, 1);
  rzq::rzqrygrammar(&wide);
  EXPECT_EQ(wide.name_width, 2);
  for (int i = 0; i < 15; ++i) {
    if (i != GT_SYMTBL && i != GT_SYMNDX) {
      EXPECT_EQ(wide.tables[i], narrow.tables[i]) << i;
    }
  }
  EXPECT_EQ(wide.production_count, narrow.production_count);
  const auto* bytes = static_cast<const std::uint8_t*>(narrow.tables[GT_SYMTBL]);
  const auto* byte_index = static_cast<const std::int16_t*>(narrow.tables[GT_SYMNDX]);
  const auto* chars = static_cast<const char32_t*>(wide.tables[GT_SYMTBL]);
  const auto* char_index = static_cast<const std::int16_t*>(wide.tables[GT_SYMNDX]);
  for (int t = 0; t < WHERE_TERMINALS; ++t) {
    const std::uint8_t* b = bytes + byte_index[t];
    const char32_t* c = chars + char_index[t];
    ASSERT_EQ(c[0], b[0]) << t;
    EXPECT_EQ(std::u32string(c + 1, c + 1 + c[0]), std::u32string(b + 1, b + 1 + b[0])) << t;
  }
  // Terminal 42 is "AND".
  const char32_t* and_name = chars + char_index[TK_AND - 1];
  EXPECT_EQ(std::u32string(and_name + 1, and_name + 1 + and_name[0]), U"AND");
  rzq::rzqrygrammar(nullptr);
}

}  // namespace
