// Small routines shared by the numerical library: the packed lower-triangle
// index, the integer maximum, the missing-value test and the column-name
// record handed to the host's statistics engine.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/types.h"
#include "runtime/string_manager.h"

namespace statgraph {

// Position of element (i, j) of a symmetric matrix held as its lower
// triangle packed by rows: (0,0) (1,0) (1,1) (2,0) ... at 0, 1, 2, 3 ...
std::int32_t zisub(std::int32_t i, std::int32_t j);

// The signed integer maximum; lmax is the same routine under its second name.
std::int32_t max(std::int32_t a, std::int32_t b);
std::int32_t lmax(std::int32_t a, std::int32_t b);

// 1 when the high 16 bits of x are all ones (every missing value), else 0.
std::int32_t wzmis(double x);

// The host's ordinary missing value, read from the host control block; the
// standard one when no host is there.
double missing_value();

// A sum of squares kept as scale^2 * sum, scale the largest magnitude
// added so far: squares of terms beyond 1e154 would pass the largest double,
// those below 1e-154 vanish, and the root of the mean square is in range
// whenever the terms are.
struct scaled_squares {
  double scale = 0, sum = 1;
  void add(double t);
  // sqrt(sum of squares / divisor), 0 when every term was 0.
  double root_mean(double divisor) const;
};

// Column-name record: u16 length of the name without trailing blanks, then
// 32 characters blank-padded.
struct column_name_record {
  std::uint16_t length;
  char characters[32];
};

// Expands handle in the string manager and makes it a valid column name.
status_t zname_col(qis::text_handle handle, void* manager, column_name_record* record);

}  // namespace statgraph
