// The engine services the record module calls as it ends or forces an
// open (constraint, index and audit closes, index positions, the
// compression statistics note, the status log), the records the host
// changes or moves for it, and the option and message-hold services the
// close's note reads through. The stand-in keeps no constraint checking,
// audit trail or compression statistics of its own: those routines record
// the call and answer the status a test set.
#include "platform/storage/storage_engine_close.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/engine_close.h"
#include "host/record_areas.h"
#include "host/supervisor_options.h"
#include "platform/host.h"
#include "platform/messages.h"
#include "platform/storage/open_logs.h"
#include "platform/pools.h"
#include "platform/storage/record_compression.h"
#include "platform/storage/storage_engine.h"

namespace platform {

namespace {

struct close_state {
  std::mutex lock;
  engine_close_calls calls;
};

close_state& state() { return host::current().area<close_state>(); }

status_t record(const char* name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.calls.emplace_back(name);
  auto it = s.calls.answers.find(name);
  return it == s.calls.answers.end() ? ST_OK : it->second;
}

status_t yoecclo(::host::host_open_record* open, void* handle) {
  if (open == nullptr || handle == nullptr) return ST_BAD_ARGUMENT;
  return record("yoecclo");
}
status_t yoeiclo(::host::engine_open_block* engine, std::int32_t) {
  if (engine == nullptr) return ST_BAD_ARGUMENT;
  return record("yoeiclo");
}
status_t yziforc(::host::index_control_block* control) {
  if (control == nullptr) return ST_BAD_ARGUMENT;
  status_t st = record("yziforc");
  if (st == ST_OK && control->file != nullptr) control->file->force_flag = 0;
  return st;
}
status_t yzaclos(::host::host_open_record* open, std::int32_t) {
  if (open == nullptr || open->audit_open == nullptr) return ST_BAD_ARGUMENT;
  return record("yzaclos");
}
// The statistics buffer's content is the host's; the stand-in writes none.
status_t yoepcnt(::host::host_open_record* open, std::int32_t kind, std::uint8_t* buffer) {
  if (open == nullptr || kind != 1 || buffer == nullptr) return ST_BAD_ARGUMENT;
  return record("yoepcnt");
}
status_t e7iset(::host::host_open_record* open, std::int32_t) {
  if (open == nullptr) return ST_BAD_ARGUMENT;
  return record("e7iset");
}

// The status's catalogue text, with the member name prepared last, as one
// line of the given log (an open's channel, else the task's log).
status_t yprrlog(void* log, status_t status) {
  host& h = host::current();
  record("yprrlog");
  std::string text = prepared_status_text(h, status);
  if (text.empty()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
    text = std::string("status ") + code;
  }
  write_log(h, log, text);
  return ST_OK;
}

// A record that left its page: the host keeps its bytes by its old id; its
// slot then says it lives elsewhere. The page is the module's and is not
// touched here.
status_t yzrragu(::host::record_layer_handle* handle, const std::uint8_t* r, std::int32_t n, std::int32_t compressed,
                 const ::host::record_id* id) {
  if (handle == nullptr || r == nullptr || n < 0 || id == nullptr) return ST_BAD_ARGUMENT;
  status_t st = record("yzrragu");
  if (st_failed(st)) return st;
  // A compressed member's record moves within the member, where its reads
  // find it.
  if (handle->shared != nullptr && compressed_member(*handle->shared))
    return move_slotted_record(handle, r, n, compressed, *id);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.moved[{id->page, id->slot}].assign(r, r + n);
  return st;
}

status_t yzrraux(::host::record_layer_handle* handle, const ::host::record_id* id, const std::uint8_t* r,
                 std::int32_t n, std::int32_t compressed, std::uint32_t, std::uint8_t* page) {
  if (handle == nullptr || id == nullptr || n < 0) return ST_BAD_ARGUMENT;
  status_t st = record("yzrraux");
  if (st_failed(st)) return st;
  if (handle->shared != nullptr && compressed_member(*handle->shared) && page != nullptr) {
    st = change_moved_record(handle, page, id->slot, r, n, compressed);
    if (!st_failed(st) && handle->pinned != nullptr) handle->pinned->dirty = 1;
    return st;
  }
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (r == nullptr)
    s.calls.elsewhere_deleted.emplace_back(id->page, id->slot);
  else
    s.calls.moved[{id->page, id->slot}].assign(r, r + n);
  return st;
}

status_t yzrrach(std::uint8_t* page, ::host::record_layer_handle* handle, std::uint32_t page_number,
                 std::int32_t free_before) {
  if (page == nullptr || handle == nullptr) return ST_BAD_ARGUMENT;
  status_t st = record("yzrrach");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.area_changes.emplace_back(page_number, free_before);
  return st;
}

// The compression work area of an open: the stand-in's compression keeps
// none of its own, so an unload only checks and records the request.
status_t yzcunld(::host::compression_request* request) {
  if (request == nullptr || request->operation != ::host::COMPRESSION_UNLOAD) return ST_BAD_ARGUMENT;
  return record("yzcunld");
}
// The stand-in keeps no variable work areas for an open.
status_t yzrvfre(::host::record_layer_handle* handle, std::int32_t) {
  if (handle == nullptr) return ST_BAD_ARGUMENT;
  return record("yzrvfre");
}
status_t ympoold(host_pool* pool) {
  if (pool == nullptr) return ST_BAD_ARGUMENT;
  // The pool goes whatever a test makes the call answer.
  status_t deleted = delete_pool(host::current(), pool);
  status_t st = record("ympoold");
  return st != ST_OK ? st : deleted;
}
// The record layer's heap is the host's default pool.
host_pool* yymheap() { return host::current().gcb().default_pool; }
// The stand-in's record-number index has no cache: a flush is recorded.
status_t yziradf(::host::record_layer_handle* handle, std::uint32_t number) {
  if (handle == nullptr) return ST_BAD_ARGUMENT;
  status_t st = record("yziradf");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.flushed_numbers.push_back(number);
  return st;
}

status_t yyrngef(std::uint32_t option, double* value) {
  return host_call<::host::xyrngef_slot>(option, value, static_cast<task_control_record*>(nullptr));
}

status_t wrholds(std::int32_t hold) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.messages_held += hold != 0 ? 1 : -1;
  return ST_OK;
}

installer install_engine_close([](host& h) {
  h.set<::host::yoecclo_slot>(&yoecclo);
  h.set<::host::yoeiclo_slot>(&yoeiclo);
  h.set<::host::yziforc_slot>(&yziforc);
  h.set<::host::yzaclos_slot>(&yzaclos);
  h.set<::host::yoepcnt_slot>(&yoepcnt);
  h.set<::host::e7iset_slot>(&e7iset);
  h.set<::host::yprrlog_slot>(&yprrlog);
  h.set<::host::yzrragu_slot>(&yzrragu);
  h.set<::host::yzrraux_slot>(&yzrraux);
  h.set<::host::yzrrach_slot>(&yzrrach);
  h.set<::host::yyrngef_slot>(&yyrngef);
  h.set<::host::wrholds_slot>(&wrholds);
  h.set<::host::yzcunld_slot>(&yzcunld);
  h.set<::host::yzrvfre_slot>(&yzrvfre);
  h.set<::host::ympoold_slot>(&ympoold);
  h.set<::host::yymheap_slot>(&yymheap);
  h.set<::host::yziradf_slot>(&yziradf);
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  m.status_texts[::host::RS_CLOSE_NOTE] = "NOTE: A note was reported at the close of member %1.";
});

}  // namespace

engine_close_calls& engine_close_record(host& h) { return h.area<close_state>().calls; }

}  // namespace platform
