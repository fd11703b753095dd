// Index metadata records: one header record of type -6 per index of a
// member, so that the engine can rebuild its index definitions when it
// opens the member. yzrsimd stores them when the open's index set changed,
// yzrgimd reads them back into a list of index_definition nodes (or
// rewrites their index ids), yzrfimd frees such a list.
//
// The record (machine order):
//
//   offset  width   field
//   0       4       index id
//   4       2,2     name reference: name-store page, offset (0, 0 for a simple index)
//   8       2       name length (0 for a simple index)
//   10      2       index flags
//   12      2       attribute word A
//   14      2       attribute word B
//   16      2       n, the number of key variables
//   18      2n      key variable numbers, 1-based (members of at most 32767 variables)
//   20      4n      key variable numbers (members of more; bytes 18 and 19 unused)
//
// A stored record is checked before any field is used: n against the
// record's length and the member's variables, every key number against the
// variables, the name against its 32 bytes and the name store's pages.
#include "supio/index_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/kernel_messages.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "host/supervisor_messages.h"
#include "runtime/support/bytes.h"
#include "supio/header_records.h"

namespace recs {

using host::index_definition;
using host::index_key_structure;

namespace {

constexpr std::uint32_t NARROW_HEADER = 18;
constexpr std::uint32_t WIDE_HEADER = 20;
constexpr std::int32_t WIDE_VARIABLES = 32767;

bool wide(const engine_open_block* e) { return e->index_variables > WIDE_VARIABLES; }

// One index metadata record, decoded.
struct metadata {
  std::uint32_t id = 0;
  host::name_reference name{};
  std::uint16_t flags = 0, a = 0, b = 0;
  std::int32_t n = 0;
  std::int32_t keys_offset = 0;
};

std::int32_t key_at(const std::uint8_t* r, const metadata& m, bool is_wide, std::int32_t i) {
  return is_wide ? static_cast<std::int32_t>(kiv::load_u32(r + m.keys_offset + 4 * i))
                 : static_cast<std::int16_t>(kiv::load_u16(r + m.keys_offset + 2 * i));
}

status_t decode(const std::uint8_t* r, std::int32_t length, const engine_open_block* e,
                std::int32_t variables, metadata& m) {
  const bool is_wide = wide(e);
  if (r == nullptr || length < static_cast<std::int32_t>(NARROW_HEADER)) return host::RS_FORMAT;
  m.id = kiv::load_u32(r);
  m.name.page = static_cast<std::int16_t>(kiv::load_u16(r + 4));
  m.name.offset = static_cast<std::int16_t>(kiv::load_u16(r + 6));
  m.name.length = kiv::load_u16(r + 8);
  m.flags = kiv::load_u16(r + 10);
  m.a = kiv::load_u16(r + 12);
  m.b = kiv::load_u16(r + 14);
  m.n = static_cast<std::int16_t>(kiv::load_u16(r + 16));
  m.keys_offset = static_cast<std::int32_t>(is_wide ? WIDE_HEADER : NARROW_HEADER);
  const std::int64_t need = m.keys_offset + static_cast<std::int64_t>(m.n) * (is_wide ? 4 : 2);
  if (m.n < 1 || need > length || (variables > 0 && m.n > variables) || m.name.length > host::INDEX_NAME_MAX)
    return host::RS_FORMAT;
  for (std::int32_t i = 0; i < m.n; ++i) {
    const std::int32_t k = key_at(r, m, is_wide, i);
    if (k < 1 || (variables > 0 && k > variables)) return host::RS_FORMAT;
  }
  return ST_OK;
}

// The address of a name in the name store, when the reference lies in it.
// A member whose records pass through a transform keeps its names in the
// transform's form: the store hands back a readable copy of the same
// length, or the name cannot be read.
const char* locate(record_layer_handle* h, const host::name_reference& ref) {
  if (h->name_pages == nullptr && host::yzsrdsp(h) != ST_OK) return nullptr;
  if (h->name_pages == nullptr || ref.page < 0 || ref.page >= h->name_page_count || ref.offset < 0 ||
      static_cast<std::uint32_t>(ref.offset) + ref.length > h->shared->page_size)
    return nullptr;
  const std::uint8_t* address = h->name_pages[ref.page] + ref.offset;
  if ((h->shared->transform_flags & host::TF_TRANSFORM) == 0) return reinterpret_cast<const char*>(address);
  std::int32_t length = ref.length;
  const std::uint8_t* readable = nullptr;
  if (host::yzstmps(h, address, &length, 1, &readable) != ST_OK || readable == nullptr || length != ref.length)
    return nullptr;
  return reinterpret_cast<const char*>(readable);
}

bool same_index(const index_key_structure* x, const metadata& m, const char* name, const std::uint8_t* r,
                bool is_wide) {
  if (x->key_count == 1 || m.n == 1)
    return x->key_count == 1 && m.n == 1 && x->keys != nullptr && x->keys[0] == key_at(r, m, is_wide, 0);
  return name != nullptr && x->name_length == static_cast<std::int16_t>(m.name.length) &&
         std::memcmp(x->name, name, m.name.length) == 0;
}

// A debug line on the open's log, written only while the engine's debug
// word is on.
void debug_line(record_layer_handle* h, const char* text) {
  if (h->file_block == nullptr || h->file_block->debug_word == 0) return;
  char line[300];
  const int n = std::snprintf(line, sizeof line, "ERROR: %s.", text);
  host::ypsnlog(h->open_record != nullptr ? h->open_record->log : nullptr, line, n < 0 ? 0 : n);
}

// A debug line with one number in it.
void debug_number(record_layer_handle* h, const char* format, long value, long second = 0) {
  if (h->file_block == nullptr || h->file_block->debug_word == 0) return;
  char text[200];
  std::snprintf(text, sizeof text, format, value, second);
  debug_line(h, text);
}

std::uint16_t variable_flags(const host::host_open_record* open, std::int32_t v) {
  if (open->variable_descriptors == nullptr || v < 0 || v >= open->variable_count) return 0;
  return kiv::load_u16(open->variable_descriptors + static_cast<std::size_t>(v) * host::VARIABLE_DESCRIPTOR_SIZE + 8);
}

// Header-record requests of this file: owner, code, and what they carry.
status_t header_call(host::host_open_record* open, std::uint16_t code, std::int32_t type = 0,
                     std::uint16_t sub = 0, std::uint8_t* record = nullptr, std::int32_t length = 0,
                     header_record_request* out = nullptr, const char* text = "") {
  header_record_request q{};
  q.open = open;
  q.code = code;
  q.type = type;
  q.sub_code = sub;
  q.record = record;
  q.length = length;
  status_t st = callyzr(&q, text);
  if (out != nullptr) *out = q;
  return st;
}

}  // namespace

status_t callyzr(header_record_request* q, const char* text) {
  status_t st = yzrhset(q);
  if (st != ST_OK && text != nullptr && *text != 0) debug_line(q->open->engine->handle, text);
  return st;
}

namespace {

// The statuses of one metadata write: the first positive answer of the
// header service (a note the caller gets when nothing failed), its last
// answer, and a failure of this routine's own (a bad record, no memory).
struct write_statuses {
  status_t kept = ST_OK;
  status_t last = ST_OK;
  status_t failure = ST_OK;
  // Takes one answer of the header service; true when it failed.
  bool keep(status_t st) {
    last = st;
    if (kept == ST_OK && st > 0) kept = st;
    return st_failed(st);
  }
  bool failed() const { return st_failed(failure) || st_failed(last); }
};

// Existing records: deleted indexes lose theirs, changed ones are rewritten
// in place, and every record must match an index. True when the write goes
// on.
bool review_records(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                    write_statuses& w) {
  const bool is_wide = wide(e);
  if (w.keep(header_call(open, host::HDR_POINT, host::HDR_INDEX_METADATA_TYPE, host::HDR_SUB_BEFORE_FIRST)))
    return false;
  for (;;) {
    header_record_request q{};
    status_t st = header_call(open, host::HDR_NEXT, 0, 0, nullptr, 0, &q);
    if (st == host::RS_END) break;
    if (w.keep(st)) break;
    metadata m;
    if (st_failed(w.failure = decode(q.record, q.length, e, open->variable_count, m))) break;
    const char* name = m.n == 1 ? nullptr : locate(h, m.name);
    if (m.n > 1 && name == nullptr) {
      w.failure = host::RS_FORMAT;
      break;
    }
    index_key_structure** link = &e->deleted_indexes;
    while (*link != nullptr && !same_index(*link, m, name, q.record, is_wide)) link = &(*link)->next;
    if (*link != nullptr) {
      const bool no_lock = (h->lock_bits & host::HL_NO_MEMBER_LOCK) != 0;
      h->lock_bits |= host::HL_NO_MEMBER_LOCK;
      st = header_call(open, host::HDR_DELETE);
      if (!no_lock) h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_NO_MEMBER_LOCK);
      if (w.keep(st)) break;
      if (m.n > 1 && w.keep(host::yzsdelt(h, &m.name))) break;
      *link = (*link)->next;  // the engine's node leaves the chain
      continue;
    }
    index_key_structure* x = e->indexes;
    while (x != nullptr && !same_index(x, m, name, q.record, is_wide)) x = x->next;
    if (x == nullptr) {
      // The substitution names the index: its variable number, or its name.
      if (m.n == 1) {
        char number[12];
        const int len = std::snprintf(number, sizeof number, "%d", key_at(q.record, m, is_wide, 0));
        host::wrmksub(1, number, len, nullptr, 0);
        w.failure = host::RS_NO_SIMPLE_INDEX;
      } else {
        host::wrmksub(1, name, m.name.length, nullptr, 0);
        w.failure = host::RS_NO_COMPOSITE_INDEX;
      }
      break;
    }
    if ((x->state & host::IK_CHANGED) != 0) {
      kiv::store_u16(q.record + 10, x->flags);
      if (x->descriptor != nullptr && x->descriptor->attributes != nullptr)
        kiv::store_u16(q.record + 14, x->descriptor->attributes->attribute_b);
      header_record_request later{};
      later.open = open;
      later.code = host::HDR_UPDATE_LATER;
      if (w.keep(yzrhset(&later))) break;
    }
  }
  return !w.failed();
}

// One new index's record: its id, name reference, flags, attributes and
// key list. A key list that does not fit a header page is stored without
// keys (n = 0), with a debug note.
status_t add_index_record(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                          index_key_structure* x, write_statuses& w) {
  const bool is_wide = wide(e);
  const std::uint32_t header = is_wide ? WIDE_HEADER : NARROW_HEADER;
  std::uint32_t length = header + static_cast<std::uint32_t>(x->key_count) * (is_wide ? 4u : 2u);
  std::int32_t keys = x->key_count;
  std::uint32_t room = length;
  const std::uint32_t limit = h->shared->page_size > 56 ? h->shared->page_size - 56 : 0;
  if (length > limit) {
    if (h->file_block != nullptr && h->file_block->debug_word != 0) {
      char line[120];
      const int n = std::snprintf(line, sizeof line,
                                  "YZRSIMD: Reclen (%ld) > pagesize (%ld). Index header record truncated.",
                                  static_cast<long>(length), static_cast<long>(limit));
      host::ypsnlog(h->open_record != nullptr ? h->open_record->log : nullptr, line, n < 0 ? 0 : n);
    }
    keys = 0;
    length = header;
    room = 20;
  }
  host_pool* p = pool();
  auto* r = p == nullptr ? nullptr : static_cast<std::uint8_t*>(p->allocate(p, room, POOL_ZERO_FILL));
  if (r == nullptr) return w.failure = ST_NO_MEMORY;
  std::memset(r, 0, room);
  host::name_reference ref{};
  status_t st = ST_OK;
  if (x->key_count > 1) {
    st = host::yzsadds(h, x->name, x->name_length, &ref);
    ref.length = static_cast<std::uint16_t>(x->name_length);
  }
  if (!st_failed(st)) {
    kiv::store_u32(r, x->descriptor != nullptr ? x->descriptor->id : 0);
    kiv::store_u16(r + 4, static_cast<std::uint16_t>(ref.page));
    kiv::store_u16(r + 6, static_cast<std::uint16_t>(ref.offset));
    kiv::store_u16(r + 8, ref.length);
    kiv::store_u16(r + 10, x->flags);
    if (x->descriptor != nullptr && x->descriptor->attributes != nullptr) {
      kiv::store_u16(r + 12, x->descriptor->attributes->attribute_a);
      kiv::store_u16(r + 14, x->descriptor->attributes->attribute_b);
    }
    kiv::store_u16(r + 16, static_cast<std::uint16_t>(keys));
    for (std::int32_t i = 0; i < keys; ++i) {
      if (is_wide)
        kiv::store_u32(r + WIDE_HEADER + 4 * i, static_cast<std::uint32_t>(x->keys[i]));
      else
        kiv::store_u16(r + NARROW_HEADER + 2 * i, static_cast<std::uint16_t>(x->keys[i]));
    }
    st = header_call(open, host::HDR_ADD, host::HDR_INDEX_METADATA_TYPE, 0, r, static_cast<std::int32_t>(length),
                     nullptr, "ADDing extended header record in yzrsimd().");
  }
  p->release(p, r, room, 0);
  return st;
}

// New indexes get their records. True when the write goes on.
bool add_new_records(host::host_open_record* open, engine_open_block* e, record_layer_handle* h,
                     write_statuses& w) {
  for (index_key_structure* x = e->indexes; x != nullptr; x = x->next) {
    if ((x->state & host::IK_NEW) == 0) continue;
    if (x->key_count < 1 || x->key_count > WIDE_VARIABLES || x->name_length < 0 ||
        x->name_length > host::INDEX_NAME_MAX || x->keys == nullptr) {
      w.failure = host::RS_FORMAT;
      break;
    }
    status_t st = add_index_record(open, e, h, x, w);
    if (st_failed(w.failure) || w.keep(st)) break;
    x->state = static_cast<std::uint16_t>(x->state & ~host::IK_NEW);
  }
  return !w.failed();
}

}  // namespace

