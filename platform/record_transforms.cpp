// The stand-in's record transform: see record_transforms.h.
#include "platform/record_transforms.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/storage_engine.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

// Largest input of one request: a page of the largest size.
constexpr std::int32_t MOST_BYTES = 1 << 20;
// Flags of a kind-72 request for a record-number index entry.
constexpr std::int32_t INDEX_ENTRY = 0x8000;

// Ties a key to the descriptor that stands for it. Descriptors of different keys have equal
// contents, so only the address tells them apart.
struct keyed_transform {
  ::host::transform_descriptor descriptor;
  std::uint32_t key;
};

struct transform_state {
  std::mutex lock;
  // Descriptors live as long as the host: shared blocks point at them.
  std::map<std::uint32_t, std::unique_ptr<keyed_transform>> by_key;
  // Reverse of by_key: finds the key from a descriptor's address, which stays fixed because the
  // unique_ptr owns the object.
  std::map<const ::host::transform_descriptor*, std::uint32_t> keys;
  // Output buffers by (open, kind).
  std::map<std::pair<const void*, std::int32_t>, std::vector<std::uint8_t>> outputs;
};

transform_state& state() { return host::current().area<transform_state>(); }

// Makes the descriptor on first use of a key and returns the same address for that key from then
// on, within one host.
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

// Answers 0, meaning no transform, for null and for a descriptor that descriptor_for did not make
// on the current host.
std::uint32_t key_of(const ::host::transform_descriptor* d) {
  if (d == nullptr) return 0;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.keys.find(d);
  return it == s.keys.end() ? 0 : it->second;
}

// The key stream byte at position i of a stored record.
std::uint8_t stream(std::uint32_t key, std::uint32_t i) {
  // The byte depends on key and position alone, so decoding can begin in the middle of a record if
  // it is given the right position. Unsigned arithmetic wraps, and both sides must compute it
  // identically.
  std::uint32_t x = key * 0x9E3779B1u ^ (i + 1) * 0x85EBCA6Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return static_cast<std::uint8_t>(x >> 24);
}

// base is the position of in[0] within the stored record. Addition wraps at 256: an input of 250
// with stream byte 10 is stored as 4.
void encode(std::uint32_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t base) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(in[i] + stream(key, base + static_cast<std::uint32_t>(i)));
}

// Undoes encode when given the same key and base: 4 minus 10 wraps back to 250.
void decode(std::uint32_t key, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t base) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(in[i] - stream(key, base + static_cast<std::uint32_t>(i)));
}

// The buffer stays owned by the state and is reused, so a result lasts until the next request of
// the same kind on the same open, or until release_outputs. Different kinds on one open do not
// overwrite each other.
std::uint8_t* output_of(const void* open, std::int32_t kind, std::size_t n) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::uint8_t>& b = s.outputs[{open, kind}];
  // At least one byte is held so that an empty result still has a non-null address; the zero fill
  // also supplies bytes that encode leaves alone.
  b.assign(n == 0 ? 1 : n, 0);
  return b.data();
}

void release_outputs(const void* open) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto it = s.outputs.begin(); it != s.outputs.end();)
    it = it->first.first == open ? s.outputs.erase(it) : std::next(it);
}

}  // namespace

std::uint32_t record_transform_key(const ::host::member_shared_block& s) {
  return (s.transform_flags & ::host::TF_TRANSFORM) != 0 ? key_of(s.transform) : 0;
}

status_t attach_record_transform(member_open* m, std::uint32_t key) {
  // Zero is kept to mean no transform, and the upper limit is there because store_transform_key
  // writes the key as 16 bits.
  if (m == nullptr || key == 0 || key > 0xFFFF) return ::host::RS_NOT_SUPPORTED;
  ::host::member_shared_block& s = *m->handle.shared;
  // Records already stored in plain form would be read as encoded ones.
  if (s.first_page != 0 || s.header_records != 0 || s.header_page_count != 0) return ::host::RS_NOT_SUPPORTED;
  s.transform = descriptor_for(key);
  s.transform_flags |= ::host::TF_TRANSFORM;
  return ST_OK;
}

