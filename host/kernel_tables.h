// Kernel, host table 0: routine tables and host-callable descriptors. A
// module registers its routine tables (hiexprt) and withdraws them
// (wideprt), turns its own routines into descriptors the host can call
// (vir2g, virv2g) and finds the anchor block the host keeps for it across
// all tasks (yhanchr).
#pragma once

#include <cstdint>

#include "host/itemstore_anchor.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Routine tables.
KIV_STUB(tables::KERNEL, 1, status_t, hiexprt, (std::uint32_t id, routine* table, void* module_handle),
         (id, table, module_handle))
KIV_STUB(tables::KERNEL, 2, status_t, wideprt, (std::uint32_t id), (id))

// Host-callable descriptors of module functions; the host owns them.
KIV_STUB(tables::KERNEL, 76, const host_descriptor*, vir2g, (routine function, void* module_handle),
         (function, module_handle))
KIV_STUB(tables::KERNEL, 77, const host_descriptor*, virv2g, (routine function, void* module_handle),
         (function, module_handle))

// The anchor block of the item-store module.
KIV_STUB(tables::KERNEL, 66, itemstore_anchor*, yhanchr, (), ())

}  // namespace host
