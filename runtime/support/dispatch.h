// Method dispatch by id along an object's class chain. Compiled into every
// deliverable: kivqis dispatches its own classes' methods with it, and
// kivfiltr sends a string manager its text requests.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"

namespace kiv {

// Sends method id to object: the search starts at cls, or at the object's
// class when cls is null, and goes up the parents; the first class that
// binds the id runs it with its binding's context and its status is
// answered unchanged. No class binds it: ST_NO_SUCH_METHOD. A method calls
// its parent's version of its id as wobmth(object, context->parent, id, ...).
status_t wobmth(void* object, class_record* cls, std::int32_t id, std::int32_t count, argument_item* items);

// Answers 1.
std::int32_t bogus();

}  // namespace kiv

// kivqis names them in its own namespace.
namespace qis {
using kiv::bogus;
using kiv::wobmth;
}  // namespace qis
