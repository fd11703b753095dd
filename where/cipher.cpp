// The protected-string cipher of stored WHERE trees.
//
// Enciphered form of a text t of P bytes (1 <= P <= 0xFFFFFF), 4 x ((P + 5) / 3)
// bytes:
//
// | offset | size | content                                                  |
// |--------|------|----------------------------------------------------------|
// | 0      | 4    | header block w = h^e mod n, lowest byte first            |
// | 4      | 4    | block of t[0..2]: w = v^e mod n, highest byte first      |
// | 8      | 4    | block of t[3..5], and so on (missing bytes count as 0)   |
//
// h = P | 0x1000000 when P > 0xFFFF (the long header), else P + t[P/2] x 65536.
// v = ((chain AND m) << 24) | t0 << 16 | t1 << 8 | t2, where chain is the lowest
// byte of the previous block's w (the header's for the first) and
// m = 2^(b - 25) - 1 for a modulus of b bits (0 when b < 25), so that v stays
// below n. The short header is below 2^24 and so below every usable modulus;
// the long header is below 2^25 and needs a modulus of at least 2^25.
// Deciphering reads the plain length from h: h AND 0xFFFFFF when bit 24 is
// set, else h AND 0xFFFF; the top byte of each data block is dropped.
// A modulus below 2^24 leaves the bytes unchanged.
#include "where/cipher.h"

#include <cstring>

#include "host/status.h"
#include "host/stub.h"
#include "host/supervisor_options.h"
#include "host/types.h"

namespace filtr {

namespace {

constexpr std::uint32_t SHORT_HEADER_LIMIT = 0xFFFF;
constexpr std::uint32_t LONG_HEADER_BIT = 0x1000000;

int bit_length(std::uint32_t n) {
  int b = 0;
  while (n != 0) {
    ++b;
    n >>= 1;
  }
  return b;
}

// Reads an unsigned decimal number at text[i..n); false when there is none
// or it does not fit 32 bits.
bool read_number(const char* text, std::int32_t n, std::int32_t& i, std::uint32_t& value) {
  while (i < n && (text[i] == ' ' || text[i] == ',')) ++i;
  if (i >= n || text[i] < '0' || text[i] > '9') return false;
  std::uint64_t v = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFu) return false;
    ++i;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

void* scratch(std::uint32_t size) {
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr || g->default_pool == nullptr) return nullptr;
  return g->default_pool->allocate(g->default_pool, size == 0 ? 1 : size, POOL_ZERO_FILL);
}

void release_scratch(void* p, std::uint32_t size) {
  host_control_block* g = v_global_gcb_anchor;
  g->default_pool->release(g->default_pool, p, size == 0 ? 1 : size, 0);
}

}  // namespace

bool cipher_key_in_force(cipher_key& key) {
  char text[100];
  std::int32_t n = 0;
  if (host::xoptcgt(CIPHER_KEY_OPTION, text, sizeof text, &n) != ST_OK) {
    key = DEFAULT_CIPHER_KEY;
    return true;
  }
  if (n < 0 || n > static_cast<std::int32_t>(sizeof text)) return false;
  std::int32_t i = 0;
  cipher_key k{};
  if (!read_number(text, n, i, k.modulus) || !read_number(text, n, i, k.encipher) ||
      !read_number(text, n, i, k.decipher))
    return false;
  while (i < n && text[i] == ' ') ++i;
  if (i != n || k.modulus < (1u << 24) || k.encipher >= k.modulus || k.decipher >= k.modulus) return false;
  key = k;
  return true;
}

// Forward byte copy: byte i of the source to byte i of the target, lowest
// first (a target that starts before the source may overlap it).
void wzbmdi(const std::uint8_t* source, std::uint8_t* target, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) target[i] = source[i];
}

std::uint32_t zmod4(std::uint32_t a, std::uint32_t b, std::uint32_t modulus) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * b) % modulus);
}

void zpowmod(std::uint32_t base, std::uint32_t exponent, std::uint32_t modulus, std::uint32_t& result) {
  result = 1;
  while (exponent != 0) {
    if ((exponent & 1) != 0) result = zmod4(result, base, modulus);
    exponent >>= 1;
    if (exponent != 0) base = zmod4(base, base, modulus);
  }
}

