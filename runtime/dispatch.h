// Method dispatch by id along an object's class chain.
#pragma once

#include <cstdint>

#include "host/object_system.h"

namespace qis {

// Sends method id to object: the search starts at cls, or at the object's
// class when cls is null, and goes up the parents; the first class that
// binds the id runs it with its binding's context and its status is
// answered unchanged. No class binds it: ST_NO_SUCH_METHOD. A method calls
// its parent's version of its id as wobmth(object, context->parent, id, ...).
status_t wobmth(void* object, class_record* cls, std::int32_t id, std::int32_t count, argument_item* items);

// Answers 1.
std::int32_t bogus();

}  // namespace qis
