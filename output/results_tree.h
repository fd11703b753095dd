// Results-tree maintenance methods of the output server (see
// results_tree.cpp): nodes renamed and deleted, data sets, catalog graphs
// and documents followed, the listing cleared, and OM_QUERY_LINK.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"
#include "output/results_store.h"
#include "output/server.h"

namespace qis {

status_t server_rename_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t server_delete_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
// OM_DELETE_DATA_LINK (item 0 library, item 1 member) deletes every output
// node showing that data set, then the shared "_ds_" items naming it;
// OM_RENAME_DATA_LINK (item 2 new library, empty keeps it; item 3 new
// member; KEY_LABEL) renames the nodes after the new member and rewrites
// the shared items.
status_t server_data_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items);
// OM_RENAME_CATALOG_LINK, OM_RENAME_CATALOG_ENTRY, OM_DELETE_CATALOG_LINK
// and OM_DELETE_CATALOG_ENTRY (by id).
status_t server_catalog_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items);
// OM_RENAME_DOC_LINK and OM_DELETE_DOC_LINK (by id).
status_t server_doc_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);
// OM_CLEAR_LISTING: every listing range goes; nodes only the listing
// reached are deleted, other folders lose their listing bit.
status_t server_clear_listing(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                              argument_item* items);
// OM_DELETE_LISTING: item 0 value, a listing folder number: the same for
// the nodes of that listing folder only.
status_t server_delete_listing(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                               argument_item* items);
status_t server_query_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);

// A graph of OM_QUERY_LINK: KEY_GRAPH_RECORD fills the caller's record,
// KEY_GRAPH_LIST answers a chain of them allocated from the KEY_TASK pool.
struct graph_record {
  graph_record* next;
  graph_reference graph;
};

// The data set of OM_QUERY_LINK's KEY_DATASET_RECORD: names blank-padded,
// first letter upper-case, the rest lower-case.
struct data_set_record {
  char library[8];
  std::uint16_t member_length;
  char member[32];
};

// The answer of OM_QUERY_LINK for an open node directory: the result slots
// present in the items are filled (texts from pool; none without one).
status_t query_node(server_block* b, void* directory, host_pool* pool, std::int32_t count, argument_item* items);

}  // namespace qis
