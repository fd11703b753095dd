// The directive engine of the string manager: "%" directives compiled into
// argument records and expanded into output text; and the shared routines
// qisbdf and quote_me.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/formats.h"
#include "host/ids.h"
#include "host/multibyte.h"
#include "host/status.h"
#include "host/kernel_text.h"
#include "host/statement.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_messages.h"
#include "host/symbols.h"
#include "host/types.h"
#include "runtime/support/dispatch.h"
#include "runtime/format_texts.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/support/plain_text.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// Messages of the template set about macro variables named in a directive.
constexpr std::int32_t TEMPLATE_MESSAGES = 580;
constexpr std::int32_t MACRO_VARIABLE_NOT_DEFINED = 72;
constexpr std::int32_t MACRO_VARIABLE_NOT_A_NUMBER = 166;

std::int32_t compare_words(const void* a, const void* b, std::int32_t, std::int32_t offset) {
  std::uint32_t x, y;
  std::memcpy(&x, static_cast<const char*>(a) + offset, 4);
  std::memcpy(&y, static_cast<const char*>(b) + offset, 4);
  return x < y ? -1 : x > y ? 1 : 0;
}

// The output of one run: never written past its capacity.
struct output {
  char* base;
  std::int32_t capacity;
  std::int32_t used = 0;
  void put(const char* text, std::int32_t n) {
    if (n <= 0) return;
    std::int32_t room = capacity - used;
    if (n > room) n = room;
    if (n > 0) std::memmove(base + used, text, static_cast<std::size_t>(n));
    used += n > 0 ? n : 0;
  }
  void blanks(std::int32_t n) {
    for (std::int32_t i = 0; i < n && used < capacity; ++i) base[used++] = ' ';
  }
  bool full() const { return used >= capacity; }
};

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool valid_name(const char* t, std::int32_t n) {
  if (n <= 0) return false;
  if (!is_letter(static_cast<unsigned char>(t[0])) && t[0] != '_') return false;
  for (std::int32_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The arguments a directive takes in compile mode, in text order: an int
// for the width or the precision ("*" or "$"), the "@" pointer, the "&"
// format specification, the directive's own value. Values read through an
// "@" pointer are not slots: they come from the pointer, not the list.
enum slot_kind : char { SLOT_WIDTH = 'w', SLOT_PRECISION = 'p', SLOT_POINTER = '@', SLOT_SPEC = '&', SLOT_VALUE = 'v' };
struct argument_slot {
  char kind;
  std::int32_t number;  // from "#n" before it; -1: none
};
constexpr std::int32_t MAX_SLOTS = 5;
constexpr std::int32_t MAX_POSITIONAL = 48;

struct directive {
  std::int32_t width = UNSPECIFIED, precision = UNSPECIFIED;
  bool width_from_argument = false, precision_from_argument = false;
  bool plus = false, minus = false, long_flag = false;
  bool positional = false;                        // a "#" modifier stands in it
  bool indirect = false;                          // "@": the value is read through a pointer argument
  bool width_indirect = false, precision_indirect = false;  // a "*" after "@": read through it too
  bool spec_argument = false;                     // "&": the format specification is an argument
  std::int32_t spec_start = -1, spec_length = 0;  // "{...}"
  char letter = 0;                                // upper-cased terminator
  std::int32_t end = 0;                           // index after the terminator
  bool complete = false;                          // false: copy the directive as it stands
  argument_slot slots[MAX_SLOTS];
  std::int32_t slot_count = 0;
  std::int32_t pending_number = -1;               // "#n" waiting for the slot that follows

  void add_slot(char kind) {
    if (slot_count < MAX_SLOTS) slots[slot_count++] = argument_slot{kind, pending_number};
    pending_number = -1;
  }
  const argument_slot* slot(char kind) const {
    for (std::int32_t k = 0; k < slot_count; ++k)
      if (slots[k].kind == kind) return &slots[k];
    return nullptr;
  }
};

bool takes_argument(char letter) { return std::strchr("CDIXEFGSBVUYKQOP", letter) != nullptr && letter != 0; }

// Reads the modifiers after the "%" at start.
directive scan(const char* text, std::int32_t length, std::int32_t start) {
  directive d;
  std::int32_t i = start + 1;
  bool to_precision = false, negative = false;
  while (i < length) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      std::int32_t v = 0;
      while (i < length && text[i] >= '0' && text[i] <= '9' && v < 100000) v = v * 10 + (text[i++] - '0');
      if (negative) v = -v;
      negative = false;
      (to_precision ? d.precision : d.width) = v;
      continue;
    }
    if (c == '.')
      to_precision = true;
    else if (c == '*' || c == '$') {
      bool& from_argument = to_precision ? d.precision_from_argument : d.width_from_argument;
      if (!from_argument) {
        from_argument = true;
        if (d.indirect && c == '*')
          (to_precision ? d.precision_indirect : d.width_indirect) = true;
        else
          d.add_slot(to_precision ? SLOT_PRECISION : SLOT_WIDTH);
      }
    } else if (c == '#') {
      std::int32_t v = 0;
      ++i;
      while (i < length && text[i] >= '0' && text[i] <= '9' && v < 1000) v = v * 10 + (text[i++] - '0');
      d.positional = true;
      d.pending_number = v;
      continue;
    } else if (c == '+')
      d.plus = true;
    else if (c == '-')
      d.minus = true, negative = true;
    else if (c == ',') {
    } else if (c == 'L' || c == 'l')
      d.long_flag = true;
    else if (c == '{') {
      std::int32_t close = i;
      while (close < length && text[close] != '}') ++close;
      if (close >= length) return d.end = length, d;
      if (close > i + 1) d.spec_start = i + 1, d.spec_length = close - i - 1;
      i = close;
    } else if (c == '@') {
      if (!d.indirect) d.add_slot(SLOT_POINTER);
      d.indirect = true;
    } else if (c == '&') {
      if (!d.spec_argument) d.add_slot(SLOT_SPEC);
      d.spec_argument = true;
    }
    else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
      std::int32_t j = i + 2;
      while (j + 1 < length && !(text[j] == '*' && text[j + 1] == '/')) ++j;
      if (j + 1 >= length) return d.end = length, d;
      i = j + 1;
    } else if (c == '(') {
      std::int32_t close = i;
      while (close < length && text[close] != ')') ++close;
      if (close >= length) return d.end = length, d;
      d.letter = '(';
      d.end = close + 1;
      d.complete = true;
      return d;
    } else {
      d.letter = kiv::upper_ascii(static_cast<char>(c));
      d.end = i + 1;
      d.complete = c != '/';
      if (d.complete && takes_argument(d.letter) && !d.indirect) d.add_slot(SLOT_VALUE);
      return d;
    }
    ++i;
  }
  d.end = length;
  return d;
}

