// Builders that producing code calls directly to turn a compact
// description of a table, a fact or a matrix into the method calls of the
// data objects, the fact list and the output manager. They keep no state.
// They are exported by the module under their own names (they are offered
// to producing code, which reaches them by name, not through zqistbl).
#pragma once

#include <cstdint>

#include "host/types.h"
#include "runtime/support/module_start.h"
#include "runtime/string_manager.h"

namespace qis {

// What qistab builds a data object from: one entry per column in each
// array, columns of them.
struct table_description {
  text_handle label;
  const char* name;                  // NUL-terminated
  const text_handle* column_labels;  // one handle per column
  const char* const* column_names;   // NUL-terminated texts
  const char* letters;               // one type letter per column
  void* const* addresses;            // the value source of each column
  std::int32_t columns;
};

// A name record of qismatv: 16 unused bits, the 16-bit length, the text.
struct name_record {
  std::uint16_t unused;
  std::uint16_t length;
  std::uint32_t spare;
  const char* text;
};

// Column types of the data object.
constexpr std::int32_t COLUMN_INTEGER = 3, COLUMN_LONG = 4, COLUMN_DOUBLE = 5, COLUMN_CHARACTERS = 6;

// Fills the outputs for a type letter: the format name (null for none) and
// decimals always, type and width only for a known letter. Answers 0 for a
// known letter, 1 for any other (type and width are then left as the
// caller had them, and no builder uses them).
KIV_EXPORT std::int32_t get_format(char letter, const char** format_name, std::int32_t* decimals,
                                   std::int32_t* type, std::int32_t* width);

// A QIS.DATA made through factory (OM_NEW_INSTANCE) with one column per
// entry of the description, initialised; 0 on failure (logged), in which
// case nothing of the object is left.
KIV_EXPORT void* qistab(const table_description* description, void* factory);

// One more column on a data object; 0 done, 1 failed (logged).
KIV_EXPORT std::int32_t qisinsc(void* data, text_handle label, const char* name, char letter, void* address);

// One fact on a fact list; 0 done, 1 failed (logged, or an unknown letter).
KIV_EXPORT std::int32_t qisaddf(void* facts, text_handle label, const void* value, char letter);

// An n x n packed symmetric matrix through the manager's OM_ADD_MATRIX,
// the n names (interned into handles_out) serving as row names and column
// labels. 0 done, 1 failed (logged).
KIV_EXPORT std::int32_t qismat(void* manager, text_handle template_name, text_handle* handles_out,
                               const double* matrix, std::int32_t n, const char* const* names, std::int32_t width,
                               std::int32_t spare, text_handle row_heading, text_handle label, text_handle name);
// The same with the names given as name records.
KIV_EXPORT std::int32_t qismatv(void* manager, text_handle template_name, const double* matrix, std::int32_t n,
                                const name_record* names, std::int32_t width, std::int32_t spare,
                                text_handle row_heading, text_handle label, text_handle name);
// One row of n values with the n names as column labels.
KIV_EXPORT std::int32_t qisvec(void* manager, text_handle template_name, text_handle* handles_out,
                               const double* vector, std::int32_t n, const char* const* names, std::int32_t width,
                               std::int32_t spare, text_handle label, text_handle name);

}  // namespace qis
