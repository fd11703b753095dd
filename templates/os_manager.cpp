// QIS.OS_MANAGER: the class record, the path-shaping methods and the default
// path. Lookup, save and delete of templates (template_lookup.cpp) and the
// store listings (store_listing.cpp) are methods of the same class built
// elsewhere.
#include "runtime/methods.h"
#include "templates/os_manager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/member_references.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/instance_lock.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/trace.h"
#include "templates/store_listing.h"
#include "templates/template_lookup.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t NOT_A_TEMPLATE_STORE = 504;
constexpr std::int32_t PATH_LIST_HEADER = 180;
constexpr std::int32_t PATH_LIST_ENTRY = 222;
// The note osm_remove logs for a store that is not in the path comes from this set, not from
// MESSAGE_SET like the messages of osm_add and osm_show.
constexpr std::int32_t STORE_NOTES = 139;
constexpr std::int32_t NOT_IN_PATH_NOTE = 17;

// Stands in both the attribute table and the binding table below; the two rows must carry the same
// id for the handler to belong to the attribute.
constexpr std::int32_t ATTRIBUTE_WRITABLE = 514;

os_manager_block* block_of(void* object, const method_context* context) {
  return module_block<os_manager_block>(object, context);
}

// Holds the manager's instance lock for the life of a method.
class method_lock {
 public:
  // The acquire can fail, and a constructor cannot answer a status, so it is kept in status_; each
  // method checks status() before it touches the path. The lock has to be reentrant because
  // osm_copypath sends OM_ADD to the same object while it holds the lock, and osm_add then takes
  // it again.
  explicit method_lock(os_manager_block* b) : lock_(&b->lock) {
    status_ = lock_acquire_reentrant(lock_, &taken_);
  }
  // Runs on every return path, also after a failed acquire. taken_ starts as false and carries
  // what the acquire reported, so the release can tell a lock this object took from one it did
  // not.
  ~method_lock() { lock_release_reentrant(lock_, taken_); }
  method_lock(const method_lock&) = delete;
  method_lock& operator=(const method_lock&) = delete;
  status_t status() const { return status_; }

 private:
  host_lock* lock_;
  bool taken_ = false;
  status_t status_;
};

// Fills a fixed libref field: short text is padded with blanks, longer text is cut at
// LIBREF_LENGTH, and empty text gives an all-blank field. No terminating zero is stored, so such
// fields are compared with memcmp over their full width and must not be passed on as C strings.
void blank_padded(const std::string& text, char* field) {
  std::memset(field, ' ', LIBREF_LENGTH);
  std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), LIBREF_LENGTH));
}

// Length of a libref field without its padding. osm_show reads 0 as "no libref given" and puts the
// default library in its place.
std::int32_t stripped(const char* library) { return kiv::wzstrip(library, LIBREF_LENGTH); }

// The lengths are compared first, so memcmp runs only over bytes both names have. The match is
// exact, including case. A negative stored length turns into a huge size_t and matches no name.
bool same_member(const path_entry* e, const std::string& member) {
  return static_cast<std::size_t>(e->member_length) == member.size() &&
         std::memcmp(e->member, member.data(), member.size()) == 0;
}

// Closes a removed entry's store (the status goes to the log and is the
// method's result) and frees the entry.
status_t discard_entry(os_manager_block* b, path_entry* e) {
  status_t st = ST_OK;
  // An entry whose store was not opened has a null pointer here and is simply freed. A failed
  // close does not keep the entry alive: the caller has already unlinked it, so it must be freed
  // in either case.
  if (e->store != nullptr) {
    st = host::xysclos(e->store, 1);
    if (st_failed(st)) host::xprrlog(0, st);
    e->store = nullptr;
  }
  free_path_entry(b, e);
  return st;
}

void trace_exit(void* object, const os_manager_block* b, std::int32_t id) {
  if (tracing(&b->base)) qistrce(static_cast<object_header*>(object)->cls, nullptr, id, "%s", "Exited.");
}

// ---- OM_NEW, OM_DELETE ----

