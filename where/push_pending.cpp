// Pushing a clause on an open file's WHERE stack belongs to the per-file
// WHERE stack, which is not built yet: every push answers ST_NO_ROUTINE, so
// a driver asked to push reports the failure.
#include "host/status.h"
#include "where/parse.h"

namespace filtr {

status_t push_clause(where_session*, void*, where_node*, std::int32_t) { return ST_NO_ROUTINE; }

}  // namespace filtr
