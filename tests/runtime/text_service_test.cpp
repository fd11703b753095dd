// Session and task blocks, the string manager, the directive formatter and
// the text service routines, against the stand-in host.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/ids.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/object_records.h"
#include "host/qis_table.h"
#include "host/supervisor_tasks.h"
#include "platform/messages.h"
#include "platform/supervisor/named_values.h"
#include "platform/objects/object_system.h"
#include "platform/tasks.h"
#include "runtime/class_definition.h"
#include "runtime/support/dispatch.h"
#include "runtime/entry.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/text_service.h"
#include "tests/support/host_fixture.h"

namespace {

// The server and statement classes belong to other subsystems: a test class
// stands in for both under family "qis". OM_PRESENTATION opens destination 7.
std::atomic<int> presentations{0};

// Fills in a handle only where it arrives as 0. The result object is the address of the counter,
// which serves merely as a non-null pointer that lasts for the whole run.
status_t present(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  ++presentations;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_HANDLE && items[i].value == 0) items[i].value = 7;
    if (items[i].key == KEY_RESULT_OBJECT) items[i].address = &presentations;
  }
  return ST_OK;
}

// The declaration row and the binding row are joined by the method id, so both must name the same
// one.
const method_declaration_row stand_in_rows[] = {{.method_id = OM_PRESENTATION}};
const qis::method_to_bind stand_in_binds[] = {{OM_PRESENTATION, &present, BIND_INSTANCE_METHOD}};

// Registered as the module entry for the family. It defines the two classes itself and hands every
// other class name to the real entry, so the classes under test are the real ones.
status_t test_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  // The class name is counted, so the length is taken from the request.
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  if (name == "server" || name == "statement") {
    static const qis::class_declaration server{"QIS", "SERVER", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const qis::class_declaration statement{"QIS", "STATEMENT", "BASE.OBJECT", nullptr, false, 0, 1, 1, 0, 0, 0};
    qis::class_definition d{};
    d.declaration = name == "server" ? &server : &statement;
    d.methods = stand_in_rows;
    d.bindings = stand_in_binds;
    return qis::define_class(r, d);
  }
  return kivqis(operation, request);
}

class text_service_test : public host_test {
 protected:
  // The base set-up comes first because the registration needs the host. The entry must be in
  // place before a test asks for a session block, which needs the server and statement objects.
  void SetUp() override {
    host_test::SetUp();
    platform::register_module_entry(host(), "qis", &test_entry);
  }
  // Copies the text out at once, because the returned pointer may lead into a result buffer that a
  // later read uses again. A null text becomes an empty string.
  std::string text(qis::text_handle h, void* manager = nullptr) {
    const char* t = nullptr;
    std::int32_t n = 0;
    EXPECT_EQ(qis::qisgstr(manager, h, &t, &n), ST_OK);
    return t == nullptr ? std::string() : std::string(t, static_cast<std::size_t>(n));
  }
  // The -1 marks the directive as NUL-terminated. A refused directive gives an empty string, so a
  // test that must tell refusal from an empty result passes st.
  std::string format(const char* directive, std::vector<qis::text_argument> args, status_t* st = nullptr) {
    const char* t = nullptr;
    std::int32_t n = 0;
    status_t s = qis::qissfmt(nullptr, directive, -1, &t, &n, args.data(), static_cast<std::int32_t>(args.size()));
    if (st != nullptr) *st = s;
    return t == nullptr ? std::string() : std::string(t, static_cast<std::size_t>(n));
  }
};

