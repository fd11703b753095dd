// Function calls in WHERE trees: binding a call to a host function or to a
// format (PUT) or informat (INPUT), folding calls with literal arguments
// into literals, the client functions DATE, TODAY and SYMGET, and the call
// at evaluation time.
//
// Memory of a bound host-function call, all from the session pool:
//   call block      function_argument_block followed by its n arguments
//   argument area   one value slot per argument, each 8-byte aligned: a
//                   double, or a text_slot followed by capacity bytes
//                   (capacity = the argument's length attribute, at least 1)
//   result area     character results: a text_slot followed by capacity bytes
// A PUT or INPUT call has a format_request_block as call block and a result
// area for character results.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/formats.h"
#include "host/function_calls.h"
#include "host/host_functions.h"
#include "host/kernel_messages.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/option_numbers.h"
#include "host/statement.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/symbols.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "where/evaluate.h"

namespace filtr {

namespace {

constexpr std::int32_t WHERE_MESSAGES = 58;
constexpr std::int32_t FUNCTION_ERROR_LIMIT = 71;  // no further notes of the function's errors

constexpr std::int32_t SYMGET_KEPT = 200;  // the length of SYMGET's result when it is a call

// Rounds up to the next multiple of 8: 8 stays 8, 9 becomes 16.
std::uint32_t align8(std::uint32_t n) { return (n + 7u) & ~7u; }

// Returns null when the pool has no room, so each caller tests the result and turns it into a
// status or a null of its own.
void* pool_try(where_session* s, std::uint32_t size) { return s->pool->allocate(s->pool, size, POOL_ZERO_FILL); }
// The size must be the one the block was taken with, and null is skipped so that half-finished
// bindings can be given back.
void pool_give(where_session* s, void* p, std::uint32_t size) {
  if (p != nullptr) s->pool->release(s->pool, p, size, 0);
}

std::uint32_t block_size(std::int32_t n) {
  return static_cast<std::uint32_t>(sizeof(function_argument_block) + sizeof(function_argument) * n);
}
// A negative length attribute marks a numeric value. asgn_func calls this once to add up the area
// and again to step through it, so for the same argument both calls must give the same answer, or
// the slots run past the area.
std::uint32_t slot_size(const where_node* arg) {
  if (arg == nullptr || arg->length_attribute < 0) return 8;
  std::int32_t cap = std::max<std::int32_t>(arg->length_attribute, 1);
  return align8(static_cast<std::uint32_t>(sizeof(text_slot) + cap));
}
std::uint32_t area_size(std::int32_t capacity) {
  return align8(static_cast<std::uint32_t>(sizeof(text_slot) + std::max(capacity, 1)));
}
// Header and text are one pool block with the text starting right behind the header, so a single
// release frees both. The length starts out unset here; do_func or the called function fills it
// in.
text_slot* make_area(where_session* s, std::int32_t capacity) {
  auto* a = static_cast<text_slot*>(pool_try(s, area_size(capacity)));
  if (a == nullptr) return nullptr;
  a->capacity = static_cast<std::int16_t>(capacity);
  a->text = reinterpret_cast<char*>(a + 1);
  return a;
}

// Hands the inserts for a message to the host. Callers do this just before returning a failing
// status, with the function or format name first and an optional detail second.
void substitute(const char* name, std::int32_t length, const char* second = nullptr) {
  host::wrmksub(second != nullptr ? 2 : 1, name, length, second,
                second != nullptr ? static_cast<std::int32_t>(std::strlen(second)) : 0);
}
// The longest 64-bit number, -9223372036854775808, takes 20 characters and a terminator, which
// fits the buffer.
void substitute(const char* name, std::int32_t length, std::int64_t number) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(number));
  substitute(name, length, buf);
}

