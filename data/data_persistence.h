// Persistence, replay and dump of QIS.DATA: the column part of a persisted
// copy's "_metadata_" item (written after the base part of data/dsuper.h),
// the restore that re-declares the columns with one value slot each, the
// replay of the user formats saved with a copy, the dump of an object to
// the log, and the printing and overriding of column properties.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"

namespace qis {

// The version word that opens the QIS.DATA part of "_metadata_"; copies of
// version 4 have no flag bytes per column.
constexpr std::int32_t DATA_STREAM_VERSION = 5;

status_t data_persist_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items);
status_t data_restore_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items);
status_t data_replay(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items);
status_t data_dump(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t data_print_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t data_override_scalars(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items);

}  // namespace qis
