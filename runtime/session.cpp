/*
 * Builds, finds and takes down two control blocks: one per session, shared by its tasks, and one
 * per task that asks for it. qistini makes the session block on first use and publishes it in the
 * session's module slot, where qisggcb finds it without a lock. Each block is registered as a
 * resource whose cleanup routine (exitgcb or exitlcb) releases it, so code that fails after
 * registration deletes the resource instead of freeing the block itself. qisilcb hands out the
 * task block and adds a string manager on request, which needs the session's root object and so
 * may create the session block too. qisgrph opens and closes the session's graph documents through
 * the server object that the session block owns.
 */
#include "runtime/methods.h"
#include "runtime/session.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/library_info.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/results_window.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tasks.h"
#include "host/task_creation.h"
#include "host/types.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t SHOW_GRAPHS_NAME = 496;  // names the registry value that shows graphs

// These names are passed on with literal lengths, 10 for this one and 9 for the next, so a changed
// name needs its length changed at each call.
constexpr char SGCB_NAME[] = "__QIS_SGCB";
constexpr char LCB_NAME[] = "__QIS_LCB";

// Creation of session blocks is serialised; lookups are not.
std::mutex creation_lock;

// The block being built by this thread: objects made during creation (the
// server, the statement object) find their session through it before the
// block is published to other tasks.
thread_local session_control_block* under_construction = nullptr;

// The slot is a plain pointer field, so each access goes through an atomic view. The release store
// in qistini pairs with the acquire loads, so a task that sees the pointer also sees the finished
// block.
std::atomic_ref<void*> slot_of(host_session* s) { return std::atomic_ref<void*>(s->module_slot); }

// Zero fill matters: teardown tells what was built from what was not by the null and zero fields
// of the block.
void* pool_alloc(host_pool* pool, std::uint32_t size) { return pool->allocate(pool, size, POOL_ZERO_FILL); }
void pool_free(host_pool* pool, void* address, std::uint32_t size) {
  if (address != nullptr) pool->release(pool, address, size, 0);
}

// OM_NEW_INSTANCE of family "qis" and class on the session's root.
status_t new_object(object_header* root, const char* cls, void* task, host_pool* pool, void** out) {
  // Item 3 brings the new object back. The last item says where the object belongs: the pool when
  // one is given, otherwise the task, so a caller passes one of the two and null for the other.
  argument_item items[5] = {make_result_item(), text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, cls),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(pool != nullptr ? KEY_POOL : KEY_TASK, ITEM_ADDRESS,
                                              pool != nullptr ? static_cast<void*>(pool) : task)};
  status_t st = wobmth(root, nullptr, OM_NEW_INSTANCE, 5, items);
  if (st_failed(st)) return st;
  *out = items[3].address;
  // A call that succeeds but returns no object counts as a failure, so callers may use *out after
  // any successful status.
  return *out == nullptr ? ST_FAIL : ST_OK;
}

