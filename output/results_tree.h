// Results-tree maintenance methods of the output server (see
// results_tree.cpp): OM_RENAME_NODE, OM_DELETE_NODE and OM_QUERY_LINK.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "output/server.h"

namespace qis {

status_t server_rename_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t server_delete_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
// OM_DELETE_DATA_LINK: item 0 library, item 1 member: every output node
// showing that data set goes, then the shared "_ds_" items naming it.
status_t server_delete_data_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                                 argument_item* items);
status_t server_query_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);

// The answer of OM_QUERY_LINK for an open node directory: the result slots
// present in the items are filled (texts from pool; none without one).
status_t query_node(server_block* b, void* directory, host_pool* pool, std::int32_t count, argument_item* items);

}  // namespace qis
