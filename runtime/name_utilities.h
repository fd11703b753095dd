// Small exported utilities of kivqis: path elements split into name, trailing
// number and rest; dotted names put into display case; object deletion that
// passes a status through; item stores deleted and renamed by their
// LIBRARY.MEMBER names; a double formatted with a named host format; and
// wildcard matching.
#pragma once

#include <cstdint>

#include "host/status.h"
#include "host/types.h"

namespace qis {

extern "C" {

// Splits the element of text that mode selects (0: after the last "/" or up
// to the last "."; 1: the same with "\" too; 2 and others: the whole text;
// 3: up to the first ".", the whole text when there is none) into the name
// before its trailing digits, the number those digits give (at most the
// last nine; -1 when the element has none) and the rest of the text after
// them. name and rest point into text. Every output may be null; a negative
// length counts as its absolute value. Always answers 0.
status_t qisext(std::int32_t mode, const char* text, std::int32_t length, std::int32_t* number,
                const char** name, std::int32_t* name_length, const char** rest, std::int32_t* rest_length);

// Puts each "."-separated part of name into display case in place: a part
// that is a known acronym takes the acronym's upper-case form; a part that
// starts with a letter and does not mix cases becomes capitalised; others
// are left alone. A nonzero flag then turns every "\" into ".".
void qisnorm(char* name, std::int32_t length, std::int32_t flag);

// Deletes object (OM_DELETE, no items) and answers status unchanged.
status_t qiskill(void* object, status_t status);

// Deletes the item store named LIBRARY.MEMBER; answers the host's status.
status_t qisdels(const char* name, std::int32_t length);

// Renames the item store old_name (LIBRARY.MEMBER) to the member part of
// new_name (the text after its "."), in the old store's library. A name
// without ".", with an empty member or with a member longer than 32
// characters answers ST_BAD_NAME.
status_t qisrens(const char* old_name, std::int32_t old_length, const char* new_name, std::int32_t new_length);

// Formats value with the named host format (width, decimals) into
// target[0, target_length), then left-justifies it inside the field whose
// length *field_length gives (never past target_length) and stores the
// length of the result without blanks back into *field_length.
status_t fmt_dbl(double value, std::int32_t width, std::int32_t decimals, std::int32_t target_length,
                 const char* format_name, std::int32_t format_name_length, char* target,
                 std::int32_t* field_length);

// 1 when text matches pattern ("*" any run, "?" one character, any other
// character itself without regard to case), else 0. Time is bounded by
// pattern length times text length.
std::int32_t qiswcrd(const char* pattern, std::int32_t pattern_length, const char* text, std::int32_t text_length);

}  // extern "C"

}  // namespace qis