// What a run reads of its session for numbers: flag 0x400 and the
// decimals limit (-1: none).
struct number_session {
  bool flag_400 = false;
  std::int32_t decimals_limit = -1;
};

number_session session_of(const string_manager_block* m) {
  number_session s;
  const session_control_block* b = m != nullptr ? m->base.session : nullptr;
  if (b != nullptr) {
    s.flag_400 = (b->session_flags & 0x400) != 0;
    s.decimals_limit = b->decimals_limit;
  }
  return s;
}

// Trims a field written at from: leading blanks moved out, trailing blanks
// dropped; the output ends after the text.
void trim_field(output& o, std::int32_t from) {
  std::int32_t lead = from;
  while (lead < o.used && o.base[lead] == ' ') ++lead;
  std::int32_t n = kiv::wzstrip(o.base + lead, o.used - lead);
  std::memmove(o.base + from, o.base + lead, static_cast<std::size_t>(n));
  o.used = from + n;
}

// fmtdbl: a double through the host, with format (a handle, or null) or
// without one (zfmt). A precision of 100 or more names a host format
// reference that replaces the format; decimals 70-79 let the host choose
// the width (zfmtw); the session's decimals limit caps the decimals within
// their class. Right-aligned in a positive width; a negative width
// left-justifies and trims.
void fmtdbl(output& o, double v, std::int32_t width, std::int32_t precision, const void* format,
            const number_session& s) {
  if (width == UNSPECIFIED) width = -12;
  if (precision == UNSPECIFIED) precision = 2;
  const bool left = width < 0;
  std::int32_t decimals = precision;
  if (precision >= 100) {
    format = format_reference_handle(precision - precision % 100);
    decimals = precision % 100;
  }
  if (s.decimals_limit >= 0) {
    if (decimals <= 32)
      decimals = std::min(decimals, s.decimals_limit);
    else if (decimals >= 80 && decimals <= 89)
      decimals = 80 + std::min(decimals - 80, s.decimals_limit);
    else if (decimals >= 70 && decimals <= 79)
      decimals = 70 + std::min(decimals - 70, s.decimals_limit);
  }
  std::int32_t w = std::abs(width);
  if (decimals >= 70 && decimals <= 79) w = host::zfmtw(v, decimals - 70, &decimals);
  w = std::min(w, o.capacity - o.used);
  if (w <= 0) return;
  char* field = o.base + o.used;
  std::memset(field, ' ', static_cast<std::size_t>(w));
  format_request_block q{};
  q.width = w;
  q.decimals = decimals;
  q.value = &v;
  q.value_length = 8;
  q.output = field;
  q.output_capacity = w;
  q.flags = s.flag_400 ? 0 : FORMAT_FLAG_2;
  const status_t st = format != nullptr ? host::xffmt(&q, format) : host::zfmt(&q);
  if (st_failed(st)) {
    host::xprrlog(0, st);
    return;
  }
  const std::int32_t from = o.used;
  o.used += w;
  if (left) trim_field(o, from);
}

// fmtint: C, D, I and X in a blank-filled field of 1 to 32 bytes; with a
// format or a precision of 100 or more the value goes to fmtdbl as a double.
void fmtint(output& o, std::int32_t v, std::int32_t width, std::int32_t precision, char letter,
            const void* format, const number_session& s) {
  if (width == UNSPECIFIED) width = -12;
  if (precision == UNSPECIFIED) precision = 0;
  if (format != nullptr || precision >= 100) return fmtdbl(o, v, width, precision, format, s);
  const bool left = width < 0;
  const std::int32_t w = std::min(std::abs(width), o.capacity - o.used);
  if (w < 1 || w > 32) return;
  char* field = o.base + o.used;
  std::memset(field, ' ', static_cast<std::size_t>(w));
  if (letter == 'C') {
    field[w - 1] = static_cast<char>(v & 0xFF);
  } else if (letter == 'X') {
    char digits[8];
    if (st_failed(host::wzfmhc(&v, 4, digits))) return;
    const std::int32_t n = std::min(w, 8);
    std::memcpy(field + w - n, digits, static_cast<std::size_t>(n));
  } else {
    kiv::wzclchr(v, field, w);
    // Too wide for the field: the host's best fit of the value instead.
    if (field[0] == '*') return fmtdbl(o, v, width, 99, nullptr, s);
  }
  const std::int32_t from = o.used;
  o.used += w;
  if (left) trim_field(o, from);
}

