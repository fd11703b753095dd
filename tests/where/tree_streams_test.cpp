// Stored WHERE tree streams: round trips through every writer and reader,
// the older versions, encodings, the jump offset, and damaged streams.
#include "where/tree_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/kernel_environment.h"
#include "host/kernel_text.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/services/debug_trace.h"
#include "platform/supervisor/options.h"
#include "platform/pools.h"
#include "runtime/support/bytes.h"
#include "tests/support/host_fixture.h"
#include "tests/where/where_test_support.h"
#include "where/cipher.h"
#include "where/entry.h"

namespace {

using namespace filtr;
using bytes = std::vector<std::uint8_t>;
using writer_fn = status_t (*)(const where_node*, host_pool*, tree_block**);

// The eight bytes are printed as one integer in hex, so two doubles match only when every bit
// matches: 0.1 gives 3fb999999999999a. Printing them as decimals could hide a last-bit change. The
// buffer of 20 holds the 16 digits and the terminator.
std::string hex64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  char b[20];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Every field a stored tree keeps, so that a round trip is compared whole.
std::string describe(const where_node* n) {
  // An absent child prints as "-" while a stored NULL leaf prints by its node name, which lets the
  // tests tell the two apart. A type without a name prints as its number.
  if (n == nullptr) return "-";
  const char* tn = where_node_name(n->type);
  std::string out = tn != nullptr ? tn : std::to_string(n->type);
  if (where_is_operator(n->type)) {
    out += "(";
    // Children are fetched through yowgetf by index and described recursively, so order, count and
    // gaps all show in the text: an operator with a leaf and an absent child gives
    // "LAND(NAME:x/0/0/0,-)".
    for (int i = 0; i < n->op.count; ++i) out += (i > 0 ? "," : "") + describe(yowgetf(n, i));
    return out + ")";
  }
  // A length of zero or less yields an empty string without touching the pointer, so a node whose
  // optional text was never set can still be described.
  auto str = [](const char* t, int len) {
    return len <= 0 ? std::string() : std::string(t, static_cast<std::size_t>(len));
  };
  switch (n->type) {
    case WN_NAME:
      return out + ":" + str(n->name.name, n->name.name_length) + "/" + std::to_string(n->name.value_length) +
             "/" + std::to_string(n->name.offset) + "/" + std::to_string(n->name.variable_number);
    case WN_FNAM:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
      return out + ":" + str(n->name.name, n->name.name_length);
    case WN_LITN:
      return out + ":" + hex64(&n->litn.value) + "/" + std::to_string(n->litn.date_kind);
    case WN_LITC:
    case WN_LABL:
      // These checks run as a side effect of describing a literal. The text must end in a zero
      // byte, and a text of up to 47 characters must sit in the node's own buffer rather than in
      // separate storage.
      EXPECT_EQ(n->litc.text[n->litc.length], 0);
      if (n->litc.length <= 47) {
        EXPECT_EQ(n->litc.text, n->litc.inline_text);
      }
      return out + ":'" + str(n->litc.text, n->litc.length) + "'";
    case WN_TABL: {
      out += ":" + std::string(n->tabl.table, 8) + "|" + str(n->tabl.member, n->tabl.member_length) + "|" +
             str(n->tabl.string, n->tabl.string_length) + "|";
      // A table node without options and one with three blank options are different trees, so the
      // missing array gets its own word.
      if (n->tabl.options == nullptr) return out + "none";
      for (int i = 0; i < 3; ++i)
        out += std::to_string(n->tabl.options[i].kind) + "=" +
               std::string(reinterpret_cast<const char*>(n->tabl.options[i].value), 8) + ";";
      return out;
    }
    case WN_JTAG:
      return out + ":" + std::to_string(n->jtag.first) + "/" + std::to_string(n->jtag.second) + "/" +
             std::to_string(n->jtag.third);
    case WN_FMT:
      return out + ":" + str(n->fmt.name, n->fmt.name_length) + "/" + std::to_string(n->fmt.width) + "/" +
             std::to_string(n->fmt.decimals);
    case WN_SOBT:
      return out + ":" + str(n->sobt.first, n->sobt.first_length) + "|" +
             str(n->sobt.second, n->sobt.second_length) + "|" + std::to_string(n->sobt.value);
    case WN_EXTL:
      return out + ":" + str(n->extl.first, n->extl.first_length) + "|" +
             str(n->extl.second, n->extl.second_length) + "|" +
             str(n->extl.protected_text, n->extl.protected_length) + "|" +
             str(n->extl.fourth, n->extl.fourth_length);
    default:
      return out;
  }
}

// A stream built by hand in the host's transport forms.
struct builder {
  bytes b;
  // Numbers go through the host's own conversion, so hand-built streams have the byte form the
  // readers expect. Each builder method returns the builder, which lets a stream be written as one
  // chain in field order.
  builder& i32(std::int32_t v) {
    std::uint8_t t[4];
    host::wzctint(v, t);
    b.insert(b.end(), t, t + 4);
    return *this;
  }
  builder& dbl(double v) {
    std::uint8_t t[8];
    host::wzctdbl(v, t);
    b.insert(b.end(), t, t + 8);
    return *this;
  }
  builder& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  builder& counted(const std::string& s) { return i32(static_cast<std::int32_t>(s.size())).raw(s); }
  // A tag takes five bytes, four characters and a zero byte, and the same tag opens and closes a
  // section. The zero is added separately because a C string could not carry it.
  builder& tag(const char* t) { return raw(std::string(t, 4)).raw(std::string(1, '\0')); }
  // The id is that of the running system, so readers treat a hand-built section as written here.
  builder& sysid() {
    char id[16];
    host::wzosinf(id);
    return raw(std::string(id, 16));
  }
  // Every record starts with these 12 bytes. In the first record of a "0006" or "0007" tree the
  // upper halves of the type and the count carry the jump offset, so a count of 1 << 16 there is a
  // jump of 1 and not a number of children.
  builder& record(std::int32_t type, std::int32_t count = 0, std::int32_t attr = 0) {
    return i32(type).i32(count).i32(attr);
  }
  // Opening of a "0009" section in encoding 20.
  builder& open9() { return tag("0009").sysid().i32(20).i32(0).i32(0).i32(0).i32(0); }
};

// Each test gets a session that owns the nodes and a separate pool that only the writers draw
// from. Keeping the two apart is what lets the teardown count writer blocks without seeing the
// trees.
class tree_streams : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    s = yowinit(0);
    pool = platform::create_pool(host(), nullptr, "tree streams", false);
  }
  void TearDown() override {
    // The blocks must be counted while the pool still exists. Teardown then runs in the reverse
    // order of setup: pool, session, host.
    EXPECT_EQ(platform::pool_blocks(pool), 0u) << "a writer left blocks behind";
    platform::delete_pool(host(), pool);
    yowrterm(nullptr);
    host_test::TearDown();
  }

 public:
  // The helpers and the session pointer are public because the leaf_case makers are lambdas that
  // reach them through a tree_streams reference, which protected access would not allow.
  where_node* node(int type) { return yowralc(s, type); }
  // Children are added one after another with index -1 and end up in the order of the vector. A
  // null entry is passed on as well and keeps its place as an absent child.
  where_node* op(int type, std::vector<where_node*> children) {
    where_node* n = node(type);
    for (where_node* c : children) yowrset(s, n, -1, c);
    return n;
  }
  // The length is kept beside the text and no terminator is copied. Nothing checks the size here,
  // so the text must fit the name field inside the node.
  where_node* name(int type, const char* text) {
    where_node* n = node(type);
    n->name.name_length = static_cast<std::int16_t>(std::strlen(text));
    std::memcpy(n->name.name, text, std::strlen(text));
    return n;
  }
  where_node* litc(int type, const std::string& text) {
    where_node* n = node(type);
    n->litc.length = static_cast<std::int32_t>(text.size());
    // The limit of 47 must agree with the one describe checks. A longer text is put in session
    // storage, with one byte added for the terminator.
    char* t = text.size() <= 47
                  ? n->litc.inline_text
                  : static_cast<char*>(session_alloc(s, static_cast<std::uint32_t>(text.size()) + 1, true));
    std::memcpy(t, text.data(), text.size());
    n->litc.text = t;
    return n;
  }
  // Nodes such as TABL, SOBT and EXTL only point to these texts, so the copy has to outlive the
  // call that builds the node. Session storage does, where a temporary string would not.
  char* keep(const std::string& text) {
    char* t = static_cast<char*>(session_alloc(s, static_cast<std::uint32_t>(text.size()) + 1, true));
    std::memcpy(t, text.data(), text.size());
    return t;
  }

  // The stream a writer makes, from its length word on; the blocks go back.
  bytes write(writer_fn f, const where_node* tree) {
    tree_block* first = nullptr;
    status_t st = f(tree, pool, &first);
    EXPECT_EQ(st, ST_OK);
    bytes out;
    // A stream may be spread over several blocks, and just the first `used` bytes of each belong
    // to it. Joined in list order they give one buffer, in which the tests can use plain offsets.
    for (tree_block* b = first; b != nullptr; b = b->next)
      out.insert(out.end(), b->data(), b->data() + b->used);
    free_tree_blocks(pool, first);
    return out;
  }
  // Used where a refusal is expected: a failed writer must leave the block pointer null. If the
  // writer succeeds after all, the blocks are still freed, so the teardown count stays right.
  status_t write_status(writer_fn f, const where_node* tree) {
    tree_block* first = nullptr;
    status_t st = f(tree, pool, &first);
    if (st != ST_OK) {
      EXPECT_EQ(first, nullptr);
    }
    free_tree_blocks(pool, first);
    return st;
  }
  // Reads bytes from offset `from` (4: after the length word of a written
  // stream) out of an exactly sized copy, so that a read past the end is seen.
  status_t read(const bytes& stream, where_node** tree, std::size_t from = 4, std::int32_t target = -1) {
    // Hand-built streams have no length word and pass 0 for `from`. The stream must be at least
    // `from` bytes long, since the subtraction is unsigned.
    std::size_t n = stream.size() - from;
    auto copy = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
    std::memcpy(copy.get(), stream.data() + from, n);
    *tree = nullptr;
    // Without a target the plain reader is used. A target of 0 or more selects yowrtgt9, which
    // delivers the texts in that encoding.
    if (target < 0) return yowrtget(current_owner(), copy.get(), static_cast<std::int32_t>(n), tree);
    return yowrtgt9(current_owner(), copy.get(), static_cast<std::int32_t>(n), tree, target);
  }
  // A failed read comes back as "status N", so one string comparison covers both outcomes. The
  // tree is freed here, and callers keep only its description.
  std::string read_back(const bytes& stream, std::size_t from = 4, std::int32_t target = -1) {
    where_node* t = nullptr;
    status_t st = read(stream, &t, from, target);
    if (st != ST_OK) return "status " + std::to_string(st);
    std::string d = describe(t);
    yowrfrt(s, &t);
    return d;
  }
  // The first record sits at 25: length word 4, tag 5, system id 16. The upper half of its type
  // word holds the upper 16 bits of the offset and the upper half of its count word the lower 16.
  // An offset of 70010, which is 0x1117A, is stored as 0x0001 and 0x117A. The casts to unsigned
  // come before the shift so that no sign bit is dragged in.
  std::uint32_t jump(const bytes& stream) {
    std::int32_t type, count;
    host::wzrtint(stream.data() + 25, &type);
    host::wzrtint(stream.data() + 29, &count);
    return (static_cast<std::uint32_t>(type) & 0xFFFF0000u) | (static_cast<std::uint32_t>(count) >> 16);
  }
  // The stream as an older writer made it: no jump offset.
  bytes without_jump(bytes stream) {
    std::int32_t type, count;
    host::wzrtint(stream.data() + 25, &type);
    host::wzrtint(stream.data() + 29, &count);
    // Clearing both upper halves leaves the real type and count. With an offset of zero the reader
    // stays in the outer tree, which is how the tests reach the "0006" and "0007" forms that the
    // "0009" section otherwise hides.
    host::wzctint(type & 0xFFFF, stream.data() + 25);
    host::wzctint(count & 0xFFFF, stream.data() + 29);
    return stream;
  }

  where_session* s = nullptr;
  host_pool* pool = nullptr;
};