status_t delete_object(void* object, std::int32_t count, argument_item* items) {
  if (object == nullptr) return ST_OK;
  auto* header = static_cast<object_header*>(object);
  return call_cell(header->cls->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// Releases everything a session block holds and the block itself; safe on
// a block that was only partly built.
void teardown(session_control_block* b) {
  // Both documents are closed through the server, so this must come before the server is deleted;
  // qisgrph does nothing once b->server is null.
  if (b->graph_document_id != 0) qisgrph(b, 0, 32);
  if (b->document != nullptr && b->document->destination_id != 0) qisgrph(b, 0, 0x4000);
  delete_object(b->statement, 0, nullptr);
  b->statement = nullptr;
  if (b->server != nullptr) {
    // The server goes while everything it refers to (its path manager's
    // entries live in the session pool) is still there; unlink the block's
    // node from the server's reference list first.
    auto* header = static_cast<object_header*>(b->server);
    // The block's server field and the link after it are read together as one reference_node, the
    // same view qistini used to put it on the list. The node lies inside the block, so leaving it
    // linked would leave the list pointing into released memory.
    auto* node = reinterpret_cast<reference_node*>(&b->server);
    for (reference_node** p = &header->references; *p != nullptr; p = &(*p)->next)
      if (*p == node) {
        *p = node->next;
        break;
      }
    // The field is cleared before the delete, so a qisgrph call made while the server is going
    // returns at once.
    void* server = b->server;
    b->server = nullptr;
    delete_object(server, 0, nullptr);
  }
  // The area's pool is fetched while the block can still be read, because the block itself is
  // released to it last. The sizes given to pool_free must match those qistini allocated.
  host_pool* area_pool = b->area->pool;
  pool_free(area_pool, b->crc_table, 1024);
  b->crc_table = nullptr;
  if (b->document != nullptr) {
    pool_free(area_pool, b->document->static_text, 6);
    pool_free(area_pool, b->document, sizeof(internal_document));
    b->document = nullptr;
  }
  release_preference_table(area_pool, b->preference_table);
  b->preference_table = nullptr;
  b->library = library_information{};
  // The entries were loaded into the session pool, so they are only forgotten here; releasing that
  // pool below frees them.
  b->preferences = destination_preferences{};
  if (b->pool != nullptr) {
    host::wmpoolr(b->pool);
    b->pool = nullptr;
  }
  // The root goes after the server and the statement, which were both made through it.
  if (b->root != nullptr) delete_object(b->root, 0, nullptr);
  b->root = nullptr;
  pool_free(area_pool, b, sizeof *b);
}

// Words 41 to 67: the session library, or the concatenation it stands for.
void load_library_information(session_control_block* b) {
  void* task = v_global_gcb_anchor != nullptr && v_global_gcb_anchor->current_task != nullptr
                   ? static_cast<void*>(v_global_gcb_anchor->current_task())
                   : nullptr;
  // Resets the record to its starting state: zeroed, the name blank-filled, the session set. It
  // runs again before the concatenation query so that nothing from the first answer remains.
  auto prepare = [b] {
    b->library = library_information{};
    std::memset(b->library.name, ' ', sizeof b->library.name);
    b->library.session = b->session_record;
  };
  prepare();
  if (st_failed(host::xhlinf2(task, &b->library))) return;
  if ((b->library.flags & LIBRARY_CONCATENATED) != 0) {
    prepare();
    std::int32_t members = 0;
    host::xhlcnf2(task, &members, &b->library);
  }
}

// In a session run for the results window, graphs go to the graph document
// when the results-view preference asks for it.
void show_graphs_in_results_window(session_control_block* b) {
  // Stays 0 when the lookup fails to fill it, and bit 2 must be set to go on. A missing mode, key
  // or value just leaves graphs out of the results window; session creation is not affected.
  std::uint32_t mode = 0;
  if (st_failed(host::xytngl(b->area, "__EXECUTIVE_RUNMODE", 19, &mode)) || (mode & 2) == 0) return;
  static const char path[] = "QIS\\GUI\\RESULTS";
  registry_key* key = nullptr;
  if (st_failed(host::xaaopen(b->area, nullptr, path, sizeof path - 1, &key))) return;
  char name[256];
  std::int32_t n = 0;
  std::int32_t show = 0;
  // The value's name is itself a catalogue text. Its length is capped at the 256 bytes of the
  // buffer, and if it cannot be fetched show stays 0.
  if (!st_failed(host::xpmstr(MESSAGE_SET, SHOW_GRAPHS_NAME, name, sizeof name, &n)))
    qisqbl(b->area, key, name, n < 256 ? n : 256, &show);
  host::xaaclos(b->area, key);
  // Needs the server, which is why qistini calls this function only after making it.
  if (show == 1) qisgrph(b, 1, 32);
}

// Ends a failed creation: logs the status, stops qisggcb from handing out the block on this
// thread, then takes down what was built. b is null when the failure came before the block
// existed.
session_control_block* fail(session_control_block* b, status_t st) {
  host::xprrlog(0, st);
  under_construction = nullptr;
  if (b != nullptr) teardown(b);
  return nullptr;
}

}  // namespace

extern "C" void xam_register(void* session, session_control_block* block) {
  host_pool* pool = v_global_gcb_anchor->default_pool;
  // Allocated from the global default pool, not the session's area. It belongs to the new task
  // once xytcret succeeds; until then this function must release it.
  auto* argument = static_cast<listener_argument*>(pool->allocate(pool, sizeof(listener_argument), POOL_ZERO_FILL));
  if (argument == nullptr) {
    host::xprrlog(0, ST_NO_MEMORY);
    return;
  }
  argument->session = session;
  argument->block = block;
  static const char module[8] = {'K', 'I', 'V', 'Q', 'I', 'R', ' ', ' '};
  task_creation_record record{};
  record.executive = host::xytgexe(1);
  std::memcpy(record.module, module, sizeof module);
  record.module_name = record.module;
  // The name counts 6 characters within a field of 8 padded with blanks.
  record.name_length = 6;
  record.field_width = 8;
  record.kind = 2;
  record.argument = argument;
  void* task = nullptr;
  status_t st = host::xytcret(&task, &record);
  if (st_failed(st)) {
    // The task never took its argument over.
    pool->release(pool, argument, sizeof *argument, 0);
    host::xprrlog(0, st);
    return;
  }
  host::wtstpri(task, 3);
  host::vtdoit();
}

// Fills 256 entries for a CRC that takes the high bit first, with polynomial 0x04C11DB7. For i = 1
// the value starts as 0x01000000, seven shifts bring it to 0x80000000, and the eighth shifts that
// bit out and leaves 0x04C11DB7. The table needs 1024 bytes.
void fill_crc_table(std::uint32_t* table) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
}

