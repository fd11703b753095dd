// The kernel support layer that rzqry carries and exports: atomic words and
// a lock-free stack, messages to journals and buffers, integer and floating
// routines, a guarded power, text and memory routines on bytes and on 4-byte
// characters (char32_t; lengths in characters unless named in bytes), case
// mapping through block tables, and the special missing values. Nothing here
// keeps state except the atomic words and stacks the caller owns.
#pragma once

#include <cstdint>

#include "host/rz_kernel.h"
#include "runtime/support/module_start.h"

// One 32-bit word changed only with locked instructions.
using rz_atomic = std::uint32_t;
// Head of a lock-free stack: the top item's address (0 when empty) with, in
// its lowest bit, the mark of a pop in progress. Items are 2-byte aligned.
using rz_stack_head = std::uintptr_t;

struct rz_idiv {
  std::int32_t quotient;
  std::int32_t remainder;
};
struct rz_ldiv {
  std::int64_t quotient;
  std::int64_t remainder;
};

// Errors of rzzpower (the result is then the ordinary missing value).
constexpr std::int32_t RZ_POWER_OVERFLOW = 1;
constexpr std::int32_t RZ_POWER_NEGATIVE_BASE = 2;
constexpr std::int32_t RZ_POWER_ZERO_BASE = 3;

// The special missing values: entry 0 is 0, 1 "._", 2 ".", 3 to 28 ".A" to
// ".Z" (high words 0xFFFFFF00, 0xFFFFFE00, 0xFFFFFD00 down to 0xFFFFE400).
KIV_EXPORT const double qjmissv_struct[29];
KIV_EXPORT const double* const qjmissv_pointer;  // entry 1

KIV_EXPORT std::int32_t rzAtomicInit(rz_atomic* word, std::uint32_t value);
KIV_EXPORT std::int32_t rzAtomicDestroy(rz_atomic* word);
KIV_EXPORT std::int32_t rzAtomicSet(rz_atomic* word, std::uint32_t expected, std::uint32_t value);
KIV_EXPORT std::uint32_t rzAtomicAdd(rz_atomic* word, std::int32_t delta);
KIV_EXPORT std::uint32_t rzAtomicAnd(rz_atomic* word, std::uint32_t mask);
KIV_EXPORT std::uint32_t rzAtomicOr(rz_atomic* word, std::uint32_t mask);
// Answers the previous head (its mark cleared).
KIV_EXPORT void* rzAStackPush(rz_stack_head* head, void* item, std::int32_t link_offset);
// Answers the popped item, or null for an empty stack. Safe against the ABA
// case: the mark claims the head while the top item is unlinked.
KIV_EXPORT void* rzAStackPop(rz_stack_head* head, std::int32_t link_offset);

KIV_EXPORT void qjabort [[noreturn]] ();
KIV_EXPORT status_t rzlMessageToJnl(rz_journal* journal, std::int32_t level, const char* format,
                                    std::int32_t format_length, ...);
KIV_EXPORT status_t rzlMessageToBuf(rz_buffer* buffer, std::int32_t level, const char* format,
                                    std::int32_t format_length, ...);
KIV_EXPORT status_t rzlStatusToJnl(rz_journal* journal, std::int32_t level, status_t status);
KIV_EXPORT status_t rzlStatusToBuf(rz_buffer* buffer, std::int32_t level, status_t status);

KIV_EXPORT void rzidiv(rz_idiv* result, std::int32_t a, std::int32_t b);
KIV_EXPORT void rzldiv(rz_ldiv* result, std::int64_t a, std::int64_t b);
KIV_EXPORT std::int64_t rzlabs(std::int64_t a);
KIV_EXPORT std::int64_t rzlmax(std::int64_t a, std::int64_t b);
KIV_EXPORT std::int64_t rzlmin(std::int64_t a, std::int64_t b);
KIV_EXPORT std::int32_t rzmax(std::int32_t a, std::int32_t b);
KIV_EXPORT std::int32_t rzmin(std::int32_t a, std::int32_t b);
KIV_EXPORT double rzfmax(double a, double b);
KIV_EXPORT double rzfmin(double a, double b);
KIV_EXPORT double rzlog2(double x);
KIV_EXPORT double rzzpower(double x, double y, std::int32_t* error);

KIV_EXPORT std::int32_t rzzsndx(const char32_t* text, std::int32_t length, const char32_t* pattern,
                                std::int32_t pattern_length);
KIV_EXPORT std::int32_t rzzsrpq(char32_t* text, std::int32_t length);
// Saturates at the int32 limits; rzzsttol_fits tells whether it had to.
KIV_EXPORT std::int32_t rzzsttol(const char32_t* text);
bool rzzsttol_fits(const char32_t* text, std::int32_t* value);

KIV_EXPORT status_t qjUnsup();
KIV_EXPORT std::int32_t qjStrLen(const char* s);
KIV_EXPORT std::int32_t qjStrTLen(const char32_t* s);
KIV_EXPORT void qjStrCpy(const char* source, char* target);
KIV_EXPORT void qjStrTCpy(const char32_t* source, char32_t* target);
KIV_EXPORT void qjStrUp(char* s, std::int32_t n);
KIV_EXPORT std::int32_t qjMemNot(std::int32_t value, const void* p, std::int32_t n);
KIV_EXPORT std::int32_t qjMemTNot(char32_t value, const char32_t* p, std::int32_t n);
KIV_EXPORT void qjMemSet(void* p, std::int32_t value, std::int32_t n);
KIV_EXPORT void qjMemTSet(char32_t* p, char32_t value, std::int32_t n);
KIV_EXPORT std::int32_t qjMemCmp(const void* a, const void* b, std::int32_t n);
KIV_EXPORT std::int32_t qjWMemCmp(const char32_t* a, const char32_t* b, std::int32_t n);
KIV_EXPORT void qjMemCpy(const void* source, void* target, std::int32_t n);
KIV_EXPORT void qjMemSCpy(const void* source, void* target, std::int32_t n);
KIV_EXPORT void* qjMemDup(const void* source, std::int32_t n, rz_pool* pool);
KIV_EXPORT std::int32_t qjMemScan(const void* p, std::int32_t n, std::int32_t byte);
KIV_EXPORT std::int32_t qjMemNScan(const void* p, std::int32_t n, std::int32_t byte);
KIV_EXPORT std::int32_t qjMemTNScan(const char32_t* p, std::int32_t n, char32_t value);
KIV_EXPORT std::int32_t qjMissArray(const double* values, std::int32_t n);
KIV_EXPORT void rzzstup(char32_t* text, std::int32_t n);
KIV_EXPORT void rzzstlo(char32_t* text, std::int32_t n);
KIV_EXPORT std::int32_t rzzseqn(const char32_t* a, std::int32_t a_length, const char32_t* b,
                                std::int32_t b_length);
KIV_EXPORT double qjMissVal(char32_t character);
KIV_EXPORT void rzextent(void* kernel_handle);

namespace rzq {

// One character through the case tables.
char32_t upper_of(char32_t c);
char32_t lower_of(char32_t c);

}  // namespace rzq