status_t osm_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  // items[0] is overwritten with an empty result item that the parent's OM_NEW fills with the new
  // object's address. The manager's block can be looked up only after that, since it belongs to
  // the made object and not to the one the method was sent to.
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  items[0] = make_result_item();
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  os_manager_block* b = block_of(made, context);
  // Without a usable lock none of the locking methods could work, so the half-made object is
  // deleted again through its own class's OM_DELETE cell. The result address is then cleared so
  // that the caller is not left with a pointer to a deleted object.
  if (status_t l = lock_init(&b->lock); st_failed(l)) {
    call_cell(static_cast<object_header*>(made)->cls->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
    items[0].address = nullptr;
    return l;
  }
  trace_exit(made, b, id);
  return st;
}

// Frees a path's entries, closing any store still open.
void free_entries(os_manager_block* b, path_entry* head) {
  // The successor is read before discard_entry, which frees e. Close failures do not stop the
  // walk; their status is dropped here because discard_entry has already written it to the log.
  for (path_entry* e = head; e != nullptr;) {
    path_entry* next = e->next;
    discard_entry(b, e);
    e = next;
  }
}

// Everything the manager holds is released and the parent's OM_DELETE sent
// even when a store fails to close: the failure is answered, nothing is
// left behind.
status_t osm_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  os_manager_block* b = block_of(object, context);
  status_t closed = ST_OK;
  // With no session in the block there is nothing of the manager's own to release, and only the
  // parent's OM_DELETE is sent.
  if (b->base.session != nullptr) {
    closed = close_os(object, b, true);
    // Paths still on the save stack own their entries just as the current path does, so each one
    // is emptied before its saved_path record is freed. The older link is read first for the same
    // reason.
    for (saved_path* p = b->saved_top; p != nullptr;) {
      saved_path* older = p->older;
      free_entries(b, p->head);
      kiv::vmfree_handler(manager_pool(b), p, sizeof *p, 0);
      p = older;
    }
    b->saved_top = nullptr;
    // The size passed to the free is the recorded one, so check_buffer_size has to be kept in step
    // with check_buffer wherever the buffer is replaced.
    if (b->check_buffer != nullptr)
      kiv::vmfree_handler(manager_pool(b), b->check_buffer, static_cast<std::uint32_t>(b->check_buffer_size),
                          0);
    b->check_buffer = nullptr;
    b->check_buffer_size = 0;
    if (b->private_cache != nullptr) {
      auto* cache = static_cast<object_header*>(b->private_cache);
      call_cell(cache->cls->cells[CELL_DELETE], b->private_cache, OM_DELETE, 0, nullptr);
      b->private_cache = nullptr;
    }
    // The pool goes back last, after the saved paths, the check buffer and the private cache have
    // been released; memory must not be returned to a pool that is already gone.
    if (b->private_pool != nullptr) host::wmpoolr(b->private_pool);
    b->private_pool = nullptr;
  }
  // The parent's delete comes after all use of b, because the block is part of the object being
  // deleted. A failure from close_os takes precedence over the parent's status, which is answered
  // only when the close went well.
  status_t parent = call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
  return st_failed(closed) ? closed : parent;
}

// ---- OM_ADD ----

void insert_entry(os_manager_block* b, path_entry* e, std::int32_t position) {
  // Links e at a position counted from 1. The caller passes a zero-filled entry, so e->next is
  // already null in the branches for an empty path and for the end, which do not set it. On an
  // empty path the position does not matter.
  if (b->head == nullptr) {
    b->head = b->tail = e;
    return;
  }
  if (position == POSITION_END) {
    b->tail->next = e;
    b->tail = e;
    return;
  }
  if (position == 1) {
    e->next = b->head;
    b->head = e;
    return;
  }
  path_entry* at = b->head;
  // Stops at the entry that is to stand before e. For position 3 in A, B, C the loop steps once,
  // to B, and the path becomes A, B, e, C. For position 2 it does not step, and e follows the
  // head. A position past the end stops at the last entry, so e is appended and becomes the tail.
  for (std::int32_t n = 2; n < position && at->next != nullptr; ++n) at = at->next;
  e->next = at->next;
  at->next = e;
  if (e->next == nullptr) b->tail = e;
}

