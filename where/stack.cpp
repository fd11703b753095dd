// The per-file WHERE stack. Every clause pushed on an open file is a child of
// the LAND node in the file's where_stack, in push order, its push_kind
// saying how it came (2 a WHERE statement, 0x20 a command, 1 and 0x40 other
// callers). A new clause replaces the clauses of its kind at the top of the
// stack; a SAME (ALSO, SAME AND) clause joins them; UNDO and CLEAR remove.
// After every change the combination is copied, optimised and installed in
// the file as its active clause.
#include "where/stack.h"

#include "host/data_sets.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/where_stack.h"
#include "where/evaluate.h"
#include "where/optimise.h"

namespace filtr {

namespace {

std::int32_t clause_count(const where_node* stack) { return stack == nullptr ? 0 : stack->op.count; }

// Removes the last clause when kind allows it: kind has POP_ANY, or kind
// shares a bit with the clause's push kind and is not 64.
status_t pop_last(where_session* s, open_file* f, std::int32_t kind) {
  where_node* stack = f->where_stack;
  std::int32_t n = clause_count(stack);
  if (n == 0) return ST_WHERE_NOTHING_POPPED;
  where_node* last = yowgetf(stack, n - 1);
  bool removable = (kind & POP_ANY) != 0 || (last != nullptr && (kind & last->push_kind) != 0 && kind != 64);
  if (!removable) return ST_WHERE_NOTHING_POPPED;
  yowrdlt(s, stack, n - 1);
  yowrfrt(s, &last);
  return ST_OK;
}

// Pops while the pop rule allows and says what happened.
status_t pop_all(where_session* s, open_file* f, std::int32_t kind) {
  bool removed = false;
  while (clause_count(f->where_stack) > 0 && pop_last(s, f, kind) == ST_OK) removed = true;
  bool remain = clause_count(f->where_stack) > 0;
  if (removed) return remain ? ST_WHERE_KIND_REMOVED : ST_WHERE_EMPTIED;
  return remain ? ST_WHERE_NOTHING_POPPED : ST_OK;
}

bool refused(where_session* s) { return s->push_disabled != 0 || (s->gate != nullptr && s->gate() == 0); }

bool cannot_filter(status_t st) {
  return st == ST_APPLY_CANNOT_FILTER || st == ST_APPLY_UNSUPPORTED || st == ST_APPLY_NOT_INDEXED;
}

status_t apply(open_file* f, where_node* clause) {
  if (f->apply == nullptr) return ST_APPLY_CANNOT_FILTER;
  return f->apply(f->apply_object, f, clause);
}

void reset_read_position(open_file* f) { f->data.current = f->saved_start; }

bool constant_false(const where_node* n) {
  if (n == nullptr || n->type != WN_LITN) return false;
  return n->litn.value == 0 || n->litn.value != n->litn.value || missing::is_missing(n->litn.value);
}

// Records a nonzero answer on the file; while a WHERE statement pushes, the
// file's statement word reads -1 for the duration of the call.
status_t record(where_session* s, open_file* f, status_t st) {
  if (st == ST_OK) return st;
  if ((s->flags & PF_STATEMENT_PUSH) == 0) return host::yyorc(f, st);
  std::int32_t saved = f->statement_word;
  f->statement_word = -1;
  st = host::yyorc(f, st);
  f->statement_word = saved;
  return st;
}

// The end of every push on a file: a WHERE-statement push that failed on a
// file whose option word has bit 4 answers 0; a nonzero answer is recorded.
status_t finish(where_session* s, open_file* f, std::int32_t kind, status_t st) {
  if (st_failed(st) && (f->option_word & FILE_OPTION_IGNORE_WHERE_FAILURE) != 0 && (kind & PUSH_STATEMENT) != 0)
    st = ST_OK;
  return record(s, f, st);
}

}  // namespace

status_t push_clause(where_session* s, open_file* f, where_node* tree, std::int32_t mode) {
  std::int32_t kind = mode & PUSH_KIND_MASK;
  if (kind == 0) kind = PUSH_COMMAND;
  const std::int32_t extra = mode & ~PUSH_KIND_MASK;
  if (f == nullptr) return ST_NO_OPEN_FILE;
  if (tree != nullptr && tree->type == WN_SAY) {
    status_t st = host::yowedit(f);
    yowrfre(s, &tree);
    return record(s, f, st);
  }
  if (refused(s)) return finish(s, f, kind, ST_WHERE_REFUSED);
  if (tree != nullptr) {
    status_t st = yowrslv(&f->data, tree, s);
    if (st_failed(st)) return finish(s, f, kind, st);
  }
  status_t earlier = ST_OK, note = ST_OK;
  where_node* clause = nullptr;
  // An empty clause (a command with no text) clears like CLEAR.
  const std::int32_t type = tree == nullptr ? std::int32_t{WN_CLR} : std::int32_t{tree->type};
  switch (type) {
    case WN_UNDO:
      yowrfre(s, &tree);
      earlier = pop_last(s, f, kind);
      note = clause_count(f->where_stack) > 0 ? ST_WHERE_UNDONE : ST_WHERE_EMPTIED;
      break;
    case WN_CLR:
      yowrfre(s, &tree);
      note = pop_all(s, f, kind);
      break;
    case WN_SAME:
      clause = yowgetf(tree, 0);
      yowrset(s, tree, 0, nullptr);
      yowrfrt(s, &tree);
      note = ST_WHERE_ADDED;
      break;
    default:
      clause = tree;
      note = pop_all(s, f, kind);
      if (note == ST_WHERE_NOTHING_POPPED || note == ST_WHERE_KIND_REMOVED)
        note = ST_WHERE_ADDED;
      else if (note == ST_WHERE_EMPTIED)
        note = ST_WHERE_REPLACED;
      break;
  }
  if (clause != nullptr) {
    if (f->where_stack == nullptr) f->where_stack = yowralc(s, WN_LAND);
    if ((extra & PUSH_POP_ONE_MORE) != 0) pop_last(s, f, kind);
    if ((extra & PUSH_POP_KIND) != 0) {
      pop_last(s, f, kind);
      pop_all(s, f, kind);
    }
    yowrset(s, f->where_stack, -1, clause);
    clause->push_kind = static_cast<std::int16_t>(kind);
  }
  status_t st = yownew(s, f, f->where_stack);
  if (st == ST_OK) st = earlier == ST_OK ? note : earlier;
  return finish(s, f, kind, st);
}

status_t yownew(where_session* s, open_file* f, where_node* stack) {
  f->extended_flags &= ~FILE_CONSTANT_FALSE;
  const bool had_clause = f->active_clause != nullptr;
  yowrfrt(s, &f->active_clause);
  const where_node* combination = nullptr;
  std::int32_t n = clause_count(stack);
  if (n == 1)
    combination = yowgetf(stack, 0);
  else if (n > 1)
    combination = stack;
  where_node* clause = nullptr;
  if (combination != nullptr) {
    clause = yowrcpt(s, combination);
    yowrtrn(s, clause, nullptr);
  }
  f->active_clause = clause;
  const bool no_where = (f->marks & MARK_NO_WHERE) != 0;
  status_t st = ST_OK;
  if (constant_false(clause)) {
    if (had_clause && !no_where) {
      st = apply(f, clause);
      if (cannot_filter(st)) st = ST_OK;
    }
    f->flags |= FILE_NO_MATCH;
    f->extended_flags |= FILE_CONSTANT_FALSE;
    f->flags &= ~FILE_NO_WHERE_REFRESH;
    reset_read_position(f);
    return st;
  }
  if (!no_where) st = apply(f, clause);
  f->flags &= ~FILE_NO_MATCH;
  if (cannot_filter(st)) {
    st = ST_OK;
    if (clause != nullptr) f->flags |= FILE_NO_MATCH;
  }
  if (st_failed(st) || no_where) return st;
  if ((f->open_flags & OPEN_SIDE_DATA_SET_MASK) != 0 && (f->engine_flags & ENGINE_SIDE_DATA_SET) != 0 &&
      (f->engine_flags & ENGINE_NO_SIDE_DATA_SET) == 0) {
    if (clause != nullptr)
      st = host::yohopen(f);
    else if (f->side_data_set != 0)
      st = host::yohterm(f);
    if (st_failed(st)) return st;
  }
  if (clause != nullptr && ((f->flags & FILE_NO_MATCH) != 0 || f->side_data_set != 0)) {
    f->flags &= ~FILE_NO_WHERE_REFRESH;
    reset_read_position(f);
  }
  f->extended_flags |= FILE_REPOSITION;
  reposition_request request{};
  request.file = f;
  request.word[7] = 1;
  st = host::yopnt(&request);
  if (st_failed(st)) return st;
  st = ST_OK;
  std::uint32_t audit = host::yoaudit();
  if (audit != 0 && audit != ST_NO_ROUTINE) host::yoarm(f, audit, 4, 0);
  return st;
}

extern "C" status_t yownewf(where_session* s, open_file* f, where_node* stack) {
  if (s == nullptr) s = current_session();
  return yownew(s, f, stack);
}

extern "C" status_t yowrpush(task_control_record* owner, open_file* f, where_node* tree, std::int32_t mode) {
  return push_clause(yowrinit(owner, 0), f, tree, mode);
}

extern "C" status_t yowpush(open_file* f, where_node* tree, std::int32_t mode) {
  return push_clause(current_session(), f, tree, mode);
}

extern "C" status_t yowrpop(task_control_record* owner, open_file* f, std::int32_t mode) {
  if (f == nullptr) return ST_NO_OPEN_FILE;
  where_session* s = yowrinit(owner, 0);
  status_t st;
  if ((f->marks & MARK_NO_WHERE) != 0)
    st = ST_WHERE_NOT_ACCEPTED;
  else if (refused(s))
    st = ST_WHERE_REFUSED;
  else if (f->where_stack == nullptr)
    st = ST_WHERE_NO_STACK;
  else if (clause_count(f->where_stack) == 0)
    st = ST_WHERE_STACK_EMPTY;
  else {
    st = pop_last(s, f, mode);
    if ((mode & PUSH_POP_KIND) != 0) {
      status_t all = pop_all(s, f, mode);
      if (st == ST_OK) st = all;
    }
    status_t applied = yownew(s, f, f->where_stack);
    if (applied != ST_OK) st = applied;
  }
  return record(s, f, st);
}

extern "C" status_t yowpop(open_file* f, std::int32_t mode) { return yowrpop(nullptr, f, mode); }

extern "C" status_t yowinfo(open_file* f, std::int32_t request, std::int32_t* bits) {
  if (request != 1) return ST_WHERE_BAD_REQUEST;
  std::int32_t b = 0;
  where_node* stack = f != nullptr ? f->where_stack : nullptr;
  for (std::int32_t i = 0; i < clause_count(stack); ++i) {
    const where_node* c = yowgetf(stack, i);
    if (c == nullptr) continue;
    b |= (c->push_kind & 0x43) != 0 ? 1 : 2;
  }
  if (bits != nullptr) *bits = b;
  return ST_OK;
}

}  // namespace filtr