extern "C" status_t yzrsimd(host::host_open_record* open) {
  if (open == nullptr || open->engine == nullptr || open->engine->handle == nullptr)
    return host::RS_NO_SHARED_BLOCK;
  engine_open_block* e = open->engine;
  record_layer_handle* h = e->handle;
  bool started = false;
  if ((h->request_state & host::RQ_HEADERS_ON) == 0) {
    status_t st = header_call(open, host::HDR_INIT, 0, 0, nullptr, 0, nullptr,
                              "Initializing header record processing in yzrsimd.");
    if (st_failed(st)) return st;
    started = true;
  }
  write_statuses w;
  const bool reviewed =
      (e->deleted_indexes == nullptr && (e->flags & host::EF_INDEXES_CHANGED) == 0) || review_records(open, e, h, w);
  if (reviewed && add_new_records(open, e, h, w)) e->flags &= ~host::EF_INDEX_DEFINITIONS;
  if (started) {
    status_t st = header_call(open, host::HDR_TERM, 0, 0, nullptr, 0, nullptr,
                              "Terminating header record processing in yzrsimd().");
    w.last = st_failed(w.last) ? w.last : st;
  }
  status_t result = st_failed(w.failure) ? w.failure
                    : st_failed(w.last)  ? w.last
                    : w.kept != ST_OK    ? w.kept
                                         : w.last;
  if (st_failed(result) && result != host::RS_FORMAT) h->shared->state |= host::MS_DAMAGED;
  return result;
}

