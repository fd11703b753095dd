// Host services of the stand-in used by the WHERE pipeline: per-owner
// lookup, step ends, the owner's log, catalogue messages at token positions,
// and the command-token stream of the current statement.
//
// Step ends: yytabrt and yexit record the end in step_state and unwind to the
// host frame that started the step (run_step), as the host's own step end
// does; the module code in between does not catch it. Module code never
// throws: the unwind is the host's, and run_step is where the host calls
// into a module for a step.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/statement.h"

namespace platform {

class host;

struct step_end {
  std::int32_t kind = 0;  // yytabrt kind, or yexit code
  status_t status = 0;
  bool exit = false;  // yexit rather than yytabrt
};

struct step_state {
  std::mutex lock;
  std::vector<step_end> ends;  // every step end, oldest first
};

// Records a step end and unwinds to run_step.
[[noreturn]] void end_the_step(std::int32_t kind, status_t status, bool exit);

// Runs work as one step; answers 0, or the status of a step end
// (0x80000000 for a step end that gives no status).
status_t run_step(const std::function<void()>& work);

// The command-token stream that xncgtok / xncnxcm walk.
struct command_stream_state {
  struct token {
    std::int32_t kind;
    std::int32_t subkind;
    std::string text;
    bool preceded_by_blank;
  };
  std::vector<token> tokens;
  std::size_t position = 0;
};

}  // namespace platform
