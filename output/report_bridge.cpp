// The report-service client bridge: obtaining the session's client and the
// two exchange routines.
#include "output/report_bridge.h"

#include "host/ids.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr char AREA_NAME[] = "__QIS_SRMCLIENT";

// The client word of the session block and the next cell of the client's
// reference chain after it.
reference_node* client_node(session_control_block* s) {
  // The node is laid over the session block's own words, so it is neither allocated nor released
  // here.
  return reinterpret_cast<reference_node*>(&s->words31_37[0]);
}

// Walks the links rather than the nodes, so the head and a later node are taken out the same way.
// A node that is not in the chain changes nothing; node->next is left for the caller to clear.
void unchain(void* object, reference_node* node) {
  for (reference_node** p = &static_cast<object_header*>(object)->references; *p != nullptr; p = &(*p)->next)
    if (*p == node) {
      *p = node->next;
      return;
    }
}

task_record* current_task() {
  host_control_block* g = v_global_gcb_anchor;
  return g != nullptr && g->current_task != nullptr ? g->current_task() : nullptr;
}

// The session's client, made on first use.
status_t client_of(void** client_out) {
  session_control_block* s = qistini(nullptr);
  if (s == nullptr) return ST_NO_SESSION;
  reference_node* node = client_node(s);
  // A filled word means the client exists and its cleanup is registered, so both are done once
  // until the word is emptied.
  if (node->object != nullptr) {
    *client_out = node->object;
    return ST_OK;
  }
  task_record* task = current_task();
  if (task == nullptr || task->control == nullptr) return ST_NO_SESSION;
  task_control_record* area = nullptr;
  status_t st = host::xytrcr2(host::xytgexe(1), static_cast<host_session*>(s->session_record), AREA_NAME,
                              sizeof AREA_NAME - 1, 0, 6144, 16384, &area);
  if (st_failed(st)) return st;
  const host_descriptor* cleanup = host::vir2g(as_routine(&srm_cleanup), nullptr);
  if (cleanup == nullptr) return ST_NO_MEMORY;
  std::uint32_t resource = 0;
  // Registered before the client is made, so that no client can exist without a cleanup; a failure
  // up to here leaves no client behind.
  st = host::wtrscrt(task->control, &resource, s, cleanup);
  if (st_failed(st)) return st;
  argument_item items[4] = {make_text_item(KEY_FAMILY, "BI", 2), make_text_item(KEY_CLASS, "SRMClient", 9),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_TASK, ITEM_ADDRESS, task->task)};
  st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 4, items);
  // Success without an object counts as failure, so a null client is never chained or handed out.
  if (!st_failed(st) && items[2].address == nullptr) st = ST_FAIL;
  if (st_failed(st)) {
    // No client: the cleanup has nothing to do and is not left behind.
    host::wtrsdel(task->control, resource);
    return st;
  }
  node->object = items[2].address;
  auto* header = static_cast<object_header*>(node->object);
  // The old head is saved in node->next before it is replaced; the other way round the rest of the
  // chain would be lost.
  node->next = header->references;
  header->references = node;
  *client_out = node->object;
  return ST_OK;
}

argument_item pointer_item(void* address) { return make_address_item(0, ITEM_REFERENCE, address); }

status_t send(void* client, std::int32_t id, void* first, void* second) {
  argument_item items[2] = {pointer_item(first), pointer_item(second)};
  return wobmth(client, nullptr, id, 2, items);
}

status_t set_node(void* client, void* second) {
  argument_item node = make_address_item(KEY_NODE, ITEM_REFERENCE, second);
  return call_cell(static_cast<object_header*>(client)->cls->cells[CELL_SET_ATTRIBUTES], client,
                   OM_SET_ATTRIBUTES, 1, &node);
}

}  // namespace

void** srm_client_word(void* session_block) {
  return &static_cast<session_control_block*>(session_block)->words31_37[0];
}

// Mode 0 leaves the client open for further calls. A nonzero mode sets no node and sends no
// OM_INIT, so it relies on an earlier mode 0 call having done both.
extern "C" status_t qissrms(void* first, std::int32_t mode, void* second) {
  void* client = nullptr;
  if (status_t st = client_of(&client); st_failed(st)) return st;
  if (mode == 0) {
    if (status_t st = set_node(client, second); st_failed(st)) return st;
    if (status_t st = wobmth(client, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
    return send(client, OM_SRM_SEND, first, second);
  }
  status_t st = send(client, OM_SRM_SEND_LAST, first, second);
  // OM_TERM goes out even when the send failed. The send's failure wins over that of OM_TERM,
  // which is answered only after a good send.
  status_t term = wobmth(client, nullptr, OM_TERM, 0, nullptr);
  return st_failed(st) ? st : term;
}

extern "C" status_t qissrmf(void* first, void* second) {
  void* client = nullptr;
  if (status_t st = client_of(&client); st_failed(st)) return st;
  if (status_t st = set_node(client, second); st_failed(st)) return st;
  if (status_t st = wobmth(client, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  // From here on OM_INIT has succeeded, so the send's status is held back until OM_TERM has closed
  // the exchange.
  status_t st = send(client, OM_SRM_SEND_ONE, first, second);
  status_t term = wobmth(client, nullptr, OM_TERM, 0, nullptr);
  return st_failed(st) ? st : term;
}

// Ignores both parameters and finds the session through the current task. An empty client word
// means there is nothing to delete.
extern "C" void srm_cleanup(void*, std::uint32_t) {
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr) return;
  reference_node* node = client_node(s);
  void* client = node->object;
  if (client == nullptr) return;
  // The session's cell is unchained and emptied before the delete, so the delete finds no
  // reference from the session block and the word never names a deleted client. The local copy
  // keeps the address for the call.
  unchain(client, node);
  node->object = nullptr;
  node->next = nullptr;
  call_cell(static_cast<object_header*>(client)->cls->cells[CELL_DELETE], client, OM_DELETE, 0, nullptr);
}

}  // namespace qis