// One leaf kind with the text expected from each section version. The maker takes the fixture
// because nodes have to come from the current test's session.
struct leaf_case {
  const char* label;
  std::function<where_node*(tree_streams&)> make;
  std::string v9, v7, v6, v5;  // what each version reads back ("" : as v9)
};

// Each leaf kind through each writer and each reader: yowtput read through its
// "0009" section and (without jump) its "0006" tree, yowtput9 likewise with
// "0007", yowtput6 as "0005".
TEST_F(tree_streams, every_leaf_kind_round_trips_through_every_writer_and_reader) {
  // The wrapper turns each lambda into a std::function up front, so that the entries can be
  // brace-initialised as leaf_case values.
  auto with = [](auto f) { return std::function<where_node*(tree_streams&)>(f); };
  std::vector<leaf_case> cases = {
      {"NAME", with([](tree_streams& t) {
         // The variable number is chosen too big for 16 bits. The "0009" and "0006" forms return
         // 70000, while "0007" and "0005" return 70000 - 65536 = 4464. The "0005" form also
         // returns the name in upper case.
         where_node* n = t.name(WN_NAME, "abc");
         n->length_attribute = -8;
         n->name.value_length = 8;
         n->name.offset = 16;
         n->name.variable_number = 70000;
         return n;
       }),
       "NAME:abc/8/16/70000", "NAME:abc/8/16/4464", "", "NAME:ABC/8/16/4464"},
      {"FNAM", with([](tree_streams& t) { return t.name(WN_FNAM, "substr"); }), "FNAM:SUBSTR", "", "", ""},
      {"WNAM", with([](tree_streams& t) { return t.name(WN_WNAM, "w1"); }), "WNAM:w1", "", "", "WNAM:W1"},
      {"ANAM", with([](tree_streams& t) { return t.name(WN_ANAM, "a_b"); }), "ANAM:a_b", "", "", "ANAM:A_B"},
      {"HNAM", with([](tree_streams& t) { return t.name(WN_HNAM, "h"); }), "HNAM:h", "", "", "HNAM:H"},
      {"XNAM", with([](tree_streams& t) { return t.name(WN_XNAM, "x12345"); }), "XNAM:x12345", "", "",
       "XNAM:X12345"},
      {"FUNC", with([](tree_streams& t) {
         // A FUNC leaf does not come back as itself: in every version it is read as an FNAM leaf
         // with its name in upper case.
         where_node* n = t.node(WN_FUNC);
         std::memcpy(n->func.name, "mean", 4);
         n->func.name_length = 4;
         return n;
       }),
       "FNAM:MEAN", "", "", ""},
      {"LITN", with([](tree_streams& t) {
         // 0.1 has no exact binary form, so any loss of precision on the way through the stream
         // changes its last hex digits.
         where_node* n = t.node(WN_LITN);
         n->length_attribute = -8;
         n->litn.value = 0.1;
         n->litn.date_kind = 1;
         return n;
       }),
       "LITN:3fb999999999999a/1", "", "", ""},
      {"LITC", with([](tree_streams& t) { return t.litc(WN_LITC, "hello"); }), "LITC:'hello'", "", "", ""},
      {"LITC long", with([](tree_streams& t) { return t.litc(WN_LITC, std::string(60, 'q')); }),
       "LITC:'" + std::string(60, 'q') + "'", "", "", ""},
      {"LITC empty", with([](tree_streams& t) { return t.litc(WN_LITC, ""); }), "LITC:''", "", "", ""},
      {"LABL", with([](tree_streams& t) { return t.litc(WN_LABL, "label"); }), "LABL:'label'", "", "", ""},
      {"TABL", with([](tree_streams& t) {
         where_node* n = t.node(WN_TABL);
         std::memcpy(n->tabl.table, "TBL     ", 8);
         std::memcpy(n->tabl.member, "mem", 3);
         n->tabl.member_length = 3;
         n->tabl.string = t.keep("str");
         n->tabl.string_length = 3;
         // The options are always an array of three. The middle one is blank with kind 0, which
         // shows that an unused slot keeps its position between two used ones.
         auto* o = static_cast<where_option_item*>(session_alloc(t.s, 3 * sizeof(where_option_item), true));
         o[0] = {2, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}};
         o[1] = {0, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
         o[2] = {2, {'1', '2', '3', '4', '5', '6', '7', '8'}};
         n->tabl.options = o;
         return n;
       }),
       "TABL:TBL     |mem|str|2=ABCDEFGH;0=        ;2=12345678;", "", "", ""},
      {"TABL bare", with([](tree_streams& t) {
         where_node* n = t.node(WN_TABL);
         std::memcpy(n->tabl.table, "T2      ", 8);
         return n;
       }),
       "TABL:T2      |||none", "", "", ""},
      {"JTAG", with([](tree_streams& t) {
         where_node* n = t.node(WN_JTAG);
         // The second number comes back cut to 16 bits in every version, 70000 as 4464. The third
         // stays whole except in the "0005" form, where 70001 becomes 4465.
         n->jtag = {1, 70000, 70001};
         return n;
       }),
       "JTAG:1/4464/70001", "", "", "JTAG:1/4464/4465"},
      {"FMT", with([](tree_streams& t) {
         where_node* n = t.node(WN_FMT);
         std::memcpy(n->fmt.name, "best", 4);
         n->fmt.name_length = 4;
         n->fmt.width = 12;
         n->fmt.decimals = 3;
         return n;
       }),
       "FMT:best/12/3", "", "", "FMT:BEST/12/3"},
      {"SOBT", with([](tree_streams& t) {
         where_node* n = t.node(WN_SOBT);
         std::memcpy(n->sobt.first, "first", 5);
         n->sobt.first_length = 5;
         n->sobt.second = t.keep("second");
         n->sobt.second_length = 6;
         n->sobt.value = 7;
         return n;
       }),
       "SOBT:first|second|7", "", "", ""},
      {"EXTL", with([](tree_streams& t) {
         where_node* n = t.node(WN_EXTL);
         // All four texts have different lengths or contents, so a reader that swapped two fields
         // or lost its place after the protected one would be noticed.
         n->extl.first = t.keep("ab");
         n->extl.first_length = 2;
         n->extl.second = t.keep("cd");
         n->extl.second_length = 2;
         n->extl.protected_text = t.keep("secret!");
         n->extl.protected_length = 7;
         n->extl.fourth = t.keep("fourth");
         n->extl.fourth_length = 6;
         return n;
       }),
       "EXTL:ab|cd|secret!|fourth", "", "", ""},
      {"EXTL empty protected", with([](tree_streams& t) { return t.node(WN_EXTL); }), "EXTL:|||", "", "", ""},
      {"NULL", with([](tree_streams& t) { return t.node(WN_NULL); }), "NULL", "", "", ""},
      {"STAR", with([](tree_streams& t) { return t.node(WN_STAR); }), "STAR", "", "", ""},
      {"USER", with([](tree_streams& t) { return t.node(WN_USER); }), "USER", "", "", ""},
      {"BYNM", with([](tree_streams& t) { return t.node(WN_BYNM); }), "BYNM", "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each leaf is the first child of an operator whose second child is absent. Every case
    // therefore also shows that the reader stops at the right byte after the leaf and how the
    // version stores a gap.
    where_node* tree = op(WN_LAND, {c.make(*this), nullptr});
    auto expect = [&](const std::string& v) { return v.empty() ? c.v9 : v; };
    // The "0009" section keeps an absent child absent; older versions hold a NULL leaf.
    std::string in9 = "LAND(" + c.v9 + ",-)";
    bytes put = write(&yowtput, tree);
    bytes put9 = write(&yowtput9, tree);
    bytes put6 = write(&yowtput6, tree);
    EXPECT_EQ(read_back(put), in9);
    EXPECT_EQ(read_back(without_jump(put)), "LAND(" + expect(c.v6) + ",NULL)");
    EXPECT_EQ(read_back(put9), in9);
    EXPECT_EQ(read_back(without_jump(put9)), "LAND(" + expect(c.v7) + ",NULL)");
    EXPECT_EQ(read_back(put6), "LAND(" + expect(c.v5) + ",NULL)");
    // The length word counts the bytes after it.
    EXPECT_EQ(kiv::load_u32(put.data()), put.size() - 4);
    yowrfrt(s, &tree);
  }
}

// The routine table reaches every writer and reader; the current-session
// reader and the read into a given node agree with the owner's reader.
TEST_F(tree_streams, table_entries_and_reader_forms) {
  struct entry {
    int index;
    routine expected;
  };
  for (entry e :
       {entry{44, as_routine(&yowtput)}, entry{45, as_routine(&yowtget)}, entry{46, as_routine(&yowrtgt)},
        entry{61, as_routine(&yowtput6)}, entry{62, as_routine(&yowrtget)}, entry{78, as_routine(&yowtput9)},
        entry{79, as_routine(&yowrtgt9)}})
    EXPECT_EQ(xwhrtbl[e.index], e.expected) << e.index;
  where_node* tree = op(WN_CGT, {name(WN_NAME, "x"), litc(WN_LITC, "y")});
  bytes b = write(&yowtput9, tree);
  where_node* t = nullptr;
  ASSERT_EQ(yowtget(b.data() + 4, static_cast<std::int32_t>(b.size() - 4), &t), ST_OK);
  EXPECT_EQ(describe(t), "CGT(NAME:x/0/0/0,LITC:'y')");
  yowrfrt(s, &t);
  // The target starts as a NULL leaf and must turn into the whole CGT tree in place. It is then
  // freed like any other tree.
  where_node* into = yowralc(s, WN_NULL);
  ASSERT_EQ(yowrtgt(s, b.data() + 4, static_cast<std::int32_t>(b.size() - 4), into), ST_OK);
  EXPECT_EQ(describe(into), "CGT(NAME:x/0/0/0,LITC:'y')");
  yowrfrt(s, &into);
  yowrfrt(s, &tree);
}

TEST_F(tree_streams, stream_layout_of_an_envelope) {
  where_node* tree = op(WN_LAND, {name(WN_NAME, "x")});
  bytes b = write(&yowtput, tree);
  // The length has to be given explicitly, because the tag contains a zero byte at which a plain C
  // string would end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 4, 5), std::string("0006\0", 5));
  char id[16];
  host::wzosinf(id);
  EXPECT_EQ(std::memcmp(b.data() + 9, id, 16), 0);
  std::uint32_t x = jump(b);
  // The offset counts from the first record at 25, not from the start of the stream. The check
  // that five bytes fit there comes first, since the next comparisons read at that place.
  ASSERT_LT(25 + x + 5, b.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 25 + x, 5), std::string("0009\0", 5));
  // The outer tag closes the outer tree right before the "0009" section, and
  // ends the stream.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 20 + x, 5), std::string("0006\0", 5));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + b.size() - 10, 10), std::string("0009\0"
                                                                                            "0006\0",
                                                                                            10));
  std::int32_t encoding;
  // Within the "0009" section the encoding follows the tag and the system id, 5 + 16 = 21 bytes
  // in.
  host::wzrtint(b.data() + 25 + x + 21, &encoding);
  EXPECT_EQ(encoding, 20);
  bytes b9 = write(&yowtput9, tree);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b9.data()) + 4, 5), std::string("0007\0", 5));
  yowrfrt(s, &tree);
}

