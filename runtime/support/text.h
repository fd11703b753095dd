// Text, byte, number and pool routines compiled into every module.
//
// The text model: a text is an (address, 32-bit length) pair, not
// NUL-terminated, usually sitting in a fixed field padded with blanks.
// Comparisons treat the shorter text as padded with blanks; comparing without
// regard to case maps both bytes through the session's upper-case table. A
// routine that writes a target field either fills the rest of it with blanks
// or, given a negative target length L, writes at most ~L (= -L-1) characters
// followed by a NUL and no blank fill.
//
// When the session uses a double-byte character set the case-blind
// comparisons and the translation hand the work to the host.
//
// Hostile arguments: a null address is an empty text, a negative length where
// no meaning is given to it counts as 0; no routine reads or writes outside
// the (address, length) ranges it is given. None allocates or raises a
// message.
#pragma once

#include <cstdint>
#include <span>

#include "host/types.h"

namespace kiv {

// Numbers.
std::int32_t min(std::int32_t a, std::int32_t b);
// a when a >= b, else b (b also when the two are unordered).
double fmax(double a, double b);
// a when a <= b, else b (b also when the two are unordered).
double fmin(double a, double b);

// Pool calls: the pool's own allocate and free entries with the caller's
// values. A null pool (or entry) gives a null address, or ST_NO_ROUTINE from
// the free handler.
void* vmalcp_handler(host_pool* pool, std::uint32_t size, std::uint32_t flags);
void* vmalloc_handler(host_pool* pool, std::uint32_t size, std::uint32_t flags);
std::int32_t vmfree_handler(host_pool* pool, void* address, std::uint32_t size, std::uint32_t flags);

// Bytes.
// 1 when all n bytes equal byte (also for n <= 0), else 0.
std::int32_t vzatl(std::uint8_t byte, const void* address, std::int32_t n);
// Stores value into n consecutive doubles.
void vzfdl(double value, double* address, std::int32_t n);
// Copies min(source_length, target_length) bytes and blank-fills the rest of
// the target; the areas may overlap.
void vzmp(const void* source, std::int32_t source_length, void* target, std::int32_t target_length);
// Index of the first byte equal to byte, or -1.
std::int32_t vzsetl(const void* address, std::int32_t n, std::uint8_t byte);
// Replaces every old_byte by new_byte.
void vzttl(void* address, std::int32_t n, std::uint8_t new_byte, std::uint8_t old_byte);
// Reverses n bytes in place; returns 0.
std::int32_t vzbytrv(void* address, std::int32_t n);

// Texts.
// Compares n bytes without regard to case: 0, or the difference of the first
// unequal pair of folded bytes (as unsigned values).
std::int32_t wzbcup(const char* a, const char* b, std::int32_t n);
// Writes value right-aligned in a field of width bytes, blanks before it.
// When it does not fit the field is filled with '*' and the answer is
// ST_FIELD_OVERFLOW (also for a width below 1, with nothing written).
status_t wzclchr(std::int32_t value, char* field, std::int32_t width);

struct text_piece {
  const char* text;
  std::int32_t length;
};
// Concatenates the pieces into the target, the separator character (0 to 255;
// negative: none) between pieces while room remains. Returns the characters
// written, separators included.
std::int32_t wzstcat(char* target, std::int32_t target_length, std::int32_t separator,
                     std::span<const text_piece> pieces);
// The same with count (address, length) pairs after count, as the routine is
// called from C: each address a const char*, each length an int32_t.
std::int32_t wzstcat(char* target, std::int32_t target_length, std::int32_t separator, std::int32_t count,
                     ...);

// Case-blind blank-padded compare: 0 when equal, else +/- the 1-based
// position of the first difference, positive when a's folded byte is greater.
std::int32_t wzstcmn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length);
// The same comparison with case.
std::int32_t wzstcom(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length);
// Index of the first character of text that occurs in set, or -1.
std::int32_t wzstcsp(const char* text, std::int32_t length, const char* set, std::int32_t set_length);
// Removes every character of set from text in place; returns the new length.
// A negative length means a NUL-terminated text (result NUL-terminated), a
// negative set length a NUL-terminated set. A fixed-length text gets blanks
// in the freed tail.
std::int32_t wzstdel(char* text, std::int32_t length, const char* set, std::int32_t set_length);
// 1 when the lengths are equal and the texts are equal without regard to
// case, else 0.
std::int32_t wzsteqn(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length);
// Moves the text, without its leading and trailing blanks, to the left
// ('L'), right ('R') or centre ('C') of its field (either case; any other
// mode leaves it where it is); stores its length and new offset (either out
// may be null).
void wzstjls(char* text, std::int32_t length, char mode, std::int32_t* length_out, std::int32_t* offset_out);
// Length of a NUL-terminated text; 0 for a null address.
std::int32_t wzstlen(const char* text);
// Copies min(source_length, capacity) characters (the areas may overlap),
// then blank-fills the target or, with a negative target length, ends the
// copy with a NUL. Returns the characters copied.
std::int32_t wzstmov(const char* source, std::int32_t source_length, char* target,
                     std::int32_t target_length);
// Index of the first occurrence of pattern in text, or -1. An empty pattern
// gives 0; a negative pattern length means a NUL-terminated pattern.
std::int32_t wzstndx(const char* text, std::int32_t length, const char* pattern, std::int32_t pattern_length);
// Index of the first byte not equal to byte, or -1.
std::int32_t wzstnot(const char* text, std::int32_t length, char byte);
// Index of the first byte equal to byte, or -1.
std::int32_t wzstpos(const char* text, std::int32_t length, char byte);
// The length without trailing blanks.
std::int32_t wzstrip(const char* text, std::int32_t length);
// Replaces every old_char by new_char.
void wzstrnc(char* text, std::int32_t length, char new_char, char old_char);
// Replaces each character found in from[0, table_length) by the character at
// the same position of to; the first occurrence in from wins.
void wzstrns(char* text, std::int32_t length, const char* to, const char* from, std::int32_t table_length);
// Removes the enclosing quotes (' or ") in place and undoubles the quote
// inside; the result is followed by a NUL. Returns its length. A text that
// is not enclosed in a pair of the same quote is left as it is and its length
// returned.
std::int32_t wzstrpq(char* text, std::int32_t length);
// Collapses each run of byte into one. A negative length means a
// NUL-terminated text: the result is NUL-terminated and its length returned;
// otherwise the freed tail is blank-filled and the length returned.
std::int32_t wzstsqz(char* text, std::int32_t length, char byte);
// Translates n bytes through session translation table 0 to 4; source and
// target may be the same area. ST_BAD_TRANSLATION_TABLE (nothing written)
// for another table number or when the session has no such table.
status_t wztxxlt(std::int32_t table, const std::uint8_t* source, std::uint8_t* target, std::int32_t n);

// The session's upper-case table (a plain A-Z table when no host is
// attached), and whether the session uses a double-byte character set.
const std::uint8_t* upper_case_table();
bool double_byte_session();

// One byte through the session's upper-case table (A-Z without a host).
inline char upper_session(char c) {
  return static_cast<char>(upper_case_table()[static_cast<std::uint8_t>(c)]);
}
// One byte through the session's upper-case table; without a host, through
// the C library's toupper.
unsigned char upper_session_or_ctype(unsigned char c);

}  // namespace kiv