status_t osm_add(void* object, const method_context* context, std::int32_t, std::int32_t count,
                 argument_item* items) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  // A refused member or a failed allocation sets the result, but the remaining items are still
  // processed, and a later success does not reset it. Entries added before or after the failure
  // stay in the path.
  status_t result = ST_OK;
  std::int32_t position = POSITION_END;
  char library[LIBREF_LENGTH];
  std::memset(library, ' ', LIBREF_LENGTH);
  std::int32_t access = ACCESS_READ;
  char separator = '.';
  // Items are read from left to right, and position, library, access and separator act as current
  // settings: a member item uses what came before it and leaves the settings for the next member.
  // A libref placed after its member therefore has no effect on that member. With position 1, the
  // members A and B of one call end up as B, A, since each goes to the front.
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_PATH_POSITION:
        // 1 and POSITION_END pass unchanged; any other value is raised to at least 2, so 0 means
        // second place, not first. insert_entry relies on this for its counting loop.
        position = item.value == 1 || item.value == POSITION_END ? item.value : std::max(item.value, 2);
        break;
      case KEY_LIBREF:
        blank_padded(text_copy(item), library);
        break;
      case KEY_ACCESS:
        access = item.value;
        break;
      case KEY_SEPARATOR:
        separator = static_cast<char>(item.value & 0xFF);
        break;
      case KEY_MEMBER:
      case KEY_PATH_MEMBER: {
        const std::string member = text_copy(item);
        // A member name longer than a store's member name cannot name a
        // store: it is refused, not cut.
        if (member.size() > static_cast<std::size_t>(MEMBER_LIMIT)) {
          result = ST_BAD_ITEM;
          break;
        }
        const std::int32_t length = static_cast<std::int32_t>(member.size());
        // A negative answer means the member exists as something other than a template store or is
        // otherwise unfit for the path; it is reported in the log and skipped, and the method's
        // status stays as it was.
        if (is_template_store(object, library, LIBREF_LENGTH, member.data(), length) < 0) {
          const message_value values[2] = {{library, stripped(library)}, {member.data(), length}};
          host::xpmlogv(MESSAGE_SET, NOT_A_TEMPLATE_STORE, values, 2);
          break;
        }
        // The zero fill is needed: it leaves next null for insert_entry and store null, which
        // tells discard_entry that there is nothing to close.
        auto* e = static_cast<path_entry*>(
            kiv::vmalcp_handler(manager_pool(b), sizeof(path_entry), POOL_ZERO_FILL));
        if (e == nullptr) {
          result = ST_NO_MEMORY;
          break;
        }
        std::memcpy(e->library, library, LIBREF_LENGTH);
        // The size check above bounds both this narrowing and the copy into the entry's fixed
        // member field.
        e->member_length = static_cast<std::int16_t>(length);
        std::memcpy(e->member, member.data(), member.size());
        e->access = access;
        e->open_mode = OPEN_READ;
        e->separator = separator;
        insert_entry(b, e, position);
        break;
      }
      default:
        break;
    }
  }
  return result;
}

// ---- OM_REMOVE ----