// Writes a text; "%" doubled unless the text is written unchanged.
void put_text(output& o, const char* t, std::int32_t n, std::int32_t width, char letter) {
  if (t == nullptr) n = 0;
  if (letter == 'B') {
    std::int32_t k = 0;
    while (k < n && t[k] != '\0' && t[k] != ' ') ++k;
    n = k;
  }
  if (letter == 'V') {
    n = kiv::wzstrip(t, n);
    if (!valid_name(t, n)) {
      std::int32_t room = o.capacity - o.used;
      if (n + 3 <= room) {
        o.put(t, n);
        std::int32_t q = quote_me(o.base + o.used - n, n, 3, room);
        if (q >= 0)
          o.used += q - n;
        else
          o.used -= n;
      }
      return;
    }
  }
  if (width != UNSPECIFIED && width < 0 && n < -width) o.blanks(-width - n);
  for (std::int32_t i = 0; i < n && !o.full(); ++i) {
    o.put(t + i, 1);
    if (t[i] == '%') o.put("%", 1);
  }
}

// A format specification resolved through the host.
struct resolved_format {
  const void* handle = nullptr;
  bool character = false;
  std::int32_t width = -1, decimals = 0;
};

bool resolve_format(const char* spec, std::int32_t n, resolved_format* out) {
  if (spec == nullptr || n <= 0) return false;
  *out = resolved_format{};
  if (st_failed(qissplf(nullptr, spec, n, nullptr, nullptr, &out->handle, &out->width, &out->decimals)) ||
      out->handle == nullptr)
    return false;
  out->character = spec[0] == '$';
  return true;
}

// A value through a host format: right-aligned in a positive width, trimmed
// in a negative one.
void put_formatted(output& o, const void* value, std::int32_t value_length, std::int32_t width,
                   std::int32_t decimals, const resolved_format& f) {
  char buf[400];
  std::int32_t w = width == UNSPECIFIED ? (f.width > 0 ? f.width : 12) : std::abs(width);
  if (w > 200) w = 200;
  format_request_block q{};
  q.width = w;
  q.decimals = decimals == UNSPECIFIED ? (f.decimals > 0 ? f.decimals : 0) : decimals;
  q.value = value;
  q.value_length = value_length;
  q.output = buf;
  q.output_capacity = w;
  status_t st = host::xffmt(&q, f.handle);
  if (st_failed(st)) {
    host::xprrlog(0, st);
    return;
  }
  std::int32_t n = q.output_length < 0 ? 0 : q.output_length;
  if (width != UNSPECIFIED && width < 0) {
    std::int32_t lead = 0;
    while (lead < n && buf[lead] == ' ') ++lead;
    o.put(buf + lead, kiv::wzstrip(buf + lead, n - lead));
    return;
  }
  o.put(buf, n);
}

// Part one and three of a three-part name: up to the first NUL or blank.
std::int32_t part_length(const char* t, std::int32_t n) {
  std::int32_t k = 0;
  while (k < n && t[k] != '\0' && t[k] != ' ') ++k;
  return k;
}

// %Y: the parts of a 64-byte three-part name record selected by the width.
void put_three_part(output& o, const std::uint8_t* record, std::int32_t width) {
  const char* one = reinterpret_cast<const char*>(record);
  const char* three = reinterpret_cast<const char*>(record + 54);
  std::int32_t two_length = record[20] | (record[21] << 8);
  if (two_length > 32) two_length = 32;
  const char* two = reinterpret_cast<const char*>(record + 22);
  if (width == 0) width = 7;
  bool p1 = width == 1 || width == 3 || width == 5 || width == 7;
  bool p2 = width == 2 || width == 3 || width == 5 || width == 6 || width == 7;
  bool p3 = width >= 4;
  bool need_dot = false;
  if (p1) {
    o.put(one, part_length(one, 8));
    need_dot = true;
  }
  if (p2 && kiv::wzstrip(two, two_length) > 0) {
    if (need_dot) o.put(".", 1);
    put_text(o, two, two_length, UNSPECIFIED, 'V');
    need_dot = true;
  }
  if (p3) {
    if (need_dot) o.put(".", 1);
    o.put(three, part_length(three, 8));
  }
}

// A scalar value by its type, left-justified.
void put_scalar(output& o, const argument_item& v, const directive& d, string_manager_block*, bool final,
                const expansion_options* options, const number_session& ns) {
  std::int32_t width = d.width == UNSPECIFIED ? UNSPECIFIED : -std::abs(d.width);
  switch (v.type) {
    case ITEM_BYTE: {
      char c = static_cast<char>(v.value & 0xFF);
      o.put(&c, 1);
      break;
    }
    case ITEM_SHORT:
      fmtint(o, static_cast<std::int16_t>(v.value), width, UNSPECIFIED, 'D', nullptr, ns);
      break;
    case ITEM_INT:
    case ITEM_LONG:
      fmtint(o, v.value, width, UNSPECIFIED, 'D', nullptr, ns);
      break;
    case ITEM_BOOLEAN:
      fmtint(o, v.boolean.bit, width, UNSPECIFIED, 'D', nullptr, ns);
      break;
    case ITEM_DOUBLE:
      fmtdbl(o, v.real, width, d.precision, nullptr, ns);
      break;
    case ITEM_TEXT:
      put_text(o, static_cast<const char*>(v.counted.address),
               v.counted.address == nullptr ? 0 : v.counted.length, UNSPECIFIED, 'S');
      break;
    case ITEM_TEXT_HANDLE: {
      expansion_options nested = options != nullptr ? *options : expansion_options{};
      nested.collections = nullptr;
      nested.collection_count = 0;
      o.used += expand(static_cast<text_handle>(v.address), o.base + o.used, o.capacity - o.used, final, true,
                       &nested);
      break;
    }
    default:
      break;
  }
}

