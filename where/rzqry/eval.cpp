// Evaluation of an instance's tree: the shared evaluator core
// (where/evaluate_core.h) over 4-byte characters, with long results in the
// evaluation's own work area, so that any number of threads evaluate one
// tree at once. The tree and the instance are only read here (negative
// record offsets were made positive by the resolution).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "where/evaluate_core.h"
#include "where/rzqry/instance.h"

namespace {


// One evaluation: the instance and the work area it holds (or null).
struct eval_flavour {
  const RZQRYInstance* instance;
  EvalWorkArea* area;

  double missing() { return qjmissv_struct[2]; }
  std::int32_t offset(const where_node* n) { return n->name.offset < 0 ? -n->name.offset : n->name.offset; }
  double read_number(const void* at, std::int32_t width) {
    double v;
    if (width >= 8) {
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    if (width <= 0) return missing();
    // The stored bytes are the high-order bytes of a little-endian double.
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes + (8 - width), at, static_cast<std::size_t>(width));
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  // Order and equality of texts in the instance's order (the collating
  // service when there is one): a service that equates two texts makes
  // them equal.
  int cord(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
    const bool room = instance->collation_slice >= 0 && area != nullptr;
    char* scratch = room ? reinterpret_cast<char*>(area) + instance->collation_slice : nullptr;
    // The room runs from the slice to the end of what the tree needs.
    const std::int32_t bytes = room ? instance->work_needed - instance->collation_slice : 0;
    std::int32_t c = rzq::compare_texts(instance, a, al, b, bl, scratch, bytes);
    return c < 0 ? 1 : c > 0 ? 4 : 2;
  }
  int ceq(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
    return cord(a, al, b, bl) == 2 ? 2 : 5;
  }
  bool nonblank(const char* p, std::int32_t n) {
    for (std::int32_t i = 0; i < n / 4; ++i)
      if (rzq::character_at(p, i) != U' ') return true;
    return false;
  }
  static constexpr bool like_family_false = true;
  std::int32_t like(where_node*, const void*) { return 0; }
  bool sounds_like(const char*, std::int32_t, const char*, std::int32_t) { return false; }
  // The pattern's characters found at a character position of the text
  // (as rzzsndx finds them), read in place: the texts need not be aligned.
  bool contains(const char* a, std::int32_t al, const char* b, std::int32_t bl) {
    const std::int32_t an = al / 4, bn = bl / 4;
    if (bn <= 0) return true;
    for (std::int32_t i = 0; i + bn <= an; ++i)
      if (std::memcmp(a + 4 * static_cast<std::ptrdiff_t>(i), b, static_cast<std::size_t>(bn) * 4) == 0)
        return true;
    return false;
  }
  // bytes of the node's slice of the work area, placed by the resolution;
  // null when the area does not hold them.
  char* slice(const where_node* n, std::int32_t bytes) {
    const auto offset = reinterpret_cast<std::uintptr_t>(n->work);
    if (area == nullptr || bytes < 0 ||
        offset + static_cast<std::uintptr_t>(bytes) > static_cast<std::uintptr_t>(instance->work_size))
      return nullptr;
    return reinterpret_cast<char*>(area) + offset;
  }
  char* concat_buffer(const where_node* n) { return slice(n, n->length_attribute); }
  // UPCASE of its argument's text (as long as the call's length attribute
  // at most), written into the call's slice of the work area. A call that
  // was never bound answers one blank.
  std::int32_t call(where_node* n, const void* record, where_node* r) {
    const where_node* name = n->op.child[0];
    if (name == nullptr || name->type != WN_FUNC || name->func.handle == nullptr) {
      static const char32_t blank = U' ';
      return filtr::core::set_text_copy(*this, r, reinterpret_cast<const char*>(&blank), 4);
    }
    where_node tmp;
    const char* p;
    std::int32_t length;
    filtr::core::chr_operand(*this, n->op.child[1], record, &tmp, p, length);
    std::int32_t bytes = std::min<std::int32_t>(n->length_attribute, length) / 4 * 4;
    char* out = bytes > 0 ? slice(n, bytes) : nullptr;
    if (out == nullptr) return filtr::core::set_text(*this, r, "", 0);
    std::memmove(out, p, static_cast<std::size_t>(bytes));
    for (std::int32_t i = 0; i < bytes / 4; ++i) {
      char32_t c = rzq::upper_of(rzq::character_at(out, i));
      std::memcpy(out + 4 * static_cast<std::ptrdiff_t>(i), &c, sizeof c);
    }
    return filtr::core::set_text_copy(*this, r, out, bytes);
  }
  // Data references of kinds 1 to 6 and 9 are read as kivfiltr reads them;
  // kinds 7 (a tree), 8 (a callback) and 10 (a string-manager handle) and
  // unknown kinds are false.
  std::int32_t reference(where_node* n, const void* record, where_node* r) {
    const std::uint8_t* at = filtr::core::reference_data(n, record);
    std::int32_t truth = at != nullptr ? filtr::core::read_reference(*this, n, at, r) : filtr::core::REFERENCE_OTHER_KIND;
    return truth != filtr::core::REFERENCE_OTHER_KIND ? truth : filtr::core::set_number(r, 0);
  }
  bool tin_member_not_text() { return false; }
  std::int32_t unknown(where_node*, where_node* r) { return filtr::core::set_number(r, 0); }
  double power(double base, double exponent) {
    std::int32_t error;
    return rzzpower(base, exponent, &error);
  }
  void* accessor_user(where_node* n) { return n; }
};

// The text of a caller's result that lies in the evaluation's work area is
// moved to a buffer of the calling thread before the area goes back to the
// shared list (where another thread may take it at once). Like the node
// buffers of a single-threaded tree, it holds until this thread's next
// evaluation that answers a long text.
struct long_result_buffer {
  char* bytes = nullptr;
  std::size_t room = 0;
  ~long_result_buffer() { std::free(bytes); }
};
thread_local long_result_buffer long_result;

bool keep_result_text(where_node* r, const EvalWorkArea* area, std::int32_t work_size) {
  if (area == nullptr || r->type != WN_LITC || r->litc.text == nullptr || r->litc.length <= 0) return true;
  const auto* begin = reinterpret_cast<const char*>(area);
  const char* text = r->litc.text;
  if (std::less<const char*>()(text, begin) || !std::less<const char*>()(text, begin + work_size)) return true;
  const auto n = static_cast<std::size_t>(r->litc.length);
  if (n > long_result.room) {
    void* grown = std::realloc(long_result.bytes, n);
    if (grown == nullptr) return false;
    long_result.bytes = static_cast<char*>(grown);
    long_result.room = n;
  }
  std::memcpy(long_result.bytes, text, n);
  r->litc.text = long_result.bytes;
  return true;
}

}  // namespace

std::int32_t RZQRYEval(RZQRYInstance* instance, const void* record, where_node* result, where_node* tree) {
  if (instance == nullptr) return 0;
  where_node own{};
  where_node* r = result != nullptr ? result : &own;
  where_node* t = tree != nullptr ? tree : instance->root;
  EvalWorkArea* area = nullptr;
  if (instance->work_needed > 0) {
    area = rzq::EvalWorkAlloc(instance);
    if (area == nullptr) return 0;
  }
  eval_flavour f{instance, area};
  const bool locked = (instance->lock_request & 0xff) != 0;
  if (locked) instance->lock->ops->lock(instance->lock, 1, 1);
  std::int32_t truth = filtr::core::eval_node(f, t, record, r) != 0 ? 1 : 0;
  if (locked) instance->lock->ops->unlock(instance->lock);
  // A text that cannot be kept is not left pointing into a shared area:
  // the caller sees the result's truth as an empty text.
  if (result != nullptr && !keep_result_text(r, area, instance->work_size)) {
    r->litc.text = r->litc.inline_text;
    r->litc.length = 0;
  }
  rzq::EvalWorkFree(instance, area);
  return truth;
}