TEST_F(text_service_test, session_block_is_made_once_and_shared_by_tasks) {
  // The suffix has to be set before the block is made, since the name of the block's area is built
  // from it.
  platform::set_named_text(host(), host::xytgses(nullptr)->owner, "__EXECUTIVE_SUFFIX", "ABCDEFGHIJKLMNOP");
  // qisggcb only looks the block up; before the first qistini there is none to find.
  EXPECT_EQ(qis::qisggcb(nullptr), nullptr);
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qis::qistini(nullptr), b);
  EXPECT_EQ(qis::qisggcb(nullptr), b);
  EXPECT_NE(b->server, nullptr);
  EXPECT_NE(b->statement, nullptr);
  EXPECT_EQ(b->decimals_limit, -1);
  EXPECT_EQ(b->area, platform::find_area(host(), "QIS_ABCDEFGHIJKL"));  // 12 characters of the suffix
  // Entry 1 is the CRC-32 polynomial in its most-significant-bit-first form, and entry 2 is entry
  // 1 shifted left by one bit.
  EXPECT_EQ(b->crc_table[1], 0x04C11DB7u);
  EXPECT_EQ(b->crc_table[2], 0x09823B6Eu);
  EXPECT_EQ(b->crc_table[255], 0xB1F740B4u);
  EXPECT_EQ(std::memcmp(b->bytes280, "\0\3.{}", 5), 0);
  qis::session_control_block* other = nullptr;
  // A second task finds the same block, which shows that it belongs to the session and not to the
  // calling task.
  platform::run_task("other", [&] { other = qis::qistini(nullptr); });
  EXPECT_EQ(other, b);
  // The block's node is linked into the server's reference list.
  EXPECT_EQ(static_cast<object_header*>(b->server)->references, reinterpret_cast<reference_node*>(&b->server));
}

TEST_F(text_service_test, session_blocks_race_to_one_block_and_cleanup_releases_everything) {
  std::vector<qis::session_control_block*> seen(4, nullptr);
  std::vector<std::thread> threads;
  // Each thread runs as a task of its own and writes only its own slot, so the vector needs no
  // lock; the joins below come before any slot is read.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { platform::run_task("t" + std::to_string(i), [&] { seen[i] = qis::qistini(nullptr); }); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(leaks(), std::vector<std::string>{});  // ends tasks and areas: exitgcb ran once
  // Only meaningful after the leak check above has ended the tasks and areas.
  EXPECT_EQ(qis::qisggcb(nullptr), nullptr);
  EXPECT_EQ(platform::live_objects(host()), 0u);
}

TEST_F(text_service_test, graph_document_opens_and_stays_open_while_internal_document_bit_is_set) {
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  // The second argument turns the given flag bits on or off. The identifier 7 is the one that
  // present hands out.
  EXPECT_EQ(qis::qisgrph(b, 1, 32), ST_OK);
  EXPECT_EQ(b->graph_document_id, 7);
  EXPECT_EQ(b->session_flags & 32, 32u);
  b->session_flags |= 0x4000;
  // Clearing bit 32 and closing the document are separate steps: with 0x4000 set, the flag goes
  // but the document stays.
  EXPECT_EQ(qis::qisgrph(b, 0, 32), ST_OK);
  EXPECT_EQ(b->session_flags & 32, 0u);
  EXPECT_EQ(b->graph_document_id, 7);  // still open
  b->session_flags &= ~0x4000u;
  // Bit 32 is already clear here, yet a further call to turn it off must still close the document
  // that was left open.
  EXPECT_EQ(qis::qisgrph(b, 0, 32), ST_OK);
  EXPECT_EQ(b->graph_document_id, 0);
}

TEST_F(text_service_test, task_blocks_keep_their_kind_and_string_manager) {
  qis::task_control_block* one = qis::qisilcb(nullptr, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one->string_manager, nullptr);
  EXPECT_EQ(qis::qisilcb(nullptr, 0), one);
  EXPECT_EQ(qis::qisgsm(), one->string_manager);
  EXPECT_EQ(qis::qisilcb(nullptr, 5), one);  // present: the kind is not asked for
  // Needs a fresh task: the kind matters only when a block has to be made, and this one is
  // refused.
  platform::run_task("bad kind", [] { EXPECT_EQ(qis::qisilcb(nullptr, 5), nullptr); });
}

TEST_F(text_service_test, no_session_gives_no_string_manager) {
  // With sessions switched off, each text call has to fail by itself: the ones returning pointers
  // give null, and qisgstr gives a status.
  host().area<platform::named_value_state>().sessions_enabled = false;
  EXPECT_EQ(qis::qisgsm(), nullptr);
  EXPECT_EQ(qis::qistxt("x", 1), nullptr);
  const char* t = nullptr;
  EXPECT_EQ(qis::qisgstr(nullptr, nullptr, &t, nullptr), ST_NO_TASK_BLOCK);
}

