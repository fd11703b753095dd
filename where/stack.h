// The per-file WHERE stack: clauses pushed on an open file, combined into
// the one active clause the file applies when it reads observations.
#pragma once

#include "host/where_stack.h"
#include "where/session.h"

namespace filtr {

// Push kinds (the bits of a mode under PUSH_KIND_MASK).
constexpr std::int32_t PUSH_OTHER = 0x1;
constexpr std::int32_t PUSH_STATEMENT = 0x2;
constexpr std::int32_t PUSH_COMMAND = 0x20;
constexpr std::int32_t PUSH_OTHER_40 = 0x40;
constexpr std::int32_t PUSH_KIND_MASK = 0x63;
// Mode bits outside the mask: extra pops before the push.
constexpr std::int32_t PUSH_POP_ONE_MORE = 0x4;
constexpr std::int32_t PUSH_POP_KIND = 0x8;
// A pop kind with this bit removes the last clause whatever its kind.
constexpr std::int32_t POP_ANY = 0x10;

constexpr status_t ST_NO_OPEN_FILE = 0x80003815;
constexpr status_t ST_WHERE_NO_STACK = 0x8001D001;
constexpr status_t ST_WHERE_STACK_EMPTY = 0x8001D002;
constexpr status_t ST_WHERE_REFUSED = 0x8001D00C;
constexpr status_t ST_WHERE_NOT_ACCEPTED = 0x8001D023;
constexpr status_t ST_WHERE_NO_INPUT_FILE = 0x1D009;
constexpr status_t ST_WHERE_NOTHING_POPPED = 0x1D00B;
constexpr status_t ST_WHERE_REPLACED = 0x0401D00F;
constexpr status_t ST_WHERE_ADDED = 0x0401D010;
constexpr status_t ST_WHERE_EMPTIED = 0x0401D011;
constexpr status_t ST_WHERE_KIND_REMOVED = 0x0401D012;
constexpr status_t ST_WHERE_UNDONE = 0x0401D013;
constexpr status_t ST_WHERE_BAD_REQUEST = 0x8000080B;

// Pushes tree on the file with the session s (the worker of yowpush).
status_t push_clause(where_session* s, open_file* file, where_node* tree, std::int32_t mode);

extern "C" {
status_t yowpush(open_file* file, where_node* tree, std::int32_t mode);
status_t yowrpush(task_control_record* owner, open_file* file, where_node* tree, std::int32_t mode);
status_t yowpop(open_file* file, std::int32_t mode);
status_t yowrpop(task_control_record* owner, open_file* file, std::int32_t mode);
status_t yownewf(where_session* s, open_file* file, where_node* stack);
status_t yownew(where_session* s, open_file* file, where_node* stack);
status_t yowinfo(open_file* file, std::int32_t request, std::int32_t* bits);
}

}  // namespace filtr