// The outer tree and the newest section record a missing tree differently: type 0 outside, type 35
// inside. The reader then returns a node of type 35 through the jump but a NULL leaf from the
// outer tree.
TEST_F(tree_streams, null_tree_is_absent_in_the_newest_section) {
  bytes b = write(&yowtput, nullptr);
  std::int32_t type;
  host::wzrtint(b.data() + 25, &type);
  EXPECT_EQ(type & 0xFFFF, 0);
  std::uint32_t x = jump(b);
  // The added terms step over the section's tag, system id, encoding word and four further words,
  // and so reach the type of its first record.
  host::wzrtint(b.data() + 25 + x + 5 + 16 + 4 + 16, &type);
  EXPECT_EQ(type, 35);
  where_node* t = nullptr;
  ASSERT_EQ(read(b, &t), ST_OK);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->type, 35);
  yowrfrt(s, &t);
  EXPECT_EQ(read_back(without_jump(b)), "NULL");
}

TEST_F(tree_streams, jump_offset_above_65535_uses_both_halves) {
  // The literal alone is longer than 65535 bytes, and it lies in the outer tree in front of the
  // "0009" section. Both halves of the offset are then non-zero, so dropping or swapping either
  // one would send the reader to the wrong place.
  std::string big(70000, 'z');
  where_node* tree = op(WN_LOR, {litc(WN_LITC, big), name(WN_NAME, "y")});
  bytes b = write(&yowtput, tree);
  std::uint32_t x = jump(b);
  EXPECT_GT(x, 65535u);
  EXPECT_NE(x >> 16, 0u);
  EXPECT_NE(x & 0xFFFF, 0u);
  EXPECT_EQ(read_back(b), "LOR(LITC:'" + big + "',NAME:y/0/0/0)");
  yowrfrt(s, &tree);
}

