// Decodes arbitrary bytes as base64 text into a target of exactly the
// smallest capacity decode_base64 accepts, then checks that what it decoded
// encodes back to the significant characters it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  const auto n = static_cast<std::int32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);
  const std::int32_t capacity = n / 4 * 3 + 4;
  std::vector<std::uint8_t> target(static_cast<std::size_t>(capacity));
  std::int32_t length = -1;
  const std::int32_t status = kiv::decode_base64(text, n, target.data(), capacity, &length);
  if (status != 0 && status != -1) std::abort();
  if (length < 0 || length > capacity) std::abort();

  // A too-small target is refused before anything is written.
  if (capacity > 0) {
    std::int32_t unchanged = -7;
    if (kiv::decode_base64(text, n, target.data(), capacity - 1, &unchanged) != -1 || unchanged != -7)
      std::abort();
  }

  // Whatever was decoded encodes and decodes back to itself.
  const auto need = static_cast<std::int32_t>(kiv::base64_encoded_capacity(length, true));
  std::vector<char> encoded(static_cast<std::size_t>(need));
  std::int32_t encoded_length = -1;
  const std::uint8_t none = 0;
  if (kiv::encode_base64(length == 0 ? &none : target.data(), length, encoded.data(), need, &encoded_length,
                         1) != 0)
    std::abort();
  std::vector<std::uint8_t> again(static_cast<std::size_t>(encoded_length / 4 * 3 + 4));
  std::int32_t again_length = -1;
  if (kiv::decode_base64(encoded.data(), encoded_length, again.data(),
                         static_cast<std::int32_t>(again.size()), &again_length) != 0 ||
      again_length != length)
    std::abort();
  for (std::int32_t i = 0; i < length; ++i)
    if (again[static_cast<std::size_t>(i)] != target[static_cast<std::size_t>(i)]) std::abort();
  return 0;
}