// Only a is raised to upper case, so b must already be in capitals. The lengths must match
// exactly: "put" equals "PUT", but "PUTN" does not.
bool equal_blind(const char* a, std::int32_t n, const char* b) {
  std::int32_t m = static_cast<std::int32_t>(std::strlen(b));
  if (n != m) return false;
  for (std::int32_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Frees the call's name leaf and arguments (not the call node itself).
void free_call_children(where_session* s, where_node* call) {
  // op.count includes the name leaf at index 0. The child trees go first, because yowgetf still
  // has to find them through the call node; the continuation nodes follow in the loop below.
  for (std::int32_t i = 0; i < call->op.count; ++i) {
    where_node* c = yowgetf(call, i);
    if (c != nullptr) yowrfrt(s, &c);
  }
  where_node* c = call->op.continuation;
  while (c != nullptr) {
    // The link is read before the node is released, since yowrfre gives the node back.
    where_node* next = c->op.continuation;
    yowrfre(s, &c);
    c = next;
  }
}

// Turns the call node into a copy of a text literal; its children go back
// to the free list. The text is the node's own afterwards (a long text is
// copied so that changing it in place cannot reach a tree that shared it).
void become_text(where_session* s, where_node* call, const char* text, std::int32_t length,
                 std::int16_t length_attribute) {
  // The text is copied before any child is freed, so text may point into the call's own arguments.
  // Long text goes to session memory, short text to the stack buffer until the node has been
  // cleared.
  char* own = nullptr;
  if (length > WHERE_INLINE_TEXT) {
    own = static_cast<char*>(session_alloc(s, static_cast<std::uint32_t>(length) + 1, false));
    std::memcpy(own, text, static_cast<std::size_t>(length));
    own[length] = '\0';
  }
  char small[WHERE_INLINE_TEXT + 1];
  if (own == nullptr) std::memcpy(small, text, static_cast<std::size_t>(length));
  // This must come before the memset, which wipes the child count and the continuation link that
  // free_call_children walks. Only push_kind is carried across the clearing.
  free_call_children(s, call);
  std::int16_t push = call->push_kind;
  std::memset(static_cast<void*>(call), 0, sizeof *call);
  call->type = WN_LITC;
  call->push_kind = push;
  call->length_attribute = length_attribute;
  call->litc.length = length;
  if (own != nullptr) {
    call->litc.text = own;
  } else {
    std::memcpy(call->litc.inline_text, small, static_cast<std::size_t>(length));
    call->litc.inline_text[length] = '\0';
    // For short text the pointer refers to the node itself, so a bytewise copy of the node would
    // still point into the old one until litc.text is set again.
    call->litc.text = call->litc.inline_text;
  }
}

// The bound name of a call: the FUNC or FNAM leaf's.
bool call_name(const where_node* call, const char*& name, std::int32_t& length) {
  const where_node* f = yowgetf(call, 0);
  if (f == nullptr) return false;
  // The two leaf types keep the name in different members, so the type decides which one is read.
  // The pointer handed out refers into the leaf and is dead once the call's children are freed.
  if (f->type == WN_FUNC) {
    name = f->func.name;
    length = f->func.name_length;
    return true;
  }
  if (f->type == WN_FNAM) {
    name = f->name.name;
    length = f->name.name_length;
    return true;
  }
  return false;
}

// Gives back what binding took for a call that was then folded.
struct bound_memory {
  void* block = nullptr;
  std::uint32_t block_bytes = 0;
  void* arguments = nullptr;
  std::uint32_t argument_bytes = 0;
  void* result = nullptr;
  std::uint32_t result_bytes = 0;
  // Works at any stage of binding, since pieces not yet taken are null and skipped. The pointers
  // are not cleared afterwards, so it may run only once per binding.
  void give(where_session* s) {
    pool_give(s, block, block_bytes);
    pool_give(s, arguments, argument_bytes);
    pool_give(s, result, result_bytes);
  }
};

}  // namespace

// Binds PUT (kind NAME_FORMAT) or INPUT (NAME_INFORMAT). Child 1 is the value and child 2 must be
// a format node. Width and decimals are settled first, then the types are checked, and only then
// is memory taken and the name leaf turned into a bound WN_FUNC leaf.
status_t asgn_input(where_session* s, where_node* call, std::int32_t kind) {
  where_node* leaf = yowgetf(call, 0);
  where_node* value = yowgetf(call, 1);
  where_node* format = yowgetf(call, 2);
  if (leaf == nullptr || value == nullptr || format == nullptr || format->type != WN_FMT) return ST_WHERE_FORMAT_NOT_FOUND;
  char fname[35] = "F";
  std::int32_t flen = 1;
  // A format without a name, as when only a width was written, keeps the preset "F". The cut at 34
  // leaves the last byte of fname as terminator.
  if (format->fmt.name_length > 0 && format->fmt.name[0] != ' ' && format->fmt.name[0] != '\0') {
    flen = std::min<std::int32_t>(format->fmt.name_length, 34);
    std::memcpy(fname, format->fmt.name, static_cast<std::size_t>(flen));
  }
  name_descriptor d{};
  const void* handle = nullptr;
  if (host::xfrname(s->owner, fname, flen, kind, &d, &handle) != 0) {
    substitute(fname, flen);
    return ST_WHERE_FORMAT_NOT_FOUND;
  }
  std::int32_t width = format->fmt.width;
  // A width that was not given takes the default, or the maximum if there is no default: with
  // default 0 and maximum 32 it becomes 32. The settled width is stored back into the format node
  // before the range check.
  if (width <= 0) width = d.default_width > 0 ? d.default_width : d.maximum_width;
  format->fmt.width = static_cast<std::int16_t>(width);
  if (width < d.minimum_width || width > d.maximum_width) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d %d", d.minimum_width, d.maximum_width);
    substitute(fname, flen, buf);
    return ST_WHERE_BAD_WIDTH;
  }
  std::int32_t decimals = format->fmt.decimals;
  // Zero counts as not given, so the default applies when it is above 0, and otherwise the
  // minimum.
  if (decimals <= 0) decimals = d.default_decimals > 0 ? d.default_decimals : d.minimum_decimals;
  format->fmt.decimals = static_cast<std::int16_t>(decimals);
  if (decimals < d.minimum_decimals || decimals > d.maximum_decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d %d", d.minimum_decimals, d.maximum_decimals);
    substitute(fname, flen, buf);
    return ST_WHERE_BAD_DECIMALS;
  }
  // A leading dollar sign marks a character format or informat. For PUT it must agree with the
  // type of the value; for INPUT the value must be text, and the sign decides the type of the
  // result instead.
  bool dollar = fname[0] == '$';
  bool numeric_value = value->length_attribute < 0;
  std::int32_t result_kind;
  if (kind == NAME_FORMAT) {
    result_kind = dollar ? CALL_PUT_CHARACTER : CALL_PUT_NUMERIC;
    if (dollar && numeric_value) {
      substitute(fname, flen);
      return ST_WHERE_CHARACTER_FORMAT_ON_NUMBER;
    }
    if (!dollar && !numeric_value) {
      substitute(fname, flen);
      return ST_WHERE_NUMERIC_FORMAT_ON_TEXT;
    }
  } else {
    result_kind = dollar ? CALL_INPUT_CHARACTER : CALL_INPUT_NUMERIC;
    if (numeric_value) return ST_WHERE_INFORMAT_ON_NUMBER;
  }
  // Numeric INPUT is the one kind without a result area, because do_func lets the informat write
  // straight into the result node. The others get an area as wide as the format, so width 8 gives
  // 8 bytes.
  bool numeric_result = result_kind == CALL_INPUT_NUMERIC;
  text_slot* area = nullptr;
  if (!numeric_result) {
    area = make_area(s, width);
    if (area == nullptr) return ST_WHERE_NO_MEMORY;
  }
  auto* q = static_cast<format_request_block*>(pool_try(s, sizeof(format_request_block)));
  if (q == nullptr) return ST_WHERE_NO_MEMORY;
  q->width = width;
  q->decimals = decimals;
  if (numeric_value) q->value_length = 8;
  q->output = area != nullptr ? area->text : nullptr;
  q->output_capacity = area != nullptr ? area->capacity : 8;
  q->owner = s->owner;

  const char* name = kind == NAME_FORMAT ? "PUT" : "INPUT";
  std::memset(&leaf->func, 0, sizeof leaf->func);
  leaf->type = WN_FUNC;
  std::memcpy(leaf->func.name, name, std::strlen(name));
  leaf->func.name_length = static_cast<std::int16_t>(std::strlen(name));
  leaf->func.call_block = q;
  leaf->func.result = area;
  leaf->func.handle = const_cast<void*>(handle);
  leaf->func.result_kind = result_kind;
  double limit = 0;
  status_t st = host::xyrngef(OPTION_FORMAT_ERRORS, &limit, s->owner);
  // A limit that is zero, negative, not a number or too large for 32 bits becomes 0, and with 0
  // do_func writes no messages for this call.
  leaf->func.error_limit = limit > 0 && limit < 2147483647.0 ? static_cast<std::int32_t>(limit) : 0;
  leaf->func.error_count = 0;
  // -8 tells an enclosing call that this result is numeric; a positive value is the longest text
  // it can get. This is what the type checks and slot sizes of the outer call rely on.
  call->length_attribute = static_cast<std::int16_t>(numeric_result ? -8 : width);
  return st;
}

