// Byte-oriented LZ77 coder of the stand-in block-I/O layer: see compression.h.
#include "platform/storage/compression.h"

#include <atomic>
#include <cstring>

#include "platform/host.h"

namespace platform {

namespace {

constexpr std::uint32_t MIN_MATCH = 4;
constexpr std::uint32_t MAX_MATCH = 131;
constexpr std::uint32_t MAX_LITERALS = 128;
constexpr std::uint32_t MAX_DISTANCE = 32767;
constexpr unsigned HASH_BITS = 12;

struct compression_state {
  std::atomic<bool> no_gain{false};
  std::atomic<bool> fail_directory{false};
};

std::uint32_t hash4(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - HASH_BITS);
}

// Writes tokens for in[0..n) into out[0..limit); false when they do not fit.
bool compress(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t limit, std::uint32_t& used) {
  std::int32_t last[1u << HASH_BITS];
  for (auto& x : last) x = -1;
  std::uint32_t o = 0, i = 0, literal_start = 0;
  auto flush_literals = [&](std::uint32_t end) {
    while (literal_start < end) {
      std::uint32_t run = std::min(end - literal_start, MAX_LITERALS);
      if (limit - o < run + 1) return false;
      out[o++] = static_cast<std::uint8_t>(run - 1);
      std::memcpy(out + o, in + literal_start, run);
      o += run;
      literal_start += run;
    }
    return true;
  };
  // Bytes that find no match make the search step on faster (one more
  // byte for every 32 misses in a row), so data that does not compress
  // (already compressed, random) costs a fraction of a full search; a
  // match starts the step at 1 again. The tokens are the same kind either
  // way: only fewer places are tried.
  std::uint32_t misses = 0;
  while (i + MIN_MATCH <= n) {
    std::uint32_t h = hash4(in + i);
    std::int32_t candidate = last[h];
    last[h] = static_cast<std::int32_t>(i);
    if (candidate >= 0 && i - static_cast<std::uint32_t>(candidate) <= MAX_DISTANCE &&
        std::memcmp(in + candidate, in + i, MIN_MATCH) == 0) {
      std::uint32_t c = static_cast<std::uint32_t>(candidate);
      std::uint32_t length = MIN_MATCH;
      while (length < MAX_MATCH && i + length < n && in[c + length] == in[i + length]) ++length;
      if (!flush_literals(i)) return false;
      if (limit - o < 3) return false;
      std::uint32_t distance = i - c;
      out[o++] = static_cast<std::uint8_t>(0x80 | (length - MIN_MATCH));
      out[o++] = static_cast<std::uint8_t>(distance);
      out[o++] = static_cast<std::uint8_t>(distance >> 8);
      i += length;
      literal_start = i;
      misses = 0;
      continue;
    }
    i += 1 + (misses++ >> 5);
  }
  if (!flush_literals(n)) return false;
  used = o;
  return true;
}

// Decodes tokens; every length and distance is checked against both buffers.
bool expand(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t capacity, std::uint32_t& used) {
  std::uint32_t i = 0, o = 0;
  while (i < n) {
    std::uint8_t t = in[i++];
    if (t < 0x80) {
      std::uint32_t run = t + 1u;
      if (n - i < run || capacity - o < run) return false;
      std::memcpy(out + o, in + i, run);
      i += run;
      o += run;
    } else {
      std::uint32_t length = (t & 0x7Fu) + MIN_MATCH;
      if (n - i < 2) return false;
      std::uint32_t distance = in[i] | (static_cast<std::uint32_t>(in[i + 1]) << 8);
      i += 2;
      if (distance == 0 || distance > o || capacity - o < length) return false;
      for (std::uint32_t k = 0; k < length; ++k, ++o) out[o] = out[o - distance];
    }
  }
  used = o;
  return true;
}

}  // namespace

status_t compression_service(compression_request* r) {
  if (r == nullptr || r->input_length > COMPRESSION_LIMIT || (r->input_length > 0 && r->input == nullptr) ||
      (r->output_length > 0 && r->output == nullptr))
    return ST_COMPRESSION_BAD_REQUEST;
  std::uint32_t used = 0;
  if (r->operation == COMPRESS) {
    if (host::exists() && r->host_context == directory_compressor &&
        host::current().area<compression_state>().fail_directory.load())
      return ST_COMPRESSION_BAD_REQUEST;
    if (host::exists() && host::current().area<compression_state>().no_gain.load()) return ST_NO_GAIN;
    std::uint32_t limit = std::min(r->output_length, r->input_length == 0 ? 0u : r->input_length - 1);
    if (r->input_length == 0 || !compress(r->input, r->input_length, r->output, limit, used)) return ST_NO_GAIN;
    r->output_length = used;
    return ST_OK;
  }
  if (r->operation == EXPAND) {
    if (!expand(r->input, r->input_length, r->output, r->output_length, used)) return ST_COMPRESSION_DAMAGED;
    r->output_length = used;
    return ST_OK;
  }
  return ST_COMPRESSION_BAD_REQUEST;
}

void set_compression_no_gain(host& h, bool no_gain) { h.area<compression_state>().no_gain = no_gain; }

void set_directory_compression_failing(host& h, bool failing) { h.area<compression_state>().fail_directory = failing; }

char directory_compressor_tag = 0;
void* const directory_compressor = &directory_compressor_tag;

}  // namespace platform
