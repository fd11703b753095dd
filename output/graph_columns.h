// Columns of a graph's table taken from the columns of a source table:
// their type when declared again, and their values row by row. The graph
// builder (OM_ADD_GRAPH) and the internal-document copy share these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "data/columns.h"

namespace qis {

// The value at `at` of a source column of storage type `type` as a double:
// a 16- or 32-bit integer converted, anything else read as a double. 0 when
// there is no value.
inline double number_at(const void* at, std::int32_t type) {
  if (at == nullptr) return 0;
  switch (type) {
    case 2: {
      std::int16_t n;
      std::memcpy(&n, at, 2);
      return n;
    }
    case 3:
    case 4: {
      std::int32_t n;
      std::memcpy(&n, at, 4);
      return n;
    }
    default: {
      double d;
      std::memcpy(&d, at, 8);
      return d;
    }
  }
}

// Type and length of a column declared again from a source column: the
// integers and doubles as doubles, a counted text as a fixed text of the
// same length, anything else as it is.
inline void redeclared_type(const data_column* c, std::int32_t* type, std::int32_t* length) {
  switch (c->type) {
    case 2:
    case 3:
    case 4:
    case 5: *type = 5, *length = 8; break;
    case 20: *type = 6, *length = c->length; break;
    default: *type = c->type, *length = c->length; break;
  }
}

// Copies a source column's current value (at `from`, of storage type
// source_type) into a column declared again with redeclared_type: an
// integer becomes its double, a text handle is copied whole (a native
// pointer, whatever length the column declares), anything else is copied
// as its length bytes. Nothing is written when there is no source value.
inline void copy_redeclared(const void* from, std::int32_t source_type, std::int32_t length, std::uint8_t* to) {
  if (from == nullptr) return;
  if (source_type == 2 || source_type == 3 || source_type == 4) {
    const double v = number_at(from, source_type);
    std::memcpy(to, &v, 8);
    return;
  }
  if (source_type == 66) {
    std::memcpy(to, from, sizeof(void*));
    return;
  }
  std::memcpy(to, from, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace qis