// Binds one call whose arguments already have their length attributes, since those drive the type
// checks and slot sizes. A leaf that is already bound is left alone, so a second pass over the
// tree does no harm.
status_t asgn_func(where_session* s, where_node* call) {
  where_node* leaf = yowgetf(call, 0);
  if (leaf == nullptr || leaf->type == WN_FUNC || leaf->type == WN_WNAM || leaf->type == WN_SYM) return 0;
  char name[35] = {};
  std::int32_t length;
  if (leaf->type == WN_FTRN) {
    length = 9;
    std::memcpy(name, "TRANSLATE", 9);
  } else if (leaf->type == WN_FNAM) {
    length = std::min<std::int32_t>(leaf->name.name_length, WHERE_NAME_ROOM);
    std::memcpy(name, leaf->name.name, static_cast<std::size_t>(length));
  } else {
    return 0;
  }
  // PUT and INPUT take a format as an argument instead of a value, so they branch off before the
  // function lookup.
  if (equal_blind(name, length, "PUT")) return asgn_input(s, call, NAME_FORMAT);
  if (equal_blind(name, length, "INPUT")) return asgn_input(s, call, NAME_INFORMAT);

  name_descriptor d{};
  const void* handle = nullptr;
  status_t st = host::xfrname(s->owner, name, length, NAME_FUNCTION, &d, &handle);
  if (st != 0) return st;
  // Any of these three bits refuses the function; bit 16 only selects a different status.
  if (d.flags & ((1u << 0) | (1u << 2) | (1u << 16))) {
    substitute(name, length);
    return (d.flags & (1u << 16)) ? ST_WHERE_FUNCTION_NOT_HERE : ST_WHERE_FUNCTION_UNUSABLE;
  }
  // The name leaf is child 0 and does not count: three children mean two arguments.
  std::int32_t n = call->op.count - 1;
  if (n < d.minimum_arguments) {
    substitute(name, length, d.minimum_arguments);
    return ST_WHERE_TOO_FEW_ARGUMENTS;
  }
  // A maximum below the minimum means there is no upper bound: with minimum 1 and maximum 0, any
  // count from 1 up passes.
  if (d.minimum_arguments <= d.maximum_arguments && n > d.maximum_arguments) {
    substitute(name, length, d.maximum_arguments);
    return ST_WHERE_TOO_MANY_ARGUMENTS;
  }
  std::uint32_t types = d.argument_types;
  std::uint32_t flags = call->function_flags;
  std::uint32_t argument_bytes = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    where_node* a = yowgetf(call, i);
    if (a != nullptr) flags |= a->function_flags;
    // Each argument has three bits, lowest group first; bit 0 asks for a number, bit 1 for text,
    // and both or neither accept either type. The last group repeats: types 10 (octal 12) wants
    // text for argument 1, then shifts to 1, which stays and wants numbers for all further
    // arguments.
    std::uint32_t want = types & 7u;
    if ((want & 3u) != 3u && a != nullptr) {
      bool numeric = a->length_attribute < 0;
      if ((want & 1u) && !numeric) {
        substitute(name, length, i);
        return ST_WHERE_NUMERIC_ARGUMENT_REQUIRED;
      }
      if ((want & 2u) && numeric) {
        substitute(name, length, i);
        return ST_WHERE_CHARACTER_ARGUMENT_REQUIRED;
      }
    }
    if (types >= 8) types >>= 3;
    argument_bytes += slot_size(a);
  }
  bound_memory mem;
  mem.block_bytes = block_size(n);
  // A call without arguments adds up to 0 bytes; the minimum of 8 keeps the request from being
  // empty, so that null still means no memory.
  mem.argument_bytes = std::max<std::uint32_t>(argument_bytes, 8);
  mem.block = pool_try(s, mem.block_bytes);
  mem.arguments = pool_try(s, mem.argument_bytes);
  if (mem.block == nullptr || mem.arguments == nullptr) {
    mem.give(s);
    return ST_WHERE_NO_MEMORY;
  }
  auto* block = static_cast<function_argument_block*>(mem.block);
  block->owner = s->owner;
  block->marker_1 = 1;
  block->marker_72 = 72;
  block->argument_count = n;
  block->arguments = reinterpret_cast<function_argument*>(block + 1);
  auto* cursor = static_cast<std::uint8_t*>(mem.arguments);
  // Lays out the slots in the same order as the sizing loop above. An absent argument is treated
  // as numeric and still takes 8 bytes, which keeps later slots in place.
  for (std::int32_t i = 1; i <= n; ++i) {
    where_node* a = yowgetf(call, i);
    function_argument& arg = block->arguments[i - 1];
    bool numeric = a == nullptr || a->length_attribute < 0;
    bool literal = a != nullptr && (a->type == WN_LITN || a->type == WN_LITC);
    arg.kind = numeric ? (literal ? ARGUMENT_KIND_NUMERIC_LITERAL : ARGUMENT_KIND_NUMERIC)
                       : (literal ? ARGUMENT_KIND_CHARACTER_LITERAL : ARGUMENT_KIND_CHARACTER);
    arg.value = cursor;
    if (!numeric) {
      auto* slot = reinterpret_cast<text_slot*>(cursor);
      slot->capacity = static_cast<std::int16_t>(std::max<std::int32_t>(a->length_attribute, 1));
      slot->text = reinterpret_cast<char*>(slot + 1);
    }
    cursor += slot_size(a);
  }
  std::int32_t result_length;
  // The first matching flag wins, and a character function with no length flag gets 200. For
  // FUNCTION_LENGTH_OF_FIRST the first argument's length is used, or 1 if that argument is absent
  // or numeric.
  if (!(d.flags & FUNCTION_CHARACTER)) {
    result_length = -8;
  } else if (d.flags & FUNCTION_LENGTH_1) {
    result_length = 1;
  } else if (d.flags & FUNCTION_LENGTH_20) {
    result_length = 20;
  } else if (d.flags & FUNCTION_LENGTH_200) {
    result_length = 200;
  } else if (d.flags & FUNCTION_LENGTH_OF_FIRST) {
    where_node* first = yowgetf(call, 1);
    result_length = first != nullptr && first->length_attribute > 0 ? first->length_attribute : 1;
  } else {
    result_length = 200;
  }
  if (result_length > 0) {
    mem.result_bytes = area_size(result_length);
    mem.result = make_area(s, result_length);
    if (mem.result == nullptr) {
      mem.give(s);
      return ST_WHERE_NO_MEMORY;
    }
  }
  // The new leaf data overwrites the old name, which is why the name was copied to a local array
  // at the start.
  std::memset(&leaf->func, 0, sizeof leaf->func);
  leaf->type = WN_FUNC;
  std::memcpy(leaf->func.name, name, static_cast<std::size_t>(length));
  leaf->func.name_length = static_cast<std::int16_t>(length);
  leaf->func.call_block = block;
  leaf->func.arguments = mem.arguments;
  leaf->func.result = mem.result;
  leaf->func.handle = const_cast<void*>(handle);
  leaf->func.result_kind = result_length < 0 ? CALL_NUMERIC : CALL_CHARACTER;
  call->function_flags = flags;
  leaf->length_attribute = static_cast<std::int16_t>(result_length);
  call->length_attribute = static_cast<std::int16_t>(result_length);
  // After folding, the leaf that held these pointers has been freed with the other children, so
  // mem is the last to know them. The call still returns 0, because a folded call is a success.
  if (yowcfnc(s, call, name, length) == 1) mem.give(s);
  return 0;
}

