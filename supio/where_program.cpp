// yoeweve: whether a raw record qualifies under the open's WHERE, through
// its compiled engine program when it has a usable one and through the
// WHERE module's evaluator otherwise.
#include "supio/where_program.h"

#include <cstring>
#include <string>

#include "host/engine_trace.h"
#include "host/storage_engine.h"
#include "host/supervisor_messages.h"
#include "host/where_node.h"
#include "host/where_table.h"
#include "supio/records.h"

namespace recs {

namespace {

constexpr std::int32_t WHERE_TRACE_MESSAGE = 29;
constexpr const char* WHERE_TRACE_SOURCE = "supio/src/yoeweve";

bool usable(const engine_where_program* p, const where_node* tree) {
  return p != nullptr && p->nodes != nullptr && p->node_count >= 1 && (tree == nullptr || tree == p->tree);
}

int general(where_node* tree, const std::uint8_t* record) {
  if (tree == nullptr) return 1;
  where_node scratch{};
  return host::xoweval(tree, record, &scratch) != 0 ? 1 : 0;
}

// The log channel of the program's open (its host open record's log); a
// program without an open writes to the task's log.
void* log_of(const engine_where_program* p) {
  return p != nullptr && p->open != nullptr ? p->open->log : nullptr;
}

}  // namespace

void host_where_policy::note(const engine_where_program* p, const char* line) {
  host::ypsnlog(log_of(p), line, static_cast<std::int32_t>(std::strlen(line)));
}

// A trace line: the host's format of trace message 29 for the step, its
// %1 to %4 replaced by the step's values (the format is the host's text:
// only these markers are read, nothing is passed to a formatter), written
// to the log and ended with yhedmbf. Without a format the line shows the
// values alone. Written to the log channel of the program's open.
void host_where_policy::trace(engine_where_program* p, int step, std::int32_t a, std::int32_t b, std::int32_t c,
                              std::int32_t d) {
  std::string values[4] = {std::to_string(a), std::to_string(b), std::to_string(c), std::to_string(d)};
  int count = 4;
  if (step <= 1) count = 2;
  if (step == 4) values[3] = d == 1 ? "T" : "F";
  const char* format = host::yhedmsg(WHERE_TRACE_MESSAGE, step, WHERE_TRACE_SOURCE);
  std::string line;
  if (format == nullptr) {
    line = "WHERE program step " + std::to_string(step) + ":";
    for (int i = 0; i < count; ++i) line += " " + values[i];
  } else {
    for (const char* f = format; *f != '\0' && line.size() < 1024; ++f) {
      if (f[0] == '%' && f[1] >= '1' && f[1] <= '0' + count) {
        line += values[f[1] - '1'];
        ++f;
      } else {
        line += *f;
      }
    }
  }
  host::ypsnlog(log_of(p), line.data(), static_cast<std::int32_t>(line.size()));
  host::yhedmbf(WHERE_TRACE_MESSAGE, step);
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
