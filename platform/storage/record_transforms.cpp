// The stand-in's record transform: see record_transforms.h.
#include "platform/storage/record_transforms.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/storage/storage_engine.h"
#include "platform/storage/storage_engine_areas.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

// Largest input of one request: a page of the largest size.
constexpr std::int32_t MOST_BYTES = 1 << 20;
// Flags of a kind-72 request for a record-number index entry.
constexpr std::int32_t INDEX_ENTRY = 0x8000;

struct keyed_transform {
  ::host::transform_descriptor descriptor;
  std::uint32_t key;
};

struct transform_state {
  std::mutex lock;
  // Descriptors live as long as the host: shared blocks point at them.
  std::map<std::uint32_t, std::unique_ptr<keyed_transform>> by_key;
  std::map<const ::host::transform_descriptor*, std::uint32_t> keys;
  // Output buffers by (open, kind).
  std::map<std::pair<const void*, std::int32_t>, std::vector<std::uint8_t>> outputs;
  // Files of opens given private page copies, with their member's key, and
  // the transformed copies of their pinned header pages by (file, page).
  // The opens' private buffers come from their pools.
  std::map<const void*, std::uint32_t> copy_files;
  std::map<std::pair<const void*, std::uint32_t>, std::vector<std::uint8_t>> views;
};

transform_state& state() { return host::current().area<transform_state>(); }

const ::host::transform_descriptor* descriptor_for(std::uint32_t key) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.by_key.find(key);
  if (it == s.by_key.end()) {
    auto t = std::make_unique<keyed_transform>();
    t->descriptor = ::host::transform_descriptor{TRANSFORM_SLOT_OVERHEAD, TRANSFORM_PREFIX, TRANSFORM_SUFFIX,
                                                 TRANSFORM_FIRST_FREE};
    t->key = key;
    s.keys[&t->descriptor] = key;
    it = s.by_key.emplace(key, std::move(t)).first;
  }
  return &it->second->descriptor;
}

std::uint32_t key_of(const ::host::transform_descriptor* d) {
  if (d == nullptr) return 0;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.keys.find(d);
  return it == s.keys.end() ? 0 : it->second;
}

// The key stream byte at position i of a stored record.
std::uint8_t stream(std::uint32_t key, std::uint32_t i) {
  std::uint32_t x = key * 0x9E3779B1u ^ (i + 1) * 0x85EBCA6Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<std::uint8_t>(x >> 24);
}

void encode(std::uint32_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t base) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(in[i] + stream(key, base + static_cast<std::uint32_t>(i)));
}

void decode(std::uint32_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t base) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(in[i] - stream(key, base + static_cast<std::uint32_t>(i)));
}

std::uint8_t* output_of(const void* open, std::int32_t kind, std::size_t n) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::uint8_t>& b = s.outputs[{open, kind}];
  b.assign(n == 0 ? 1 : n, 0);
  return b.data();
}

void release_outputs(const void* open) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto it = s.outputs.begin(); it != s.outputs.end();)
    it = it->first.first == open ? s.outputs.erase(it) : std::next(it);
}

// The first bytes of a page that every page transform leaves plain: the
// page header, whose flags tell a header-extension page and an encoded one.
constexpr std::uint32_t PLAIN_HEAD = 24;
constexpr std::uint8_t HEADER_EXTENSION = 0x04;
// Names are coded by position in the name, from this base, so that a name
// reads the same wherever the store keeps it.
constexpr std::uint32_t NAME_BASE = 0x4000;

// The block service's view maker: a header-extension page of a file whose
// opens work on private copies gets its decoded form as transformed copy;
// every other page none.
void make_page_view(void* file, ::host::page_record& record, std::uint32_t page_size) {
  record.transformed_copy = nullptr;
  record.transformed_length = 0;
  if (record.buffer == nullptr || page_size <= PLAIN_HEAD || (record.buffer[17] & HEADER_EXTENSION) == 0) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto f = s.copy_files.find(file);
  if (f == s.copy_files.end()) return;
  std::vector<std::uint8_t>& view = s.views[{file, record.page}];
  view.resize(page_size);
  std::memcpy(view.data(), record.buffer, PLAIN_HEAD);
  if ((record.buffer[17] & ::host::PAGE_ENCODED) != 0)
    decode(f->second, record.buffer + PLAIN_HEAD, view.data() + PLAIN_HEAD, page_size - PLAIN_HEAD, PLAIN_HEAD);
  else
    std::memcpy(view.data() + PLAIN_HEAD, record.buffer + PLAIN_HEAD, page_size - PLAIN_HEAD);
  record.transformed_copy = view.data();
  record.transformed_length = page_size;
}

}  // namespace

status_t use_private_page_copies(member_open* m) {
  if (m == nullptr) return ::host::RS_NOT_SUPPORTED;
  ::host::record_layer_handle& hd = m->handle;
  const std::uint32_t key = record_transform_key(*hd.shared);
  if (key == 0) return ::host::RS_NOT_SUPPORTED;
  if (!give_private_buffer(m, hd.shared->page_size)) return ::host::RS_NOT_SUPPORTED;
  auto& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.copy_files[hd.file] = key;
  }
  hd.page_mode |= ::host::PM_PRIVATE_COPY;
  hd.transform_key = hd.shared->transform;
  set_page_view_maker(host::current(), &make_page_view);
  return ST_OK;
}

void stop_private_page_copies(member_open* m) {
  if (m == nullptr) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.copy_files.erase(m->handle.file);
  for (auto it = s.views.begin(); it != s.views.end();)
    it = it->first.first == m->handle.file ? s.views.erase(it) : std::next(it);
  take_back_private_buffer(m);
  m->handle.page_mode &= ~::host::PM_PRIVATE_COPY;
}

