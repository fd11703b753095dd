// The stand-in engine's member indexes (see storage_engine_index.h).
//
// An index is an ordered multimap from an encoded key to a record id. Keys
// are encoded so that byte order is key order: a character field is its
// bytes; a numeric field is widened to a double (its stored bytes at the
// high-order end) and written big-endian with the sign bit flipped for
// numbers at or above zero and every bit flipped below zero, which puts
// the missing values (0xFFFFxx00 high words) below every number in the
// order of their codes.
#include "platform/storage/storage_engine_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "host/engine_close.h"
#include "host/record_blocks.h"
#include "host/storage_engine.h"
#include "host/tables.h"
#include "platform/host.h"

namespace platform {

namespace {

using ::host::record_id;
using ::host::record_layer_handle;
using key_bytes = std::vector<std::uint8_t>;

struct member_index {
  std::string name;
  std::vector<index_key_field> fields;
  bool unique = false;
  std::multimap<key_bytes, record_id> entries;
};

struct index_cursor;

// The index list node of an open, with what it points to.
struct open_index_node {
  ::host::index_key_structure node{};
  ::host::index_descriptor descriptor{};
  member_index* index = nullptr;
};

struct index_cursor {
  member_index* index = nullptr;
  std::vector<index_key_range> ranges;
  std::size_t range = 0;  // the range the cursor walks
  bool started = false;
  std::multimap<key_bytes, record_id>::iterator at;
};

struct index_state {
  std::mutex lock;
  // Member path -> its indexes (a list keeps their addresses stable).
  std::map<std::string, std::list<member_index>> members;
  std::map<const member_open*, std::list<open_index_node>> nodes;
  std::map<const void*, std::unique_ptr<index_cursor>> cursors;  // by engine_open_block
};

index_state& state() { return host::current().area<index_state>(); }

member_open* open_of(record_layer_handle* h) {
  return h == nullptr ? nullptr : static_cast<member_open*>(h->engine_private);
}

member_index* find_index(index_state& s, const member_open* m, const std::string& name) {
  auto it = s.members.find(member_path(m));
  if (it == s.members.end()) return nullptr;
  for (auto& x : it->second)
    if (x.name == name) return &x;
  return nullptr;
}

void encode_number(double x, key_bytes& out) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  bits = (bits >> 63) != 0 ? ~bits : bits | (1ull << 63);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

bool in_range(const index_key_range& r, const key_bytes& k) {
  if (!r.low.empty() && k < r.low) return false;
  if (!r.high.empty() && k > r.high) return false;
  return true;
}

// Places the cursor before the first entry of its current range.
void rewind(index_cursor& c) {
  c.started = false;
  c.at = c.index->entries.end();
}

using yzradd_type = status_t(record_layer_handle*, const std::uint8_t*, std::int32_t, std::uint8_t*);

// An add through the member's indexes: the record layer stores the record,
// then each index takes its key. A unique index that holds the key
// already refuses the add before anything is stored. A record that lies
// in the open's pinned page is one a locate-mode add has placed already:
// id then names it (big-endian) and only the indexes take it.
status_t yoeiadd(::host::engine_open_block* e, const std::uint8_t* record, std::uint8_t* id) {
  if (e == nullptr || e->handle == nullptr || record == nullptr) return ::host::RS_NOT_SUPPORTED;
  record_layer_handle* h = e->handle;
  member_open* m = open_of(h);
  if (m == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  auto it = s.members.find(member_path(m));
  std::list<member_index>* indexes = it == s.members.end() ? nullptr : &it->second;
  std::vector<std::pair<member_index*, key_bytes>> keys;
  if (indexes != nullptr)
    for (auto& x : *indexes) {
      keys.emplace_back(&x, index_key_of(x.fields, record));
      if (x.unique && x.entries.count(keys.back().second) != 0) return SE_DUPLICATE_KEY;
    }
  const std::uint8_t* page = h->page_buffer;
  if (page != nullptr && id != nullptr && record >= page && record < page + h->shared->page_size) {
    const record_id placed{(static_cast<std::uint32_t>(id[0]) << 24) | (static_cast<std::uint32_t>(id[1]) << 16) |
                               (static_cast<std::uint32_t>(id[2]) << 8) | id[3],
                           static_cast<std::uint16_t>((id[4] << 8) | id[5]), 0, 0};
    for (auto& [x, key] : keys) x->entries.emplace(std::move(key), placed);
    return ST_OK;
  }
  g.unlock();
  const registered_table* t = host::current().table(tables::RECORDS);
  auto* add = t == nullptr ? nullptr : reinterpret_cast<yzradd_type*>(t->table[13]);
  if (add == nullptr) return ST_NO_ROUTINE;
  status_t st = add(h, record, static_cast<std::int32_t>(h->shared->record_length), id);
  if (st_failed(st)) return st;
  g.lock();
  for (auto& [x, key] : keys) x->entries.emplace(std::move(key), record_id{h->current.page, h->current.slot, 0, 0});
  return st;
}

status_t yzigetn(void* cursor, std::int32_t, std::uint8_t* key, record_id* id) {
  auto* c = static_cast<index_cursor*>(cursor);
  if (c == nullptr || c->index == nullptr || id == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto& entries = c->index->entries;
  if (c->range >= c->ranges.size()) return ::host::RS_END;
  const index_key_range& r = c->ranges[c->range];
  if (!c->started) {
    c->at = r.low.empty() ? entries.begin() : entries.lower_bound(r.low);
    c->started = true;
  } else if (c->at != entries.end()) {
    ++c->at;
  }
  if (c->at == entries.end() || !in_range(r, c->at->first)) {
    c->at = entries.end();
    return ::host::RS_END;
  }
  *id = c->at->second;
  id->position = ::host::POS_EXACT;
  if (key != nullptr) std::memcpy(key, c->at->first.data(), std::min<std::size_t>(c->at->first.size(), 8));
  return ST_OK;
}

status_t yzirpnt(void* cursor) {
  auto* c = static_cast<index_cursor*>(cursor);
  if (c == nullptr || c->index == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  rewind(*c);
  return ST_OK;
}

index_cursor* plan_cursor(::host::host_open_record* open) {
  if (open == nullptr || open->engine == nullptr || open->engine->candidate_plan == nullptr) return nullptr;
  return static_cast<index_cursor*>(open->engine->candidate_plan);
}

status_t yoewrew(::host::host_open_record* open) {
  index_cursor* c = plan_cursor(open);
  if (c == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  c->range = 0;
  rewind(*c);
  return ST_OK;
}

status_t yoewnxt(::host::host_open_record* open) {
  index_cursor* c = plan_cursor(open);
  if (c == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (c->range + 1 >= c->ranges.size()) {
    c->range = c->ranges.size();
    return ::host::RS_NO_MORE_RANGES;
  }
  ++c->range;
  rewind(*c);
  return ST_OK;
}

// Deletes the record the handle's current id names, which a read has just
// pinned: its position is flagged deleted (the page's bitmap, or the slot
// entry of a slotted page) and the page marked as holding deleted records.
// The record count keeps every position handed out, the deleted count
// takes the record, and the record-number index, which numbers positions,
// stays as it is. The member's indexes drop their entries for the record.
void delete_current(index_state& s, record_layer_handle* h, const std::uint8_t* record) {
  ::host::member_shared_block& sh = *h->shared;
  std::uint8_t* page = h->page_buffer;
  const std::uint16_t slot = h->current.slot;
  if (page[17] == 0) {
    page[DATA_PAGE_HEADER + 12u * (slot - 1u) + 8] |= 0x01;  // slot entry flags: deleted
  } else {
    // The read answered the record in place: its position follows from
    // where it lies among the page's records.
    const std::size_t i = static_cast<std::size_t>(record - h->first_record) / sh.record_length;
    h->bitmap[i >> 3] = static_cast<std::uint8_t>(h->bitmap[i >> 3] | (0x80u >> (i & 7)));
  }
  page[16] |= 0x80;
  h->pinned->dirty = 1;
  if (sh.deleted_count != ::host::UNKNOWN_COUNT) {
    if (sh.deleted_count == h->count_limit) {
      sh.deleted_count = ::host::UNKNOWN_COUNT;
      sh.deleted_count64 = ~0ull;
    } else {
      ++sh.deleted_count;
      ++sh.deleted_count64;
    }
  }
  auto it = s.members.find(member_path(open_of(h)));
  if (it == s.members.end()) return;
  for (auto& x : it->second)
    std::erase_if(x.entries, [&](const auto& e) { return e.second.page == h->current.page && e.second.slot == slot; });
}

// The batch's index pass: the appended records, read on from the batch
// start, enter the index; a unique index rejects a record whose key it
// holds already, and the pass counts it in the batch block. When the
// member does not log changes to its record areas, the record module tells
// each pass of the appended records less those rejected before, so a
// rejected record leaves the member: the next pass, reading on from the
// batch start, meets exactly the records it is told of. A member that logs
// them keeps its rejected records, and the count told includes them.
status_t yzipop(::host::index_pass_block* pass) {
  if (pass == nullptr || pass->engine == nullptr || pass->index == nullptr) return ::host::RS_NOT_SUPPORTED;
  record_layer_handle* h = pass->engine->handle;
  auto& s = state();
  member_index* x = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.nodes.find(open_of(h));
    if (it != s.nodes.end())
      for (auto& n : it->second)
        if (&n.node == pass->index) x = n.index;
  }
  if (x == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto* batch = static_cast<::host::batch_block*>(h->batch);
  std::uint8_t byte = pass->position == ::host::POS_FIRST ? ::host::POS_FIRST : ::host::POS_NEXT;
  for (std::uint32_t i = 0; i < pass->appended; ++i) {
    record_id at{0, 0, 0, byte};
    byte = ::host::POS_NEXT;
    std::uint8_t* record = nullptr;
    std::int32_t length = static_cast<std::int32_t>(h->shared->record_length);
    status_t st = host_call<::host::yzread_slot>(h, &at, &record, &length);
    if (st == ::host::RS_END) break;
    if (st_failed(st)) return st;
    if (batch != nullptr && (batch->flags & ::host::BB_LAST_CHECKED_PASS) != 0) count_constraint_rejects(h, record);
    key_bytes key = index_key_of(x->fields, record);
    std::lock_guard<std::mutex> g(s.lock);
    const record_id id{h->current.page, h->current.slot, 0, 0};
    bool held = false;
    for (auto [a, b] = x->entries.equal_range(key); a != b; ++a)
      if (a->second.page == id.page && a->second.slot == id.slot) held = true;
    if (held) continue;
    if (x->unique && x->entries.count(key) != 0) {
      if (batch != nullptr) ++batch->index_rejects;
      if ((h->shared->options & ::host::MO_LOGGED_AREAS) == 0) delete_current(s, h, record);
      continue;
    }
    x->entries.emplace(std::move(key), id);
  }
  return ST_OK;
}

// Deletes an entry of the record-number index (a map from the last number
// of a page to its entry): the key must hold the value given, so that a
// delete never removes another page's entry.
status_t yzidltv(void* index, const std::uint8_t* key, std::int32_t length, const ::host::number_index_entry* v) {
  if (index == nullptr || key == nullptr || v == nullptr || (length != 4 && length != 8))
    return ::host::SE_DAMAGED_PAGE;
  const std::uint8_t* k = length == 8 ? key + 4 : key;  // width 8: the number in the second word
  const std::uint32_t number = (static_cast<std::uint32_t>(k[0]) << 24) | (static_cast<std::uint32_t>(k[1]) << 16) |
                               (static_cast<std::uint32_t>(k[2]) << 8) | k[3];
  auto* map = static_cast<std::map<std::uint32_t, ::host::number_index_entry>*>(index);
  auto it = map->find(number);
  if (it == map->end() || it->second.page != v->page) return ::host::SE_DAMAGED_PAGE;
  map->erase(it);
  return ST_OK;
}

installer install_indexes([](host& h) {
  h.set<::host::yzidltv_slot>(&yzidltv);
  h.set<::host::yoeiadd_slot>(&yoeiadd);
  h.set<::host::yzigetn_slot>(&yzigetn);
  h.set<::host::yzirpnt_slot>(&yzirpnt);
  h.set<::host::yzipop_slot>(&yzipop);
  h.set<::host::yoewrew_slot>(&yoewrew);
  h.set<::host::yoewnxt_slot>(&yoewnxt);
});

}  // namespace

std::vector<std::uint8_t> index_key_of(const std::vector<index_key_field>& fields, const std::uint8_t* record) {
  key_bytes key;
  for (const auto& f : fields) {
    if (f.numeric) {
      std::uint8_t wide[8] = {};
      const std::uint32_t n = std::min<std::uint32_t>(f.length, 8);
      std::memcpy(wide + (8 - n), record + f.offset, n);
      double x;
      std::memcpy(&x, wide, 8);
      encode_number(x, key);
    } else {
      key.insert(key.end(), record + f.offset, record + f.offset + f.length);
    }
  }
  return key;
}

status_t create_index(host& h, member_open* m, const std::string& name, const std::vector<index_key_field>& fields,
                      bool unique) {
  if (m == nullptr || fields.empty() || name.empty() || name.size() > 32) return ::host::RS_NOT_SUPPORTED;
  for (const auto& f : fields)
    if (f.length == 0 || static_cast<std::uint64_t>(f.offset) + f.length > m->handle.shared->record_length ||
        (f.numeric && f.length > 8))
      return ::host::RS_NOT_SUPPORTED;
  auto& s = h.area<index_state>();
  member_index* x = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (find_index(s, m, name) != nullptr) return SE_DUPLICATE_KEY;
    auto& list = s.members[member_path(m)];
    list.push_back(member_index{name, fields, unique, {}});
    x = &list.back();
  }
  // Index the records the member holds.
  record_layer_handle* hd = &m->handle;
  std::uint8_t byte = ::host::POS_FIRST;
  for (;;) {
    record_id at{0, 0, 0, byte};
    byte = ::host::POS_NEXT;
    std::uint8_t* record = nullptr;
    std::int32_t length = static_cast<std::int32_t>(hd->shared->record_length);
    status_t st = host_call<::host::yzread_slot>(hd, &at, &record, &length);
    if (st == ::host::RS_END) break;
    if (st_failed(st)) return st;
    std::lock_guard<std::mutex> g(s.lock);
    x->entries.emplace(index_key_of(fields, record), record_id{hd->current.page, hd->current.slot, 0, 0});
  }
  std::lock_guard<std::mutex> g(s.lock);
  auto& nodes = s.nodes[m];
  nodes.emplace_back();
  open_index_node& n = nodes.back();
  n.index = x;
  std::memcpy(n.node.name, name.data(), name.size());
  n.node.name_length = static_cast<std::int16_t>(name.size());
  n.node.descriptor = &n.descriptor;
  n.node.key_count = static_cast<std::int32_t>(fields.size());
  // Appended at the end of the open's index list.
  ::host::index_key_structure** tail = &m->engine.indexes;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &n.node;
  ++m->handle.shared->index_count;
  return ST_OK;
}

status_t open_index_cursor(host& h, member_open* m, const std::string& name, const std::vector<index_key_range>& ranges,
                           bool as_plan) {
  auto& s = h.area<index_state>();
  std::lock_guard<std::mutex> g(s.lock);
  member_index* x = m == nullptr ? nullptr : find_index(s, m, name);
  if (x == nullptr) return ::host::RS_NOT_SUPPORTED;
  auto c = std::make_unique<index_cursor>();
  c->index = x;
  c->ranges = ranges.empty() ? std::vector<index_key_range>{index_key_range{}} : ranges;
  rewind(*c);
  m->engine.index_cursor = c.get();
  m->engine.candidate_plan = as_plan ? c.get() : nullptr;
  s.cursors[&m->engine] = std::move(c);
  return ST_OK;
}

void close_index_cursor(host& h, member_open* m) {
  if (m == nullptr) return;
  auto& s = h.area<index_state>();
  std::lock_guard<std::mutex> g(s.lock);
  m->engine.index_cursor = nullptr;
  m->engine.candidate_plan = nullptr;
  s.cursors.erase(&m->engine);
}

std::vector<record_id> index_entries(host& h, member_open* m, const std::string& name) {
  auto& s = h.area<index_state>();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<record_id> out;
  member_index* x = m == nullptr ? nullptr : find_index(s, m, name);
  if (x != nullptr)
    for (const auto& [k, id] : x->entries) out.push_back(id);
  return out;
}

}  // namespace platform
