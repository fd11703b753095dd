// yoeweve: whether a raw record qualifies under the open's WHERE. The WHERE
// module's evaluator serves while the open has no compiled program.
#include "host/where_node.h"
#include "host/where_table.h"
#include "supio/records.h"

namespace recs {

extern "C" std::int32_t yoeweve(where_node* tree, host::engine_where_program* program, const std::uint8_t* record) {
  (void)program;
  if (tree == nullptr) return 1;
  where_node scratch{};
  return host::xoweval(tree, record, &scratch) != 0 ? 1 : 0;
}

}  // namespace recs