void encode_name(const ::host::member_shared_block& s, std::uint8_t* bytes, std::size_t n) {
  const std::uint32_t key = record_transform_key(s);
  if (key != 0) encode(key, bytes, bytes, n, NAME_BASE);
}

void decode_name(const ::host::member_shared_block& s, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const std::uint32_t key = record_transform_key(s);
  if (key != 0)
    decode(key, in, out, n, NAME_BASE);
  else if (n > 0)
    std::memmove(out, in, n);
}

std::uint32_t record_transform_key(const ::host::member_shared_block& s) {
  return (s.transform_flags & ::host::TF_TRANSFORM) != 0 ? key_of(s.transform) : 0;
}

status_t attach_record_transform(member_open* m, std::uint32_t key) {
  if (m == nullptr || key == 0 || key > 0xFFFF) return ::host::RS_NOT_SUPPORTED;
  ::host::member_shared_block& s = *m->handle.shared;
  // Records already stored in plain form would be read as encoded ones.
  if (s.first_page != 0 || s.header_records != 0 || s.header_page_count != 0) return ::host::RS_NOT_SUPPORTED;
  s.transform = descriptor_for(key);
  // The header directory stored before goes back encoded at the next save.
  s.transform_flags |= ::host::TF_TRANSFORM | ::host::TF_DIRECTORY_CHANGED;
  return ST_OK;
}

void store_transform_key(const ::host::member_shared_block& s, std::uint8_t* header_page) {
  kiv::store_u16(header_page + TRANSFORM_KEY_OFFSET, static_cast<std::uint16_t>(record_transform_key(s)));
}

void load_transform_key(::host::member_shared_block& s, const std::uint8_t* header_page) {
  const std::uint16_t key = kiv::load_u16(header_page + TRANSFORM_KEY_OFFSET);
  if (key == 0) return;
  s.transform = descriptor_for(key);
  s.transform_flags |= ::host::TF_TRANSFORM;
}

status_t run_record_transform(::host::transform_request* r) {
  if (r == nullptr) return ::host::RS_NOT_SUPPORTED;
  // A page write-back names its output (the page buffer); every other kind
  // answers one.
  std::uint8_t* page_out = r->kind == ::host::TRANSFORM_PAGE ? r->output : nullptr;
  r->output = nullptr;
  const void* open = r->handle_or_output;
  const auto* h = static_cast<const ::host::record_layer_handle*>(open);
  const ::host::transform_descriptor* d = static_cast<const ::host::transform_descriptor*>(r->key);
  if (d == nullptr && h != nullptr && h->shared != nullptr &&
      (h->shared->transform_flags & ::host::TF_TRANSFORM) != 0)
    d = h->shared->transform;
  const std::uint32_t key = key_of(d);
  if (r->kind == ::host::TRANSFORM_RELEASE_KEY) {
    if (open != nullptr) release_outputs(open);
    return ST_OK;
  }
  if (key == 0) return ST_OK;  // not the stand-in's transform: nothing transformed
  if (r->length < 0 || r->length > MOST_BYTES || (r->length > 0 && r->input == nullptr))
    return ::host::RS_FORMAT;
  const std::size_t n = static_cast<std::size_t>(r->length);
  const auto prefix = static_cast<std::uint32_t>(d->key_width);
  const auto suffix = static_cast<std::uint32_t>(d->suffix_width);
  switch (r->kind) {
    case ::host::TRANSFORM_RECORD: {
      // Entries of the record-number index stay as they are: the engine's
      // index is its own and keeps no stored form.
      if (r->flags_or_length == INDEX_ENTRY) return ST_OK;
      std::uint8_t* out = output_of(open, r->kind, n);
      encode(key, r->input, out, n, 0);
      r->output = out;
      return ST_OK;
    }
    case ::host::TRANSFORM_DECODE: {
      std::uint8_t* out = output_of(open, r->kind, n);
      decode(key, r->input, out, n, 0);
      r->output = out;
      return ST_OK;
    }
    case ::host::TRANSFORM_TYPE3: {
      // The type of the open's last header-record add leads the record.
      const std::int32_t type = h != nullptr && h->header != nullptr ? h->header->add_type : 0;
      const std::size_t total = prefix + n + suffix;
      std::vector<std::uint8_t> plain(total, 0);
      kiv::store_u32(plain.data(), static_cast<std::uint32_t>(type));
      if (n > 0) std::memcpy(plain.data() + prefix, r->input, n);
      std::uint8_t* out = output_of(open, r->kind, total);
      encode(key, plain.data(), out, prefix + n, 0);
      r->output = out;
      r->length = static_cast<std::int32_t>(total);
      r->flags_or_length = static_cast<std::int32_t>(total);
      return ST_OK;
    }
    case ::host::TRANSFORM_DECODE_HEADER: {
      if (n < prefix + suffix) return ::host::RS_FORMAT;
      const std::size_t body = n - prefix - suffix;
      std::uint8_t* out = output_of(open, r->kind, body);
      decode(key, r->input + prefix, out, body, prefix);
      r->output = out;
      r->length = static_cast<std::int32_t>(body);
      return ST_OK;
    }
    case ::host::TRANSFORM_PAGE: {
      if (page_out == nullptr || n <= PLAIN_HEAD || r->input == page_out) return ::host::RS_FORMAT;
      std::memcpy(page_out, r->input, PLAIN_HEAD);
      page_out[17] = static_cast<std::uint8_t>(page_out[17] | ::host::PAGE_ENCODED);
      encode(key, r->input + PLAIN_HEAD, page_out + PLAIN_HEAD, n - PLAIN_HEAD, PLAIN_HEAD);
      r->output = page_out;
      return ST_OK;
    }
    default:
      return ::host::RS_NOT_SUPPORTED;
  }
}

}  // namespace platform
