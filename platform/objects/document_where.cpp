// The internal document's subsetting (see document_where.h).
#include "platform/objects/document_where.h"

#include <mutex>
#include <vector>

#include "host/status.h"
#include "host/tables.h"
#include "host/where_node.h"
#include "platform/services/data_sets.h"
#include "platform/host.h"
#include "platform/objects/internal_document.h"
#include "platform/objects/stat_summary.h"
#include "platform/tasks.h"

namespace platform {

namespace {

struct where_state {
  std::mutex lock;
  std::string clause;
};

// kivfiltr's routines, from its table as the host has it.
using yoweval_type = std::int32_t(where_node*, const void*, where_node*);
using xowrslv_type = status_t(open_data_set*, where_node*);
using yowrpars_type = status_t(task_control_record*, const char*, std::int32_t, where_node**);
using yowrtran_type = void(task_control_record*, where_node*, void*);
using yowrfret_type = void(task_control_record*, where_node**);
constexpr unsigned ENTRY_YOWEVAL = 9, ENTRY_XOWRSLV = 52, ENTRY_YOWRPARS = 55, ENTRY_YOWRFRET = 64,
                   ENTRY_YOWRTRAN = 70;

// The observations of the member the clause keeps, by number; a status
// when the clause cannot be compiled or evaluated.
status_t rows_kept(host& h, const std::string& clause, data_set& rows, std::vector<std::size_t>& kept) {
  const registered_table* where = h.table(tables::WHERE);
  if (where == nullptr || where->table == nullptr) return ST_NO_ROUTINE;
  auto* parse = reinterpret_cast<yowrpars_type*>(where->table[ENTRY_YOWRPARS]);
  auto* resolve = reinterpret_cast<xowrslv_type*>(where->table[ENTRY_XOWRSLV]);
  auto* optimise = reinterpret_cast<yowrtran_type*>(where->table[ENTRY_YOWRTRAN]);
  auto* evaluate = reinterpret_cast<yoweval_type*>(where->table[ENTRY_YOWEVAL]);
  auto* release = reinterpret_cast<yowrfret_type*>(where->table[ENTRY_YOWRFRET]);
  if (parse == nullptr || resolve == nullptr || evaluate == nullptr || release == nullptr) return ST_NO_ROUTINE;
  task_control_record* owner = current_task_record()->control;
  where_node* tree = nullptr;
  status_t st = parse(owner, clause.data(), static_cast<std::int32_t>(clause.size()), &tree);
  if (!st_failed(st)) st = resolve(&rows.record(), tree);
  if (!st_failed(st) && optimise != nullptr) optimise(owner, tree, nullptr);
  for (std::int32_t o = 0; !st_failed(st) && o < rows.observations(); ++o) {
    if (st = rows.read_observation(o); st_failed(st)) break;
    where_node value{};
    if (evaluate(tree, rows.record().observation, &value) != 0) kept.push_back(static_cast<std::size_t>(o));
  }
  if (tree != nullptr) release(owner, &tree);
  return st_failed(st) ? st : ST_OK;
}

}  // namespace

void set_document_where(host& h, std::string clause) {
  where_state& s = h.area<where_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.clause = std::move(clause);
}

status_t apply_document_where(host& h, document_item* item, void* data_set_handle) {
  if (item == nullptr) return ST_BAD_ITEM;
  // The member must be open and opened from this very item.
  std::int32_t sequence = -1;
  data_set* rows = document_member_rows(h, data_set_handle, &sequence);
  if (rows == nullptr || sequence != item->sequence) return ST_BAD_ITEM;
  std::string clause;
  {
    where_state& s = h.area<where_state>();
    std::lock_guard<std::mutex> g(s.lock);
    clause = s.clause;
  }
  if (clause.empty()) return ST_OK;
  auto* table = static_cast<stored_table*>(item->store);
  if (table == nullptr || !known_table(h, table)) return ST_BAD_ITEM;
  std::vector<std::size_t> kept;
  status_t st = rows_kept(h, clause, *rows, kept);
  // The member holds the table's rows in order; anything else is a table
  // changed under the subset.
  if (!st_failed(st) && rows->observations() != static_cast<std::int32_t>(table->rows.size())) st = ST_BAD_ITEM;
  // A clause that cannot be applied keeps nothing: an unfiltered table
  // would pass for a filtered one.
  if (st_failed(st)) kept.clear();
  std::vector<std::vector<stored_cell>> subset;
  for (std::size_t r : kept) subset.push_back(std::move(table->rows[r]));
  table->rows = std::move(subset);
  return st;
}

}  // namespace platform