// Replaces a call to one of five text functions by its result when its arguments are literals.
// Returns 1 when the node has become a literal, and 0 when the call is left unchanged.
extern "C" std::int32_t yowcfnc(where_session* s, where_node* call, const char* name, std::int32_t name_length) {
  if (s == nullptr || call == nullptr || call->type != WN_FLST || name == nullptr) return 0;
  // The list must stay in alphabetical order, because the search stops at the first entry that
  // sorts after the name. INDEX passes COMPRESS and stops at LEFT without a match.
  static const char* const foldable[] = {"COMPRESS", "LEFT", "LOWCASE", "TRIM", "UPCASE"};
  int which = -1;
  for (int i = 0; i < 5; ++i) {
    std::int32_t c = kiv::wzstcom(name, name_length, foldable[i], static_cast<std::int32_t>(std::strlen(foldable[i])));
    if (c == 0) which = i;
    if (c <= 0) break;
  }
  if (which < 0) return 0;
  where_node* arg = yowgetf(call, 1);
  if (arg == nullptr || arg->type != WN_LITC) return 0;
  // The counts include the name leaf, so COMPRESS may have a second argument and the others just
  // one. Calls with more arguments are left for evaluation.
  std::int32_t expected = which == 0 ? 3 : 2;
  if (call->op.count > expected) return 0;
  where_node* set = which == 0 ? yowgetf(call, 2) : nullptr;
  if (set != nullptr && set->type != WN_LITC) return 0;

  // Work on a copy of the text; the call node takes it over at the end.
  std::int32_t length = arg->litc.length;
  // The extra byte gives TRIM room for one blank even when the literal is empty. The size is kept
  // apart because length changes below, while session_free needs the size that was allocated.
  const std::uint32_t scratch = static_cast<std::uint32_t>(length) + 1;
  char* text = static_cast<char*>(session_alloc(s, scratch, false));
  std::memcpy(text, arg->litc.text, static_cast<std::size_t>(length));
  // Taken now because become_text frees the argument. The literal keeps the argument's length
  // attribute even if its text gets shorter: COMPRESS of "a b" gives "ab" with length 2 and
  // attribute 3.
  std::int16_t length_attribute = arg->length_attribute;
  switch (which) {
    case 0: {
      // Without a second argument only blanks are removed. Kept characters move forward in the
      // same buffer, which works because kept never passes i.
      const char* remove = set != nullptr ? set->litc.text : " ";
      std::int32_t remove_length = set != nullptr ? set->litc.length : 1;
      std::int32_t kept = 0;
      for (std::int32_t i = 0; i < length; ++i)
        if (std::memchr(remove, text[i], static_cast<std::size_t>(remove_length)) == nullptr) text[kept++] = text[i];
      length = kept;
      break;
    }
    case 1:
      kiv::wzstjls(text, length, 'l', nullptr, nullptr);
      break;
    case 2:
      host::wzstrlo(text, length);
      break;
    case 3:
      length = kiv::wzstrip(text, length);
      // Text that is all blank or empty becomes a single blank, so TRIM never yields an empty
      // literal.
      if (length < 1) {
        text[0] = ' ';
        length = 1;
      }
      break;
    case 4:
      host::wzstrup(text, length);
      break;
  }
  become_text(s, call, text, length, length_attribute);
  session_free(s, text, scratch);
  return 1;
}

