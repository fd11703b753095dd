// Callers' stubs of kivfiltr's routine table xwhrtbl (table 37), for the
// entries built so far. The WHERE session is opaque to callers.
#pragma once

#include "host/stub.h"
#include "host/tables.h"
#include "host/where_node.h"

namespace host {

KIV_STUB(tables::WHERE, 11, where_node*, xowgetf, (const where_node* node, std::int32_t i), (node, i))
KIV_STUB(tables::WHERE, 54, void*, xowrinit, (task_control_record * owner, std::int32_t mode), (owner, mode))
KIV_STUB(tables::WHERE, 55, status_t, xowrpars,
         (task_control_record * owner, const char* text, std::int32_t length, where_node** tree),
         (owner, text, length, tree))
KIV_STUB(tables::WHERE, 59, void*, xowrgcb, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 60, void, xowrterm, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 64, void, xowrfret, (task_control_record * owner, where_node** tree), (owner, tree))
KIV_STUB(tables::WHERE, 72, where_node*, xowrcpyt, (task_control_record * owner, const where_node* tree),
         (owner, tree))

}  // namespace host
