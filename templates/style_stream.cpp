// Restoring a style: the template base reads its section of "_def_", then
// the style's own section follows in the same stream, then the inheritance
// between elements and the references between them are settled.
//
// Same cursor rules as the base section (definition_stream.cpp): a u16 or
// s16 at the next 2-aligned offset, a u32 or double at the next 4-aligned
// one, a byte where the cursor stands; a text is a u16 index into the
// template's "_strings_" table. Section of TEMPLATE.STYLE, ended by 614:
//
//   tag   payload                          effect
//   628   u32 A, u32 D, u32 ignored        A + D zeroed records: A in front of the
//                                          attributes list, D in front of the deferred list
//   622   A records, then D records        fills the records of the last 628
//   1649  text                             the from name
//   613   u32 ignored, u32 replace flag
//   614   none                             end of the section
//
// Record: s16 k (kind |k|; k < 0: v names the attribute by name), u8 local
// flag, u16 v (string index of the name, or the attribute id). Then by kind:
//   1 REF         text element, s16 a (>= 0: string index of the attribute
//                 name; < 0: attribute id -a), u16 ignored, s16 sub-kind;
//                 sub-kind 5: u32 S, u32 n, n chunks of {u32 length, bytes}
//                 joined into S bytes whose bytes 4.. hold a stored WHERE tree
//   2 COLOR       text, u16 marker; marker 0 or 99: u16 red, green, blue
//   3 FONT        text face, text size, double size, s16 unit, weight, style, width
//   4 DIMENSION   double, text, s16 unit
//   5 TEXT        text, u8 flag
//   6 BOOLEAN, 7 JUST, 8 WEIGHT, 9 FONT_STYLE, 10 FONT_WIDTH   s16 value
//   11 TEXT_REF   text
//   12 EMPTY and any other kind: nothing
// Any other tag ends the section as damaged; what was read is still settled.
#include <cstring>
#include <string>

#include "host/host_functions.h"
#include "host/ids.h"
#include "host/kernel_environment.h"
#include "host/kernel_text.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/qis_table.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/types.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "runtime/methods.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "templates/colours.h"
#include "templates/definition_stream.h"
#include "templates/style_inheritance.h"
#include "templates/style_template.h"
#include "templates/style_values.h"