// Overwrites whatever the current session's slot holds, unlike exitgcb, which clears it only if it
// still holds its own block. Without a session nothing happens.
void set_session_slot(session_control_block* block) {
  if (host_session* s = host::xytgses(nullptr)) slot_of(s).store(block, std::memory_order_release);
}

// Only looks up, never creates, so the result is null until qistini has finished. On the creating
// thread the unfinished block is returned whatever task is asked for.
extern "C" session_control_block* qisggcb(void* task) {
  if (under_construction != nullptr) return under_construction;
  host_session* s = host::xytgses(task);
  if (s == nullptr) return nullptr;
  return static_cast<session_control_block*>(slot_of(s).load(std::memory_order_acquire));
}

extern "C" session_control_block* qistini(void* task) {
  void* executive = host::xytgexe(1);
  host_session* s = host::xytgses(task);
  if (s == nullptr) return nullptr;
  if (void* b = slot_of(s).load(std::memory_order_acquire)) return static_cast<session_control_block*>(b);
  // Must come before the lock: a nested call from an object being created runs on the thread that
  // already holds creation_lock, and std::mutex cannot be taken twice by one thread.
  if (under_construction != nullptr) return under_construction;
  std::lock_guard<std::mutex> g(creation_lock);
  // Another thread may have finished the block while this one waited for the lock.
  if (void* b = slot_of(s).load(std::memory_order_acquire)) return static_cast<session_control_block*>(b);

  // The area: "QIS", or "QIS_" and at most 12 characters of the suffix.
  char name[3 + 1 + 12] = {'Q', 'I', 'S'};
  std::int32_t name_length = 3;
  char suffix[256];
  std::int32_t suffix_length = 0;
  if (!st_failed(host::xytngp(s->owner, "__EXECUTIVE_SUFFIX", 18, suffix, sizeof suffix, &suffix_length)) &&
      suffix_length > 0) {
    // Keeps the name within its 16 bytes: 3 for QIS, 1 for the underscore, 12 for the suffix. A
    // suffix "AB" gives "QIS_AB", length 6.
    if (suffix_length > 12) suffix_length = 12;
    name[name_length++] = '_';
    std::memcpy(name + name_length, suffix, static_cast<std::size_t>(suffix_length));
    name_length += suffix_length;
  }
  task_control_record* area = nullptr;
  if (status_t st = host::xytrcr2(executive, s, name, name_length, 128, 30720, 25600, &area); st_failed(st))
    return fail(nullptr, st);

  auto* b = static_cast<session_control_block*>(pool_alloc(area->pool, sizeof(session_control_block)));
  if (b == nullptr) return fail(nullptr, ST_NO_MEMORY);
  b->area = area;
  b->session_record = s;
  b->encoding_mode = host::wztxdqis();
  if (b->encoding_mode == 2) b->encoding_mode = 0;
  // From here on every way out must clear under_construction, which fail does for the error paths;
  // otherwise this thread would keep getting this block from qisggcb.
  under_construction = b;

  status_t st = host::xobinit(&b->root, area);
  if (st_failed(st)) return fail(b, st);
  st = host::wmrpc(&b->pool, area->pool, 0, 1024, 0);
  if (st_failed(st)) return fail(b, st);

  b->preference_table = make_preference_table(area->pool);
  if (b->preference_table == nullptr) return fail(b, ST_NO_MEMORY);
  load_library_information(b);
  b->preferences = destination_preferences{};
  std::int32_t value_count = 0;
  st = qispref(b->pool, nullptr, 0, nullptr, 0x7FFFFFFF, b, &b->preferences, &value_count);
  // Failing to load preferences does not stop the session. A missing registry key is not even
  // logged, other failures are.
  if (st_failed(st) && st_code(st) != st_code(ST_REG_NO_KEY)) host::xprrlog(0, st);
  xam_register(s, b);

  b->crc_table = static_cast<std::uint32_t*>(pool_alloc(area->pool, 1024));
  if (b->crc_table == nullptr) return fail(b, ST_NO_MEMORY);
  fill_crc_table(b->crc_table);

  b->document = static_cast<internal_document*>(pool_alloc(area->pool, sizeof(internal_document)));
  if (b->document == nullptr) return fail(b, ST_NO_MEMORY);
  b->document->static_text = static_cast<char*>(pool_alloc(area->pool, 6));
  if (b->document->static_text == nullptr) return fail(b, ST_NO_MEMORY);
  std::memcpy(b->document->static_text, "STATIC", 6);
  b->document->static_length = b->document->static_capacity = 6;
  b->document->word6 = 2;

  if (st = new_object(b->root, "server", area, nullptr, &b->server); st_failed(st)) return fail(b, st);
  auto* server = static_cast<object_header*>(b->server);
  // Puts the block at the head of the server's reference list, with server and server_next serving
  // as the node. teardown takes it off again.
  b->server_next = server->references;
  server->references = reinterpret_cast<reference_node*>(&b->server);
  if (st = new_object(b->root, "statement", area, nullptr, &b->statement); st_failed(st)) return fail(b, st);
  b->decimals_limit = -1;
  show_graphs_in_results_window(b);
  const std::uint8_t tail[5] = {0, 3, '.', '{', '}'};
  std::memcpy(b->bytes280, tail, 5);

  // Registered once, when complete: its cleanup is the only way the block
  // goes away.
  const host_descriptor* cleanup = host::vir2g(as_routine(&exitgcb), nullptr);
  // If registration fails there is no cleanup to rely on, so fail takes the block down directly.
  if (st = host::wtrscrt(area, &b->resource_id, b, cleanup); st_failed(st)) return fail(b, st);
  if (st = host::xytnsl(area, 1, SGCB_NAME, 10, b->resource_id); st_failed(st)) {
    // fail must not be used here, since deleting the resource already runs exitgcb and the block
    // would be torn down twice. The slot has not been set yet, so exitgcb's compare leaves it
    // alone.
    under_construction = nullptr;
    host::wtrsdel(area, b->resource_id);  // its cleanup tears the block down
    host::xprrlog(0, st);
    return nullptr;
  }
  under_construction = nullptr;
  // Publishing comes last, so other tasks find either nothing or a complete block.
  slot_of(s).store(b, std::memory_order_release);
  return b;
}