status_t osm_remove(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  status_t result = ST_OK;
  char library[LIBREF_LENGTH];
  std::memset(library, ' ', LIBREF_LENGTH);
  // By default entries are removed whatever their access; an access item restricts the removal to
  // entries with that value. As in osm_add, the settings apply to the members that follow them in
  // the item list.
  std::int32_t filter = ANY_ACCESS;
  std::int32_t note = 1;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    const argument_item& item = items[i];
    if (item.key == KEY_LIBREF) blank_padded(text_copy(item), library);
    if (item.key == KEY_ACCESS) filter = item.value;
    if (item.key == KEY_NOTE) note = item.value;
    if (item.key != KEY_MEMBER && item.key != KEY_PATH_MEMBER) continue;
    const std::string member = text_copy(item);
    bool matched = false;
    path_entry* previous = nullptr;
    // The walk goes on after a match, so every entry with this library, member and access leaves
    // the path, not just the first.
    for (path_entry* e = b->head; e != nullptr;) {
      path_entry* next = e->next;
      if (std::memcmp(e->library, library, LIBREF_LENGTH) == 0 && same_member(e, member) &&
          (filter == ANY_ACCESS || e->access == filter)) {
        matched = true;
        if (previous == nullptr)
          b->head = next;
        else
          previous->next = next;
        // When the last entry goes, the one before it becomes the tail. If it was also the only
        // entry, previous is null, and head and tail both become null, the state insert_entry
        // takes for an empty path. previous does not move on a removal, so adjacent duplicates
        // unlink correctly.
        if (b->tail == e) b->tail = previous;
        // Removal continues after a failed close, and the last failure is the one answered.
        if (status_t st = discard_entry(b, e); st_failed(st)) result = st;
      } else {
        previous = e;
      }
      e = next;
    }
    if (!matched && note != 0) {
      const message_value values[2] = {{library, LIBREF_LENGTH},
                                       {member.data(), static_cast<std::int32_t>(member.size())}};
      host::xpmlogv(STORE_NOTES, NOT_IN_PATH_NOTE, values, 2);
    }
  }
  return result;
}

// ---- OM_SAVE, OM_PREVIOUS, OM_CLEAR, OM_COPYPATH ----

status_t save_path(void* object, os_manager_block* b) {
  // The entries must outlive this call, since head and tail are handed to the saved path below;
  // that is why false is passed here, while previous_path, which drops the current path, passes
  // true.
  close_os(object, b, false);
  auto* p =
      static_cast<saved_path*>(kiv::vmalcp_handler(manager_pool(b), sizeof(saved_path), POOL_ZERO_FILL));
  // Checked before any link is changed: when memory runs out, the current path and the save stack
  // are as they were.
  if (p == nullptr) return ST_NO_MEMORY;
  p->head = b->head;
  p->tail = b->tail;
  p->older = b->saved_top;
  // Pushes the path on a doubly linked stack: saved_top is the newest record, older leads down,
  // newer leads up. The new top's own newer link is null from the zero fill. The current path then
  // starts out empty, and the entries belong to the saved record alone.
  if (b->saved_top != nullptr) b->saved_top->newer = p;
  b->saved_top = p;
  b->head = b->tail = nullptr;
  return ST_OK;
}

status_t previous_path(void* object, os_manager_block* b) {
  saved_path* top = b->saved_top;
  // With nothing saved, the current path is left as it is; the call does not empty it.
  if (top == nullptr) return ST_OK;
  status_t st = close_os(object, b, true);
  // A failed close ends the step before the stack is popped, so the saved path is still there for
  // another try.
  if (st_failed(st)) return st;
  // Ownership of the entries moves back from the record to the manager, so only the record itself
  // is freed below.
  b->head = top->head;
  b->tail = top->tail;
  b->saved_top = top->older;
  if (b->saved_top != nullptr) b->saved_top->newer = nullptr;
  kiv::vmfree_handler(manager_pool(b), top, sizeof *top, 0);
  return ST_OK;
}

status_t osm_save(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  return save_path(object, b);
}

status_t osm_previous(void* object, const method_context* context, std::int32_t, std::int32_t,
                      argument_item*) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  return previous_path(object, b);
}

status_t osm_clear(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  // A first item with value 0 asks for a close alone: the save stack is not touched, and close_os
  // gets false as it does in save_path.
  if (count > 0 && items != nullptr && items[0].value == 0) return close_os(object, b, false);
  // Unwinds the stack down to the oldest path and then closes that one too. With C current and B
  // and A saved, C is closed and B restored, B is closed and A restored, and the last close_os
  // deals with A. The loop must end on a failure, because saved_top would not change and it would
  // run forever; the final close is still tried, and its status is the answer.
  while (b->saved_top != nullptr)
    if (status_t st = previous_path(object, b); st_failed(st)) break;
  return close_os(object, b, true);
}