extern "C" status_t yzrfimd(host::host_open_record*, index_definition* list) {
  host_pool* p = pool();
  while (list != nullptr && p != nullptr) {
    index_definition* next = list->next;
    if (list->keys != nullptr) p->release(p, list->keys, 4u * static_cast<std::uint32_t>(list->key_count), 0);
    p->release(p, list, sizeof(index_definition), 0);
    list = next;
  }
  return ST_OK;
}

namespace {

// Repair of the stored records while they are read: one byte per variable,
// 0x01 the variable says it has a simple index, 0x02 that it is a
// composite key, 0x04 a simple-index record was found for it, 0x08 a
// composite record uses it.
constexpr std::uint8_t RV_SIMPLE_FLAG = 0x01, RV_COMPOSITE_FLAG = 0x02, RV_SIMPLE_SEEN = 0x04,
                       RV_COMPOSITE_SEEN = 0x08;

// Deletes the record the walk stands on (the open has the member to itself
// while it repairs).
status_t delete_current(host::host_open_record* open, record_layer_handle* h, std::int64_t number) {
  const bool no_lock = (h->lock_bits & host::HL_NO_MEMBER_LOCK) != 0;
  h->lock_bits |= host::HL_NO_MEMBER_LOCK;
  status_t st = header_call(open, host::HDR_DELETE);
  if (!no_lock) h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_NO_MEMBER_LOCK);
  if (st != ST_OK) debug_number(h, "Can't delete YZRIXMD_HD rec for index #%ld in yoefixi", static_cast<long>(number));
  return st;
}