namespace qis {

using tmpl::style_attribute;

namespace {

constexpr std::uint16_t TAG_FROM_NAME = 1649;
constexpr std::uint16_t TAG_REPLACE = TAG_SKIP;  // 613 in the style's section
constexpr std::int32_t LOCATION_MAX = 1024;
constexpr std::uint32_t LEAST_RECORD_BYTES = 5;  // s16 kind, flag byte, u16 value
constexpr char TEXTURE_MARKER[] = "!TEXTURELOC";
constexpr std::int32_t TEXTURE_MARKER_LENGTH = 11;
constexpr char ROOT_MARKER[] = "!KIVROOT";
constexpr std::int32_t ROOT_MARKER_LENGTH = 8;
constexpr std::int32_t STYLE_FLAG_BIT = 64;

struct section {
  style_block* s;
  tag_stream* stream;
  string_table_record* table;
  void* manager;
  bool located;          // a resolved texture location was formed
  std::string location;  // ... and this is it
  style_attribute* pending = nullptr;
  std::uint32_t attributes = 0, deferred = 0;
};

status_t read_s16(tag_stream* st, std::int32_t* out) {
  std::uint16_t v = 0;
  status_t s = read_u16(st, &v);
  *out = static_cast<std::int16_t>(v);
  return s;
}

status_t read_text(section& c, text_handle* out) {
  std::uint16_t index = 0;
  *out = nullptr;
  if (status_t st = read_u16(c.stream, &index); st_failed(st)) return st;
  return qisrstr(c.table, out, index);
}

status_t text_of(section& c, text_handle h, const char** t, std::int32_t* n) {
  *t = nullptr;
  *n = 0;
  if (h == nullptr) return ST_OK;
  return qissraw(c.manager, h, t, n);
}

// KIVROOT and the TEXTURELOC option, read afresh for each restore.
void form_location(section& c) {
  char option[LOCATION_MAX];
  std::int32_t n = 0;
  if (st_failed(host::xoptcgt("TEXTURELOC", option, LOCATION_MAX, &n)) || n <= 0) return;
  if (n > LOCATION_MAX) n = LOCATION_MAX;
  char upper[LOCATION_MAX];
  std::memcpy(upper, option, static_cast<std::size_t>(n));
  host::wzstrup(upper, n);
  c.located = true;
  if (n >= ROOT_MARKER_LENGTH && std::memcmp(upper, ROOT_MARKER, ROOT_MARKER_LENGTH) == 0) {
    char root[LOCATION_MAX];
    std::int32_t r = 0;
    if (st_failed(host::wzosvar("KIVROOT", 7, root, LOCATION_MAX, &r)) || r < 0) r = 0;
    c.location.assign(root, static_cast<std::size_t>(r));
    c.location.append(option + ROOT_MARKER_LENGTH, static_cast<std::size_t>(n - ROOT_MARKER_LENGTH));
  } else {
    c.location.assign(option, static_cast<std::size_t>(n));
  }
}

// A text beginning with the texture marker gets the resolved location in
// place of the marker. A result longer than LOCATION_MAX is refused rather
// than cut: a cut path names some other file.
status_t rewrite_texture(section& c, text_handle* h) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (status_t st = text_of(c, *h, &t, &n); st_failed(st)) return st;
  if (t == nullptr || n < TEXTURE_MARKER_LENGTH || std::memcmp(t, TEXTURE_MARKER, TEXTURE_MARKER_LENGTH) != 0)
    return ST_OK;
  std::string out = c.located ? c.location : std::string();
  out.append(t + TEXTURE_MARKER_LENGTH, static_cast<std::size_t>(n - TEXTURE_MARKER_LENGTH));
  if (out.size() > static_cast<std::size_t>(LOCATION_MAX)) return ST_BAD_STREAM;
  text_handle made = qisstxt(c.manager, out.data(), static_cast<std::int32_t>(out.size()));
  if (made == nullptr) return ST_NO_MEMORY;
  *h = made;
  return ST_OK;
}

void to_hex(tmpl::style_colour& col) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::uint8_t v[3] = {col.red, col.green, col.blue};
  col.hex[0] = '#';
  for (int i = 0; i < 3; ++i) {
    col.hex[1 + 2 * i] = digits[v[i] >> 4];
    col.hex[2 + 2 * i] = digits[v[i] & 0xF];
  }
}

status_t read_colour(section& c, style_attribute* r) {
  tmpl::style_colour& col = r->value.colour;
  status_t st = read_text(c, &col.written);
  std::uint16_t marker = 0;
  if (!st_failed(st)) st = read_u16(c.stream, &marker);
  if (st_failed(st)) return st;
  col.marker = static_cast<std::uint8_t>(marker & 0xFF);
  if (marker == 0 || marker == tmpl::COLOUR_UNRESOLVED) {
    std::uint16_t rgb[3] = {};
    for (auto& v : rgb)
      if (st_failed(st = read_u16(c.stream, &v))) return st;
    col.red = static_cast<std::uint8_t>(rgb[0]);
    col.green = static_cast<std::uint8_t>(rgb[1]);
    col.blue = static_cast<std::uint8_t>(rgb[2]);
  } else {
    const char* t = nullptr;
    std::int32_t n = 0;
    if (st_failed(st = text_of(c, col.written, &t, &n))) return st;
    if (t != nullptr && n > 0) {
      std::uint8_t found[16] = {};
      if (tmpl::lookup_colour(t, n, found) != tmpl::CLASS_NONE) {
        col.red = found[8];
        col.green = found[9];
        col.blue = found[10];
      } else {
        col.red = col.green = col.blue = 0;
        col.marker = tmpl::COLOUR_UNRESOLVED;
        std::string blanks(t, static_cast<std::size_t>(n));
        for (char& ch : blanks)
          if (ch == '_') ch = ' ';
        text_handle made = qisstxt(c.manager, blanks.data(), n);
        if (made == nullptr) return ST_NO_MEMORY;
        col.written = made;
      }
    }
  }
  if (col.marker < tmpl::COLOUR_UNRESOLVED) to_hex(col);
  return ST_OK;
}

