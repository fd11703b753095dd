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
const char* locate(record_layer_handle* h, const host::name_reference& ref) {
  if (h->name_pages == nullptr && host::yzsrdsp(h) != ST_OK) return nullptr;
  if (h->name_pages == nullptr || ref.page < 0 || ref.page >= h->name_page_count || ref.offset < 0 ||
      static_cast<std::uint32_t>(ref.offset) + ref.length > h->shared->page_size)
    return nullptr;
  return reinterpret_cast<const char*>(h->name_pages[ref.page] + ref.offset);
}

bool same_index(const index_key_structure* x, const metadata& m, const char* name, const std::uint8_t* r,
                bool is_wide) {
  if (x->key_count == 1 || m.n == 1)
    return x->key_count == 1 && m.n == 1 && x->keys != nullptr && x->keys[0] == key_at(r, m, is_wide, 0);
  return name != nullptr && x->name_length == static_cast<std::int16_t>(m.name.length) &&
         std::memcmp(x->name, name, m.name.length) == 0;
}

void debug_line(record_layer_handle* h, const char* text) {
  if (h->file_block == nullptr || h->file_block->debug_word == 0) return;
  char line[300];
  const int n = std::snprintf(line, sizeof line, "ERROR: %s.", text);
  host::ypsnlog(nullptr, line, n < 0 ? 0 : n);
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

extern "C" status_t yzrsimd(host::host_open_record* open) {
  if (open == nullptr || open->engine == nullptr || open->engine->handle == nullptr)
    return host::RS_NO_SHARED_BLOCK;
  engine_open_block* e = open->engine;
  record_layer_handle* h = e->handle;
  const bool is_wide = wide(e);
  status_t kept = ST_OK, last = ST_OK;
  bool started = false;
  auto keep = [&](status_t st) {
    last = st;
    if (kept == ST_OK && st > 0) kept = st;
    return st_failed(st);
  };
  status_t failure = ST_OK;
  do {
    if ((h->request_state & host::RQ_HEADERS_ON) == 0) {
      status_t st = header_call(open, host::HDR_INIT, 0, 0, nullptr, 0, nullptr,
                                "Initializing header record processing in yzrsimd.");
      if (st_failed(st)) return st;
      started = true;
    }
    // Existing records: deleted indexes lose theirs, changed ones are
    // rewritten in place, and every record must match an index.
    if (e->deleted_indexes != nullptr || (e->flags & host::EF_INDEXES_CHANGED) != 0) {
      if (keep(header_call(open, host::HDR_POINT, host::HDR_INDEX_METADATA_TYPE, host::HDR_SUB_BEFORE_FIRST)))
        break;
      for (;;) {
        header_record_request q{};
        status_t st = header_call(open, host::HDR_NEXT, 0, 0, nullptr, 0, &q);
        if (st == host::RS_END) break;
        if (keep(st)) break;
        metadata m;
        if (st_failed(failure = decode(q.record, q.length, e, open->variable_count, m))) break;
        const char* name = m.n == 1 ? nullptr : locate(h, m.name);
        if (m.n > 1 && name == nullptr) {
          failure = host::RS_FORMAT;
          break;
        }
        index_key_structure** link = &e->deleted_indexes;
        while (*link != nullptr && !same_index(*link, m, name, q.record, is_wide)) link = &(*link)->next;
        if (*link != nullptr) {
          const bool no_lock = (h->lock_bits & host::HL_NO_MEMBER_LOCK) != 0;
          h->lock_bits |= host::HL_NO_MEMBER_LOCK;
          st = header_call(open, host::HDR_DELETE);
          if (!no_lock) h->lock_bits = static_cast<std::uint16_t>(h->lock_bits & ~host::HL_NO_MEMBER_LOCK);
          if (keep(st)) break;
          if (m.n > 1 && keep(host::yzsdelt(h, &m.name))) break;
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
            failure = host::RS_NO_SIMPLE_INDEX;
          } else {
            host::wrmksub(1, name, m.name.length, nullptr, 0);
            failure = host::RS_NO_COMPOSITE_INDEX;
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
          if (keep(yzrhset(&later))) break;
        }
      }
      if (st_failed(failure) || st_failed(last)) break;
    }
    // New indexes get their records; a key list too long for a page fails
    // the write rather than being stored empty.
    for (index_key_structure* x = e->indexes; x != nullptr; x = x->next) {
      if ((x->state & host::IK_NEW) == 0) continue;
      if (x->key_count < 1 || x->key_count > WIDE_VARIABLES || x->name_length < 0 ||
          x->name_length > host::INDEX_NAME_MAX || x->keys == nullptr) {
        failure = host::RS_FORMAT;
        break;
      }
      const std::uint32_t length = (is_wide ? WIDE_HEADER : NARROW_HEADER) +
                                   static_cast<std::uint32_t>(x->key_count) * (is_wide ? 4u : 2u);
      if (length > h->shared->page_size - 56) {
        failure = host::RS_FORMAT;
        break;
      }
      host_pool* p = pool();
      auto* r = p == nullptr ? nullptr : static_cast<std::uint8_t*>(p->allocate(p, length, POOL_ZERO_FILL));
      if (r == nullptr) {
        failure = ST_NO_MEMORY;
        break;
      }
      std::memset(r, 0, length);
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
        kiv::store_u16(r + 16, static_cast<std::uint16_t>(x->key_count));
        for (std::int32_t i = 0; i < x->key_count; ++i) {
          if (is_wide)
            kiv::store_u32(r + WIDE_HEADER + 4 * i, static_cast<std::uint32_t>(x->keys[i]));
          else
            kiv::store_u16(r + NARROW_HEADER + 2 * i, static_cast<std::uint16_t>(x->keys[i]));
        }
        st = header_call(open, host::HDR_ADD, host::HDR_INDEX_METADATA_TYPE, 0, r,
                         static_cast<std::int32_t>(length), nullptr,
                         "ADDing extended header record in yzrsimd().");
      }
      p->release(p, r, length, 0);
      if (keep(st)) break;
      x->state = static_cast<std::uint16_t>(x->state & ~host::IK_NEW);
    }
    if (!st_failed(failure) && !st_failed(last)) e->flags &= ~host::EF_INDEX_DEFINITIONS;
  } while (false);
  if (started) {
    status_t st = header_call(open, host::HDR_TERM, 0, 0, nullptr, 0, nullptr,
                              "Terminating header record processing in yzrsimd().");
    last = st_failed(last) ? last : st;
  }
  status_t result = st_failed(failure) ? failure : st_failed(last) ? last : kept != ST_OK ? kept : last;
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
        result = ST_OK;
        break;
      }
      if (st_failed(result)) break;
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