TEST_F(text_service_test, equal_texts_share_a_handle_and_different_texts_never_do) {
  qis::text_handle a = qis::qistxt("Table", -1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qis::qistxt("Table", 5), a);
  qis::text_handle upper = qis::qistxt("TABLE", 5);
  EXPECT_NE(upper, a);
  // The checksum ignores case although the handles do not, so texts that differ only in case share
  // it and must be told apart by their bytes.
  EXPECT_EQ(upper->folded_crc, a->folded_crc);
  // A length of 0 gives no handle, unlike -1, which measures the text.
  EXPECT_EQ(qis::qistxt("Table", 0), nullptr);
  EXPECT_EQ(text(a), "Table");
  EXPECT_EQ(qis::qisslen(a), 5);
  const char* raw = nullptr;
  std::int32_t n = 0;
  EXPECT_EQ(qis::qissraw(nullptr, a, &raw, &n), ST_OK);
  EXPECT_EQ(std::string(raw, static_cast<std::size_t>(n)), "Table");
  // Enough texts to turn buckets into trees; every one keeps its handle.
  std::vector<qis::text_handle> handles;
  for (int i = 0; i < 3000; ++i) handles.push_back(qis::qistxt(("t" + std::to_string(i)).c_str(), -1));
  // The second pass starts only after all 3000 texts are stored, so a handle that moved or was
  // replaced while the table grew would show here.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(qis::qistxt(("t" + std::to_string(i)).c_str(), -1), handles[static_cast<std::size_t>(i)]);
    ASSERT_EQ(text(handles[static_cast<std::size_t>(i)]), "t" + std::to_string(i));
  }
}

