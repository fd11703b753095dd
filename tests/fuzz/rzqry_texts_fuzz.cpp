// Reads arbitrary bytes as text of 4-byte characters through rzqry's text
// readers and the stand-in kernel's: the tokenizer (every token a stretch of
// the line, the end reached in a bounded number of tokens), quote removal
// (never longer than its input), decimal and number reading, case mapping
// and search. Any failure is a status, never a crash or an out-of-bounds
// access. The text is then parsed by an instance and, when it parses,
// resolved against two variables and evaluated: a bad text gets a status
// and leaves no tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/statement_tokens.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "where/rzqry/instance.h"
#include "where/rzqry/support.h"

namespace {

struct one_line {
  const std::u32string* text;
  rz_line line{};
  bool given = false;
  static std::int32_t get(std::int32_t* flag, rz_line** out, void* user) {
    auto* s = static_cast<one_line*>(user);
    if (s->given) return 1;
    s->given = true;
    s->line.text = s->text->data();
    s->line.characters = static_cast<std::int32_t>(s->text->size());
    *out = &s->line;
    *flag = 1;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 14) return 0;
  static platform::kernel kernel;
  static auto* tokens =
      reinterpret_cast<rz_token_extension*>(kernel.ops->load_extension(&kernel, U"rzetok", 6, nullptr));
  static rz_locale* locale =
      kernel.ops->nls(&kernel)->ops->create_locale(kernel.ops->nls(&kernel), "en_US", 5);
  const std::u32string text = platform::from_utf8(std::string(reinterpret_cast<const char*>(data), size));
  const auto n = static_cast<std::int32_t>(text.size());

  one_line source{&text};
  rz_tokenizer* t = tokens->create(tokens, "fuzz", &one_line::get, &source);
  for (std::int32_t k = 0;; ++k) {
    rz_token token{};
    if (t->ops->next(t, &token) != 0 || k > n + 2) std::abort();
    if (token.type == TK_END) break;
    if (token.characters < 0 || token.text < text.data() || token.text + token.characters > text.data() + n)
      std::abort();
    t->ops->check(t, &token);
  }
  t->object.release(&t->object);

  std::u32string quoted = text;
  quoted.push_back(U'\0');
  if (rzzsrpq(quoted.data(), n) > (n > 0 ? n : 0)) std::abort();
  std::int32_t value = 0;
  rzzsttol_fits(text.c_str(), &value);
  double number = 0;
  locale->ops->read_number(locale, text.data(), n, &number);
  std::u32string cased = text;
  rzzstup(cased.data(), n);
  rzzstlo(cased.data(), n);
  if (rzzsndx(text.data(), n, text.data() + n / 2, n - n / 2) > n / 2) std::abort();

  // X a number at 0, N four characters at 8; any other name is unknown.
  static RZQRYExtension* extension = rzqry(&kernel, nullptr);
  static RZQRYInstance* instance = [] {
    rzqry_options options{0, nullptr};
    return RZQRYCreate(extension, &options, nullptr, "fuzz");
  }();
  if (RZQRYParse(instance, text.data(), n, nullptr) != 0) {
    if (RZQRYRoot(instance) != nullptr) std::abort();
    return 0;
  }
  auto bind = [](void*, where_node* leaf, rz_journal*) -> status_t {
    if (leaf->name.name_length != 1 || (leaf->name.name[0] != 'X' && leaf->name.name[0] != 'N'))
      return 0x8001D022;
    const bool text_variable = leaf->name.name[0] == 'N';
    leaf->length_attribute = static_cast<std::int16_t>(text_variable ? 16 : -8);
    leaf->name.value_length = static_cast<std::int16_t>(text_variable ? 16 : 8);
    leaf->name.offset = text_variable ? 8 : 0;
    return 0;
  };
  if (RZQRYResolve(instance, nullptr, bind, nullptr) != 0) return 0;
  struct {
    double x = 1;
    char32_t n[4] = {U'a', U'b', U' ', U' '};
  } record;
  if (RZQRYEval(instance, &record, nullptr, nullptr) < 0) std::abort();
  return 0;
}