// The copy is made from the path as it stands under the lock, so that no
// other task changes it between reading and saving it.
status_t osm_copypath(void* object, const method_context* context, std::int32_t, std::int32_t,
                      argument_item*) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  // Has to be read before save_path, which sets b->head to null. The entries themselves stay valid
  // during the loop because the saved record now owns them; the new path gets entries of its own
  // through OM_ADD.
  path_entry* original = b->head;
  if (status_t st = save_path(object, b); st_failed(st)) return st;
  status_t result = ST_OK;
  for (path_entry* e = original; e != nullptr; e = e->next) {
    // The member item comes last because osm_add builds the entry when it reaches it, with the
    // library and access seen so far. The libref is passed without its padding, and osm_add pads
    // it again.
    argument_item add[4] = {
        make_int_item(KEY_ACCESS, e->access), make_int_item(5, 1),
        make_text_item(KEY_LIBREF, e->library, static_cast<std::uint16_t>(stripped(e->library))),
        make_text_item(KEY_MEMBER, e->member, static_cast<std::uint16_t>(e->member_length))};
    status_t st = wobmth(object, nullptr, OM_ADD, 4, add);
    // The first failure is kept and the other entries are still copied.
    if (st_failed(st) && !st_failed(result)) result = st;
  }
  return result;
}

// ---- OM_REVERSE, OM_REMOVE_DUPS ----

void reverse_path(os_manager_block* b) {
  if (b->head == nullptr || b->head->next == nullptr) return;
  path_entry* previous = nullptr;
  path_entry* e = b->head;
  // The old head ends up last, so it becomes the tail before the links are turned. For A, B, C the
  // loop leaves C, B, A, and previous, now at C, becomes the head.
  b->tail = e;
  while (e != nullptr) {
    path_entry* next = e->next;
    e->next = previous;
    previous = e;
    e = next;
  }
  b->head = previous;
}

status_t osm_reverse(void* object, const method_context* context, std::int32_t, std::int32_t,
                     argument_item*) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  reverse_path(b);
  return ST_OK;
}

status_t osm_remove_dups(void* object, const method_context* context, std::int32_t, std::int32_t count,
                         argument_item* items) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  if (b->head == nullptr || b->head->next == nullptr) return ST_OK;
  bool keep_last = false;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == KEY_KEEP_LAST && items[i].boolean.bit != 0) keep_last = true;
  // The loop below keeps the first of equal entries. Reversing the path before and after makes
  // that the last one: A, B, A normally gives A, B; with this option the reversed A, B, A is cut
  // to A, B and turned back to B, A.
  if (keep_last) reverse_path(b);
  status_t result = ST_OK;
  // For each kept entry the rest of the path is searched. Access is part of the comparison, so the
  // same store listed for reading and for update stays twice. Removals go through previous, which
  // starts at kept, so kept->next is already corrected when the outer loop reads it and cannot
  // point to a freed entry.
  for (path_entry* kept = b->head; kept != nullptr; kept = kept->next) {
    path_entry* previous = kept;
    for (path_entry* e = kept->next; e != nullptr;) {
      path_entry* next = e->next;
      if (std::memcmp(e->library, kept->library, LIBREF_LENGTH) == 0 &&
          e->member_length == kept->member_length &&
          std::memcmp(e->member, kept->member,
                      static_cast<std::size_t>(std::max<std::int16_t>(e->member_length, 0))) == 0 &&
          e->access == kept->access) {
        previous->next = next;
        if (b->tail == e) b->tail = previous;
        if (status_t st = discard_entry(b, e); st_failed(st)) result = st;
      } else {
        previous = e;
      }
      e = next;
    }
  }
  // Reached even when a store failed to close, because the loop only records the failure; an early
  // return would leave the path reversed.
  if (keep_last) reverse_path(b);
  return result;
}

// ---- OM_SHOW, OM_QUERY_STORE ----