TEST_F(tree_streams, children_beyond_one_node_round_trip) {
  std::vector<where_node*> kids;
  std::string expect = "LAND(";
  for (int i = 0; i < 40; ++i) {
    // Children 3, 10, 17, 24, 31 and 38 are absent. The gaps are spread over the whole list so
    // that a child shifted by one position would show up in the description.
    kids.push_back(i % 7 == 3 ? nullptr : name(WN_NAME, ("v" + std::to_string(i)).c_str()));
    expect += std::string(i > 0 ? "," : "") + (i % 7 == 3 ? "-" : "NAME:v" + std::to_string(i) + "/0/0/0");
  }
  where_node* tree = op(WN_LAND, kids);
  EXPECT_EQ(read_back(write(&yowtput9, tree)), expect + ")");
  yowrfrt(s, &tree);
}

// A stream written in Windows Latin-1 read for Latin-1: there is no direct
// transcoder, so the names come through the UTF-8 copies.
TEST_F(tree_streams, other_encoding_reads_through_the_utf8_copies) {
  encoding_record windows{24};
  const encoding_record* saved = host().gcb().encoding;
  // The encoding in force while writing is the one recorded in the stream. The pointer refers to a
  // local variable, so the saved value is put back before any assertion can leave the test.
  host().gcb().encoding = &windows;
  where_node* tree = op(WN_CEQ, {name(WN_NAME, "caf\xE9"), litc(WN_LITC, "na\xEFve")});
  bytes b = write(&yowtput, tree);
  host().gcb().encoding = saved;
  // Spoil the raw copies of the "0009" section (the last copies of the bytes).
  for (const char* raw : {"caf\xE9", "na\xEFve"}) {
    bytes r(raw, raw + std::strlen(raw));
    // The search runs from the end because the outer section may hold the same bytes. The UTF-8
    // copies cannot match, since they store the accented letters as two bytes.
    auto it = std::find_end(b.begin(), b.end(), r.begin(), r.end());
    ASSERT_NE(it, b.end());
    *it = 'K';
  }
  // The first letters are still "c" and "n" and not the planted "K", which proves that the damaged
  // raw copies were not used.
  EXPECT_EQ(read_back(b, 4, 19), "CEQ(NAME:caf\xE9/0/0/0,LITC:'na\xEFve')");
  // For UTF-8 a direct transcoder exists and the raw copy is the one read.
  EXPECT_EQ(read_back(b, 4, 20), "CEQ(NAME:Kaf\xC3\xA9/0/0/0,LITC:'Ka\xC3\xAFve')");
  // A text the target cannot hold is refused.
  host().gcb().encoding = &windows;
  where_node* euro = litc(WN_LITC, "\x80");
  bytes e = write(&yowtput, euro);
  host().gcb().encoding = saved;
  where_node* t = nullptr;
  // Byte 0x80 is the euro sign in Windows Latin-1 and does not exist in Latin-1, so the read fails
  // instead of replacing it. UTF-8 can hold it, as the bytes E2 82 AC.
  EXPECT_EQ(read(e, &t, 4, 19), ST_TREE_DAMAGED);
  EXPECT_EQ(read_back(e, 4, 20), "LITC:'\xE2\x82\xAC'");
  yowrfrt(s, &tree);
  yowrfrt(s, &euro);
}

