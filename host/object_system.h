// The host object system, host table 326: classes declared and their
// methods bound, the object system's anchor, selection and initialisation.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/module.h"
#include "host/object_records.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Declares the class of a request (request word 0 receives the class);
// a negative status on failure.
KIV_STUB(tables::OBJECT_SYSTEM, 2, status_t, xobmkcl,
         (class_request * request, class_definition_record* record), (request, record))

// Binds one id of the request's class: kind 0 class method, 1 instance
// method, 3 attribute handler (the id is then a keyword id). A null
// descriptor declares the id without a function.
KIV_STUB(tables::OBJECT_SYSTEM, 10, status_t, xobasse,
         (class_request * request, std::int32_t id, const host_descriptor* descriptor, std::int32_t kind,
          object_system_block* control),
         (request, id, descriptor, kind, control))
KIV_STUB(tables::OBJECT_SYSTEM, 8, object_system_block*, wobggcb, (), ())

// The selector name of a method id (without "OM_"); its length out.
KIV_STUB(tables::OBJECT_SYSTEM, 13, const char*, wobsels, (std::int32_t id, std::int32_t* length_out),
         (id, length_out))

// Records an argument failure of a call (the object and the method id).
KIV_STUB(tables::OBJECT_SYSTEM, 5, status_t, xobmksb, (void* object, std::int32_t id), (object, id))

// Makes an object-system root for an owner (a task or area); the root is
// deleted with OM_DELETE.
KIV_STUB(tables::OBJECT_SYSTEM, 6, status_t, xobinit, (object_header * *root_out, void* owner),
         (root_out, owner))

// Makes pool the calling task's creation pool: the host's base constructor
// takes the objects the task creates from it (unless a KEY_POOL item names
// another) until a null pool clears it. The first argument is 0.
KIV_STUB(tables::OBJECT_SYSTEM, 40, status_t, xobpkpl, (void* unused, host_pool* pool), (unused, pool))

// Releases an object's dependents: its list of registered dependents is
// emptied; the dependents themselves are not told. The flags are 0.
KIV_STUB(tables::OBJECT_SYSTEM, 41, status_t, xobdepd, (void* object, std::int32_t flags), (object, flags))

// Finds the method id binds for object, the search starting at cls (null:
// the object's class) and going up the parents, so that a caller making
// many calls of one method can call it directly: *context_out, *function_out
// and *id_out receive the binding's context, function and the id to pass.
// ST_NO_SUCH_METHOD when no class binds it (a declared id without a
// function included).
KIV_STUB(tables::OBJECT_SYSTEM, 29, status_t, xobfnd,
         (void* object, class_record* cls, std::int32_t id, const method_context** context_out,
          method_function** function_out, std::int32_t* id_out),
         (object, cls, id, context_out, function_out, id_out))

// Writes the value of an argument item as text into buffer (at most
// capacity bytes, no NUL); *length_out receives the bytes written. Numbers
// in decimal, doubles as %g, booleans as 1 or 0, texts as they are; values
// the host cannot show (addresses, handles, objects) as their type in
// brackets. ST_BAD_ITEM for a null item or buffer.
KIV_STUB(tables::OBJECT_SYSTEM, 42, status_t, xobfpbv,
         (const argument_item* item, char* buffer, std::int32_t capacity, std::int32_t* length_out),
         (item, buffer, capacity, length_out))

// Terminates an object-system root made by xobinit: the root ends and the
// owner's objects are no longer made through it. ST_BAD_ITEM for a null
// object or one that is not a root.
KIV_STUB(tables::OBJECT_SYSTEM, 43, status_t, xobterm, (object_header * root), (root))

}  // namespace host
