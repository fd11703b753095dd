// The whole WHERE pipeline on arbitrary text: parse, resolve against a small
// fixed record, optimise a deep copy, evaluate source and optimised form on a
// few observations, print both back as WHERE text, and parse, resolve and
// evaluate the printed texts again. Every stage must answer a status (never a
// crash, a hang or a step end), and every form of the clause must select the
// same observations: any difference aborts.
//
// Input: the first OBS_BYTES bytes pick the values of the input-made
// observations (when the input is shorter, all of it is WHERE text and only
// the fixed observations are used); the rest is the WHERE text.
//
// Record: X and Y numeric (8 bytes at 0 and 8), C2 a 2-byte, C5 a 5-byte and
// L30 a 30-byte text (at 16, 18 and 23).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/status.h"
#include "host/where_callbacks.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "where/evaluate.h"
#include "where/optimise.h"
#include "where/parse.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

// The stage under way, for the report of a step end.
const char* stage = "";

struct record {
  double x, y;
  char c2[2];
  char c5[5];
  char l30[30];
};
static_assert(offsetof(record, c2) == 16 && offsetof(record, c5) == 18 && offsetof(record, l30) == 23);

status_t bind(where_node* leaf, void*) {
  static const struct {
    const char* name;
    std::int16_t la;
    std::int32_t offset;
  } vars[] = {{"X", -8, 0}, {"Y", -8, 8}, {"C2", 2, 16}, {"C5", 5, 18}, {"L30", 30, 23}};
  std::string n(leaf->name.name, static_cast<std::size_t>(leaf->name.name_length));
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& v : vars) {
    if (n != v.name) continue;
    leaf->length_attribute = v.la;
    leaf->name.value_length = static_cast<std::int16_t>(v.la < 0 ? -v.la : v.la);
    leaf->name.offset = v.offset;
    leaf->name.variable_number = 1;
    return 0;
  }
  return filtr::ST_WHERE_UNKNOWN_VARIABLE;
}

const double numbers[] = {0,     1,    -1,   2,     3,    0.5,  10,   -2.5, 100, 1e300, -1e300, 1e-300,
                          7,     4,    5,    missing::of_letter('.'), missing::of_letter('A'),
                          missing::of_letter('Z'), missing::of_letter('_'), 0.1, 1.5, 99999, -0.0, 6};
const char* const texts[] = {"", "A", "AB", "ABC", "a", "ab", "B", "Z", " A", "A B", "%", "_", "\x01", "\xE9",
                             "ABCDE", "abcde", "ABCDEFGHIJ", "x", "1", "10"};

constexpr std::size_t OBS_BYTES = 10;
constexpr int OBS_COUNT = 8;

void put_text(char* field, std::size_t n, const char* v) {
  std::memset(field, ' ', n);
  std::memcpy(field, v, std::min(n, std::strlen(v)));
}

record make(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e) {
  constexpr std::size_t nn = sizeof numbers / sizeof numbers[0];
  constexpr std::size_t nt = sizeof texts / sizeof texts[0];
  record r;
  r.x = numbers[a % nn];
  r.y = numbers[b % nn];
  put_text(r.c2, sizeof r.c2, texts[c % nt]);
  put_text(r.c5, sizeof r.c5, texts[d % nt]);
  put_text(r.l30, sizeof r.l30, texts[e % nt]);
  return r;
}

// Fixed observations, then (with enough input) ones the input picks.
int observations(const std::uint8_t* obs, bool have, record* out) {
  int n = 0;
  out[n++] = make(0, 0, 0, 0, 0);
  out[n++] = make(1, 3, 1, 2, 2);
  out[n++] = make(15, 16, 2, 14, 16);
  out[n++] = make(4, 9, 4, 5, 3);
  if (have) {
    out[n++] = make(obs[0], obs[1], obs[2], obs[3], obs[4]);
    out[n++] = make(obs[5], obs[6], obs[7], obs[8], obs[9]);
    out[n++] = make(obs[1], obs[0], obs[4], obs[3], obs[2]);
    out[n++] = make(obs[9], obs[5], obs[8], obs[6], obs[7]);
  }
  return n;
}

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& other) {
  std::fprintf(stderr, "where_pipeline_fuzz: %s (%s)\n  text: %s\n  other: %s\n", what, stage, text.c_str(),
               other.c_str());
  std::abort();
}