// On the writing system the native copy is read bit for bit; elsewhere the
// portable one.
TEST_F(tree_streams, numeric_literal_native_copy_only_on_the_same_system) {
  where_node* n = node(WN_LITN);
  n->litn.value = 0.1;
  bytes b = write(&yowtput, n);
  std::uint8_t native[8];
  std::memcpy(native, &n->litn.value, 8);
  auto it = std::find_end(b.begin(), b.end(), native, native + 8);
  ASSERT_NE(it, b.end());
  double other = 2.5;
  // Making the two copies disagree shows which one the reader takes: 2.5 can come only from the
  // native copy, 0.1 only from the portable one.
  std::memcpy(&*it, &other, 8);  // the native copy of the "0009" section now differs
  EXPECT_EQ(read_back(b), "LITN:" + hex64(&other) + "/0");
  std::uint32_t x = jump(b);
  // This flips a bit in the first byte of the section's own system id, which follows its five-byte
  // tag. The outer id stays as it was, so the choice depends on the section being read.
  b[25 + x + 5] ^= 1;  // another system wrote the "0009" section
  EXPECT_EQ(read_back(b), "LITN:" + hex64(&n->litn.value) + "/0");
  yowrfrt(s, &n);
}

TEST_F(tree_streams, protected_string_framing) {
  where_node* n = node(WN_EXTL);
  n->extl.protected_text = keep("x");
  n->extl.protected_length = 1;
  bytes b = write(&yowtput6, n);
  std::string text(b.begin(), b.end());
  std::size_t m = text.find("ToP sEcReT");
  ASSERT_NE(m, std::string::npos);
  std::int32_t count;
  host::wzrtint(b.data() + m - 4, &count);
  // The count covers both markers: 10 characters in front, 24 hex digits, 10 characters behind.
  EXPECT_EQ(count, 44);
  EXPECT_EQ(text.substr(m + 10 + 24, 10), "vKIV 6.12+");
  EXPECT_EQ(text.find('x', m), std::string::npos) << "the protected text is stored enciphered";
  // An empty protected string is stored as a count of 0.
  where_node* empty = node(WN_EXTL);
  bytes e = write(&yowtput6, empty);
  // record header, two 8-character fields, then the protected string's count
  std::int32_t stored = -1;
  host::wzrtint(e.data() + 25 + 12 + 16, &stored);
  EXPECT_EQ(stored, 0);
  yowrfrt(s, &empty);
  // A long protected text (long cipher header) survives too.
  std::string long_text(70000, 'p');
  // A single different character in a run of equal ones reveals blocks that were lost or put back
  // in the wrong order.
  long_text[123] = 'Q';
  n->extl.protected_text = keep(long_text);
  n->extl.protected_length = static_cast<std::int32_t>(long_text.size());
  EXPECT_EQ(read_back(write(&yowtput, n)), "EXTL:||" + long_text + "|");
  // Without the markers the stored text is the protected string itself.
  bytes plain =
      builder{}.open9().record(WN_EXTL).counted("a").counted("b").counted("clear").counted("").tag("0009").b;
  // The third field holds "clear" without markers and is returned unchanged, so the markers alone
  // decide whether a text is deciphered.
  EXPECT_EQ(read_back(plain, 0), "EXTL:a|b|clear|");
  yowrfrt(s, &n);
}

