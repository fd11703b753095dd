// Callers' stubs of kivfiltr's routine table xwhrtbl (table 37), for the
// entries built so far. The WHERE session is opaque to callers.
#pragma once

#include <cstdint>

#include "host/open_data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "host/where_node.h"

namespace host {

KIV_STUB(tables::WHERE, 9, std::int32_t, xoweval, (where_node * tree, const void* record, where_node* result),
         (tree, record, result))
KIV_STUB(tables::WHERE, 11, where_node*, xowgetf, (const where_node* node, std::int32_t i), (node, i))
KIV_STUB(tables::WHERE, 52, status_t, xowrslv, (open_data_set * data_set, where_node* tree), (data_set, tree))
KIV_STUB(tables::WHERE, 54, void*, xowrinit, (task_control_record * owner, std::int32_t mode), (owner, mode))
KIV_STUB(tables::WHERE, 55, status_t, xowrpars,
         (task_control_record * owner, const char* text, std::int32_t length, where_node** tree),
         (owner, text, length, tree))
KIV_STUB(tables::WHERE, 59, void*, xowrgcb, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 60, void, xowrterm, (task_control_record * owner), (owner))
KIV_STUB(tables::WHERE, 64, void, xowrfret, (task_control_record * owner, where_node** tree), (owner, tree))
KIV_STUB(tables::WHERE, 65, status_t, xowrcusr,
         (task_control_record * owner, where_node* tree, where_name_callback* callback, void* user),
         (owner, tree, callback, user))
KIV_STUB(tables::WHERE, 72, where_node*, xowrcpyt, (task_control_record * owner, const where_node* tree),
         (owner, tree))

// Writes tree as a versioned stream in a chain of blocks from pool; on
// success *first receives the chain, on failure nothing is handed out.
KIV_STUB(tables::WHERE, 44, status_t, xowtput, (const where_node* tree, host_pool* pool, stored_tree_block** first),
         (tree, pool, first))

// Reads a tree of the owner's session from the length stream bytes at
// position (the bytes after the stream's own length word); *tree is set only
// on success.
KIV_STUB(tables::WHERE, 62, status_t, xowrtget,
         (task_control_record * owner, const void* position, std::int32_t length, where_node** tree),
         (owner, position, length, tree))

// Optimises a resolved tree in place.
KIV_STUB(tables::WHERE, 70, void, xowrtran, (task_control_record * owner, where_node* tree, void* unused),
         (owner, tree, unused))

KIV_STUB(tables::WHERE, 76, status_t, xowrsod,
         (task_control_record * owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
          std::int32_t fill_limit, std::int32_t* count, say_chunk** first),
         (owner, pool, tree, chunk_size, fill_limit, count, first))
KIV_STUB(tables::WHERE, 77, status_t, xowrsyq,
         (task_control_record * owner, host_pool* pool, where_node* tree, std::int32_t chunk_size,
          std::int32_t fill_limit, std::int32_t* count, say_chunk** first),
         (owner, pool, tree, chunk_size, fill_limit, count, first))

}  // namespace host