// A directive whose letter is among the drop letters is left out instead of
// being copied as it stands.
bool dropped(const expansion_options* options, char letter) {
  if (options == nullptr || options->drop == nullptr || letter == 0) return false;
  for (std::int32_t i = 0; i < options->drop_count; ++i) {
    if (kiv::upper_ascii(options->drop[i]) == letter) return true;
  }
  return false;
}

}  // namespace

std::int32_t kstrpos(const char* text, std::int32_t offset, std::int32_t length, char byte) {
  if (text == nullptr || offset < 0) return -1;
  const bool double_byte = kiv::double_byte_session();
  for (std::int32_t at = offset; at < length; ++at) {
    const void* found = std::memchr(text + at, byte, static_cast<std::size_t>(length - at));
    if (found == nullptr) return -1;
    at = static_cast<std::int32_t>(static_cast<const char*>(found) - text);
    if (!double_byte || host::wzsxoff(reinterpret_cast<const std::uint8_t*>(text), length, at) != 0)
      return at;
  }
  return -1;
}

extern "C" status_t qisscvl(argument_item* value_out, void* collection, text_handle name,
                            std::int32_t climb) {
  if (value_out != nullptr) *value_out = argument_item{};
  if (value_out == nullptr || name == nullptr) return ST_BAD_ARGUMENT;
  static const char hidden[] = "^P_S_T^";
  // What a find answered: the first item of the nested list the receiver
  // still points at, or the receiver itself when the collection replaced it.
  auto answer = [](const argument_item& receiver) {
    if (receiver.type != ITEM_ITEM_LIST) return receiver;
    if (receiver.counted.address == nullptr || receiver.counted.length == 0) return argument_item{};
    return *static_cast<const argument_item*>(receiver.counted.address);
  };
  // A bounded climb: a scope chain that loops ends here.
  for (int depth = 0; collection != nullptr && depth < 64; ++depth) {
    // Item 0 the key, item 1 an empty nested list that receives the value.
    argument_item items[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(name)),
                              make_address_item(0, ITEM_ITEM_LIST, nullptr)};
    status_t st = wobmth(collection, nullptr, OM_FIND, 2, items);
    if (!st_failed(st)) {
      *value_out = answer(items[1]);
      return ST_OK;
    }
    if (st_code(st) != st_code(ST_NOT_FOUND) || climb == 0) return st;
    argument_item parent[2] = {make_text_item(0, hidden, static_cast<std::uint16_t>(sizeof hidden - 1)),
                               make_address_item(0, ITEM_ITEM_LIST, nullptr)};
    if (st_failed(wobmth(collection, nullptr, OM_FIND, 2, parent))) return st;
    collection = answer(parent[1]).address;
  }
  return ST_NOT_FOUND;
}

kiv::tree_node* qisbdf(kiv::tree_node** root, kiv::tree_node* node, std::int32_t key_length,
                       std::int32_t key_offset) {
  return kiv::ztrebdf(root, node, key_length, key_offset, key_length == 0 ? &compare_words : nullptr);
}

std::int32_t quote_me(char* text, std::int32_t length, std::int32_t mode, std::int32_t capacity) {
  if (text == nullptr || length < 0) return -1;
  char q = mode == 1 ? '"' : '\'';
  std::int32_t quotes = 0;
  for (std::int32_t i = 0; i < length; ++i) quotes += text[i] == q;
  bool wrap = mode == 1 && (std::memchr(text, '&', static_cast<std::size_t>(length)) != nullptr ||
                            std::memchr(text, '%', static_cast<std::size_t>(length)) != nullptr);
  std::int32_t escapes = 0;
  if (wrap)
    for (std::int32_t i = 0; i < length; ++i) escapes += text[i] == '%' || text[i] == '(' || text[i] == ')';
  std::int32_t needed = length + quotes + 2 + (mode == 3 ? 1 : 0) + (wrap ? 8 + escapes : 0);
  if (needed > capacity) return -1;
  // Built from the end so that the text can be rewritten in place.
  std::int32_t w = needed;
  if (wrap) text[--w] = ')';
  if (mode == 3) text[--w] = 'n';
  text[--w] = q;
  for (std::int32_t i = length - 1; i >= 0; --i) {
    char c = text[i];
    text[--w] = c;
    if (c == q) text[--w] = q;
    if (wrap && (c == '%' || c == '(' || c == ')')) text[--w] = '%';
  }
  text[--w] = q;
  if (wrap) std::memcpy(text, "%nrstr(", 7);
  return needed;
}