// A protected string that cannot be enciphered (here: a bad key setting) is
// not written at all, rather than in clear between the markers.
TEST_F(tree_streams, protected_string_that_cannot_be_enciphered_fails_the_write) {
  where_node* n = node(WN_EXTL);
  n->extl.protected_text = keep("pw");
  n->extl.protected_length = 2;
  platform::set_named_option(host(), CIPHER_KEY_OPTION, "not a key");
  // All three writers must refuse. The checks do not end the test on failure, so the bad key is
  // cleared in any case, and the same node then writes and reads normally.
  for (writer_fn f : {&yowtput, &yowtput9, &yowtput6}) EXPECT_EQ(write_status(f, n), ST_TREE_CANNOT_HOLD);
  platform::clear_named_option(host(), CIPHER_KEY_OPTION);
  EXPECT_EQ(read_back(write(&yowtput, n)), "EXTL:||pw|");
  yowrfrt(s, &n);
}

TEST_F(tree_streams, older_versions_read) {
  // In this form a name is a number followed by exactly 8 characters padded with blanks. The 99
  // does not appear in what is read back, and the padding is removed.
  auto name8 = [](builder& b, const char* text) {
    b.i32(99).raw(std::string(text) + std::string(8 - std::strlen(text), ' '));
  };
  builder v2;
  v2.tag("0002").record(WN_LAND, 3);
  v2.record(WN_NAME, 0, -8);
  name8(v2, "AGE");
  // The variable number is cut to 16 bits on reading: 70001 - 65536 = 4465.
  v2.i32(8).i32(0).i32(70001);
  v2.record(WN_LITN, 0, -8).dbl(1.5);
  // Three bytes are stored, the last one a zero, and the literal reads back as the two characters
  // "hi".
  v2.record(WN_LITC, 3, 2).raw(std::string("hi\0", 3));
  v2.tag("0002");
  double one_five = 1.5;
  EXPECT_EQ(read_back(v2.b, 0), "LAND(NAME:AGE/8/0/4465,LITN:" + hex64(&one_five) + "/0,LITC:'hi')");

  builder v3;
  v3.tag("0003").record(WN_LITN).dbl(1.5).i32(2).tag("0003");
  EXPECT_EQ(read_back(v3.b, 0), "LITN:" + hex64(&one_five) + "/2");

  builder v4;  // no system id; numbers without a native copy; options in the 8-byte form
  v4.tag("0004").record(WN_LAND, 2);
  v4.record(WN_LITN).dbl(1.5).i32(0);
  // The count of 2 is the length of the string "ab" behind the two 8-character fields. The options
  // carry no kinds of their own: a filled slot reads back as kind 2 and a blank one as kind 0.
  v4.record(WN_TABL, 2).raw("LIB     MEMBER  ab").i32(1).raw("ONE     ").raw("        ").raw("THREE   ");
  v4.tag("0004");
  EXPECT_EQ(read_back(v4.b, 0), "LAND(LITN:" + hex64(&one_five) +
                                    "/0,TABL:LIB     |MEMBER|ab|2=ONE     ;0=        ;2=THREE   ;)");

  builder v8;  // only UTF-8 copies; the variable number is read whole
  v8.tag("0008").sysid().i32(0).i32(0).i32(0).i32(0);
  v8.record(WN_NAME).counted("n\xC3\xA9").i32(1).i32(2).i32(70001).tag("0008");
  EXPECT_EQ(read_back(v8.b, 0, 19), "NAME:n\xE9/1/2/70001");

  builder f2;  // function leaves did not exist in the oldest versions
  f2.tag("0002").record(WN_FUNC).i32(0).raw("MEAN    ").tag("0002");
  EXPECT_EQ(read_back(f2.b, 0), "status " + std::to_string(ST_TREE_CANNOT_HOLD));
}

TEST_F(tree_streams, bad_tags_and_versions) {
  bytes good = write(&yowtput9, name(WN_NAME, "x"));
  // The tags are one version below the oldest readable, one above the newest, one with a letter
  // among the digits and one with blanks instead of zeros. The last two would get past a lenient
  // number conversion.
  for (const char* tag : {"0001", "0010", "00a9", "   9"}) {
    SCOPED_TRACE(tag);
    bytes b = good;
    std::memcpy(b.data() + 4, tag, 4);
    EXPECT_EQ(read_back(b), "status " + std::to_string(ST_TREE_DAMAGED));
  }
  // A "0009" section closed by "0007".
  bytes b = good;
  // An envelope ends with the inner and then the outer closing tag, five bytes each, so the inner
  // one begins 10 bytes before the end.
  std::memcpy(b.data() + b.size() - 10, "0007", 4);
  EXPECT_EQ(read_back(b), "status " + std::to_string(ST_TREE_DAMAGED));
  where_node* t = nullptr;
  ASSERT_EQ(read(good, &t), ST_OK);
  yowrfrt(s, &t);
}

// Leaf kinds no version can hold are refused by writers and readers, with
// their traces, and a writer hands out nothing then.
TEST_F(tree_streams, unknown_leaves_are_refused) {
  // The valid name comes first, so the writer has already produced output when it meets the SUBQ
  // leaf. It has to give that output back.
  where_node* tree = op(WN_LAND, {name(WN_NAME, "x"), node(WN_SUBQ)});
  EXPECT_EQ(write_status(&yowtput, tree), ST_TREE_CANNOT_HOLD);
  EXPECT_EQ(write_status(&yowtput6, tree), ST_TREE_CANNOT_HOLD);
  auto texts = platform::debug_texts(host());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "yowtput: unknown leaf 12"), texts.end());
  where_node* extq = node(WN_EXTQ);
  EXPECT_EQ(write_status(&yowtput, extq), ST_TREE_CANNOT_HOLD);
  bytes old = write(&yowtput6, extq);  // the "0005" writer keeps EXTQ, no reader takes it
  EXPECT_EQ(read_back(old), "status " + std::to_string(ST_TREE_CANNOT_HOLD));
  texts = platform::debug_texts(host());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "yowtget: unknown leaf 27."), texts.end());
  yowrfrt(s, &tree);
  yowrfrt(s, &extq);
}

