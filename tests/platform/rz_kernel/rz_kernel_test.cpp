// The stand-in kernel of kernel extensions: the formatter, pools, resource
// lists, locks, the national-language service and loading by name.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "host/statement_tokens.h"
#include "platform/rz_kernel/rz_kernel.h"

namespace {

// Exercises the platform's kernel through the function tables its objects carry. The tests of
// pools, lists, language services and extensions each build their own kernel, obtain objects from
// it, release them through their object member and then check its counts of live objects, blocks
// and leaks, so a forgotten release fails the test. Members set directly on the kernel, such as
// fail_after and refuse, make it turn requests down. The formatter and UTF-8 tests need no kernel;
// format only wraps the variadic arguments and returns UTF-8.
std::string format(const char* f, ...) {
  std::va_list values;
  va_start(values, f);
  std::u32string out = platform::kernel_format(f, 0, values);
  va_end(values);
  return platform::to_utf8(out);
}

TEST(kernel_stand_in, formatter_directives) {
  // Passed to %.*s, which takes a count and then char32_t text, while %hs and plain %s are given
  // byte strings below. The count is in characters: 3 gives hél, which is four bytes of UTF-8.
  const char32_t wide[] = U"héllo";
  struct row {
    std::string got, expected;
  };
  // Malformed directives are kept as written: %q and a lone % at the end come out unchanged.
  const row rows[] = {
      {format("%4d|", 7), "   7|"},
      {format("%-3d|%02x", -1, 10), "-1 |0a"},
      {format("%.*s", 3, wide), "hél"},
      {format("%hs and %s", "bytes", "more"), "bytes and more"},
      {format("%.3hs", "abcdef"), "abc"},
      {format("%g %g", 1.5, 1e20), "1.5 1e+20"},
      {format("%c%c", 'a', 0x263A), "a\xE2\x98\xBA"},
      {format("100%% %q"), "100% %q"},
      {format("%.*s|", 0, wide), "|"},
      {format("%s", nullptr), "(null)"},
      {format("tail %"), "tail %"},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.expected);
}

TEST(kernel_stand_in, utf8_round_trip_and_bad_bytes) {
  // One character for each UTF-8 length, from one byte for a to four for U+1F600.
  const std::u32string t = U"a\u00E9\u4E00\U0001F600";
  EXPECT_EQ(platform::from_utf8(platform::to_utf8(t)), t);
  EXPECT_EQ(platform::from_utf8("\xC3"), U"\uFFFD");
  // The literal is split because an a right after \xFF would be read as another hex digit.
  EXPECT_EQ(platform::from_utf8("\xFF" "a"), U"\uFFFDa");
  // 0x110000 is one past the last code point, so it is written as U+FFFD, whose bytes are EF BF
  // BD.
  EXPECT_EQ(platform::to_utf8(std::u32string(1, char32_t(0x110000))), "\xEF\xBF\xBD");
}

TEST(kernel_stand_in, pools_account_for_every_block) {
  platform::kernel k;
  rz_pool* p = k.ops->create_pool(&k, "test pool");
  ASSERT_NE(p, nullptr);
  auto* z = static_cast<unsigned char*>(p->ops->allocate(p, 64, RZ_POOL_ZERO));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
  EXPECT_EQ(p->ops->allocate(p, 0, 0), nullptr);
  // The refused allocation of size 0 is not counted: one block of 64 bytes remains.
  EXPECT_EQ(k.pool_blocks(p), 1u);
  EXPECT_EQ(k.pool_bytes(p), 64u);
  int outside = 0;
  p->ops->free(p, &outside);  // not the pool's: recorded, not freed
  EXPECT_EQ(k.leaks().size(), 2u);  // the error and the live pool
  p->ops->free(p, z);
  EXPECT_EQ(k.pool_blocks(p), 0u);
  // Lets one more allocation succeed and fails the next; -1 below switches this off again.
  k.fail_after = 1;
  void* one = p->ops->allocate(p, 8, 0);
  EXPECT_NE(one, nullptr);
  EXPECT_EQ(p->ops->allocate(p, 8, 0), nullptr);
  k.fail_after = -1;
  p->object.release(&p->object);  // frees what the pool still holds
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST(kernel_stand_in, resource_list_releases_what_it_holds) {
  platform::kernel k;
  const std::int32_t words[3] = {3, 0, 1};
  // The same words are refused with a count of 2 and accepted with 3.
  EXPECT_EQ(k.ops->create_resource_list(&k, words, 2), nullptr);
  rz_resource_list* list = k.ops->create_resource_list(&k, words, 3);
  ASSERT_NE(list, nullptr);
  list->ops->option(list, 0, 1);
  rz_lock* lock = k.ops->create_lock(&k);
  EXPECT_EQ(list->ops->enlist(list, &lock->object), 0u);
  EXPECT_EQ(list->ops->enlist(list, &k.ops->create_pool(&k, "p")->object), 0u);
  EXPECT_NE(list->ops->enlist(list, nullptr), 0u);
  lock->ops->lock(lock, 1, 1);
  EXPECT_EQ(k.locks_held(), 1);
  // Locks still held are reported along with leaked objects, here as the last entry.
  EXPECT_EQ(k.leaks().back(), "locks held: 1");
  lock->ops->unlock(lock);
  // The list, the lock and the pool.
  EXPECT_EQ(k.live_objects(), 3u);
  // Releases the enlisted lock and pool as well, so the test must not release them itself.
  list->object.release(&list->object);
  EXPECT_TRUE(k.leaks().empty());
}

TEST(kernel_stand_in, national_language_service) {
  platform::kernel k;
  rz_nls* nls = k.ops->nls(&k);
  ASSERT_NE(nls, nullptr);
  EXPECT_EQ(nls->ops->conversion_needed(nls, 27, 62), 0);
  k.conversion = true;
  EXPECT_EQ(nls->ops->conversion_needed(nls, 27, 62), 1);
  EXPECT_EQ(nls->ops->create_converter(nls, 5, nullptr), nullptr);
  rz_converter* c = nls->ops->create_converter(nls, 62, nullptr);
  ASSERT_NE(c, nullptr);
  char bytes[8];
  // Two characters become three bytes, one for a and two for é. With room for only 2 the call
  // answers -1 instead of a shortened result.
  EXPECT_EQ(c->ops->to_bytes(c, U"aé", 2, bytes, 8), 3);
  EXPECT_EQ(c->ops->to_bytes(c, U"aé", 2, bytes, 2), -1);
  char32_t back[4];
  EXPECT_EQ(c->ops->to_characters(c, bytes, 3, back, 4), 2);
  EXPECT_EQ(back[1], U'é');
  c->object.release(&c->object);

  EXPECT_EQ(nls->ops->create_locale(nls, "fr_FR", 5), nullptr);
  rz_locale* l = nls->ops->create_locale(nls, "en_US", 5);
  ASSERT_NE(l, nullptr);
  struct row {
    std::u32string text;
    bool ok;
    double value;
  };
  // Digits may be missing on one side of the point, but an exponent needs some, and the whole text
  // must be a number: the trailing blank in "12 " is enough to refuse it.
  const row rows[] = {{U"12", true, 12},     {U"-1.5e3", true, -1500}, {U".5", true, 0.5},  {U"1,5", false, 0},
                      {U"", false, 0},       {U"1e", false, 0},        {U"+", false, 0},   {U"1é", false, 0},
                      {U"12 ", false, 0},    {U"3.", true, 3}};
  for (const row& r : rows) {
    double v = -99;
    std::int32_t st = l->ops->read_number(l, r.text.data(), static_cast<std::int32_t>(r.text.size()), &v);
    EXPECT_EQ(st == 0, r.ok) << platform::to_utf8(r.text);
    if (r.ok) {
      EXPECT_EQ(v, r.value);
    }
  }
  l->object.release(&l->object);
  k.offer_nls = false;
  EXPECT_EQ(k.ops->nls(&k), nullptr);
  EXPECT_TRUE(k.leaks().empty());
}

TEST(kernel_stand_in, extensions_load_by_name) {
  platform::kernel k;
  EXPECT_EQ(k.ops->load_extension(&k, U"rzunknown", 9, nullptr), nullptr);
  // The length decides, not the text: a valid name with length 0 loads nothing.
  EXPECT_EQ(k.ops->load_extension(&k, U"rzstring", 0, nullptr), nullptr);
  k.refuse.insert("rzetok");
  EXPECT_EQ(k.ops->load_extension(&k, U"rzetok", 6, nullptr), nullptr);
  rz_object* s = k.ops->load_extension(&k, U"rzstring", 8, nullptr);
  ASSERT_NE(s, nullptr);
  // The cast relies on the generic object lying at the start of the extension.
  auto* strings = reinterpret_cast<rz_string_extension*>(s);
  rz_pool* p = k.ops->create_pool(&k, "lines");
  rz_line* line = strings->make_line(strings, p, U"abc", 3);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->characters, 3);
  EXPECT_EQ(strings->make_line(strings, p, nullptr, 2), nullptr);
  line->object.release(&line->object);
  // The line's memory came from p, and releasing the line gives it back before the pool itself
  // goes.
  EXPECT_EQ(k.pool_blocks(p), 0u);
  p->object.release(&p->object);
  s->release(s);
  EXPECT_TRUE(k.leaks().empty());
}

}  // namespace