status_t read_expression(section& c, style_attribute* r) {
  std::uint32_t total = 0, chunks = 0;
  status_t st = read_u32(c.stream, &total);
  if (!st_failed(st)) st = read_u32(c.stream, &chunks);
  if (st_failed(st)) return st;
  // Every byte of the expression comes from the stream.
  if (total < 4 || total > bytes_left(c.stream) || chunks > bytes_left(c.stream) / 4) return ST_BAD_STREAM;
  auto* joined = static_cast<std::uint8_t*>(template_array(&c.s->base, total));
  if (joined == nullptr) return ST_NO_MEMORY;
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    std::uint32_t length = 0;
    if (st_failed(st = read_u32(c.stream, &length))) return st;
    if (length > total - used) return ST_BAD_STREAM;
    if (st_failed(st = read_bytes(c.stream, joined + used, length))) return st;
    used += length;
  }
  task_control_record* owner = host::xmpownr(c.s->base.pool);
  where_node* tree = nullptr;
  st = host::xowrtget(owner, joined + 4, static_cast<std::int32_t>(total - 4), &tree);
  if (!st_failed(st)) st = qisswi(tree, c.table, 0, owner);
  if (st_failed(st)) {
    host::xprrlog(0, st);
    if (tree != nullptr) host::xowrfret(owner, &tree);
    return st;
  }
  r->value.reference.expression = tree;
  return ST_OK;
}

status_t read_record(section& c, style_attribute* r) {
  std::int32_t k = 0;
  std::uint8_t local = 0;
  std::uint16_t v = 0;
  status_t st = read_s16(c.stream, &k);
  if (!st_failed(st)) st = read_byte(c.stream, &local);
  if (!st_failed(st)) st = read_u16(c.stream, &v);
  if (st_failed(st)) return st;
  r->kind = k < 0 ? -k : k;
  r->local = local;
  if (k < 0) {
    if (st_failed(st = qisrstr(c.table, &r->name, v))) return st;
  } else {
    r->id = v;
  }
  tag_stream* s = c.stream;
  switch (r->kind) {
    case tmpl::STYLE_REF: {
      tmpl::style_reference& ref = r->value.reference;
      std::int32_t a = 0, sub = 0;
      std::uint16_t ignored = 0;
      if (st_failed(st = read_text(c, &ref.element)) || st_failed(st = read_s16(s, &a))) return st;
      if (a >= 0) {
        if (st_failed(st = qisrstr(c.table, &ref.attribute, a))) return st;
      } else {
        ref.attribute_id = -a;
      }
      if (st_failed(st = read_u16(s, &ignored)) || st_failed(st = read_s16(s, &sub))) return st;
      ref.sub_kind = sub;
      return sub == 5 ? read_expression(c, r) : ST_OK;
    }
    case tmpl::STYLE_COLOR:
      return read_colour(c, r);
    case tmpl::STYLE_FONT: {
      tmpl::style_font& f = r->value.font;
      std::int32_t unit = 0;
      if (st_failed(st = read_text(c, &f.face)) || st_failed(st = read_text(c, &f.size.text)) ||
          st_failed(st = read_double(s, &f.size.number)) || st_failed(st = read_s16(s, &unit)) ||
          st_failed(st = read_s16(s, &f.weight)) || st_failed(st = read_s16(s, &f.style)) ||
          st_failed(st = read_s16(s, &f.width)))
        return st;
      f.size.unit = unit;
      return text_of(c, f.face, &f.face_text, &f.face_length);
    }
    case tmpl::STYLE_DIMENSION: {
      tmpl::dimension_part& d = r->value.dimension.dimension;
      if (st_failed(st = read_double(s, &d.number)) || st_failed(st = read_text(c, &d.text))) return st;
      return read_s16(s, &d.unit);
    }
    case tmpl::STYLE_TEXT: {
      tmpl::style_text& t = r->value.text;
      if (st_failed(st = read_text(c, &t.text)) || st_failed(st = read_byte(s, &t.flag))) return st;
      if (st_failed(st = rewrite_texture(c, &t.text))) return st;
      return text_of(c, t.text, &t.pointer, &t.length);
    }
    case tmpl::STYLE_BOOLEAN:
    case tmpl::STYLE_JUST:
      return read_s16(s, &r->value.word.value);
    case tmpl::STYLE_WEIGHT:
      return read_s16(s, &r->value.font.weight);
    case tmpl::STYLE_FONT_STYLE:
      return read_s16(s, &r->value.font.style);
    case tmpl::STYLE_FONT_WIDTH:
      return read_s16(s, &r->value.font.width);
    case tmpl::STYLE_TEXT_REF:
      return read_text(c, &r->value.text.text);
    default:
      return ST_OK;
  }
}