// What the repair does with one stored record: keep it (possibly after
// updating its flags in place) or delete it. Marks the variables it uses.
status_t repair_record(host::host_open_record* open, record_layer_handle* h, header_record_request& q,
                       std::uint8_t* seen, bool drop_composite, std::int64_t number, bool& keep) {
  engine_open_block* e = open->engine;
  const std::int32_t variables = open->variable_count;
  metadata m;
  keep = false;
  // A record that is not a sound index record of this member goes.
  if (q.type != host::HDR_INDEX_METADATA_TYPE || st_failed(decode(q.record, q.length, e, variables, m)))
    return delete_current(open, h, number);
  const bool is_wide = wide(e);
  if (m.n == 1) {
    const std::int32_t v = key_at(q.record, m, is_wide, 0) - 1;
    seen[v] |= RV_SIMPLE_SEEN;
    if ((seen[v] & RV_SIMPLE_FLAG) == 0)
      debug_number(h, "Terse TSIMP flag off for index #%ld in yzrgimd", static_cast<long>(number));
  } else {
    for (std::int32_t i = 0; i < m.n; ++i) {
      const std::int32_t v = key_at(q.record, m, is_wide, i) - 1;
      seen[v] |= RV_COMPOSITE_SEEN;
      if ((seen[v] & RV_COMPOSITE_FLAG) == 0)
        debug_number(h, "Terse TCOMP flag off for var #%ld in index #%ld in yzrgimd", static_cast<long>(v),
                     static_cast<long>(number));
    }
    if (drop_composite) return delete_current(open, h, number);
  }
  if ((m.flags & 0x0010) == 0) {
    debug_number(h, "NOTE: Deleting ICONLY index #%ld in yzrgimd", static_cast<long>(number));
    if (m.n == 1) {
      seen[key_at(q.record, m, is_wide, 0) - 1] &= static_cast<std::uint8_t>(~RV_SIMPLE_FLAG);
    } else {
      const host::name_reference name = m.name;
      status_t st = delete_current(open, h, number);
      if (st != ST_OK) return st;
      st = host::yzsdelt(h, &name);
      if (st_failed(st)) debug_line(h, "Bad RC from yzsdelt in yoefixi()");
      return st_failed(st) ? st : ST_OK;
    }
    return delete_current(open, h, number);
  }
  keep = true;
  if ((m.flags & 0x4000) != 0) {
    kiv::store_u16(q.record + 10, static_cast<std::uint16_t>(m.flags & ~0x4000));
    header_record_request later{};
    later.open = open;
    later.code = host::HDR_UPDATE_LATER;
    later.record = q.record;
    later.sub_code = host::HDR_SUB_REUSE;
    status_t st = yzrhset(&later);
    if (st_failed(st)) debug_line(h, "Updating header page LATER in yzrgimd.");
    return st;
  }
  return ST_OK;
}

