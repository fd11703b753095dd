// Class requests of the host object system: the (family, class) pair of a
// class_request is looked up in the class dispatch table and the row's
// class-definition routine builds the class.
#pragma once

#include "host/module.h"

namespace qis {

using class_definition_routine = status_t(class_request* request);

struct class_dispatch_row {
  const char* family;
  const char* name;
  class_definition_routine* define;  // null until the class is built
};

// The 28 rows, tested in order.
extern const class_dispatch_row class_dispatch_table[28];

// request points to a word holding the address of a class_request. Answers
// the class-definition routine's status, or ST_NOT_IN_MODULE (with the class
// name and "KIVQIS" as substitution values) for a pair the module does not
// build.
status_t class_request_entry(void* request);

}  // namespace qis