status_t osm_show(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  const char* empty = b->head == nullptr ? "Empty" : "";
  const message_value header[4] = {
      {"3", 1}, {"QIS", 3}, {"PATH", 4}, {empty, static_cast<std::int32_t>(std::strlen(empty))}};
  host::xpmlogv(MESSAGE_SET, PATH_LIST_HEADER, header, 4);
  host::xpsnlog(0, "", 0);
  char default_library[LIBREF_LENGTH];
  bool have_default = false;
  std::int32_t n = 0;
  for (const path_entry* e = b->head; e != nullptr; e = e->next) {
    const std::string position = std::to_string(++n);
    char library[LIBREF_LENGTH];
    std::memcpy(library, e->library, LIBREF_LENGTH);
    // The default library is put only into the local copy, so the entry itself stays blank. It is
    // asked for at the first blank entry and reused for the rest of the listing.
    if (stripped(library) == 0) {
      if (!have_default) {
        std::memset(default_library, ' ', LIBREF_LENGTH);
        host::xhldflb(default_library);
        have_default = true;
      }
      std::memcpy(library, default_library, LIBREF_LENGTH);
    }
    // Any access other than read and write is shown as UPDATE.
    const char* access = e->access == ACCESS_READ ? "READ" : e->access == ACCESS_WRITE ? "WRITE" : "UPDATE";
    const message_value values[4] = {{position.data(), static_cast<std::int32_t>(position.size())},
                                     {library, LIBREF_LENGTH},
                                     {e->member, std::clamp<std::int32_t>(e->member_length, 0, MEMBER_LIMIT)},
                                     {access, static_cast<std::int32_t>(std::strlen(access))}};
    host::xpmlogv(MESSAGE_SET, PATH_LIST_ENTRY, values, 4);
  }
  return ST_OK;
}

// Builds the form xdcomp compares. The library is copied, padded or cut to its field, but the
// member is only pointed to, so the caller's text must live as long as the reference.
member_reference reference_of(const char* library, std::int32_t library_length, const char* member,
                              std::int32_t member_length) {
  member_reference r{};
  std::memset(r.library, ' ', LIBREF_LENGTH);
  std::memcpy(r.library, library,
              static_cast<std::size_t>(std::clamp<std::int32_t>(library_length, 0, LIBREF_LENGTH)));
  r.member = member;
  r.member_length = member_length;
  std::memcpy(r.type, "ITEMSTOR", 8);
  return r;
}

status_t osm_query_store(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  os_manager_block* b = block_of(object, context);
  method_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  if (count < 3 || items == nullptr) return too_few_items(object, id);
  const std::string library = text_copy(items[0]), member = text_copy(items[1]);
  const member_reference asked = reference_of(library.data(), static_cast<std::int32_t>(library.size()),
                                              member.data(), static_cast<std::int32_t>(member.size()));
  const member_reference system = reference_of("DIVUDID", 7, "TMPLSYS", 7);
  std::int32_t answer = 0;
  // The system store is tested before the path, so it answers -1 even when it is also a path
  // entry, as it is after qissitm. Otherwise the answer is the access of the first matching entry,
  // or 0 when the path does not hold the store.
  if (host::xdcomp(&asked, &system) == 0) {
    answer = -1;
  } else {
    for (const path_entry* e = b->head; e != nullptr; e = e->next) {
      const member_reference r = reference_of(e->library, LIBREF_LENGTH, e->member, e->member_length);
      if (host::xdcomp(&asked, &r) == 0) {
        answer = e->access;
        break;
      }
    }
  }
  items[2] = make_int_item(0, answer);
  return ST_OK;
}

// Method table order: the class method, then the instance methods.
const method_declaration_row methods[] = {{.method_id = OM_NEW},
                                          {.method_id = OM_ADD},
                                          {.method_id = OM_REMOVE},
                                          {.method_id = OM_CLEAR},
                                          {.method_id = OM_QUERY_STORE},
                                          {.method_id = OM_SAVE},
                                          {.method_id = OM_PREVIOUS},
                                          {.method_id = OM_SHOW},
                                          {.method_id = OM_REVERSE},
                                          {.method_id = OM_REMOVE_DUPS},
                                          {.method_id = OM_TEMPLATE_PATH_2022, .library_index = 1},
                                          {.method_id = OM_PTYPE},
                                          {.method_id = OM_RESTORE},
                                          {.method_id = OM_PERSIST},
                                          {.method_id = OM_PERSIST_LINK},
                                          {.method_id = OM_DELETE},
                                          {.method_id = OM_DELETE_TMPL},
                                          {.method_id = OM_LIST},
                                          {.method_id = OM_LIST_ALL},
                                          {.method_id = OM_NEW_TEMPLATE},
                                          {.method_id = OM_COPYPATH}};