namespace {

// A line source over a list of lines, each handed over once.
struct lines_source {
  std::vector<std::u32string> lines;
  std::size_t next = 0;
  // Reused for each line handed out, so a line is good only until the next call of get. Its text
  // points into lines, which must stay unchanged while a line is in use.
  rz_line line{};
  static std::int32_t get(std::int32_t* flag, rz_line** out, void* user) {
    auto* s = static_cast<lines_source*>(user);
    // A result of 1 means there are no more lines; 0 comes with a line in *out.
    if (s->next >= s->lines.size()) return 1;
    const std::u32string& t = s->lines[s->next++];
    s->line.text = t.data();
    s->line.characters = static_cast<std::int32_t>(t.size());
    *out = &s->line;
    *flag = 1;
    return 0;
  }
};

TEST(kernel_stand_in, tokenizer_reads_lines_of_4_byte_characters) {
  platform::kernel k;
  auto* ext = reinterpret_cast<rz_token_extension*>(k.ops->load_extension(&k, U"rzetok", 6, nullptr));
  ASSERT_NE(ext, nullptr);
  // Doubled quotes stay inside one quoted token, which keeps its quotes as written. The empty
  // second line yields no token, and once the lines run out TK_END is answered repeatedly.
  lines_source source{{U"x >= 'it''s é' AND", U"", U"  ÿ1 in (1, 2.5) @"}};
  rz_tokenizer* t = ext->create(ext, "test", &lines_source::get, &source);
  ASSERT_NE(t, nullptr);
  struct expected {
    std::int32_t type;
    std::u32string text;
  };
  const expected want[] = {
      {TK_NAMEX, U"x"}, {TK_GE, U">="}, {TK_QS, U"'it''s é'"}, {TK_AND, U"AND"},
      {0, U"ÿ"},  // not a character a name may start with
      {TK_INT, U"1"},   {TK_IN, U"in"}, {TK_LPAREN, U"("},       {TK_INT, U"1"},  {TK_COMMA, U","},
      {TK_NBR, U"2.5"}, {TK_RPAREN, U")"}, {0, U"@"},           {TK_END, U""},   {TK_END, U""},
  };
  for (const expected& e : want) {
    rz_token token{};
    ASSERT_EQ(t->ops->next(t, &token), 0u);
    EXPECT_EQ(token.type, e.type) << platform::to_utf8(e.text);
    // A token may carry a null text, and a string can't be built from a null pointer, so an empty
    // literal takes its place.
    EXPECT_EQ(std::u32string(token.text == nullptr ? U"" : token.text, static_cast<std::size_t>(token.characters)),
              e.text);
    // check must object to exactly the tokens of type 0, here ÿ and @.
    EXPECT_EQ(t->ops->check(t, &token) != 0, e.type == 0);
  }
  // After a reset the tokenizer asks its source again.
  EXPECT_EQ(t->ops->reset(t), 0u);
  // The source had run out, so it gets a new line and its position goes back to 0. Replacing lines
  // frees the old texts, which is why it follows the reset.
  source.lines = {U"y"};
  source.next = 0;
  rz_token token{};
  t->ops->next(t, &token);
  EXPECT_EQ(token.type, TK_NAMEX);
  t->object.release(&t->object);
  ext->object.release(&ext->object);
  EXPECT_TRUE(k.leaks().empty());
}

}  // namespace
