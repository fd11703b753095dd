// Host services of kivqis's stored WHERE trees and conditional format lists:
// supervisor table 30, slots 496-511.
//
//   496  xmpownr   the WHERE owner recorded in a pool
//   497  xowrtrep  reports a WHERE tree's text on a channel
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/where_node.h"

namespace host {

// The owner (task or session control record) whose work a pool serves: the
// owner recorded for the pool or for the nearest of its parents, else the
// current task's control record.
KIV_STUB(tables::SUPERVISOR, 496, task_control_record*, xmpownr, (host_pool * pool), (pool))
// Writes "WHERE " and the tree's WHERE text as one line on a channel (0 log,
// 1 print). A null tree writes nothing.
KIV_STUB(tables::SUPERVISOR, 497, status_t, xowrtrep, (std::int32_t channel, where_node* tree),
         (channel, tree))

}  // namespace host