TEST_F(text_service_test, texts_with_equal_checksums_and_lengths_keep_their_own_handles) {
  // Find two different 6-byte texts whose interning keys collide.
  std::uint32_t table[256];
  qis::fill_crc_table(table);
  // Repeats the interning checksum: start from all ones, feed the byte t, then feed the text. If
  // the string manager changes its key, this must follow, or the texts found here no longer
  // collide.
  auto key = [&](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFF;
    c = (c << 8) ^ table[((c >> 24) ^ 't') & 0xFF];
    for (unsigned char b : s) c = (c << 8) ^ table[((c >> 24) ^ b) & 0xFF];
    return c;
  };
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first, second;
  // Numbers are tried as six hex digits until two of them give the same key. The map keeps the
  // first text seen for each key.
  for (std::uint32_t i = 0; second.empty(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06x", i);
    auto [it, inserted] = seen.emplace(key(buf), buf);
    // The older text is saved first; setting second then ends the loop.
    if (!inserted) first = it->second, second = buf;
  }
  qis::text_handle a = qis::qistxt(first.c_str(), 6), b = qis::qistxt(second.c_str(), 6);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(text(a), first);
  EXPECT_EQ(text(b), second);
  // The second text shares its key with the first, so finding it again takes a comparison of the
  // bytes and not of the key alone.
  EXPECT_EQ(qis::qistxt(second.c_str(), 6), b);
}

TEST_F(text_service_test, messages_read_the_catalogue_when_shown) {
  auto& m = host().area<platform::message_state>();
  {
    // The inner block releases the lock before the message calls below, as a std::mutex must not
    // be taken twice by one thread.
    std::lock_guard<std::mutex> g(m.lock);
    m.catalogue[{580, 900}] = "Line %D of %S.";
    m.catalogue[{580, 901}] = "Plain words";
  }
  qis::text_handle plain = qis::qismsg(580, 901);
  EXPECT_EQ(qis::qismsg(580, 901), plain);
  EXPECT_EQ(text(plain), "Plain words");
  EXPECT_EQ(qis::qisslen(plain), 11);
  const char* raw = "x";
  std::int32_t n = 1;
  qis::qissraw(nullptr, plain, &raw, &n);
  // A message handle has no stored text of its own, so the raw read clears both outputs. They
  // start as "x" and 1 to show that they really are overwritten.
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(n, 0);
  qis::text_argument args[] = {qis::int_arg(3), qis::text_arg("data")};
  qis::text_handle with = qis::qismsgs(580, 900, args, 2);
  EXPECT_EQ(text(with), "Line 3 of data.");
  EXPECT_EQ(qis::qismsgs(580, 900, args, 1), nullptr);  // the text asks for two
}

// A width pads on the left, and a minus sign before it drops the padding. %*D takes the width from
// the argument before the value, so 4 and 7 give three blanks and a 7. %#2S picks its argument by
// number. %X shows the bytes in memory order, lowest first on a little-endian machine.
TEST_F(text_service_test, directive_table) {
  struct row {
    const char* directive;
    std::vector<qis::text_argument> args;
    const char* expected;
  };
  const row rows[] = {
      {"%D", {qis::int_arg(42)}, "42"},
      {"%5D", {qis::int_arg(42)}, "   42"},
      {"%-5D", {qis::int_arg(42)}, "42"},
      {"[%3D]", {qis::int_arg(12345)}, "[1E4]"},  // too wide: the best fit
      {"%F", {qis::double_arg(3.14159)}, "3.14"},
      {"%.3F", {qis::double_arg(3.14159)}, "3.142"},
      {"%*D", {qis::int_arg(4), qis::int_arg(7)}, "   7"},
      {"%X", {qis::int_arg(0x01020304)}, "04030201"},
      {"%C", {qis::int_arg('A')}, "A"},
      {"%S", {qis::text_arg("50%")}, "50%%"},
      {"%.2S", {qis::text_arg("abcdef")}, "ab"},
      {"%B!", {qis::text_arg("one two")}, "one!"},
      {"%V", {qis::text_arg("my name")}, "'my name'n"},
      {"%V", {qis::text_arg("it's")}, "'it''s'n"},
      {"%V", {qis::text_arg("ABC   ")}, "ABC"},
      {"%Z", {}, "ERROR: "},
      {"%2Z", {}, "WARNING: "},
      {"%4Z", {}, "FATAL: "},
      {"%3Z", {}, "NOTE: "},
      {"%Q", {qis::int_arg(0)}, "<no line/column information available>"},
      {"%Q", {qis::int_arg(12 * 256 + 5)}, "12:5"},
      {"%2Q", {qis::int_arg(12 * 256 + 5)}, "line 12 column 5"},
      {"abc%10T|", {}, "abc      |"},
      {"a%+4T|", {}, "a    |"},
      {"abcd%-2T|", {}, "ab|"},
      {"%#2S %#1S", {qis::text_arg("a"), qis::text_arg("b")}, "b a"},
      {"100%% sure", {}, "100% sure"},
      {"%W stays", {}, "%W stays"},
      {"%/* note */D", {qis::int_arg(5)}, "5"},
      {"end%", {}, "end%"},
      {"%(+hidden)x", {}, "x"},
  };
  for (const row& r : rows) EXPECT_EQ(format(r.directive, r.args), r.expected) << r.directive;
}

TEST_F(text_service_test, directive_texts_asking_for_more_arguments_than_given_are_refused) {
  status_t st = ST_OK;
  EXPECT_EQ(format("%D and %D", {qis::int_arg(1)}, &st), "");
  EXPECT_EQ(st, ST_BAD_ARGUMENT);
  // The number of arguments is right here, so only the type check can refuse the call.
  EXPECT_EQ(format("%F", {qis::int_arg(1)}, &st), "");  // wrong type
  EXPECT_EQ(st, ST_BAD_ARGUMENT);
  // Seventeen directives: the seventeenth is copied as it stands.
  std::vector<qis::text_argument> args(17, qis::int_arg(1));
  // At most 16 directives are expanded, so the output is sixteen ones followed by a literal %D.
  // All 17 arguments are supplied, which keeps a shortage of arguments from being the cause.
  std::string directive;
  for (int i = 0; i < 17; ++i) directive += "%D";
  EXPECT_EQ(format(directive.c_str(), args), std::string(16, '1') + "%D");
}

TEST_F(text_service_test, interned_directive_texts_expand_once_and_nested_handles_at_each_read) {
  qis::text_argument one[] = {qis::int_arg(12)};
  // The number is put in when the text is interned, which is why the plain text "Total 12" leads
  // to the same handle.
  qis::text_handle h = qis::qistxts("Total %D", -1, one, 1);
  EXPECT_EQ(text(h), "Total 12");
  EXPECT_EQ(qis::qistxt("Total 12", -1), h);  // interned as its expansion
  qis::text_handle inner = qis::qistxt("inner", -1);
  // The argument is a handle, and %K is replaced by the text behind it when the outer text is
  // read.
  qis::text_argument nested[] = {qis::handle_arg(inner)};
  qis::text_handle outer = qis::qistxts("<%K>", -1, nested, 1);
  EXPECT_EQ(text(outer), "<inner>");
  qis::text_argument percent[] = {qis::text_arg("5%")};
  // In the directive table above %S doubles a percent sign; reading the handle gives back a single
  // one.
  EXPECT_EQ(text(qis::qistxts("%S off", -1, percent, 1)), "5% off");
}

TEST_F(text_service_test, macro_variables_are_not_expanded_from_outside_texts) {
  // A label that holds a directive is shown as it stands, through qisgstr
  // and through a full expansion alike.
  EXPECT_EQ(text(qis::qistxt("%(&SECRET)", -1)), "%(&SECRET)");
  qis::text_handle label_handle = qis::qistxt("a%(&SECRET)b", -1);
  char out[64];
  // The second item carries the room in the buffer on the way in and the length of the text on the
  // way out.
  argument_item items[2] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<qis::text_handle_data*>(label_handle)),
                            make_text_item(KEY_TEXT_OUT, out, sizeof out)};
  ASSERT_EQ(qis::wobmth(qis::qisgsm(), nullptr, OM_STRING_GET, 2, items), ST_OK);
  // The full expansion leaves out the whole %(...) piece, so only the a and the b remain and no
  // macro variable is looked up.
  EXPECT_EQ(std::string(out, items[1].counted.length), "ab");
  // The directive now arrives inside an argument, and the inserted text must not be scanned again
  // for directives.
  qis::text_argument label[] = {qis::text_arg("%(&SECRET)")};
  EXPECT_EQ(text(qis::qistxts("[%S]", -1, label, 1)), "[%(&SECRET)]");
}