// Writes 0 when the member has no transform, which load_transform_key takes as nothing to attach.
void store_transform_key(const ::host::member_shared_block& s, std::uint8_t* header_page) {
  kiv::store_u16(header_page + TRANSFORM_KEY_OFFSET, static_cast<std::uint16_t>(record_transform_key(s)));
}

// Only the key is stored, since a descriptor's address means nothing outside its host; the
// descriptor is looked up or made again here.
void load_transform_key(::host::member_shared_block& s, const std::uint8_t* header_page) {
  const std::uint16_t key = kiv::load_u16(header_page + TRANSFORM_KEY_OFFSET);
  if (key == 0) return;
  s.transform = descriptor_for(key);
  s.transform_flags |= ::host::TF_TRANSFORM;
}

// Picks the descriptor, finds its key, then encodes or decodes into a buffer kept for the open. A
// return of ST_OK with a null output means the input was left as it is.
status_t run_record_transform(::host::transform_request* r) {
  if (r == nullptr) return ::host::RS_NOT_SUPPORTED;
  r->output = nullptr;
  const void* open = r->handle_or_output;
  const auto* h = static_cast<const ::host::record_layer_handle*>(open);
  const ::host::transform_descriptor* d = static_cast<const ::host::transform_descriptor*>(r->key);
  // A descriptor named in the request wins; the member's own is used only when the request gives
  // none.
  if (d == nullptr && h != nullptr && h->shared != nullptr &&
      (h->shared->transform_flags & ::host::TF_TRANSFORM) != 0)
    d = h->shared->transform;
  const std::uint32_t key = key_of(d);
  // Handled before the key test, so buffers are let go even when no key is found.
  if (r->kind == ::host::TRANSFORM_RELEASE_KEY) {
    if (open != nullptr) release_outputs(open);
    return ST_OK;
  }
  if (key == 0) return ST_OK;  // not the stand-in's transform: nothing transformed
  if (r->length < 0 || r->length > MOST_BYTES || (r->length > 0 && r->input == nullptr))
    return ::host::RS_FORMAT;
  const std::size_t n = static_cast<std::size_t>(r->length);
  // d cannot be null here, because key_of answers 0 for null and that case has returned.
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
      // If the widths were 4 and 2, a 10-byte record would become 16 bytes: the type, the body at
      // offset 4, then the suffix.
      const std::size_t total = prefix + n + suffix;
      std::vector<std::uint8_t> plain(total, 0);
      kiv::store_u32(plain.data(), static_cast<std::uint32_t>(type));
      if (n > 0) std::memcpy(plain.data() + prefix, r->input, n);
      std::uint8_t* out = output_of(open, r->kind, total);
      // The suffix is outside the encoded range and stays zero from output_of.
      encode(key, plain.data(), out, prefix + n, 0);
      r->output = out;
      r->length = static_cast<std::int32_t>(total);
      r->flags_or_length = static_cast<std::int32_t>(total);
      return ST_OK;
    }
    case ::host::TRANSFORM_DECODE_HEADER: {
      // Checked before the subtraction below, which is unsigned and would wrap to a huge size.
      if (n < prefix + suffix) return ::host::RS_FORMAT;
      const std::size_t body = n - prefix - suffix;
      std::uint8_t* out = output_of(open, r->kind, body);
      // The body was encoded behind the prefix, so its stream starts at position prefix, not 0.
      // The type in the prefix is skipped and not handed back.
      decode(key, r->input + prefix, out, body, prefix);
      r->output = out;
      r->length = static_cast<std::int32_t>(body);
      return ST_OK;
    }
    case ::host::TRANSFORM_PAGE:
      return ST_OK;
    default:
      return ::host::RS_NOT_SUPPORTED;
  }
}

}  // namespace platform