// The "0005" form has 8-character fields: a longer name, member or string is
// refused instead of being cut.
TEST_F(tree_streams, old_form_writer_refuses_values_it_would_cut) {
  where_node* long_name = name(WN_NAME, "longername");
  where_node* long_format = node(WN_FMT);
  std::memcpy(long_format->fmt.name, "datetime", 8);
  // The format name is nine characters long, "datetime" and a period, one more than the old field
  // holds.
  long_format->fmt.name_length = 9;
  long_format->fmt.name[8] = '.';
  where_node* long_sobt = node(WN_SOBT);
  long_sobt->sobt.second = keep("ninechars");
  long_sobt->sobt.second_length = 9;
  for (where_node* n : {long_name, long_format, long_sobt}) {
    SCOPED_TRACE(where_node_name(n->type));
    where_node* tree = op(WN_LNOT, {n});
    EXPECT_EQ(write_status(&yowtput6, tree), ST_TREE_CANNOT_HOLD);
    EXPECT_EQ(write_status(&yowtput, tree), ST_OK);  // the newer forms hold them
    yowrfrt(s, &tree);
  }
  // Eight characters are the most the field takes, and this name must pass. Together with the
  // nine-character cases it fixes the limit exactly.
  where_node* eight = name(WN_NAME, "eightchr");
  EXPECT_EQ(read_back(write(&yowtput6, eight)), "NAME:EIGHTCHR/0/0/0");
  yowrfrt(s, &eight);
}

// A pool that refuses exactly one allocation (the countdown-th) and serves
// every other from a real pool.
struct flaky_pool : host_pool {
  host_pool* real;
  int countdown;
  flaky_pool(host_pool* r, int k) : host_pool{&allocate_one, &release_one}, real(r), countdown(k) {}
  static void* allocate_one(host_pool* p, std::uint32_t size, std::uint32_t flags) {
    auto* f = static_cast<flaky_pool*>(p);
    // The test comes before the decrement: a countdown of 0 refuses the first request and 2
    // refuses the third. Afterwards the counter is negative and nothing more is refused.
    if (f->countdown-- == 0) return nullptr;
    return f->real->allocate(f->real, size, flags);
  }
  static std::int32_t release_one(host_pool* p, void* address, std::uint32_t size, std::uint32_t flags) {
    auto* f = static_cast<flaky_pool*>(p);
    return f->real->release(f->real, address, size, flags);
  }
};

// Whichever block the pool refuses, even one of the outer section while the
// later ones succeed, a writer either answers success with a stream whose
// every section reads back whole, or a failure with nothing handed out.
TEST_F(tree_streams, writer_never_reports_a_partly_built_stream_as_success) {
  // The long literals make the stream need several allocations, which gives the refusal several
  // places to strike, in the outer tree as well as in the "0009" section.
  where_node* tree = op(WN_LOR, {litc(WN_LITC, std::string(900, 'a')), name(WN_NAME, "b"),
                                 litc(WN_LITC, std::string(700, 'c'))});
  std::string expect9 = read_back(write(&yowtput, tree));
  std::string expect6 = read_back(without_jump(write(&yowtput, tree)));
  int failures = 0;
  // Once k exceeds the number of allocations the refusal never happens and the write must succeed,
  // so the loop covers both outcomes.
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    flaky_pool flaky(pool, k);
    tree_block* first = nullptr;
    status_t st = yowtput(tree, &flaky, &first);
    if (st != ST_OK) {
      ++failures;
      EXPECT_EQ(st, ST_NO_MEMORY);
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(platform::pool_blocks(pool), 0u);
      continue;
    }
    bytes b;
    for (tree_block* blk = first; blk != nullptr; blk = blk->next)
      b.insert(b.end(), blk->data(), blk->data() + blk->used);
    // The blocks came from the real pool through the forwarding one, so they can be returned to it
    // directly.
    free_tree_blocks(pool, first);
    EXPECT_EQ(read_back(b), expect9);
    // The outer tree has to be read separately. The normal read jumps past it, and a piece missing
    // there would go unnoticed.
    EXPECT_EQ(read_back(without_jump(b)), expect6);
  }
  // This guards the test itself: if refusals no longer reached the writer, every round would
  // succeed and prove nothing.
  EXPECT_GT(failures, 3);
  yowrfrt(s, &tree);
}

// Every prefix of a stream is refused with a status.
TEST_F(tree_streams, truncated_streams_are_refused) {
  where_node* ext = node(WN_EXTL);
  ext->extl.protected_text = keep("hidden");
  ext->extl.protected_length = 6;
  where_node* tabl = node(WN_TABL);
  std::memcpy(tabl->tabl.table, "T       ", 8);
  tabl->tabl.string = keep("s");
  tabl->tabl.string_length = 1;
  where_node* litn = node(WN_LITN);
  where_node* tree = op(WN_LAND, {ext, tabl, litn, litc(WN_LITC, std::string(60, 'L')), nullptr});
  for (writer_fn f : {&yowtput, &yowtput9, &yowtput6}) {
    bytes b = write(f, tree);
    // Envelopes are read up to the close of their "0009" section.
    std::size_t needed = f == &yowtput6 ? b.size() : b.size() - 5;
    // The loop starts at 4, where nothing is left after the length word, so an empty stream is
    // tried too.
    for (std::size_t n = 4; n < needed; ++n) {
      bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      where_node* t = nullptr;
      ASSERT_NE(read(cut, &t), ST_OK) << "prefix of " << n << " bytes";
      EXPECT_EQ(t, nullptr);
    }
    // The uncut stream must read, otherwise the refusals above could have some other cause than
    // the missing bytes.
    EXPECT_NE(read_back(b).rfind("LAND(", 0), std::string::npos);
  }
  yowrfrt(s, &tree);
}

