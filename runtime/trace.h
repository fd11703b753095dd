// Trace lines of the output-delivery methods: with the session's trace
// switch on, a method logs "Entered." and "Exited." through qistrce.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"

namespace qis {

// Writes one log line:
//   "QIS: " ["TASK(" [current task's name "->"] task's name ") "]
//   ["OBJ(" class name ") "] ["OM_" selector name "(" id ") "]
//   [": " format expanded with the arguments]
// Each part only when its argument is given (null or 0 leaves it out); the
// current task's name is written only when it is not the given task. Names
// longer than TRACE_NAME_LIMIT are cut so that the prefix always fits its
// buffer.
extern "C" void qistrce(class_record* cls, void* task, std::int32_t id, const char* format, ...);

constexpr std::int32_t TRACE_PREFIX_BYTES = 256;
constexpr std::int32_t TRACE_NAME_LIMIT = 48;

}  // namespace qis