// The offset of -1 goes with the handler row in the binding table: the value comes from the
// writable handler, not from a field of the block.
const attribute_row attributes[] = {{.keyword_id = ATTRIBUTE_WRITABLE,
                                     .block_offset = -1,
                                     .access = ATTRIBUTE_READ_ONLY,
                                     .type = ITEM_BOOLEAN}};

// The check-value writer of the second library is declared without a
// function here; lookup, save and delete are in template_lookup.cpp, the
// listings in store_listing.cpp.
const method_to_bind bindings[] = {{OM_NEW, &osm_new, BIND_CLASS_METHOD},
                                   {OM_ADD, &osm_add, BIND_INSTANCE_METHOD},
                                   {OM_REMOVE, &osm_remove, BIND_INSTANCE_METHOD},
                                   {OM_CLEAR, &osm_clear, BIND_INSTANCE_METHOD},
                                   {OM_QUERY_STORE, &osm_query_store, BIND_INSTANCE_METHOD},
                                   {OM_SAVE, &osm_save, BIND_INSTANCE_METHOD},
                                   {OM_PREVIOUS, &osm_previous, BIND_INSTANCE_METHOD},
                                   {OM_SHOW, &osm_show, BIND_INSTANCE_METHOD},
                                   {OM_REVERSE, &osm_reverse, BIND_INSTANCE_METHOD},
                                   {OM_REMOVE_DUPS, &osm_remove_dups, BIND_INSTANCE_METHOD},
                                   {OM_TEMPLATE_PATH_2022, nullptr, BIND_INSTANCE_METHOD},
                                   {OM_PTYPE, &osm_ptype, BIND_INSTANCE_METHOD},
                                   {OM_RESTORE, &osm_restore, BIND_INSTANCE_METHOD},
                                   {OM_PERSIST, &osm_persist, BIND_INSTANCE_METHOD},
                                   {OM_PERSIST_LINK, &osm_persist_link, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &osm_delete, BIND_INSTANCE_METHOD},
                                   {OM_DELETE_TMPL, &osm_delete_tmpl, BIND_INSTANCE_METHOD},
                                   {OM_LIST, &osm_list, BIND_INSTANCE_METHOD},
                                   {OM_LIST_ALL, &osm_list_all, BIND_INSTANCE_METHOD},
                                   {OM_NEW_TEMPLATE, &osm_new_template, BIND_INSTANCE_METHOD},
                                   {OM_COPYPATH, &osm_copypath, BIND_INSTANCE_METHOD},
                                   {ATTRIBUTE_WRITABLE, &writable, BIND_ATTRIBUTE_HANDLER}};

}  // namespace

// Describes the class to the object system: the declaration, the two tables, the functions bound
// to their ids and the size of the block that block_of finds in each object. A new method needs a
// row in both the method table and the binding table.
status_t qisosm(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "OS_MANAGER");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = static_cast<std::int32_t>(sizeof(os_manager_block));
  d.bindings = bindings;
  return define_class(request, d);
}

status_t qissitm(void* manager) {
  // Relies on osm_add reading items in order: the first three give KIVUSER.TEMPLAT with update
  // access, the next three DIVUDID.TMPLSYS with read access. No position is given, so both are
  // appended, and on an empty path the user store comes first. A store that osm_add skips as unfit
  // is only logged and does not make this call fail.
  argument_item items[6] = {
      make_int_item(KEY_ACCESS, ACCESS_UPDATE),      make_text_item(KEY_LIBREF, "KIVUSER", 7),
      make_text_item(KEY_PATH_MEMBER, "TEMPLAT", 7), make_int_item(KEY_ACCESS, ACCESS_READ),
      make_text_item(KEY_LIBREF, "DIVUDID", 7),      make_text_item(KEY_PATH_MEMBER, "TMPLSYS", 7)};
  return wobmth(manager, nullptr, OM_ADD, 6, items);
}

}  // namespace qis