status_t read_counts(section& c) {
  std::uint32_t a = 0, d = 0, ignored = 0;
  status_t st = read_u32(c.stream, &a);
  if (!st_failed(st)) st = read_u32(c.stream, &d);
  if (!st_failed(st)) st = read_u32(c.stream, &ignored);
  if (st_failed(st)) return st;
  const std::uint64_t total = static_cast<std::uint64_t>(a) + d;
  // Counts the rest of the stream cannot hold are damage, not a reason to
  // ask the pool for a huge block.
  if (total * LEAST_RECORD_BYTES > bytes_left(c.stream)) return ST_BAD_STREAM;
  c.pending = nullptr;
  c.attributes = c.deferred = 0;
  if (total == 0) return ST_OK;
  auto* records = static_cast<style_attribute*>(
      template_array(&c.s->base, static_cast<std::uint32_t>(total * sizeof(style_attribute))));
  if (records == nullptr) return ST_NO_MEMORY;
  prepend_array(records, a, &c.s->attributes);
  prepend_array(records + a, d, &c.s->deferred);
  c.pending = records;
  c.attributes = a;
  c.deferred = d;
  return ST_OK;
}

status_t read_records(section& c) {
  if (c.pending == nullptr) return ST_FAIL;
  const std::uint32_t total = c.attributes + c.deferred;
  for (std::uint32_t i = 0; i < total; ++i) {
    style_attribute* r = &c.pending[i];
    style_attribute* next = r->next;
    status_t st = read_record(c, r);
    r->next = next;
    if (st_failed(st)) return st;
  }
  c.s->count += c.attributes;
  c.pending = nullptr;
  return ST_OK;
}

status_t read_part(section& c, std::uint16_t tag) {
  switch (tag) {
    case TAG_COUNTS:
      return read_counts(c);
    case TAG_ATTRIBUTES:
      return read_records(c);
    case TAG_FROM_NAME:
      return read_text(c, &c.s->from_name);
    case TAG_REPLACE: {
      std::uint32_t ignored = 0;
      status_t st = read_u32(c.stream, &ignored);
      if (!st_failed(st)) st = read_u32(c.stream, &c.s->replace);
      return st;
    }
    default:
      return ST_BAD_STREAM;
  }
}

status_t read_section(section& c) {
  return read_section_parts(c.stream, [&c](std::uint16_t tag) { return read_part(c, tag); });
}

status_t settle(void* object, style_block* s, const argument_item* items) {
  const bool own_only = items[3].key == KEY_PARENT || s->base.links == nullptr || s->attributes != nullptr;
  if (own_only) {
    if ((s->base.value_bits[STYLE_FLAG_BIT / 8] & bit_mask(STYLE_FLAG_BIT)) == 0) return ST_OK;
    return inherit(object, object, object);
  }
  status_t st = pinherit(object, object);
  if (st_failed(st)) {
    host::xprrlog(0, st);
    return st;
  }
  const session_control_block* session = s->base.base.session;
  if (session == nullptr || (session->flags & KEEP_SOURCE_SWITCH) == 0) {
    auto* table = static_cast<string_table_record*>(items[1].address);
    reference(object, object, table != nullptr ? table->manager : s->base.string_manager);
  }
  return ST_OK;
}

}  // namespace

status_t style_restore_yourself(void* object, const method_context* context, std::int32_t id,
                                std::int32_t count, argument_item* items) {
  if (count < 4 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr)
    return too_few_items(object, id);
  style_block* s = module_block<style_block>(object, context);
  status_t st = ST_OK;
  {
    trace_scope trace(&s->base.base, context->cls, id);
    st = wobmth(object, context->parent, id, count, items);
    if (!st_failed(st)) {
      auto* table = static_cast<string_table_record*>(items[1].address);
      section c{s,     static_cast<tag_stream*>(items[0].address),
                table, table->manager != nullptr ? table->manager : s->base.string_manager,
                false, {}};
      form_location(c);
      st = read_section(c);
      if (!st_failed(st) || st == ST_BAD_STREAM) {
        status_t settled = settle(object, s, items);
        if (!st_failed(st)) st = settled;
      }
    }
  }
  if (st_failed(st) && (st & ST_MASK) != ST_BAD_STREAM) {
    host::xprrlog(0, st);
    st = ST_BAD_STREAM;
  }
  return st;
}

}  // namespace qis
