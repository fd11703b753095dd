/*
 * Converts bytes to base64 text and back. One alphabet string serves both directions: the encoder
 * indexes it with 6-bit values, and the decoder reads a 256-entry reverse table built from it at
 * compile time, so the two cannot disagree. Encoder and decoder each check the target's capacity
 * before their first store and then write without further bounds checks. The double entry point
 * has the host turn the value into eight bytes and hands those to the encoder. No state survives a
 * call.
 */
#include "runtime/support/base64.h"

#include <array>

#include "host/kernel_text.h"
#include "host/status.h"

namespace kiv {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside 0 to 63, so it cannot be mistaken for a decoded value.
constexpr std::uint8_t not_base64 = 255;
constexpr std::int32_t line_width = 76;

constexpr std::array<std::uint8_t, 256> make_decoding() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = not_base64;
  for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> decoding = make_decoding();

bool skipped(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

std::int64_t base64_encoded_capacity(std::int64_t n, bool line_mode) {
  // For n = 57 this gives 76 characters, and in line mode 76 + 1 + 2 = 79. The 64-bit arithmetic
  // keeps a large n from overflowing before the caller compares.
  std::int64_t chars = 4 * ((n + 2) / 3);
  return line_mode ? chars + chars / line_width + 2 : chars;
}

std::int32_t encode_base64(const std::uint8_t* source, std::int32_t n, char* target, std::int32_t capacity,
                           std::int32_t* length_out, std::int32_t line_mode) {
  if (source == nullptr || target == nullptr || length_out == nullptr || n < 0) return -1;
  const bool lines = line_mode != 0;
  if (capacity < base64_encoded_capacity(n, lines)) return -1;

  std::int32_t out = 0, on_line = 0, i = 0;
  for (; n - i >= 3; i += 3) {
    std::uint8_t b0 = source[i], b1 = source[i + 1], b2 = source[i + 2];
    target[out++] = alphabet[b0 >> 2];
    target[out++] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    target[out++] = alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    target[out++] = alphabet[b2 & 63];
    on_line += 4;
    if (lines && on_line == line_width) {
      target[out++] = '\n';
      on_line = 0;
    }
  }
  // One leftover byte yields two symbols and "==", two yield three symbols and one "=". The
  // missing b1 is taken as 0, so the unused low bits of the last symbol are zero.
  if (n - i > 0) {
    std::uint8_t b0 = source[i], b1 = n - i == 2 ? source[i + 1] : 0;
    target[out++] = alphabet[b0 >> 2];
    target[out++] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    target[out++] = n - i == 2 ? alphabet[(b1 & 15) << 2] : '=';
    target[out++] = '=';
  }
  if (lines) {
    target[out++] = '\n';
    // out is not advanced past the NUL, which keeps it out of the reported length.
    target[out] = '\0';
  }
  *length_out = out;
  return 0;
}

std::int32_t decode_base64(const char* source, std::int32_t n, std::uint8_t* target, std::int32_t capacity,
                           std::int32_t* length_out) {
  if (source == nullptr || target == nullptr || length_out == nullptr || n < 0) return -1;
  if (capacity < static_cast<std::int64_t>(n / 4) * 3 + 4) return -1;

  std::uint8_t group[4];
  std::int32_t gathered = 0, out = 0, i = 0;
  bool bad = false, padded = false;
  while (i < n) {
    char c = source[i++];
    if (skipped(c)) continue;
    if (c == '=') {
      padded = true;
      break;
    }
    std::uint8_t v = decoding[static_cast<std::uint8_t>(c)];
    if (v == not_base64) {
      // Decoding goes on after a foreign character; only the final status remembers it.
      bad = true;
      continue;
    }
    group[gathered++] = v;
    if (gathered == 4) {
      // At most n / 4 full groups fit in n characters, so the capacity check
      // above covers every store.
      target[out++] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
      target[out++] = static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2));
      target[out++] = static_cast<std::uint8_t>((group[2] << 6) | group[3]);
      gathered = 0;
    }
  }
  // Three symbols carry 18 bits, enough for two bytes, and one "=" is accepted. Two symbols carry
  // one byte and need a second "=" directly after the first, which i already points past.
  if (padded && gathered == 3) {
    target[out++] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
    target[out++] = static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2));
  } else if (padded && gathered == 2 && i < n && source[i] == '=') {
    target[out++] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
  }
  *length_out = out;
  return bad ? -1 : 0;
}

// Eight bytes make 12 characters, so capacity must be at least 12. Line mode is off, hence no
// newline and no NUL.
extern "C" std::int32_t qiseb64(double value, char* target, std::int32_t capacity, std::int32_t* length_out) {
  std::uint8_t portable[8];
  if (st_failed(host::wzcedbl(value, portable, 8, 0))) return -1;
  return encode_base64(portable, 8, target, capacity, length_out, 0);
}

}  // namespace kiv