// The tree printed as WHERE text; false when the printer refuses it.
bool print(platform::host& h, where_node* tree, std::string& out) {
  stage = "print";
  host_pool* pool = platform::create_pool(h, nullptr, "wfuzz print", false);
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  status_t st = filtr::yowrsod(nullptr, pool, tree, 4096, 4096, &count, &first);
  out.clear();
  for (say_chunk* c = first; c != nullptr; c = c->next) out.append(c->text(), static_cast<std::size_t>(c->used));
  platform::delete_pool(h, pool);
  return !st_failed(st);
}

// Parses and resolves text; null when either stage refuses it.
where_node* compile(const std::string& text, status_t& st) {
  where_node* tree = nullptr;
  stage = "parse";
  st = filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree);
  if (st_failed(st)) {
    if (tree != nullptr) fail("failed parse left a tree", text, "");
    return nullptr;
  }
  if (tree == nullptr) return nullptr;
  // UNDO, CLEAR, "?" and SAME/ALSO are commands to the WHERE stack, which
  // acts on them; they are no clause to evaluate.
  if (tree->type == WN_UNDO || tree->type == WN_CLR || tree->type == WN_SAY || tree->type == WN_SAME)
    return nullptr;
  stage = "resolve";
  st = filtr::yowcusr(tree, &bind, nullptr);
  return st_failed(st) ? nullptr : tree;
}

int truth(where_node* tree, const record& r) {
  stage = "evaluate";
  where_node result{};
  return filtr::yoweval(tree, &r, &result) != 0 ? 1 : 0;
}

void run(platform::host& h, const std::string& text, const record* obs, int n) {
  filtr::where_session* s = filtr::yowinit(0);
  status_t st = 0;
  where_node* tree = compile(text, st);
  if (tree == nullptr) return;
  where_node* optimised = filtr::yowcpyt(tree);
  if (optimised == nullptr) fail("copy failed", text, "");
  stage = "optimise";
  filtr::yowrtrn(s, optimised, nullptr);

  int want[OBS_COUNT];
  for (int i = 0; i < n; ++i) {
    want[i] = truth(tree, obs[i]);
    if (truth(optimised, obs[i]) != want[i]) fail("optimised form disagrees", text, "");
  }

  // The printed source must read back; the printed optimised form may use
  // display-only spellings (ranges of a SET), so it is checked when it reads.
  std::string printed;
  if (!print(h, tree, printed)) fail("source does not print", text, "");
  where_node* again = compile(printed, st);
  if (again == nullptr) fail("printed source does not read back", text, printed);
  for (int i = 0; i < n; ++i)
    if (truth(again, obs[i]) != want[i]) fail("printed source disagrees", text, printed);

  if (!print(h, optimised, printed)) fail("optimised form does not print", text, "");
  if (printed.find("thru") == std::string::npos) {
    where_node* back = compile(printed, st);
    if (back == nullptr) fail("printed optimised form does not read back", text, printed);
    for (int i = 0; i < n; ++i)
      if (truth(back, obs[i]) != want[i]) fail("printed optimised form disagrees", text, printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({});
  if (size > 4096) return 0;
  bool have = size > OBS_BYTES;
  const std::uint8_t* obs = data;
  if (have) {
    data += OBS_BYTES;
    size -= OBS_BYTES;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  record r[OBS_COUNT];
  int n = observations(obs, have, r);
  // The pools never refuse memory here, so no text may end the step.
  status_t ended = platform::run_step([&] { run(*h, text, r, n); });
  if (ended != 0) fail("step ended", text, std::to_string(ended));
  filtr::yowrterm(nullptr);
  return 0;
}