// Counts and lengths that point past the end, or make no sense, are refused.
TEST_F(tree_streams, lengths_past_the_end_are_refused) {
  struct bad_case {
    const char* label;
    std::function<void(builder&)> body;
    status_t expected;
  };
  // The markers are put around a chosen text so that the reader goes on to its digits, which the
  // following cases damage in different ways.
  auto protected_text = [](const std::string& inner) { return "ToP sEcReT" + inner + "vKIV 6.12+"; };
  std::vector<bad_case> cases = {
      {"counted name past the end", [](builder& b) { b.record(WN_FNAM).i32(0x7FFFFFFF); }, ST_TREE_DAMAGED},
      {"negative counted name", [](builder& b) { b.record(WN_FNAM).i32(-1).i32(0); }, ST_TREE_DAMAGED},
      {"name longer than a node holds",
       [](builder& b) { b.record(WN_FNAM).counted(std::string(33, 'N')).counted(std::string(33, 'N')); },
       ST_TREE_DAMAGED},
      {"child count past the end", [](builder& b) { b.record(WN_LAND, 0x7FFFFFFF).record(WN_NULL); },
       ST_TREE_DAMAGED},
      {"negative child count", [](builder& b) { b.record(WN_LAND, -5); }, ST_TREE_DAMAGED},
      {"operator code that names nothing", [](builder& b) { b.record(999, 1).record(WN_NULL); },
       ST_TREE_DAMAGED},
      {"second string past the end", [](builder& b) { b.record(WN_SOBT).counted("a").i32(1000).raw("xy"); },
       ST_TREE_DAMAGED},
      {"table string past the end",
       [](builder& b) { b.record(WN_TABL).raw("T       ").counted("m").i32(50).raw("s"); }, ST_TREE_DAMAGED},
      {"table options of an unknown form",
       [](builder& b) { b.record(WN_TABL).raw("T       ").counted("m").counted("").counted("").i32(3); },
       ST_TREE_DAMAGED},
      {"odd number of hex digits",
       [&](builder& b) {
         b.record(WN_EXTL).counted("").counted("").counted(protected_text(std::string(17, '0'))).counted("");
       },
       ST_TREE_DAMAGED},
      {"not hex digits",
       [&](builder& b) {
         b.record(WN_EXTL).counted("").counted("").counted(protected_text(std::string(16, 'G'))).counted("");
       },
       ST_TREE_DAMAGED},
      {"plain length past the digits",
       [&](builder& b) {
         // P = 0x00001000 but only one block follows.
         b.record(WN_EXTL).counted("").counted("").counted(protected_text("0000100000000000")).counted("");
       },
       ST_TREE_DAMAGED},
      {"negative plain length",
       [&](builder& b) {
         // The first eight digits are the plain length, and FFFFFFFF is -1 as a signed number.
         b.record(WN_EXTL).counted("").counted("").counted(protected_text("FFFFFFFF00000000")).counted("");
       },
       ST_TREE_DAMAGED},
      {"literal count past the end", [](builder& b) { b.record(WN_LITN).raw("1234"); }, ST_TREE_DAMAGED},
      {"unknown leaf", [](builder& b) { b.record(WN_SUBQ); }, ST_TREE_CANNOT_HOLD},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    builder b;
    // Opening and closing are well formed in every case, which leaves the body as the only reason
    // for a refusal.
    b.open9();
    c.body(b);
    b.tag("0009");
    where_node* t = nullptr;
    EXPECT_EQ(read(b.b, &t, 0), c.expected);
    EXPECT_EQ(t, nullptr);
  }
}

TEST_F(tree_streams, jumps_are_pinned_inside_the_stream) {
  bytes b = write(&yowtput, name(WN_NAME, "x"));
  where_node* t = nullptr;
  // A jump past the end.
  bytes far = b;
  // The upper half of the offset becomes 0x7FFF, a jump of more than two thousand million bytes.
  // The lower half stays in the count word.
  host::wzctint(0x7FFF0000, far.data() + 25);
  EXPECT_EQ(read(far, &t), ST_TREE_DAMAGED);
  // A jump to a section that jumps again.
  builder twice;
  twice.tag("0006").sysid();
  std::size_t tree_at = twice.b.size();
  twice.record(WN_NULL).tag("0006");
  std::size_t second = twice.b.size();
  twice.tag("0006").sysid().record(WN_NULL, 1 << 16, 0).tag("0006");
  // The first section's record starts at 21 and the second section at 21 + 12 + 5 = 38, so the
  // offset is 17. Its upper half is 0 and its lower half is stored as 17 << 16 in the count word.
  std::uint32_t x = static_cast<std::uint32_t>(second - tree_at);
  host::wzctint(static_cast<std::int32_t>(x & 0xFFFF0000u), twice.b.data() + tree_at);
  host::wzctint(static_cast<std::int32_t>(x << 16), twice.b.data() + tree_at + 4);
  EXPECT_EQ(read(twice.b, &t, 0), ST_TREE_DAMAGED);
}

TEST_F(tree_streams, deep_nesting_is_refused_without_exhausting_the_stack) {
  builder b;
  b.open9();
  // Each record is an operator with one child, the next record, so 12 bytes buy one more level.
  // The stream is otherwise complete, which makes the depth the only thing to refuse.
  for (int i = 0; i < 5000; ++i) b.record(WN_LNOT, 1);
  b.record(WN_NULL);
  b.tag("0009");
  where_node* t = nullptr;
  EXPECT_EQ(read(b.b, &t, 0), ST_TREE_DAMAGED);
  // A nesting the limit allows reads.
  builder ok;
  ok.open9();
  // A hundred levels have to stay readable, so the reader's limit may be lowered only as far as
  // this.
  for (int i = 0; i < 100; ++i) ok.record(WN_LNOT, 1);
  ok.record(WN_STAR).tag("0009");
  ASSERT_EQ(read(ok.b, &t, 0), ST_OK);
  yowrfrt(s, &t);
}

// Random damage to valid streams never crashes a reader or leaks.
TEST_F(tree_streams, randomly_damaged_streams_give_a_status) {
  where_node* ext = node(WN_EXTL);
  ext->extl.protected_text = keep("pw");
  ext->extl.protected_length = 2;
  where_node* tree = op(WN_LOR, {op(WN_CEQ, {name(WN_NAME, "a"), litc(WN_LITC, "b")}), ext, node(WN_LITN)});
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (writer_fn f : {&yowtput, &yowtput9, &yowtput6}) {
    bytes good = write(f, tree);
    for (int i = 0; i < 1500; ++i) {
      bytes b = good;
      int flips = 1 + static_cast<int>(random() % 4);
      // One to four bytes are overwritten anywhere after the length word, which the readers are
      // not given. A new byte may equal the old one or fall where it does no harm.
      for (int k = 0; k < flips; ++k) b[4 + random() % (b.size() - 4)] = static_cast<std::uint8_t>(random());
      where_node* t = nullptr;
      // Success is therefore allowed and no particular status is demanded. A tree that was read
      // must be freed, as it belongs to the caller.
      if (read(b, &t) == ST_OK) {
        yowrfrt(s, &t);
      }
    }
  }
  yowrfrt(s, &tree);
}

}  // namespace