namespace {

// The positional list of a text whose directives number their arguments
// with "#n". Every slot of every directive is an entry, in text order; "#n"
// numbers the slot that follows it and any other slot takes the previous
// number plus 1 (the first takes 1). Entry number n holds the n-th argument
// given, so entries of one number share a value. A text without "#" is left
// to the sequential reading (positional false). Answers false for a number
// of 0, a number beyond the arguments given, or more than 48 entries.
bool orderargs(const char* text, std::int32_t length, const argument_list* args, text_argument* list,
               std::int32_t* count_out, bool* positional) {
  std::int32_t count = 0, last = 0;
  *positional = false;
  for (std::int32_t i = 0; i < length;) {
    std::int32_t at = kstrpos(text, i, length, '%');
    if (at < 0 || at + 1 >= length) break;
    if (text[at + 1] == '%') {
      i = at + 2;
      continue;
    }
    const directive d = scan(text, length, at);
    i = d.end;
    *positional = *positional || d.positional;
    for (std::int32_t k = 0; k < d.slot_count; ++k) {
      const std::int32_t number = d.slots[k].number >= 0 ? d.slots[k].number : last + 1;
      last = number;
      if (d.slots[k].number >= 0 && (number < 1 || number > args->count)) return false;
      if (count < MAX_POSITIONAL)  // a number beyond the arguments is refused when it is read
        list[count] = number <= args->count ? args->arguments[number - 1] : text_argument{};
      ++count;
    }
  }
  *count_out = count;
  return !*positional || count <= MAX_POSITIONAL;
}

// What one run of parse reads and writes, for its steps.
struct parse_run {
  string_manager_block* m;
  const char* text;
  std::int32_t length;
  output o;
  number_session ns;
  std::int32_t keep;
  bool final;
  bool system_text;
  const expansion_options* options;
};

// Compile mode: the arguments given, read in order or through the
// positional list, and the bytes the records' texts need.
struct compile_state {
  const argument_list* args = nullptr;
  text_argument positions[MAX_POSITIONAL];
  std::int32_t position_count = 0;
  bool positional = false;
  std::int32_t next_argument = 0;
  std::int32_t bytes = 0;
};

// The directive at `at` copied as it stands (unless its letter is dropped).
void copy_as_is(parse_run& p, const directive& d, std::int32_t at) {
  if (!dropped(p.options, d.letter)) p.o.put(p.text + at, d.end - at);
}

// %T: back by |width| ("-"), forward by |width| ("+"), else on to column
// |width|.
void tab(output& o, const directive& d, std::int32_t width) {
  if (d.minus)
    o.used -= std::min(std::abs(width), o.used);
  else if (d.plus)
    o.blanks(std::abs(width));
  else
    o.blanks(std::abs(width) - 1 - o.used);
}

// %Z: kept as a directive (its width made explicit) until the final
// expansion, which writes the severity word its width selects and ": ".
void put_severity(parse_run& p, const directive& d, std::int32_t at) {
  if (!p.final) {
    std::int32_t w = d.width == UNSPECIFIED ? 3 : d.width;
    char buf[16];
    int n = w > 0 ? std::snprintf(buf, sizeof buf, "%%%dz", w) : 0;
    if (w > 0)
      p.o.put(buf, n);
    else
      copy_as_is(p, d, at);
  } else {
    std::int32_t w = d.width == UNSPECIFIED ? 1 : std::abs(d.width);
    int slot = w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
    static const char* builtin[4] = {"ERROR", "WARNING", "FATAL", "NOTE"};
    if (p.m != nullptr && p.m->words[slot].length > 0)
      p.o.put(p.m->words[slot].text, p.m->words[slot].length);
    else
      p.o.put(builtin[slot], static_cast<std::int32_t>(std::strlen(builtin[slot])));
    p.o.put(": ", 2);
  }
}

// %(&name), %(*name), %(#name): a macro variable's value; "&" shows it as a
// text unless the directive's format is numeric, "*" and "#" always as a
// number. A variable that is missing or not a number is logged.
void put_macro_variable(parse_run& p, const directive& d, std::int32_t name_start, std::int32_t name_length) {
  const char* text = p.text;
  void* anchor = host::xtanch();
  char* value = nullptr;
  std::int32_t value_length = 0;
  status_t st = host::xjsymgc(anchor, text + name_start + 1, name_length - 1, &value, &value_length, 'N', 0);
  if (st_failed(st)) {
    host::xpmlog(TEMPLATE_MESSAGES, MACRO_VARIABLE_NOT_DEFINED, name_length - 1, text + name_start + 1);
    return;
  }
  const bool numeric_format = d.spec_length > 0 && text[d.spec_start] != '$';
  const bool ampersand = text[name_start] == '&';
  if (ampersand && !numeric_format) {
    put_text(p.o, value, value_length, UNSPECIFIED, 'S');
  } else {
    if (ampersand) host::xpmlog(TEMPLATE_MESSAGES, MACRO_VARIABLE_NOT_A_NUMBER, name_length - 1, text + name_start + 1);
    char buf[64];
    std::int32_t n = value_length < 63 ? value_length : 63;
    std::memcpy(buf, value, static_cast<std::size_t>(n));
    buf[n] = '\0';
    char* endp = nullptr;
    double v = std::strtod(buf, &endp);
    resolved_format f;
    std::int32_t w = d.width == UNSPECIFIED ? -12 : -std::abs(d.width);
    if (endp == buf) {
      if (!ampersand) host::xpmlog(TEMPLATE_MESSAGES, MACRO_VARIABLE_NOT_A_NUMBER, name_length - 1, text + name_start + 1);
    } else if (numeric_format && resolve_format(text + d.spec_start, d.spec_length, &f)) {
      fmtdbl(p.o, v, d.width == UNSPECIFIED && f.width > 0 ? -f.width : w,
             d.precision == UNSPECIFIED && f.width > 0 ? f.decimals : d.precision, f.handle, p.ns);
    } else {
      fmtdbl(p.o, v, w, d.precision, nullptr, p.ns);
    }
  }
  host::xjsymfr(anchor, value);
}

// %(name): a scalar value of the calling object's collections, the first
// that has one.
void put_collection_scalar(parse_run& p, const directive& d, std::int32_t name_start, std::int32_t name_length) {
  const char* text = p.text;
  status_t st = ST_OK;
  text_handle name =
      add_string(p.m, text + name_start, name_length, text + name_start, name_length, 0, 0, nullptr, 0, 0, true, &st);
  argument_item value{};
  bool found = false;
  for (std::int32_t k = 0; name != nullptr && k < p.options->collection_count && !found; ++k)
    found = !st_failed(qisscvl(&value, p.options->collections[k], name, 1));
  if (found) put_scalar(p.o, value, d, p.m, p.final, p.options, p.ns);
}

// %(...): kept as it stands while directives are kept; macro variables
// only in directive texts the system supplies; scalars when the caller
// gives collections.
void put_named(parse_run& p, const directive& d, std::int32_t at) {
  const char* text = p.text;
  std::int32_t name_start =
      static_cast<std::int32_t>(std::memchr(text + at, '(', static_cast<std::size_t>(d.end - at))
                                    ? static_cast<const char*>(std::memchr(
                                          text + at, '(', static_cast<std::size_t>(d.end - at))) -
                                          text + 1
                                    : d.end);
  std::int32_t name_length = d.end - 1 - name_start;
  if (p.keep != 0)
    copy_as_is(p, d, at);
  else if (name_length > 1 && (text[name_start] == '&' || text[name_start] == '*' || text[name_start] == '#') &&
           p.system_text)
    put_macro_variable(p, d, name_start, name_length);
  else if (name_length > 0 && std::strchr("+&*#", text[name_start]) == nullptr && p.m != nullptr &&
           p.options != nullptr && p.options->collections != nullptr)
    put_collection_scalar(p, d, name_start, name_length);
}

// A directive that takes no argument: %T, %Z and %(...) are expanded, any
// other is copied as it stands.
void put_plain(parse_run& p, const directive& d, std::int32_t at) {
  if (d.letter == 'T') {
    if (d.width == UNSPECIFIED)
      copy_as_is(p, d, at);
    else
      tab(p.o, d, d.width);
  } else if (d.letter == 'Z') {
    put_severity(p, d, at);
  } else if (d.letter == '(') {
    put_named(p, d, at);
  } else {
    copy_as_is(p, d, at);
  }
}

// The value of a "@" directive read through its pointer, typed by the
// directive's letter.
text_argument read_through(const directive& d, const void* at) {
  text_argument a{};
  switch (d.letter) {
    case 'E':
    case 'F':
    case 'G':
      a.type = 5, std::memcpy(&a.d, at, 8);
      break;
    case 'S':
    case 'B':
    case 'V':
    case 'U':
    case 'Y':
    case 'O':
    case 'P':
      a.type = 6, a.length = -1, std::memcpy(&a.p, at, sizeof a.p);
      break;
    case 'K':
      a.type = 66, std::memcpy(&a.p, at, sizeof a.p);
      break;
    default:
      a.type = 3, std::memcpy(&a.i, at, 4);
      break;
  }
  return a;
}

// Stores the directive's value in its record, checked against the type
// the letter takes; texts add to bytes. False: the argument does not fit.
bool compile_value(const directive& d, const text_argument& a, argument_record* r, std::int32_t& bytes) {
  switch (d.letter) {
    case 'E':
    case 'F':
    case 'G':
      if (a.type != 5) return false;
      r->type = 5, r->value.d = a.d;
      break;
    case 'U':
    case 'Y': {
      // A counted text of 32 characters (256 with L) stored as 34
      // (258) bytes, or a 64-byte three-part name record.
      // The argument must say it holds that many bytes.
      std::int32_t n = d.letter == 'Y' ? 64 : d.long_flag ? 258 : 34;
      if (a.type != 6 || a.p == nullptr || a.length < n) return false;
      r->type = -20;
      r->value.counted.length = static_cast<std::int16_t>(n);
      r->value.counted.text = static_cast<const char*>(a.p);
      bytes = (bytes + 3) / 4 * 4 + n;
      break;
    }
    case 'S':
    case 'B':
    case 'V':
    case 'O':
    case 'P': {
      if (a.type != 6) return false;
      const char* t = static_cast<const char*>(a.p);
      std::int32_t n = a.length >= 0 ? a.length : (t != nullptr ? kiv::wzstlen(t) : 0);
      std::int32_t cap = d.precision != UNSPECIFIED && d.precision > 0 ? d.precision
                         : d.width != UNSPECIFIED && d.width != 0      ? std::abs(d.width)
                                                                       : n;
      if (cap < n) n = cap;
      if (n > 4000) n = 4000;
      r->type = 20;
      r->value.counted.length = static_cast<std::int16_t>(n);
      r->value.counted.text = t;
      bytes += n;
      break;
    }
    case 'K':
      if (a.type != 66) return false;
      r->type = 66, r->value.p = a.p;
      break;
    default:
      if (a.type != 3 && a.type != 4) return false;
      r->type = static_cast<std::int16_t>(a.type), r->value.i = a.i;
      break;
  }
  return true;
}

// Compiles a directive into its record: the values of its slots (from the
// positional list, or the next arguments given), its format, its width and
// precision (given, or read through "@"), and its value. False: the
// arguments do not fit the directive (the whole parse answers -1).
bool compile_record(parse_run& p, compile_state& c, const directive& d, std::int32_t first_slot, bool carrier,
                    argument_record* r) {
  string_manager_block* m = p.m;
  *r = argument_record{};
  r->format = 0xFFFF;
  r->width = static_cast<std::int16_t>(d.width == UNSPECIFIED ? UNSPECIFIED : std::clamp(d.width, -32767, 32767));
  r->precision =
      static_cast<std::int16_t>(d.precision == UNSPECIFIED ? UNSPECIFIED : std::clamp(d.precision, -32767, 32767));
  // The values of the directive's slots: from the positional list, or
  // the next arguments given.
  text_argument values[MAX_SLOTS];
  for (std::int32_t k = 0; k < d.slot_count; ++k) {
    if (c.positional) {
      if (first_slot + k >= c.position_count) return false;
      values[k] = c.positions[first_slot + k];
    } else {
      if (c.next_argument >= c.args->count) return false;
      values[k] = c.args->arguments[c.next_argument++];
    }
  }
  auto take_slot = [&](char kind, text_argument* a) {
    for (std::int32_t k = 0; k < d.slot_count; ++k)
      if (d.slots[k].kind == kind) return *a = values[k], true;
    return false;
  };
  text_argument a{};
  if (d.spec_argument) {
    if (!take_slot(SLOT_SPEC, &a) || a.type != 6 || a.p == nullptr) return false;
    const char* spec = static_cast<const char*>(a.p);
    std::int32_t n = a.length >= 0 ? a.length : kiv::wzstlen(spec);
    std::int32_t index = add_format(m, 0, spec, n > 32 ? 32 : n);
    if (index >= 0) r->format = static_cast<std::uint16_t>(index);
  } else if (d.spec_length > 0) {
    std::int32_t index = add_format(m, 0, p.text + d.spec_start, d.spec_length > 32 ? 32 : d.spec_length);
    if (index >= 0) r->format = static_cast<std::uint16_t>(index);
  }
  // "@" takes a pointer to the values it stands for: the int of each
  // "*" that follows it, in order, then the directive's own value.
  const unsigned char* through = nullptr;
  auto take_pointer = [&] {
    if (!take_slot(SLOT_POINTER, &a) || a.type != 17 || a.p == nullptr) return false;
    through = static_cast<const unsigned char*>(a.p);
    return true;
  };
  if ((d.width_indirect || d.precision_indirect) && !take_pointer()) return false;
  auto take_int = [&](bool indirect, char kind, std::int16_t* target) {
    std::int32_t v = 0;
    if (indirect) {
      std::memcpy(&v, through, 4);
      through += 4;
    } else {
      if (!take_slot(kind, &a) || (a.type != 3 && a.type != 4)) return false;
      v = a.i;
    }
    *target = static_cast<std::int16_t>(std::clamp(v, -32767, 32767));
    return true;
  };
  if (d.width_from_argument && !take_int(d.width_indirect, SLOT_WIDTH, &r->width)) return false;
  if (d.precision_from_argument && !take_int(d.precision_indirect, SLOT_PRECISION, &r->precision)) return false;
  if (r->precision >= 100) {
    // A host format reference: the record keeps the decimals and the
    // format table row of the reference's description.
    std::int32_t index = add_format(m, r->precision - r->precision % 100, nullptr, 0);
    r->precision = static_cast<std::int16_t>(r->precision % 100);
    r->format = index >= 0 ? static_cast<std::uint16_t>(index) : 0xFFFF;
  }
  if (carrier) {
    r->type = 0;
    return true;
  }
  if (d.indirect && through == nullptr && !take_pointer()) return false;
  if (!d.indirect && !take_slot(SLOT_VALUE, &a)) return false;
  // The value is read through the pointer argument.
  if (d.indirect) a = read_through(d, through);
  return compile_value(d, a, r, c.bytes);
}

// %K: a nested text expanded in place; a negative width pads it on the
// left to |width|.
void put_nested(parse_run& p, const argument_record* r, std::int32_t width) {
  output& o = p.o;
  auto h = static_cast<text_handle>(r->value.p);
  std::int32_t before = o.used;
  o.used += expand(h, o.base + o.used, o.capacity - o.used, p.final, p.keep < 0, p.options);
  if (width != UNSPECIFIED && width < 0 && o.used - before < -width) {
    std::int32_t n = o.used - before, pad = std::min(-width - n, o.capacity - o.used);
    std::memmove(o.base + before + pad, o.base + before, static_cast<std::size_t>(n));
    std::memset(o.base + before, ' ', static_cast<std::size_t>(pad));
    o.used += pad;
  }
}

// %Q: a statement position as "line:column", or in words with a width
// other than 1 (a positive or no width first translates it through the
// host).
void put_location(parse_run& p, std::int32_t v, std::int32_t width) {
  string_manager_block* m = p.m;
  if (width == UNSPECIFIED || width > 0) v = host::xhqtrl(nullptr, v);
  if (v == 0) {
    static const char none[] = "<no line/column information available>";
    p.o.put(none, sizeof none - 1);
    return;
  }
  std::int32_t line = v / 256, column = v - line * 256;
  char buf[96];
  int n;
  if (width == UNSPECIFIED || width == 1) {
    n = std::snprintf(buf, sizeof buf, "%d:%d", line, column);
  } else {
    auto word = [&](int slot, const char* builtin) {
      return m != nullptr && m->words[slot].length > 0 ? std::string(m->words[slot].text, m->words[slot].length)
                                                       : std::string(builtin);
    };
    n = std::snprintf(buf, sizeof buf, "%s %d %s %d", word(4, "line").c_str(), line, word(5, "column").c_str(),
                      column);
  }
  p.o.put(buf, n);
}

// Expands a directive from its record: the directive's own width and
// precision win over the record's unless they came from arguments, and its
// {...} format (else the record's) gives the missing ones.
void expand_record(parse_run& p, const directive& d, std::int32_t at, const argument_record* r) {
  output& o = p.o;
  std::int32_t width = r->width == UNSPECIFIED ? UNSPECIFIED : r->width;
  if (!d.width_from_argument && d.width != UNSPECIFIED) width = d.width;
  std::int32_t precision = r->precision;
  if (!d.width_from_argument && d.precision != UNSPECIFIED) precision = d.precision;
  // The directive's format: its {...} text, else its record's.
  resolved_format format;
  bool formatted = false;
  if (d.spec_length > 0) {
    formatted = resolve_format(p.text + d.spec_start, d.spec_length, &format);
  } else if (r->format != 0xFFFF) {
    const char* spec = nullptr;
    std::int32_t n = format_specification(p.m, r->format, &spec);
    formatted = resolve_format(spec, n, &format);
  }
  if (formatted) {
    if (width == UNSPECIFIED && format.width > 0) width = format.width;
    if (precision == UNSPECIFIED && format.width > 0) precision = format.decimals;
  }
  const bool number_format = formatted && !format.character, text_format = formatted && format.character;
  switch (d.letter) {
    case 'C':
    case 'D':
    case 'I':
    case 'X':
      fmtint(o, r->value.i, width, precision, d.letter, number_format ? format.handle : nullptr, p.ns);
      break;
    case 'E':
    case 'F':
    case 'G':
    {
      // E asks for scientific notation (negative decimals), G for the
      // best fit (99); a host format reference is passed on as it is.
      std::int32_t dp = precision;
      if (d.letter == 'E' && dp < 100) dp = dp == UNSPECIFIED ? -2 : -dp;
      if (d.letter == 'G' && (dp == UNSPECIFIED || dp < 99)) dp = 99;
      fmtdbl(o, r->value.d, width, dp, number_format ? format.handle : nullptr, p.ns);
      break;
    }
    case 'S':
    case 'B':
      if (text_format) {
        std::int32_t n = r->value.counted.length;
        if (d.letter == 'B') n = part_length(r->value.counted.text, n);
        put_formatted(o, r->value.counted.text, n, width, precision, format);
        break;
      }
      put_text(o, r->value.counted.text, r->value.counted.length, width, d.letter);
      break;
    case 'V':
      put_text(o, r->value.counted.text, r->value.counted.length, width, d.letter);
      break;
    case 'U': {
      const auto* counted = reinterpret_cast<const std::uint8_t*>(r->value.counted.text);
      if (counted == nullptr) break;
      // The count is capped at the record's room: 32 characters, 256 with L.
      std::int32_t n = counted[0] | (counted[1] << 8), room = d.long_flag ? 256 : 32;
      if (n > room) n = room;
      const char* t = reinterpret_cast<const char*>(counted + 2);
      if (d.long_flag)
        o.put(t, n);
      else
        put_text(o, t, n, width, 'V');
      break;
    }
    case 'Y':
      if (r->value.counted.text != nullptr)
        put_three_part(o, reinterpret_cast<const std::uint8_t*>(r->value.counted.text), width);
      break;
    case 'K':
      put_nested(p, r, width);
      break;
    case 'Q':
      put_location(p, r->value.i, width);
      break;
    case 'T':
      tab(o, d, width);
      break;
    default:
      copy_as_is(p, d, at);
      break;
  }
}

}  // namespace