TEST_F(text_service_test, names_are_normalised) {
  qis::text_handle h = qis::qisznam("my name", -1);
  // The blank is not allowed to stand in a name and becomes an underscore.
  EXPECT_EQ(text(h), "my_name");
}

TEST_F(text_service_test, handles_of_another_manager_expand_through_their_owner) {
  void* mine = qis::qisgsm();
  qis::text_handle here = qis::qistxt("from main", -1);
  void* theirs = nullptr;
  qis::text_handle there = nullptr;
  std::string seen;
  platform::run_task("other", [&] {
    theirs = qis::qisgsm();
    there = qis::qistxt("from other", -1);
    const char* t = nullptr;
    std::int32_t n = 0;
    // The null manager stands for this task's own, while the handle was made by the main task's,
    // so the text has to come from the manager that owns it.
    qis::qisgstr(nullptr, here, &t, &n);
    // Copied inside the task, before the buffer behind t can go away with it.
    seen.assign(t, static_cast<std::size_t>(n));
  });
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(seen, "from main");
}

TEST_F(text_service_test, many_tasks_share_one_manager) {
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  // This is the main task's manager; each worker also has one of its own, which qistxt uses.
  void* shared = qis::qisgsm();
  std::vector<std::thread> threads;
  // The workers only count their mismatches; the check is made once, after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      platform::run_task("worker" + std::to_string(t), [&, t] {
        for (int i = 0; i < 200; ++i) {
          // There are 50 numbers and two endings, and the ending depends on whether t is even. Two
          // tasks therefore intern the same texts at the same time, and each text comes round four
          // times in 200 turns.
          std::string s = "text " + std::to_string(i % 50) + (t % 2 == 0 ? "" : " odd");
          qis::text_handle h = qis::qisstxt(shared, s.c_str(), -1);
          qis::text_handle mine = qis::qistxt(s.c_str(), -1);
          const char* out = nullptr;
          std::int32_t n = 0;
          qis::qisgstr(shared, h, &out, &n);
          // Compared before the next read, which may use the same result buffer.
          if (std::string(out, static_cast<std::size_t>(n)) != s) ++failures;
          // This handle comes from the worker's own manager but is read through the shared one.
          qis::qisgstr(shared, mine, &out, &n);
          if (std::string(out, static_cast<std::size_t>(n)) != s) ++failures;
        }
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Each task's first call pushes its result buffer onto the manager's list;
// two first calls at once must not lose one, or that task is handed a fresh
// buffer on its next call and its earlier result goes from under it.
TEST_F(text_service_test, tasks_calling_first_at_once_each_keep_their_result_buffer) {
  ASSERT_NE(qis::qistini(nullptr), nullptr);
  qis::string_manager_block* m = qis::manager_of(qis::qisgsm());
  ASSERT_NE(m, nullptr);
  constexpr int tasks = 8;
  std::vector<char*> first(tasks, nullptr), again(tasks, nullptr);
  // All eight tasks wait here until the last arrives, so that their first calls fall together;
  // without it the threads could run one after another and never race.
  std::barrier start(tasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < tasks; ++t)
    threads.emplace_back([&, t] {
      platform::run_task("first" + std::to_string(t), [&, t] {
        start.arrive_and_wait();
        first[t] = qis::result_area(m);
        // The second call in the same task must find the buffer that the first one put on the
        // list.
        again[t] = qis::result_area(m);
      });
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < tasks; ++t) {
    ASSERT_NE(first[t], nullptr);
    EXPECT_EQ(again[t], first[t]) << "task " << t;
    // Each buffer is compared with the earlier ones, so no two tasks may share one.
    for (int u = 0; u < t; ++u) EXPECT_NE(first[u], first[t]);
  }
}

TEST_F(text_service_test, quote_me_checks_its_room) {
  char buf[16] = "it's";
  // The text is quoted in its own buffer. The outer quotes, the doubled inner quote and the final
  // n turn 4 bytes into 8, so 7 is refused and the text is left as it was.
  EXPECT_EQ(qis::quote_me(buf, 4, 3, 7), -1);  // three bytes of room are not enough with a quote inside
  EXPECT_EQ(std::string(buf, 4), "it's");
  EXPECT_EQ(qis::quote_me(buf, 4, 3, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "'it''s'n");
  char wrap[64] = "a%b(c)";
  // With 1 as the third argument the text is wrapped in a macro quoting call instead, and each
  // percent sign and parenthesis inside gets a percent sign in front.
  std::int32_t n = qis::quote_me(wrap, 6, 1, sizeof wrap);
  EXPECT_EQ(std::string(wrap, static_cast<std::size_t>(n)), "%nrstr(\"a%%b%(c%)\")");
}

}  // namespace

namespace {

TEST_F(text_service_test, raw_reads_return_the_whole_stored_text_however_long) {
  // The lengths sit just below, at and just above 4000, plus one far beyond it, so that a limit or
  // a switch of storage at that size would show.
  for (std::size_t length : {std::size_t{5}, std::size_t{3999}, std::size_t{4000}, std::size_t{4001},
                             std::size_t{20000}}) {
    SCOPED_TRACE(length);
    std::string stored(length, 'a');
    // The last byte differs from the rest, so a result whose tail is wrong cannot pass.
    stored.back() = 'z';
    qis::text_handle h = qis::qistxt(stored.data(), static_cast<std::int32_t>(stored.size()));
    ASSERT_NE(h, nullptr);
    const char* t = nullptr;
    std::int32_t n = -1;
    EXPECT_EQ(qis::qissraw(nullptr, h, &t, &n), ST_OK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, static_cast<std::size_t>(n)), stored);
  }
  const char* t = "x";
  std::int32_t n = 1;
  // A null handle is not an error: the status is OK and both outputs, preset to other values, are
  // cleared.
  EXPECT_EQ(qis::qissraw(nullptr, nullptr, &t, &n), ST_OK);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0);
}

}  // namespace