bool zscode(std::uint32_t modulus, std::uint32_t exponent, const std::uint8_t* input,
            std::uint32_t input_length, std::int32_t direction, std::uint8_t* output,
            std::uint32_t& output_length) {
  std::uint32_t capacity = output_length;
  if (modulus < (1u << 24)) {
    std::uint32_t n = input_length < capacity ? input_length : capacity;
    if (direction == 0 && input_length > capacity) return false;
    wzbmdi(input, output, n);
    output_length = n;
    return true;
  }
  int b = bit_length(modulus);
  std::uint32_t mask = b >= 25 ? (1u << (b - 25)) - 1 : 0;
  std::uint32_t w;
  if (direction == 0) {
    std::uint32_t p = input_length;
    if (enciphered_size(p) > capacity) return false;
    std::uint32_t h = p > SHORT_HEADER_LIMIT
                          ? (p | LONG_HEADER_BIT)
                          : p + (p == 0 ? 0u : static_cast<std::uint32_t>(input[p / 2]) << 16);
    zpowmod(h, exponent, modulus, w);
    for (int k = 0; k < 4; ++k) output[k] = static_cast<std::uint8_t>(w >> (8 * k));
    std::uint32_t chain = w & 0xFF, o = 4;
    for (std::uint32_t i = 0; i < p; i += 3) {
      std::uint32_t v = ((chain & mask) << 24) | static_cast<std::uint32_t>(input[i]) << 16;
      if (i + 1 < p) v |= static_cast<std::uint32_t>(input[i + 1]) << 8;
      if (i + 2 < p) v |= input[i + 2];
      zpowmod(v, exponent, modulus, w);
      for (int k = 0; k < 4; ++k) output[o + k] = static_cast<std::uint8_t>(w >> (24 - 8 * k));
      o += 4;
      chain = w & 0xFF;
    }
    output_length = o;
    return true;
  }
  std::uint32_t produced = 0;
  if (input_length >= 4) {
    w = static_cast<std::uint32_t>(input[0]) | static_cast<std::uint32_t>(input[1]) << 8 |
        static_cast<std::uint32_t>(input[2]) << 16 | static_cast<std::uint32_t>(input[3]) << 24;
    std::uint32_t h;
    zpowmod(w, exponent, modulus, h);
    std::uint32_t plain = (h & LONG_HEADER_BIT) != 0 ? h & 0xFFFFFF : h & 0xFFFF;
    if (plain > capacity) plain = capacity;
    for (std::uint32_t i = 4; i + 4 <= input_length && produced < plain; i += 4) {
      w = static_cast<std::uint32_t>(input[i]) << 24 | static_cast<std::uint32_t>(input[i + 1]) << 16 |
          static_cast<std::uint32_t>(input[i + 2]) << 8 | input[i + 3];
      std::uint32_t v;
      zpowmod(w, exponent, modulus, v);
      for (int k = 2; k >= 0 && produced < plain; --k)
        output[produced++] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  output_length = produced;
  return true;
}

std::int32_t zncrypt(void* buffer, std::int32_t plain, std::int32_t capacity) {
  if (buffer == nullptr || plain < 0 || capacity < 0 || static_cast<std::uint32_t>(plain) > CIPHER_MAX_PLAIN)
    return 1;
  auto p = static_cast<std::uint32_t>(plain);
  // The enciphered form is written over the caller's buffer: it must fit.
  if (enciphered_size(p) > static_cast<std::uint32_t>(capacity)) return 1;
  cipher_key key;
  if (!cipher_key_in_force(key)) return 1;
  // The long header needs a modulus above 2^25 to survive the round trip.
  if (p > SHORT_HEADER_LIMIT && key.modulus >= (1u << 24) && key.modulus < (1u << 25)) return 1;
  auto size = static_cast<std::uint32_t>(capacity);
  auto* out = static_cast<std::uint8_t*>(scratch(size));
  if (out == nullptr) return 1;
  std::uint32_t n = size;
  bool ok = zscode(key.modulus, key.encipher, static_cast<const std::uint8_t*>(buffer), p, 0, out, n);
  if (ok) std::memcpy(buffer, out, n);
  release_scratch(out, size);
  return ok ? 0 : 1;
}

std::int32_t zdcrypt(void* buffer, std::int32_t enciphered, std::int32_t plain) {
  if (buffer == nullptr || plain < 0 || enciphered < 0 ||
      static_cast<std::uint32_t>(plain) > CIPHER_MAX_PLAIN)
    return 1;
  auto p = static_cast<std::uint32_t>(plain);
  if (static_cast<std::uint32_t>(enciphered) < enciphered_size(p)) return 1;
  cipher_key key;
  if (!cipher_key_in_force(key)) return 1;
  auto* out = static_cast<std::uint8_t*>(scratch(p));
  if (out == nullptr) return 1;
  std::uint32_t n = p;
  zscode(key.modulus, key.decipher, static_cast<const std::uint8_t*>(buffer),
         static_cast<std::uint32_t>(enciphered), 1, out, n);
  // The whole plain length is written back: bytes the header did not cover
  // stay zero rather than keeping enciphered bytes.
  std::memcpy(buffer, out, p);
  release_scratch(out, p);
  return 0;
}

}  // namespace filtr
