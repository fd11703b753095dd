// The WHERE session of kivfiltr: one record per owner (the host's session or
// task record that owns the WHERE work), found through the host's per-owner
// lookup. It holds the pool that every node, text chunk and stack array of
// the owner comes from, the node free list, the parse stack, the accumulated
// text and the parse flags. Also the routines of this module that every
// other file of it uses: step ends, the owner's log, node memory.
#pragma once

#include <cstdint>

#include "host/types.h"
#include "host/where_node.h"

namespace filtr {

// Parse flags.
constexpr std::uint32_t PF_FORMAT = 0x4;  // set and cleared by @TOKSP around a PUT/INPUT format
constexpr std::uint32_t PF_SPECIAL_STRING = 0x10;
constexpr std::uint32_t PF_STATEMENT_PUSH = 0x20;
constexpr std::uint32_t PF_NOTE_PENDING = 0x40;  // "<>" read as not-equal
constexpr std::uint32_t PF_NAME_CUT = 0x200;     // a name was longer than 32 characters

// One piece of accumulated WHERE text, newest first. capacity bytes of text
// follow the header.
struct text_chunk {
  text_chunk* next;
  std::int32_t capacity;
  std::int32_t used;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
constexpr std::uint32_t CHUNK_OVERHEAD = 16;  // bytes of a chunk block that are not text

// The parse stack of an outer clause while a nested clause is parsed.
struct parse_save {
  parse_save* next;
  where_node** cells;
  where_node** cursor;
  std::int16_t depth;
  std::int16_t capacity;
  std::uint32_t flags;
};

// An entry of a code-name table: a 6-character name and its code; the table
// ends with code 999.
struct code_name {
  char name[6];
  std::int16_t code;
};

using gate_callback = std::int32_t();

struct where_session {
  char eye_catcher[6];  // "YOWSTR"
  task_control_record* owner;
  host_pool* pool;     // nodes, texts and stack arrays
  where_node* result;  // tree of the last finished clause
  where_node** cells;  // parse stack
  where_node** cursor;
  std::int16_t depth;
  std::int16_t capacity;
  where_node* free_list;  // linked through the nodes' first word
  gate_callback* gate;
  const code_name* code_names;
  char code_text[5];
  text_chunk* chunks;   // newest first
  void* token_stack;    // of the parse under way
  std::uint32_t flags;  // PF_...
  std::int32_t push_disabled;
  std::int32_t stored_origin;
  parse_save* saves;
  std::int32_t active;        // a clause is being parsed
  std::int32_t clause_depth;  // clauses started and not yet ended
};

// Ends the step through the host; never returns.
[[noreturn]] void end_step(std::int32_t kind, status_t status);
[[noreturn]] void exit_step(std::int32_t code, status_t status);
// A line on the owner's log.
void owner_log(where_session* s, const char* text);

// Pool memory of a session; memory failure ends the step after the log line.
void* session_alloc(where_session* s, std::uint32_t size, bool zero);
void session_free(where_session* s, void* address, std::uint32_t size);

// The session of an owner (null: the current task's owner).
where_session* find_session(task_control_record* owner);
where_session* current_session();
task_control_record* current_owner();

extern "C" {
where_session* yowrinit(task_control_record* owner, std::int32_t mode);
void yowrterm(task_control_record* owner);
where_session* yowinit(std::int32_t mode);
where_session* yowgcb();
where_session* yowrgcb(task_control_record* owner);
void yowgate(gate_callback* callback);

// Node memory and tree utilities.
where_node* yowralc(where_session* s, std::int32_t type);
where_node* yowaloc(std::int32_t type);
where_node* yowraloc(task_control_record* owner, std::int32_t type);
void yowrfre(where_session* s, where_node** node);
void yowfree(where_node** node);
void yowrfree(task_control_record* owner, where_node** node);
void yowrfrt(where_session* s, where_node** tree);
void yowrfret(task_control_record* owner, where_node** tree);
void yowfret(where_node** tree);
where_node* yowgetf(const where_node* node, std::int32_t i);
where_node* yowrset(where_session* s, where_node* node, std::int32_t i, where_node* child);
where_node* yowset(where_node* node, std::int32_t i, where_node* child);
where_node* yowrrset(task_control_record* owner, where_node* node, std::int32_t i, where_node* child);
void yowrdlt(where_session* s, where_node* node, std::int32_t i);
void yowdlt(where_node* node, std::int32_t i);
void yowrcln(where_session* s, where_node* node);
}

// The chunk of node's chain that holds child position i, or null when the
// chain is shorter. Inline: the evaluator reaches every operand through it.
inline where_node* child_holder(const where_node* node, std::int32_t i) {
  const where_node* n = node;
  for (std::int32_t k = i / WHERE_SLOTS; k > 0 && n != nullptr; --k) n = n->op.continuation;
  return const_cast<where_node*>(n);
}

// Child i of an operator, null past its count or its chain (yowgetf).
inline where_node* child_at(const where_node* node, std::int32_t i) {
  if (node == nullptr || i < 0 || i >= node->op.count) return nullptr;
  const where_node* h = child_holder(node, i);
  return h == nullptr ? nullptr : h->op.child[i % WHERE_SLOTS];
}
// Where a caller that appends children one after another left off: the
// chunk of the node's chain that holds child count - 1, valid while the
// node still has count children. Appending through it costs the same for
// the 10th child and the 100,000th.
struct chain_tail {
  where_node* holder = nullptr;
  std::int32_t count = -1;
};
// Appends child after node's last child (as yowrset with position -1) and
// leaves tail at the chunk that holds it. A tail that does not match the
// node's count is not used: the chain is walked from the node once.
where_node* append_child(where_session* s, where_node* node, where_node* child, chain_tail& tail);
// Moves the non-null children of node down over the null ones, keeping their
// order, and gives each continuation chunk no longer needed to release.
void compact_children(where_node* node, void (*release)(void* context, where_node* chunk), void* context);

extern "C" {
void yowcln(where_node* node);
where_node* yowrcpt(where_session* s, const where_node* tree);
where_node* yowcpyt(const where_node* tree);
where_node* yowrcpyt(task_control_record* owner, const where_node* tree);
const char* yowrcod(where_session* s, std::int32_t code);
}

}  // namespace filtr