// Tries to turn a call into a literal, returning 1 if it did. Names it does not handle itself go
// on to yowcfnc.
std::int32_t client_func(where_session* s, where_node* call) {
  const char* name;
  std::int32_t length;
  if (!call_name(call, name, length)) return 0;
  // The name is copied because call_name points into the leaf.
  char copy[35] = {};
  std::memcpy(copy, name, static_cast<std::size_t>(std::min<std::int32_t>(length, 34)));
  if (equal_blind(copy, length, "DATE") || equal_blind(copy, length, "TODAY")) {
    // The date is read once, at folding time, so every record tested with this tree sees the same
    // day. Any arguments are dropped with the children.
    double today = host::ztoday();
    free_call_children(s, call);
    std::int16_t push = call->push_kind;
    std::memset(static_cast<void*>(call), 0, sizeof *call);
    call->type = WN_LITN;
    call->push_kind = push;
    call->length_attribute = -8;
    call->litn.value = today;
    call->litn.date_kind = 1;
    return 1;
  }
  if (equal_blind(copy, length, "SYMGET")) {
    where_node* arg = yowgetf(call, 1);
    // Folds only with one literal argument; a name computed from the record has to wait for
    // evaluation.
    if (arg != nullptr && arg->type == WN_LITC && call->op.count == 2) {
      void* tables = host::yalanch(s->owner);
      char* value = nullptr;
      std::int32_t value_length = 0;
      status_t st = host::xjsymgc(tables, arg->litc.text, arg->litc.length, &value, &value_length, 78, 0);
      if (st == 0 && value != nullptr) {
        // As a call SYMGET answers at most 200 bytes; the literal keeps the
        // same cut so that folding does not change what the clause sees,
        // and its length attribute and text length say what was kept.
        std::int32_t kept = std::clamp<std::int32_t>(value_length, 0, SYMGET_KEPT);
        // An empty value becomes one blank of length 1, as with TRIM above.
        if (kept == 0) {
          become_text(s, call, " ", 1, 1);
        } else {
          become_text(s, call, value, kept, static_cast<std::int16_t>(kept));
        }
        // Released only now, since become_text copies from value first.
        host::xjsymfr(tables, value);
        return 1;
      }
      // A failed lookup may still have handed out a buffer. The call then reaches yowcfnc, which
      // does not list SYMGET, and stays a call.
      if (value != nullptr) host::xjsymfr(tables, value);
    }
  }
  return yowcfnc(s, call, copy, length);
}

