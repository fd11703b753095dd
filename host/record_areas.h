// What the storage engine lends the record layer to give back an open's
// work areas at its close: the compression work area (table 39), the
// variable work areas of an open (328), the record layer's heap and the
// deletion of a member's work pool (328), and the flush of the
// record-number index's cache (338).
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Unloads the compression work area of an open (request operation 4).
KIV_STUB(tables::LIBRARIES, 61, status_t, yzcunld, (compression_request * request), (request))
// Frees the variable work areas of an open (mode 1: every one of them).
KIV_STUB(tables::STORAGE_ENGINE, 47, status_t, yzrvfre, (record_layer_handle * handle, std::int32_t mode),
         (handle, mode))
// Deletes a member's work pool with every block still in it.
KIV_STUB(tables::STORAGE_ENGINE, 48, status_t, ympoold, (host_pool * pool), (pool))
// The pool of the record layer's heap.
KIV_STUB(tables::STORAGE_ENGINE, 49, host_pool*, yymheap, (), ())
// Flushes the record-number index's cache up to the entry keyed number.
KIV_STUB(tables::ENGINE_INDEXES, 12, status_t, yziradf, (record_layer_handle * handle, std::uint32_t number),
         (handle, number))

// The compression request's operation that unloads its work area.
constexpr std::int32_t COMPRESSION_UNLOAD = 4;

}  // namespace host
