// Little-endian loads and stores: the one family through which every stored
// format (item-store pages and directory entries, stored trees, tag streams,
// parameter blocks, string tables, member pages) reads and writes its
// integers. Values are assembled byte by byte, so a field may sit at any
// offset and the result does not depend on the machine's byte order.
//
// Two forms of each helper:
// - load_uN(p) / store_uN(p, v): the caller has already checked that the
//   bytes lie inside its buffer (a record whose extent was checked once).
// - load_uN(bytes, offset, out) / store_uN(bytes, offset, v): check the
//   offset against the span first and answer false, touching nothing, when
//   the field does not lie wholly inside it. Use these on offsets and lengths
//   that come from stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv {

namespace bytes_detail {

template <typename T>
constexpr T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <typename T>
constexpr void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when [offset, offset + width) lies inside a buffer of size bytes;
// written so that no sum can wrap.
constexpr bool fits(std::size_t size, std::size_t offset, std::size_t width) {
  return offset <= size && size - offset >= width;
}

}  // namespace bytes_detail

// Unchecked forms.
constexpr std::uint16_t load_u16(const std::uint8_t* p) { return bytes_detail::load_le<std::uint16_t>(p); }
constexpr std::uint32_t load_u32(const std::uint8_t* p) { return bytes_detail::load_le<std::uint32_t>(p); }
constexpr std::uint64_t load_u64(const std::uint8_t* p) { return bytes_detail::load_le<std::uint64_t>(p); }
constexpr void store_u16(std::uint8_t* p, std::uint16_t v) { bytes_detail::store_le(p, v); }
constexpr void store_u32(std::uint8_t* p, std::uint32_t v) { bytes_detail::store_le(p, v); }
constexpr void store_u64(std::uint8_t* p, std::uint64_t v) { bytes_detail::store_le(p, v); }

// Checked forms: false (and out untouched, or nothing written) when the field
// is not wholly inside bytes.
constexpr bool load_u16(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint16_t& out) {
  if (!bytes_detail::fits(bytes.size(), offset, 2)) return false;
  out = load_u16(bytes.data() + offset);
  return true;
}
constexpr bool load_u32(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint32_t& out) {
  if (!bytes_detail::fits(bytes.size(), offset, 4)) return false;
  out = load_u32(bytes.data() + offset);
  return true;
}
constexpr bool load_u64(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint64_t& out) {
  if (!bytes_detail::fits(bytes.size(), offset, 8)) return false;
  out = load_u64(bytes.data() + offset);
  return true;
}
constexpr bool store_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t v) {
  if (!bytes_detail::fits(bytes.size(), offset, 2)) return false;
  store_u16(bytes.data() + offset, v);
  return true;
}
constexpr bool store_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t v) {
  if (!bytes_detail::fits(bytes.size(), offset, 4)) return false;
  store_u32(bytes.data() + offset, v);
  return true;
}
constexpr bool store_u64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t v) {
  if (!bytes_detail::fits(bytes.size(), offset, 8)) return false;
  store_u64(bytes.data() + offset, v);
  return true;
}

}  // namespace kiv
