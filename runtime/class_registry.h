// Class requests of the host object system: the (family, class) pair of a
// class_request is looked up and the class built.
#pragma once

#include "host/module.h"

namespace qis {

// request points to a word holding the address of a class_request.
status_t class_request_entry(void* request);

}  // namespace qis