// Evaluates one bound call for a record. The value goes into result, and the return value is its
// truth: 1 for a number that is neither zero nor missing, or for text with a nonblank character.
// The slots and the result area belong to the tree and are reused at each evaluation.
std::int32_t do_func(where_node* call, const void* record, where_node* result) {
  where_node* leaf = child_at(call, 0);
  if (leaf == nullptr || leaf->type != WN_FUNC) {
    result->type = WN_LITN;
    result->litn.value = v_global_gcb_anchor->standard_missing;
    result->litn.date_kind = 0;
    return 0;
  }
  std::int32_t kind = leaf->func.result_kind;
  auto* area = static_cast<text_slot*>(leaf->func.result);
  status_t st = 0;
  task_control_record* owner = nullptr;
  if (kind == CALL_NUMERIC || kind == CALL_CHARACTER) {
    auto* block = static_cast<function_argument_block*>(leaf->func.call_block);
    for (std::int32_t i = 0; i < block->argument_count; ++i) {
      where_node* a = child_at(call, i + 1);
      function_argument& arg = block->arguments[i];
      if (a == nullptr) continue;
      if (arg.kind == ARGUMENT_KIND_NUMERIC || arg.kind == ARGUMENT_KIND_NUMERIC_LITERAL) {
        double v = evaluate_number(a, record);
        std::memcpy(arg.value, &v, sizeof v);
      } else {
        // The argument's text may lie in t or in the result area of a nested call, so it is copied
        // into the slot at once. Text longer than the slot is cut: 12 bytes into a capacity of 10
        // leave 10. A value that is not text gives length 0.
        where_node t;
        yoweval(a, record, &t);
        auto* slot = static_cast<text_slot*>(arg.value);
        std::int32_t n = t.type == WN_LITC ? std::clamp<std::int32_t>(t.litc.length, 0, slot->capacity) : 0;
        if (n > 0) std::memmove(slot->text, t.litc.text, static_cast<std::size_t>(n));
        slot->length = static_cast<std::int16_t>(n);
      }
    }
    owner = block->owner != nullptr ? block->owner : current_owner();
    // A numeric result is written straight into the result node, a character result into the
    // call's area.
    st = host::yfxfn(owner, leaf->func.handle, block, kind == CALL_NUMERIC ? static_cast<void*>(&result->litn.value)
                                                                           : static_cast<void*>(area));
  } else {
    auto* q = static_cast<format_request_block*>(leaf->func.call_block);
    where_node* value = child_at(call, 1);
    // PUT and INPUT may carry two more children: the mere presence of child 3 turns messages off,
    // and the first letter of a literal child 4 tells PUT how to justify its text.
    where_node* marker = call->op.count > 3 ? child_at(call, 3) : nullptr;
    where_node* justify = call->op.count > 4 ? child_at(call, 4) : nullptr;
    bool messages = marker == nullptr;
    char letter = 0;
    if ((kind == CALL_PUT_NUMERIC || kind == CALL_PUT_CHARACTER) && justify != nullptr && justify->type == WN_LITC &&
        justify->litc.length > 0)
      letter = justify->litc.text[0];
    where_node t;
    yoweval(value, record, &t);
    double number = t.type == WN_LITN ? t.litn.value : v_global_gcb_anchor->standard_missing;
    // The request points at locals of this evaluation, so value and length have to be set again at
    // each call.
    if (kind == CALL_PUT_NUMERIC) {
      q->value = &number;
      q->value_length = 8;
    } else {
      q->value = t.type == WN_LITC ? t.litc.text : "";
      q->value_length = t.type == WN_LITC ? t.litc.length : 0;
    }
    if (kind == CALL_INPUT_NUMERIC) {
      // The result node can differ from call to call, so the output address cannot be fixed when
      // the call is bound.
      q->output = &result->litn.value;
      q->output_capacity = 8;
    }
    owner = q->owner;
    st = host::xffmt(q, leaf->func.handle);
    if (area != nullptr) {
      area->length = static_cast<std::int16_t>(std::clamp<std::int32_t>(q->output_length, 0, area->capacity));
      // Justifying works on the full capacity, so the length then becomes the full width, blanks
      // included.
      if (letter != 0 && st == 0) {
        kiv::wzstjls(area->text, area->capacity, letter, nullptr, nullptr);
        area->length = area->capacity;
      }
    }
    // The status is exchanged for a WHERE status only when the message is written. With messages
    // off or the limit reached, the formatter's own status goes on to the tests below.
    if (st != 0 && messages && leaf->func.error_count < leaf->func.error_limit) {
      char text[250];
      std::int32_t n = std::clamp<std::int32_t>(host::xprlstr(owner, text, st, sizeof text), 0, 250);
      host::wrmksub(2, leaf->func.name, leaf->func.name_length, text, n);
      status_t code = st_failed(st) ? ST_WHERE_FORMAT_FAILED : ST_WHERE_FORMAT_NOTE;
      host::xprrlog(0, code);
      // Only failures count towards the limit, notes do not. With a limit of 3 the third failure
      // also writes the closing note, and after that both failures and notes of this call stay
      // silent.
      if (st_failed(st) && ++leaf->func.error_count == leaf->func.error_limit)
        host::ypmrlog(WHERE_MESSAGES, FUNCTION_ERROR_LIMIT, leaf->func.name, leaf->func.name_length, 0);
      st = code;
    }
  }
  if (kind == CALL_NUMERIC || kind == CALL_INPUT_NUMERIC) {
    result->type = WN_LITN;
    result->litn.date_kind = 0;
    if (st_failed(st)) {
      result->litn.value = v_global_gcb_anchor->standard_missing;
      return 0;
    }
    double v = result->litn.value;
    // The test v != v catches a NaN, which would otherwise pass as nonzero.
    return missing::is_missing(v) || v == 0 || v != v ? 0 : 1;
  }
  result->type = WN_LITC;
  if (area == nullptr) {
    result->litc.text = result->litc.inline_text;
    result->litc.length = 0;
    return 0;
  }
  if (st_failed(st)) {
    // A failed call yields blanks over the whole capacity instead of text left from an earlier
    // record.
    std::memset(area->text, ' ', static_cast<std::size_t>(area->capacity));
    area->length = area->capacity;
  }
  std::int32_t n = std::clamp<std::int32_t>(area->length, 0, area->capacity);
  if (n > WHERE_INLINE_TEXT) {
    // Long text is not copied: the result points into the call's area and changes when this call
    // is evaluated again, so a caller that needs it longer must copy it.
    result->litc.text = area->text;
  } else {
    std::memcpy(result->litc.inline_text, area->text, static_cast<std::size_t>(n));
    result->litc.text = result->litc.inline_text;
  }
  result->litc.length = n;
  if (st_failed(st)) return 0;
  for (std::int32_t i = 0; i < n; ++i)
    if (area->text[i] != ' ') return 1;
  return 0;
}

}  // namespace filtr
