// Host functions called by handle (table 38), the function catalogue that
// xfrname searches for kind 85, the macro-variable table SYMGET reads, and
// the kernel's in-place casing (wzstrup, wzstrlo).
//
//   function   arguments            result
//   ABS INT    x                    |x|, x truncated toward 0
//   ROUND      x [, unit]           x rounded to a multiple of unit (default 1; unit > 0)
//   MOD        x, y                 x - y*trunc(x/y) (y not 0)
//   MIN MAX SUM x, ...              over the arguments that are not missing
//   DATE TODAY (none)               today, days since 1960-01-01
//   UPCASE LOWCASE LEFT TRIM c      as long as c (TRIM: "" -> one blank)
//   COMPRESS   c [, chars]          c without the characters in chars (default a blank)
//   SUBSTR     c, position [, n]    n characters (default: to the end) from position (1-based)
//   INDEX      c, pattern           1-based position of pattern in c, 0 when absent
//   LENGTH     c                    position of the last non-blank, 1 for an all-blank text
//   SYMGET     name                 the macro variable's value (200 bytes)
// A missing argument of a numeric function gives the missing value (MIN,
// MAX and SUM skip it; all missing gives missing); a bad argument gives
// FN_BAD_ARGUMENT with a missing or blank result.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host/formats.h"
#include "host/host_functions.h"

namespace platform {

class host;

// The catalogue entry of a function name (upper case): ST_OK with the
// descriptor and handle, or FMT_NOT_FOUND.
status_t find_function(const std::string& name, name_descriptor& descriptor, const void*& handle);

// The host's macro variables (case of names ignored).
// Records a copy of a macro variable's value handed out to a caller, who
// gives it back with xjsymfr; copies not given back are reported as leaks.
void note_symbol_copy(char* copy);

struct macro_variables {
  std::map<std::string, std::string, std::less<>> values;  // found by string_view too
};
void set_macro_variable(host& h, const std::string& name, const std::string& value);

}  // namespace platform