// One pass over a directive text: literal text is copied, and each
// directive compiled into the next record (compile mode: args given) and,
// when there is an output, expanded. Answers the bytes the records' texts
// need, or -1 when the arguments do not fit the directives.
std::int32_t parse(string_manager_block* m, const char* text, std::int32_t length, argument_record* records,
                   std::int32_t* record_count, char* out_base, std::int32_t capacity,
                   std::int32_t* out_length, const argument_list* args, std::int32_t keep, bool final,
                   bool system_text, const expansion_options* options) {
  parse_run p{m, text, length, output{out_base, out_base == nullptr ? 0 : capacity}, session_of(m), keep, final,
              system_text, options};
  output& o = p.o;
  compile_state c;
  c.args = args;
  bool compile = args != nullptr;
  std::int32_t available = compile ? MAX_RECORDS : (record_count != nullptr ? *record_count : 0);
  std::int32_t used_records = 0, slot_cursor = 0;
  if (compile && std::memchr(text, '#', static_cast<std::size_t>(length)) != nullptr &&
      !orderargs(text, length, args, c.positions, &c.position_count, &c.positional))
    return -1;
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t at = kstrpos(text, i, length, '%');
    if (at < 0) at = length;
    o.put(text + i, at - i);
    if (at >= length) break;
    if (at + 1 >= length) {
      o.put("%", 1);
      break;
    }
    if (text[at + 1] == '%') {
      if (!final)
        o.put("%%", 2);
      else
        o.put(keep > 0 ? "%%" : "%", keep > 0 ? 2 : 1);
      i = at + 2;
      continue;
    }
    directive d = scan(text, length, at);
    i = d.end;
    // Every slot of every directive is an entry of the positional list,
    // whether or not the directive is expanded.
    const std::int32_t first_slot = slot_cursor;
    slot_cursor += d.slot_count;
    if (!d.complete) {
      copy_as_is(p, d, at);
      continue;
    }
    bool carrier = (d.letter == 'T' || d.letter == 'Z') && d.width_from_argument;
    if (!takes_argument(d.letter) && !carrier) {
      put_plain(p, d, at);
      continue;
    }
    if (d.letter == 'Y' && !(d.width != UNSPECIFIED && d.width >= 1 && d.width <= 7) &&
        !d.width_from_argument) {
      copy_as_is(p, d, at);
      continue;
    }
    if (!compile && used_records >= available) {
      copy_as_is(p, d, at);
      continue;
    }
    if (compile && used_records >= MAX_RECORDS) {
      copy_as_is(p, d, at);
      continue;
    }
    argument_record* r = &records[used_records++];
    if (compile && !compile_record(p, c, d, first_slot, carrier, r)) return -1;
    if (out_base == nullptr) continue;
    expand_record(p, d, at, r);
  }
  if (record_count != nullptr) *record_count = used_records;
  if (out_length != nullptr) *out_length = o.used;
  return c.bytes;
}

}  // namespace qis