extern "C" void exitgcb(void* owner, std::uint32_t resource_id) {
  auto* area = static_cast<task_control_record*>(owner);
  auto* b = static_cast<session_control_block*>(resource_block(area, resource_id));
  if (b == nullptr) return;
  auto* s = static_cast<host_session*>(b->session_record);
  if (s != nullptr) {
    void* expected = b;
    // Clears the slot only if it still points to this block. It comes before teardown so that
    // later lookups do not get a block being released.
    slot_of(s).compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  host::xytnr(area, SGCB_NAME, 10);
  teardown(b);
}

namespace {

// A null task means the current one; the result is null when there is no current task to ask.
task_control_record* control_of(void* task) {
  if (task != nullptr) return static_cast<task_record*>(task)->control;
  if (v_global_gcb_anchor == nullptr || v_global_gcb_anchor->current_task == nullptr) return nullptr;
  task_record* t = v_global_gcb_anchor->current_task();
  return t == nullptr ? nullptr : t->control;
}

}  // namespace

// Returns the task's block, making it if needed. kind is checked only when a block is made: an
// existing one is returned whatever its kind, and only kind 1 asks for a string manager.
extern "C" task_control_block* qisilcb(void* task, std::int32_t kind) {
  task_control_record* owner = control_of(task);
  if (owner == nullptr) return nullptr;
  task_control_block* block = nullptr;
  std::uint32_t id = 0;
  bool made = false;
  if (!st_failed(host::xytngl(owner, LCB_NAME, 9, &id)))
    block = static_cast<task_control_block*>(resource_block(owner, id));
  if (block == nullptr) {
    if (kind < 0 || kind > 2) return nullptr;
    std::uint32_t size = sizeof(task_control_block);
    block = static_cast<task_control_block*>(pool_alloc(owner->pool, size));
    if (block == nullptr) return nullptr;
    block->kind = kind;
    block->owner = owner;
    // Kept because exitlcb must give the pool the same size back.
    block->size = size;
    const host_descriptor* cleanup = host::vir2g(as_routine(&exitlcb), nullptr);
    // Until registration succeeds the block is freed by hand; after that, deleting the resource
    // runs exitlcb, which frees it.
    if (st_failed(host::wtrscrt(owner, &id, block, cleanup))) {
      pool_free(owner->pool, block, size);
      return nullptr;
    }
    made = true;
    if (st_failed(host::xytnsl(owner, 1, LCB_NAME, 9, id))) {
      host::wtrsdel(owner, id);
      return nullptr;
    }
  }
  if (kind != 1 || block->string_manager != nullptr) return block;
  // A kind-0 block asked for a string manager later is kept as it is made;
  // the string manager's words are part of every block.
  session_control_block* session = qistini(task);
  status_t st = session == nullptr ? ST_NO_SESSION : host::wmrpc(&block->string_pool, owner->pool, 16384, 4096, 384);
  if (!st_failed(st))
    st = new_object(session->root, "string_manager", nullptr, block->string_pool, &block->string_manager);
  if (st_failed(st)) {
    if (block->string_pool != nullptr) host::wmpoolr(block->string_pool);
    // Both fields must be null before the resource is deleted, or exitlcb would release the pool a
    // second time.
    block->string_pool = nullptr;
    block->string_manager = nullptr;
    // Only a block made by this call is removed. One that existed before stays registered, without
    // a string manager, so a later call can try again.
    if (made) {
      host::wtrsdel(owner, id);
      host::xytnr(owner, LCB_NAME, 9);
    }
    return nullptr;
  }
  // Records that a plain block now has a string manager. A kind 2 block keeps its kind.
  if (block->kind == 0) block->kind = 1;
  return block;
}

extern "C" void* qisgsm() {
  task_control_block* b = qisilcb(nullptr, 1);
  return b == nullptr ? nullptr : b->string_manager;
}

extern "C" void exitlcb(void* task, std::uint32_t resource_id) {
  auto* owner = static_cast<task_control_record*>(task);
  auto* b = static_cast<task_control_block*>(resource_block(owner, resource_id));
  if (b == nullptr) return;
  host::xytnr(owner, LCB_NAME, 9);
  if (b->output_manager != nullptr) {
    // The field is cleared first, so the block no longer names the output manager while it is
    // being deleted.
    void* manager = b->output_manager;
    b->output_manager = nullptr;
    argument_item flag = make_boolean_item(KEY_TMPL_FLAG_573, true);
    delete_object(manager, 1, &flag);
  }
  if (b->string_manager != nullptr) {
    // A full delete, so that the object system forgets the object before
    // its pool goes.
    delete_object(b->string_manager, 0, nullptr);
    b->string_manager = nullptr;
  }
  if (b->string_pool != nullptr) host::wmpoolr(b->string_pool);
  pool_free(owner->pool, b, b->size);
}

// Action 0 closes, 1 opens, and -1 closes and then opens again. Bit 0x4000 selects the internal
// document's destination, any other bit the graph document. Without a block or a server the call
// does nothing and returns ST_OK.
extern "C" status_t qisgrph(session_control_block* block, std::int32_t action, std::uint32_t bit) {
  if (block == nullptr) block = qisggcb(nullptr);
  if (block == nullptr || block->server == nullptr) return ST_OK;
  std::int32_t* id;
  void** object;
  if ((bit & 0x4000) != 0) {
    if (block->document == nullptr) return ST_OK;
    id = &block->document->destination_id;
    object = &block->document->destination;
  } else {
    id = &block->graph_document_id;
    object = &block->graph_document;
  }
  status_t st = ST_OK;
  if (action == 0 || action == -1) {
    if (*id != 0 && *object != nullptr) block->session_flags &= ~bit;
    // A document is closed only when neither user bit is left. With 0x4020 set, closing bit 0x20
    // leaves 0x4000, so no request goes to the server and the id is kept.
    if ((block->session_flags & (0x4000 | 0x20)) == 0 && *id != 0) {
      argument_item items[3] = {make_boolean_item(KEY_DOC_COPY, true), make_int_item(KEY_HANDLE, *id),
                                make_int_item(KEY_CLEAR, 1)};
      items[1].type = ITEM_LONG;
      st = wobmth(block->server, nullptr, OM_PRESENTATION, 3, items);
      if (!st_failed(st)) {
        *id = 0;
        *object = nullptr;
      }
    }
  }
  if (action != 1 && action != -1) return st;
  // An open document is reused, and then only the flag is set below. After action -1 this is also
  // the case when the close was held back or failed, because the id is still there.
  if (*id == 0) {
    argument_item items[5] = {text_item(KEY_DESTINATION, "DOCUMENT"), make_boolean_item(KEY_DOC_COPY, true),
                              make_address_item(KEY_TASK, ITEM_ADDRESS, block->area),
                              make_int_item(KEY_HANDLE, 0),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    items[3].type = ITEM_LONG;
    st = wobmth(block->server, nullptr, OM_PRESENTATION, 5, items);
    // Only a plain ST_OK is taken as opened, whereas the close above accepts any status that is
    // not a failure. Items 3 and 4 carry the handle and object back.
    if (st == ST_OK) {
      *id = items[3].value;
      *object = items[4].address;
    }
  }
  // The flag follows what is actually open, so a failed open leaves it unset.
  if (*id != 0 && *object != nullptr) block->session_flags |= bit;
  return st;
}

}  // namespace qis
