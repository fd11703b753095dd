// Methods of the output manager that build an output on a producer's
// behalf (a graphics-segment catalogue entry, a predictive model) or only
// pass layout and element events to the destinations.
#pragma once

#include <cstdint>

#include "host/items.h"
#include "host/object_records.h"
#include "host/types.h"

namespace qis {

// OM_ADD_GRSEG: a catalogue entry of graphics segments (KEY_LIBREF,
// KEY_MEMBER, KEY_CATALOG_ENTRY, KEY_BORDER; KEY_NAME and KEY_LABEL name
// the output) becomes an output of view "GRSEG_VIEW" whose data object
// carries the entry as scalars. Forwarded in proxy mode.
status_t manager_add_grseg(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);

// OM_ADD_MODEL: item 0 (a by-reference model) becomes an output of view
// "pmodel_view" sent only to the destinations named PMML...; nothing is
// made when there is none. Forwarded in proxy mode.
status_t manager_add_model(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);

// OM_LAYOUT_BEGIN, OM_LAYOUT_END, OM_LAYOUT_REGION: passed to the
// destinations; the manager counts the layouts open and refuses an end or
// a region outside one.
status_t manager_layout(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items);

// OM_ELEMENT_A, OM_ELEMENT_B: passed to the destinations unchanged.
status_t manager_element(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items);

}  // namespace qis