// After the walk: a variable that says it has a simple index but has no
// record gets one again (and a node, id 0); a composite key that no
// composite record uses is reported.
status_t repair_missing(host::host_open_record* open, record_layer_handle* h, const std::uint8_t* seen,
                        host_pool* p, index_definition*& head, index_definition*& tail) {
  const bool is_wide = wide(open->engine);
  for (std::int32_t i = 0; i < open->variable_count; ++i) {
    const char* name = h->variable_names != nullptr ? locate(h, h->variable_names[i]) : nullptr;
    const std::int32_t name_length = name != nullptr ? h->variable_names[i].length : 0;
    if ((seen[i] & RV_SIMPLE_FLAG) != 0 && (seen[i] & RV_SIMPLE_SEEN) == 0) {
      const std::uint16_t vf = variable_flags(open, i);
      std::uint16_t flags = (vf & host::VF_ATTRIBUTE_8) != 0 ? 0x0012 : 0x0010;
      if ((vf & host::VF_ATTRIBUTE_4) != 0) flags |= 0x2000;
      if ((vf & host::VF_ATTRIBUTE_10) != 0) flags |= 0x0004;
      std::uint8_t record[24] = {};
      const std::int32_t length = is_wide ? 24 : 20;
      kiv::store_u16(record + 10, flags);
      kiv::store_u16(record + 12, 0);
      kiv::store_u16(record + 14, 5);
      kiv::store_u16(record + 16, 1);
      if (is_wide)
        kiv::store_u32(record + WIDE_HEADER, static_cast<std::uint32_t>(i + 1));
      else
        kiv::store_u16(record + NARROW_HEADER, static_cast<std::uint16_t>(i + 1));
      auto* keys = static_cast<std::int32_t*>(p->allocate(p, 4, POOL_ZERO_FILL));
      auto* d = static_cast<index_definition*>(p->allocate(p, sizeof(index_definition), POOL_ZERO_FILL));
      if (keys == nullptr || d == nullptr) {
        if (keys != nullptr) p->release(p, keys, 4, 0);
        if (d != nullptr) p->release(p, d, sizeof(index_definition), 0);
        debug_line(h, "Can't ymalcp 32 bytes for XIKDEF_PL in yzrgimd() during fix");
        return ST_NO_MEMORY;
      }
      status_t st = header_call(open, host::HDR_ADD, host::HDR_INDEX_METADATA_TYPE, host::HDR_SUB_REUSE, record,
                                length, nullptr, "ADDing extended header record in yzrgimd().");
      if (st_failed(st)) {
        p->release(p, keys, 4, 0);
        p->release(p, d, sizeof(index_definition), 0);
        return st;
      }
      std::memset(d, 0, sizeof *d);
      keys[0] = i + 1;
      d->keys = keys;
      d->key_count = 1;
      d->flags = flags;
      d->attribute_b = 5;
      d->name = name;
      d->name_length = static_cast<std::uint16_t>(name_length);
      if (tail == nullptr)
        head = d;
      else
        tail->next = d;
      tail = d;
      char text[256];
      std::int32_t text_length = 0;
      if (name != nullptr && host::wkread(66, 298, text, sizeof text, &text_length) == ST_OK && text_length > 0)
        host::ypsllog(open->log, text, std::min<std::int32_t>(text_length, sizeof text), name_length, name, 5, 2);
    }
    if ((seen[i] & RV_COMPOSITE_FLAG) != 0 && (seen[i] & RV_COMPOSITE_SEEN) == 0) {
      char text[256];
      std::int32_t text_length = 0;
      if (name != nullptr && host::wkread(66, 297, text, sizeof text, &text_length) == ST_OK && text_length > 0)
        host::ypsllog(open->log, text, std::min<std::int32_t>(text_length, sizeof text), name_length, name, 0, 0);
    }
  }
  return ST_OK;
}

}  // namespace

