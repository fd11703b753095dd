// The stand-in's open-file services for the per-file WHERE stack. The open
// files are the data sets the host has open, in the order they were opened.
#include "platform/where_stack_host.h"

#include "platform/data_sets.h"
#include "platform/host.h"

namespace platform {

namespace {

where_stack_state& state() { return host::current().area<where_stack_state>(); }

// A null previous is handed on as null, and a null data set answers null instead of reaching
// file().
open_file* yofnxt_impl(open_file* previous) {
  data_set* ds = next_data_set(host::current(), previous != nullptr ? &previous->data : nullptr);
  return ds != nullptr ? &ds->file() : nullptr;
}

// Both lists grow by one on each call, so equal indexes describe the same call; a null file
// contributes statement word 0. The status comes back unchanged.
status_t yyorc_impl(open_file* file, status_t status) {
  if (file != nullptr) file->recorded_status = status;
  state().recorded.push_back(status);
  state().statement_words.push_back(file != nullptr ? file->statement_word : 0);
  return status;
}

status_t yowedit_impl(open_file*) {
  ++state().edits;
  return 0;
}

// Sets a flag, not a count: two opens followed by one yohterm_impl leave it at 0.
status_t yohopen_impl(open_file* file) {
  if (file == nullptr) return ST_BAD_ITEM;
  file->side_data_set = 1;
  return 0;
}

status_t yohterm_impl(open_file* file) {
  if (file == nullptr) return ST_BAD_ITEM;
  file->side_data_set = 0;
  return 0;
}

// A request without a file is refused before the counter moves, so repositions counts accepted
// requests only.
status_t yopnt_impl(reposition_request* request) {
  if (request == nullptr || request->file == nullptr) return ST_BAD_ITEM;
  ++state().repositions;
  return 0;
}

std::uint32_t yoaudit_impl() { return state().audit_settings; }

// The arguments are ignored; only the number of calls is kept.
status_t yoarm_impl(open_file*, std::uint32_t, std::int32_t, std::int32_t) {
  ++state().monitor_events;
  return 0;
}

installer install_where_stack([](host& h) {
  h.set<::host::yofnxt_slot>(&yofnxt_impl);
  h.set<::host::yyorc_slot>(&yyorc_impl);
  h.set<::host::yowedit_slot>(&yowedit_impl);
  h.set<::host::yohopen_slot>(&yohopen_impl);
  h.set<::host::yohterm_slot>(&yohterm_impl);
  h.set<::host::yopnt_slot>(&yopnt_impl);
  h.set<::host::yoaudit_slot>(&yoaudit_impl);
  h.set<::host::yoarm_slot>(&yoarm_impl);
});

}  // namespace

}  // namespace platform
