// The protected-string cipher of stored WHERE trees: modular exponentiation
// of 32-bit blocks under a key triple (modulus n, enciphering exponent e,
// deciphering exponent d). See cipher.cpp for the block layout.
#pragma once

#include <cstdint>

namespace filtr {

// The key triple. e and d are a matched pair for n: deciphering inverts
// enciphering for every block value below n.
struct cipher_key {
  std::uint32_t modulus;
  std::uint32_t encipher;
  std::uint32_t decipher;
};

// The host option that holds the deployment's key triple as three decimal
// numbers "n e d" (blanks or commas between them). Without the option the
// default triple below is used, so that stored trees exchanged between
// deployments that never set the option still read back.
inline constexpr const char* CIPHER_KEY_OPTION = "WHERESTREAMKEY";
inline constexpr cipher_key DEFAULT_CIPHER_KEY = {4292870399u, 65537u, 1475213633u};

// The key in force: the option's triple, or the default. False when the
// option is set but is not three numbers with a modulus of at least 2^24 and
// exponents below it.
bool cipher_key_in_force(cipher_key& key);

// The enciphered size of a text of plain bytes: a 4-byte header block and
// one 4-byte block per started group of 3 bytes.
constexpr std::uint32_t enciphered_size(std::uint32_t plain) { return 4 * ((plain + 5) / 3); }

constexpr std::uint32_t CIPHER_MAX_PLAIN = 0xFFFFFF;

// Enciphers the plain bytes at the start of buffer in place; buffer has room
// for capacity bytes. 0 done, 1 refused (buffer unchanged): the enciphered
// form does not fit in capacity, plain is above 0xFFFFFF, the text needs the
// long header (above 0xFFFF bytes) and the modulus is below 2^25, the key
// setting is bad, or no scratch memory.
std::int32_t zncrypt(void* buffer, std::int32_t plain, std::int32_t capacity);
// Deciphers the enciphered bytes of buffer in place into at most plain bytes
// (fewer when the header block names a shorter text; the rest is zero).
// 0 done, 1 refused (buffer unchanged): enciphered is smaller than the
// enciphered size of plain, plain is out of range, a bad key setting, or no
// scratch memory.
std::int32_t zdcrypt(void* buffer, std::int32_t enciphered, std::int32_t plain);

// The block coder: direction 0 enciphers, 1 deciphers. output_length holds
// the output's capacity on entry and the bytes written on return. With a
// modulus below 2^24 the input is copied unchanged (at most the capacity).
// False when the output does not fit (enciphering).
bool zscode(std::uint32_t modulus, std::uint32_t exponent, const std::uint8_t* input,
            std::uint32_t input_length, std::int32_t direction, std::uint8_t* output,
            std::uint32_t& output_length);

// (base ^ exponent) mod modulus; (a * b) mod modulus over the full 64-bit
// product.
void zpowmod(std::uint32_t base, std::uint32_t exponent, std::uint32_t modulus, std::uint32_t& result);
std::uint32_t zmod4(std::uint32_t a, std::uint32_t b, std::uint32_t modulus);
// Forward byte copy (the copy of a key too small to encipher with).
void wzbmdi(const std::uint8_t* source, std::uint8_t* target, std::uint32_t n);

}  // namespace filtr