extern "C" status_t yzrgimd(host::index_metadata_request* r) {
  if (r == nullptr || r->open == nullptr || r->open->engine == nullptr ||
      r->open->engine->handle == nullptr || r->list == nullptr)
    return host::RS_NO_SHARED_BLOCK;
  host::host_open_record* open = r->open;
  engine_open_block* e = open->engine;
  record_layer_handle* h = e->handle;
  const bool is_wide = wide(e);
  const bool read = r->mode == 0;
  bool started = false;
  status_t result = ST_OK;
  index_definition* head = read ? nullptr : *r->list;
  index_definition* tail = nullptr;
  index_definition* node = head;  // rewrite mode: the current node
  host_pool* p = pool();
  const bool repair = read && (h->state & host::HS_REPAIR) != 0;
  std::uint8_t* seen = nullptr;
  const auto seen_size = static_cast<std::uint32_t>(open->variable_count > 0 ? open->variable_count : 1);
  if (repair) {
    seen = p == nullptr ? nullptr : static_cast<std::uint8_t*>(p->allocate(p, seen_size, POOL_ZERO_FILL));
    if (seen == nullptr) {
      debug_number(h, "Can't ymalcp %ld bytes for sanity check in yoefixi()", static_cast<long>(seen_size));
      return ST_NO_MEMORY;
    }
    std::memset(seen, 0, seen_size);
    for (std::int32_t v = 0; v < open->variable_count; ++v) {
      const std::uint16_t f = variable_flags(open, v);
      if ((f & host::VF_IGNORE) != 0) continue;
      if ((f & host::VF_SIMPLE_INDEX) != 0) seen[v] |= RV_SIMPLE_FLAG;
      if ((f & host::VF_COMPOSITE_KEY) != 0) seen[v] |= RV_COMPOSITE_FLAG;
    }
  }
  std::int64_t number = 0;  // records read, for the messages
  do {
    if ((h->request_state & host::RQ_HEADERS_ON) == 0) {
      result = header_call(open, host::HDR_INIT, 0, 0, nullptr, 0, nullptr,
                           "Initializing header record processing in yzrgimd.");
      if (st_failed(result)) break;
      started = true;
    }
    result = header_call(open, host::HDR_POINT, host::HDR_INDEX_METADATA_TYPE, host::HDR_SUB_BEFORE_FIRST);
    if (st_failed(result)) break;
    for (;;) {
      header_record_request q{};
      result = header_call(open, host::HDR_NEXT, 0, 0, nullptr, 0, &q);
      if (result == host::RS_END) {
        result = repair ? repair_missing(open, h, seen, p, head, tail) : ST_OK;
        break;
      }
      if (st_failed(result)) break;
      if (repair) {
        bool keep = false;
        if (st_failed(result = repair_record(open, h, q, seen, r->drop_composite != 0, number++, keep))) break;
        if (!keep) continue;
      }
      metadata m;
      if (st_failed(result = decode(q.record, q.length, e, open->variable_count, m))) break;
      if (!read) {
        // Rewrite mode: the records take the list's index ids in order; a
        // list shorter than the records leaves the rest as they are.
        if (node == nullptr) break;
        kiv::store_u32(q.record, node->id);
        header_record_request later{};
        later.open = open;
        later.code = host::HDR_UPDATE_LATER;
        later.record = q.record;
        later.sub_code = host::HDR_SUB_REUSE;
        if (st_failed(result = yzrhset(&later))) break;
        node = node->next;
        continue;
      }
      auto* d =
          p == nullptr
              ? nullptr
              : static_cast<index_definition*>(p->allocate(p, sizeof(index_definition), POOL_ZERO_FILL));
      auto* keys = p == nullptr ? nullptr
                                : static_cast<std::int32_t*>(
                                      p->allocate(p, 4u * static_cast<std::uint32_t>(m.n), POOL_ZERO_FILL));
      if (d == nullptr || keys == nullptr) {
        if (d != nullptr) p->release(p, d, sizeof(index_definition), 0);
        if (keys != nullptr) p->release(p, keys, 4u * static_cast<std::uint32_t>(m.n), 0);
        result = ST_NO_MEMORY;
        break;
      }
      std::memset(d, 0, sizeof *d);
      for (std::int32_t i = 0; i < m.n; ++i) keys[i] = key_at(q.record, m, is_wide, i);
      d->keys = keys;
      d->key_count = m.n;
      d->flags = m.flags;
      d->attribute_a = m.a;
      d->attribute_b = m.b;
      d->id = m.id;
      if (m.n == 1) {
        // A simple index is named after its variable.
        const std::int32_t v = keys[0] - 1;
        if (h->variable_names != nullptr && v >= 0 && v < open->variable_count) {
          d->name = locate(h, h->variable_names[v]);
          d->name_length = d->name == nullptr ? 0 : h->variable_names[v].length;
        }
      } else {
        d->name = locate(h, m.name);
        d->name_length = d->name == nullptr ? 0 : m.name.length;
      }
      if (tail == nullptr)
        head = d;
      else
        tail->next = d;
      tail = d;
    }
  } while (false);
  if (started) {
    status_t st = header_call(open, host::HDR_TERM, 0, 0, nullptr, 0, nullptr,
                              "Terminating header record processing in yzrgimd().");
    if (result == ST_OK && st != ST_OK) result = st;
  }
  if (seen != nullptr) p->release(p, seen, seen_size, 0);
  if (read) {
    if (st_failed(result)) {
      yzrfimd(open, head);
      head = nullptr;
    }
    *r->list = head;
  }
  return result;
}

}  // namespace recs
