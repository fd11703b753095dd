// yoeweve: whether a raw record qualifies under the open's WHERE, through
// its compiled engine program when it has a usable one and through the
// WHERE module's evaluator otherwise.
#include "supio/where_program.h"

#include "host/storage_engine.h"
#include "host/supervisor_messages.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "supio/records.h"

namespace recs {

namespace {

bool usable(const engine_where_program* p, const where_node* tree) {
  return p != nullptr && p->nodes != nullptr && p->node_count >= 1 && (tree == nullptr || tree == p->tree);
}

int general(where_node* tree, const std::uint8_t* record) {
  if (tree == nullptr) return 1;
  where_node scratch{};
  return host::xoweval(tree, record, &scratch) != 0 ? 1 : 0;
}

}  // namespace

void host_where_policy::note(const engine_where_program*, const char* line) {
  host::ypsnlog(nullptr, line, static_cast<std::int32_t>(std::strlen(line)));
}

void host_where_policy::trace(engine_where_program* p, int step, std::int32_t a, std::int32_t b,
                              std::int32_t c) {
  char line[128];
  std::snprintf(line, sizeof line, "WHERE program %d: step %d (%d, %d, %d)", p->trace_number, step, a, b, c);
  note(p, line);
  if (step >= 2) host::yoewdis(p);
}

extern "C" std::int32_t yoeweve(where_node* tree, host::engine_where_program* program,
                                const std::uint8_t* record) {
  if (!usable(program, tree)) return general(tree, record);
  if (program->prepare_test > 0) {
    if (program->prepare_word != nullptr && *program->prepare_word == 0 && program->open != nullptr &&
        program->open->engine != nullptr) {
      host::engine_open_block* e = program->open->engine;
      host::yoewevi(program->open, program->tree, &e->program, 0x20000);
      // The host may have put another program in the cell, or none: use
      // what is there now, or the general evaluator.
      program = e->program;
      if (!usable(program, tree)) return general(tree, record);
    }
    if ((program->flags & host::WP_ALL_LATER) != 0) return 1;
  }
  return where_evaluator<host_where_policy>::walk(program, record);
}

}  // namespace recs
