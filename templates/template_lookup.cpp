// Lookup, save and delete of templates by name along the template path; the
// results-window message layout is drawn in template_lookup.h, the store
// layout in template_store.cpp.
#include "runtime/methods.h"
#include "templates/template_lookup.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/instance_lock.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "templates/template_store.h"

namespace qis {

namespace {

// Serves requests on named templates by walking the linked list of path entries under a path_lock
// and trying each store until one settles the request. A member option replaces that walk with a
// single temporary entry, which the method opens and closes itself. The two save methods only fill
// a save_request and share persist, which hands each opened entry to store_at. Changes to a store
// are announced with send_store_message, while failures are reported through the host's message
// calls and substitution values. Names arrive with the entry's separator and are turned into
// backslash paths where the code here addresses a store directly.
constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t LOOKUP_STEPS_EXCEEDED = 203;
constexpr std::int32_t PATH_CHECK_FAILED = 221;
constexpr std::int32_t NOT_DELETED = 129;
// This is a message set of its own: the two notes below are numbers within set 139, whereas the
// three numbers above belong to set 580.
constexpr std::int32_t STORE_NOTES = 139;
constexpr std::int32_t SAVED_NOTE = 5;
constexpr std::int32_t DELETED_NOTE = 6;

constexpr std::uint32_t KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t INFO_MASK = 0x43A;            // kind, extension, link target, label, kind word
constexpr std::uint32_t CHECK_VALUE_SWITCH = 0x1000;  // session_flags: store templates with a check value
// Clears bits 22 to 30 and keeps the failure bit and the low 22 bits, so 0x80400001 and 0x80000001
// compare as the same status.
constexpr status_t NOT_FOUND_MASK = 0x803FFFFF;
constexpr std::int32_t MESSAGE_TEXT_LIMIT = 256;
// Restore, type query and both saves have four fixed items before their options. Delete and
// new-template have two and pass or use 2 instead, so this constant must not be used there.
constexpr std::int32_t FIRST_OPTION_ITEM = 4;

os_manager_block* block_of(void* object, const method_context* context) {
  return module_block<os_manager_block>(object, context);
}

// Compares under the mask, so a plain equality test against ST_ITEM_NOT_FOUND is not a substitute:
// it would miss statuses that differ only in the masked bits.
bool is_not_found(status_t st) { return (st & NOT_FOUND_MASK) == ST_ITEM_NOT_FOUND; }

// The name of a template as the substitution value of the host's report.
void attach_name(const std::string& name) {
  host::wrmksub(1, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 0);
}

// The options that restrict a method to one store: LIBREF.MEMBER.
struct store_options {
  // An empty library or member means the option was absent or blank. Only has_member switches a
  // method to a temporary entry; a library given alone leaves the path walk in force.
  std::string library;
  std::string member;
  bool has_member = false;
  std::int32_t access = ACCESS_UPDATE;
};

// Reads the items from first up to count; a null item array or a first beyond count yields the
// defaults. When a key occurs twice the later item wins, and a later empty member also takes
// has_member back.
store_options options_of(std::int32_t first, std::int32_t count, const argument_item* items) {
  store_options o;
  for (std::int32_t i = first; items != nullptr && i < count; ++i) {
    if (items[i].key == KEY_LIBREF) o.library = text_copy(items[i]);
    // An empty member restricts nothing.
    if (items[i].key == KEY_MEMBER) {
      o.member = text_copy(items[i]);
      o.has_member = !o.member.empty();
    }
    if (items[i].key == KEY_ACCESS) o.access = items[i].value;
  }
  return o;
}

char separator_of(const path_entry* e) { return e->separator != 0 ? e->separator : '.'; }

// Works on its own copy of the name, so the caller's text keeps its separators for messages. With
// '.' as separator, a.b.c becomes a\b\c.
std::string with_backslashes(std::string name, char separator) {
  std::replace(name.begin(), name.end(), separator, '\\');
  return name;
}

// An entry's library reference, 8 characters, the default library's name in
// place of blanks.
void library_or_default(const path_entry* e, char* out) {
  // The result is blank-padded, not null-terminated, so out needs exactly LIBREF_LENGTH characters
  // and users must pass that length along.
  std::memcpy(out, e->library, LIBREF_LENGTH);
  if (kiv::wzstrip(out, LIBREF_LENGTH) == 0) {
    std::memset(out, ' ', LIBREF_LENGTH);
    host::xhldflb(out);
  }
}

// Bounds the signed length from the entry, so a negative value counts as empty and a large one
// cannot carry a copy past the member text.
std::int32_t member_length_of(const path_entry* e) {
  return std::clamp<std::int32_t>(e->member_length, 0, MEMBER_LIMIT);
}

// Sends the template-store message (layout in template_lookup.h). With a
// name the length is n + 53; without one (a new store) 52.
void send_store_message(const char* library, const char* member, std::int32_t member_length,
                        const std::string* name, std::int32_t operation) {
  const std::size_t n = name != nullptr ? name->size() : 0;
  // The name starts at byte 48 and five zero bytes follow it, so a 10-character name makes 63
  // bytes. The zero fill also clears the gaps between the fields.
  std::string body(name != nullptr ? n + 53 : 52, '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(body.data());
  // Copies a fixed number of characters, so library must be blank-padded to LIBREF_LENGTH; a
  // shorter terminated string would be read past its end.
  std::memcpy(b, library, LIBREF_LENGTH);
  member_length = std::clamp<std::int32_t>(member_length, 0, MEMBER_LIMIT);
  kiv::store_u16(b + 8, static_cast<std::uint16_t>(member_length));
  std::memcpy(b + 10, member, static_cast<std::size_t>(member_length));
  kiv::store_u32(b + 44, static_cast<std::uint32_t>(n));
  if (name != nullptr)
    std::memcpy(b + 48, name->data(), n);
  else
    b[48] = b[49] = ' ';
  const std::int32_t header[3] = {8, TEMPLATE_STORE_MESSAGE, operation};
  host::xamshdr(header, body.data(), static_cast<std::int32_t>(body.size()));
}

// An entry is taken for a save or delete when its store is open for more
// than reading or opens for update (READ entries are refused there).
bool take(void* object, path_entry* e) {
  if (e->store != nullptr && e->open_mode != OPEN_READ) return true;
  return !st_failed(open_os(object, e, OPEN_UPDATE));
}

// Opening is a side effect of the search: entries that refuse an update open are skipped, and the
// one returned has an open store. Pass entry->next to go on after a failed attempt; a null start
// simply gives null.
path_entry* next_taken(void* object, path_entry* from) {
  for (path_entry* e = from; e != nullptr; e = e->next)
    if (take(object, e)) return e;
  return nullptr;
}

// The first entry from `from` whose store is open or opens for reading.
path_entry* next_readable(void* object, path_entry* from) {
  for (path_entry* e = from; e != nullptr; e = e->next)
    if (e->store != nullptr || !st_failed(open_os(object, e, OPEN_READ))) return e;
  return nullptr;
}

// Resets the store pointer, so a second call, or a call on an entry whose store is null, does
// nothing. It is meant for entries held on the stack, not for those of the path list.
void close_temporary(path_entry* e) {
  if (e->store != nullptr) host::xysclos(e->store, 0);
  e->store = nullptr;
}

// A copy of bytes in the host control block's pool, for the caller to free
// (size length); an empty text gives no copy.
argument_item pool_text(std::uint16_t key, const char* text, std::uint32_t length) {
  argument_item item = make_text_item(key, nullptr, 0);
  host_pool* pool = v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->default_pool : nullptr;
  // The item's length field has 16 bits, so a text of 70000 bytes is cut to 65535. Cutting before
  // the allocation keeps the block size equal to the length the caller later frees.
  length = std::min<std::uint32_t>(length, 0xFFFF);
  if (text == nullptr || length == 0 || pool == nullptr) return item;
  void* copy = pool->allocate(pool, length, 0);
  // A failed allocation looks the same to the caller as an empty text: an item with no address and
  // length 0.
  if (copy == nullptr) return item;
  std::memcpy(copy, text, length);
  item.counted.address = copy;
  item.counted.length = static_cast<std::uint16_t>(length);
  return item;
}

}  // namespace

// ---- OM_RESTORE ----

status_t osm_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  os_manager_block* b = block_of(object, context);
  void* string_manager = items[1].address;
  text_handle name = nullptr;
  // The name may come as a ready handle or as plain text, which is turned into a handle of the
  // given string manager. Other item types leave it null, which skips both the cache and the
  // search and ends as not found.
  if (items[0].type == ITEM_TEXT_HANDLE) {
    name = static_cast<text_handle>(items[0].address);
  } else if (items[0].type == ITEM_TEXT && items[0].counted.address != nullptr) {
    name =
        qisstxt(string_manager, static_cast<const char*>(items[0].counted.address), items[0].counted.length);
  }
  void* cache = items[2].address;
  const std::int32_t restore_key = items[2].key;
  counted_library library{};
  counted_member member{};
  counted_library* found_library = nullptr;
  counted_member* found_member = nullptr;
  for (std::int32_t i = FIRST_OPTION_ITEM; i < count; ++i) {
    const argument_item& it = items[i];
    if (it.key == KEY_LIBREF || it.key == KEY_MEMBER) {
      const std::string t = text_copy(it);
      if (it.key == KEY_LIBREF) {
        // Longer option texts are cut to the fixed buffers here. The same two buffers are handed
        // to open_obj and afterwards copied out to the caller as the place of the find.
        library.length = static_cast<std::int16_t>(std::min<std::size_t>(t.size(), LIBREF_LENGTH));
        std::memcpy(library.text, t.data(), static_cast<std::size_t>(library.length));
      } else {
        member.length = static_cast<std::int16_t>(std::min<std::size_t>(t.size(), MEMBER_LIMIT));
        std::memcpy(member.text, t.data(), static_cast<std::size_t>(member.length));
      }
    }
    if (it.key == KEY_FOUND_LIBREF) found_library = static_cast<counted_library*>(it.address);
    if (it.key == KEY_FOUND_MEMBER) found_member = static_cast<counted_member*>(it.address);
  }

  void* found = nullptr;
  status_t st = ST_OK;
  // The cache is asked before the path lock is taken, so a hit returns without locking the path or
  // opening a store. The question carries the name's folded CRC, and the object comes back in the
  // second item.
  if (cache != nullptr && name != nullptr) {
    argument_item find[2] = {make_int_item(0, static_cast<std::int32_t>(name->folded_crc)),
                             make_address_item(0, ITEM_OBJECT, nullptr)};
    find[0].type = ITEM_LONG;
    const status_t fst = wobmth(cache, nullptr, OM_FIND, 2, find);
    if (!st_failed(fst) && find[1].address != nullptr) {
      found = find[1].address;
      st = fst;
    }
  }
  // Stays false on a cache hit, and then the caller's found-library and found-member buffers are
  // left untouched, since no store was searched.
  std::int32_t steps = 0;
  bool searched = false;
  if (found == nullptr && name != nullptr) {
    path_lock lock(b);
    if (st_failed(lock.status())) return lock.status();
    st = open_obj(object, b, string_manager, cache, restore_key, name, nullptr, &found, &steps, &library,
                  &member);
    searched = true;
  }
  if (found == nullptr) {
    if (steps >= LOOKUP_STEP_LIMIT) host::xpmlogv(MESSAGE_SET, LOOKUP_STEPS_EXCEEDED, nullptr, 0);
    // The caller receives only ST_TEMPLATE_NOT_FOUND, so a failure other than a missing item has
    // to be logged here or its cause would be lost.
    if (st_failed(st) && !is_not_found(st)) host::xprrlog(0, st);
    const char* text = nullptr;
    std::int32_t length = 0;
    if (name != nullptr) qisgstr(string_manager, name, &text, &length);
    // Supplies the name for the caller's report of the status. A null name or one without text is
    // passed as an empty string of length 0, not as a null pointer.
    host::wrmksub(1, text != nullptr ? text : "", text != nullptr ? length : 0, nullptr, 0);
    st = ST_TEMPLATE_NOT_FOUND;
  }
  items[3] = make_address_item(0, ITEM_OBJECT, found);
  if (searched) {
    if (found_library != nullptr && library.length > 0) {
      found_library->length = std::min<std::int16_t>(library.length, LIBREF_LENGTH);
      std::memcpy(found_library->text, library.text, static_cast<std::size_t>(found_library->length));
    }
    if (found_member != nullptr && member.length > 0) {
      found_member->length = std::min<std::int16_t>(member.length, MEMBER_LIMIT);
      std::memcpy(found_member->text, member.text, static_cast<std::size_t>(found_member->length));
    }
  }
  return st;
}

// ---- OM_PTYPE ----

status_t osm_ptype(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  // Answers the item kind in items[1]. For a directory items[2] gets the kind from its extension;
  // for a link items[2] gets the target and items[3], if present, the label, both as pool copies
  // the caller frees.
  if (count < 3 || items == nullptr) return too_few_items(object, id);
  os_manager_block* b = block_of(object, context);
  path_lock lock(b);
  if (st_failed(lock.status())) return lock.status();
  const std::string name = text_copy(items[0]);
  // Both answers are set before the first exit that follows, so an empty name returns ST_OK with
  // zeros and a failed lookup never leaves the caller's old values in them.
  items[1] = make_int_item(0, 0);
  items[2] = make_int_item(0, 0);
  if (name.empty()) return ST_OK;
  const store_options o = options_of(FIRST_OPTION_ITEM, count, items);
  // A nonzero KEY_TYPE item asks for the kind alone: a link then leaves items[2] at integer 0, and
  // the caller has no pool texts to free.
  bool no_link_texts = false;
  for (std::int32_t i = FIRST_OPTION_ITEM; i < count; ++i)
    if (items[i].key == KEY_TYPE && items[i].value != 0) no_link_texts = true;

  path_entry temporary{};
  path_entry* entry = nullptr;
  const bool is_temporary = o.has_member;
  if (is_temporary) {
    temporary = temporary_entry(o.library, o.member, ACCESS_READ);
    if (status_t st = open_os(object, &temporary, OPEN_READ); st_failed(st)) return st;
    entry = &temporary;
  } else {
    entry = next_readable(object, b->head);
  }

  status_t st = ST_ITEM_NOT_FOUND;  // no store to look in: not found
  host::item_information_record info{};
  while (entry != nullptr) {
    const std::string path = with_backslashes(name, separator_of(entry));
    // Starts from an empty record for each store, so pointers and lengths from the previous entry
    // cannot be mistaken for this one's answer.
    info = host::item_information_record{};
    st = host::xysinfo(entry->store, &info, path.data(), static_cast<std::int32_t>(path.size()), 0, 0,
                       INFO_MASK);
    // A missing directory on the way is as good as a missing name.
    const bool missing = is_not_found(st) || (st & NOT_FOUND_MASK) == ST_ITEM_PATH_MISSING;
    // Only a missing name moves the search on to the next entry. Success, another failure or a
    // temporary entry ends it with the status as it stands.
    if (!missing || is_temporary) break;
    // Replaces a missing-path status before moving on, so running out of entries ends uniformly as
    // item not found.
    st = ST_ITEM_NOT_FOUND;
    entry = next_readable(object, entry->next);
  }

  if (!st_failed(st)) {
    // Only the low seven bits are compared and returned, so a kind word of 0x84 counts as 4, a
    // directory.
    const std::uint32_t kind = info.kind & 0x7F;
    items[1] = make_int_item(0, static_cast<std::int32_t>(kind));
    if (kind == KIND_DIRECTORY) {
      const directory_extension_view view = read_directory_extension(
          reinterpret_cast<const std::uint8_t*>(info.extension),
          info.extension != nullptr ? info.extension_length : 0, info.own_generations);
      items[2] = make_int_item(0, static_cast<std::int32_t>(view.kind));
    } else if (kind == KIND_LINK && !no_link_texts) {
      items[2] = pool_text(0, info.link, info.link != nullptr ? info.link_length : 0);
      if (count >= 4) items[3] = pool_text(0, info.label, info.label != nullptr ? info.label_length : 0);
    }
  } else if (is_not_found(st) || (st & NOT_FOUND_MASK) == ST_ITEM_PATH_MISSING) {
    attach_name(name);
    st = ST_STORE_NOT_FOUND;
  }
  // Has to come after the answers are built, because the information record's texts and extension
  // are read above while the store is still open.
  if (is_temporary) close_temporary(&temporary);
  return st;
}

// ---- OM_PERSIST, OM_PERSIST_LINK ----

namespace {

// What a save stores: a template object, or a link to a target name.
struct save_request {
  // Selects which fields count: a link uses target and gives label and kind directly, while an
  // object save uses object and string_manager and lets describe_object fill in label and kind.
  bool link = false;
  std::string name;
  void* object = nullptr;
  void* string_manager = nullptr;
  std::string target;
  std::string label;
  std::string kind;  // the kind text of the note
  bool note = false;
};

// The label and kind text of a template object: its store label and the
// class name it is stored under (its own class name when that is empty).
void describe_object(save_request* r) {
  // Needs a non-null object. Failed attribute requests are tolerated: the label stays empty and
  // the kind falls back to the class name, so a missing description never stops a save.
  argument_item label = make_address_item(KEY_STORE_LABEL, ITEM_TEXT_HANDLE, nullptr);
  if (!st_failed(wobmth(r->object, nullptr, OM_GET_ATTRIBUTES, 1, &label)) && label.address != nullptr) {
    const char* text = nullptr;
    std::int32_t length = 0;
    if (!st_failed(qisgstr(r->string_manager, static_cast<text_handle>(label.address), &text, &length)) &&
        text != nullptr && length > 0)
      r->label.assign(text, static_cast<std::size_t>(length));
  }
  argument_item initial = make_text_item(KEY_INITIAL_ATTRIBUTES, nullptr, 0);
  if (!st_failed(wobmth(r->object, nullptr, OM_GET_ATTRIBUTES, 1, &initial))) r->kind = text_copy(initial);
  if (r->kind.empty()) {
    const class_record* cls = static_cast<object_header*>(r->object)->cls;
    if (cls != nullptr && cls->name != nullptr) {
      std::string full(cls->name, static_cast<std::size_t>(std::max(cls->name_length, 0)));
      const std::size_t dot = full.find('.');
      // Keeps what follows the first dot, so TEMPLATE.COLUMN is described as COLUMN; a class name
      // without a dot is used whole.
      r->kind = dot == std::string::npos ? full : full.substr(dot + 1);
    }
  }
}

// Stores the request at one taken entry. *replaced receives the positive
// status of the directory chain; *message the message text of a failed
// chain; *fatal is set when the object reference could not be written,
// which ends the save.
status_t store_at(void* object, os_manager_block* b, const save_request& r, path_entry* e, status_t* replaced,
                  std::string* message, bool* fatal) {
  const char separator = separator_of(e);
  const auto name_length = static_cast<std::int32_t>(r.name.size());
  void* top = nullptr;
  void* leaf = nullptr;
  status_t st = ST_OK;
  if (!r.link) {
    // The check value stays 0 unless the session switch is on. If the request for it fails,
    // message 580/221 is written and the save carries on with 0.
    std::uint32_t check = 0;
    session_control_block* s = b->base.session;
    if (s != nullptr && (s->session_flags & CHECK_VALUE_SWITCH) != 0) {
      std::int32_t value = 0;
      argument_item ask[2] = {make_text_item(0, r.name.data(), static_cast<std::uint16_t>(r.name.size())),
                              make_int_item(0, 0)};
      if (status_t cst = wobmth(object, nullptr, OM_TEMPLATE_PATH_2022, 2, ask); st_failed(cst)) {
        host::xpmlogv(MESSAGE_SET, PATH_CHECK_FAILED, nullptr, 0);
      } else {
        value = ask[1].value;
      }
      check = static_cast<std::uint32_t>(value);
    }
    st = open_dir(object, e->store, &top, &leaf, OPEN_UPDATE, r.name.data(), name_length, false, separator,
                  r.name.data(), name_length, r.label.data(), static_cast<std::int32_t>(r.label.size()),
                  check);
  } else if (!r.target.empty()) {
    st = open_dir(object, e->store, &top, &leaf, OPEN_UPDATE, r.name.data(), name_length, true, separator,
                  r.name.data(), name_length, r.label.data(), static_cast<std::int32_t>(r.label.size()), 0);
  } else {
    return ST_OK;  // a link without a target: nothing to write
  }
  if (st_failed(st)) {
    char text[MESSAGE_TEXT_LIMIT];
    const std::int32_t n = host::xprlstr(nullptr, text, st, MESSAGE_TEXT_LIMIT);
    // The returned count is clamped to the buffer before it is used as a length, which covers both
    // a negative count and one larger than the text array.
    message->assign(text, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, MESSAGE_TEXT_LIMIT)));
    return st;
  }
  *replaced = st;
  if (!r.link) {
    void* type = nullptr;
    // The object reference is written to an item named _type_ under the leaf before the object is
    // asked to store its own content there.
    st = host::xysopen(leaf, &type, "_type_", 6, nullptr, KIND_ITEM, 2, nullptr);
    if (!st_failed(st)) {
      st = qisstob(type, r.object, nullptr);
      const status_t closed = host::xysclos(type, 1);
      // The item is closed even when writing failed, but the close status counts only if the write
      // succeeded, so the first error is the one reported.
      if (!st_failed(st)) st = closed;
    }
    if (st_failed(st)) {
      // The directory chain is closed with 0 here, against 1 on the normal way out below. Setting
      // fatal then keeps persist from trying the remaining entries.
      host::xysclos(top, 0);
      *fatal = true;
      return st;
    }
    argument_item persist[2] = {make_address_item(0, ITEM_ADDRESS, leaf),
                                make_address_item(0, ITEM_OBJECT, r.string_manager)};
    st = wobmth(r.object, nullptr, OM_PERSIST, 2, persist);
  } else {
    // The target is converted with this entry's separator, so the same request can yield a
    // different stored text at another entry.
    const std::string target = with_backslashes(r.target, separator);
    st = host::xyswrit(leaf, "*S", static_cast<std::int32_t>(target.size()), target.data());
  }
  const status_t closed = host::xysclos(top, 1);
  return st_failed(st) ? st : closed;
}

// Shared by both saves. It tries entries until store_at succeeds, then announces the save; if none
// succeeds it reports the failure and answers ST_TEMPLATE_NOT_STORED. The lock is held throughout
// because the walk follows the list and opens its stores.
status_t persist(void* object, const method_context* context, save_request& r, std::int32_t count,
                 argument_item* items) {
  os_manager_block* b = block_of(object, context);
  const store_options o = options_of(FIRST_OPTION_ITEM, count, items);
  path_lock lock(b);
  if (st_failed(lock.status())) return lock.status();

  path_entry temporary{};
  const bool is_temporary = o.has_member;
  path_entry* entry = nullptr;
  status_t st = ST_OK;
  status_t replaced = ST_OK;
  std::string message;
  bool stored = false;
  if (is_temporary) {
    close_os(object, b, false);
    temporary = temporary_entry(o.library, o.member, o.access);
    st = open_os(object, &temporary, OPEN_UPDATE);
    if (!st_failed(st)) entry = &temporary;
  } else {
    entry = next_taken(object, b->head);
  }
  while (entry != nullptr) {
    bool fatal = false;
    st = store_at(object, b, r, entry, &replaced, &message, &fatal);
    if (!st_failed(st)) {
      stored = true;
      break;
    }
    // A temporary entry has no successor to try, and a fatal failure must not be retried
    // elsewhere. Other failures go on to the next entry that opens for update.
    if (is_temporary || fatal) break;
    entry = next_taken(object, entry->next);
  }

  status_t result = ST_OK;
  if (stored) {
    char library[LIBREF_LENGTH];
    library_or_default(entry, library);
    // The entry pointer still names the store that took the template, so the announcement and the
    // note show where it went, not where the search began.
    send_store_message(library, entry->member, member_length_of(entry), &r.name, STORE_OPERATION_STORED);
    if (r.note) {
      const message_value values[4] = {{r.kind.data(), static_cast<std::int32_t>(r.kind.size())},
                                       {r.name.data(), static_cast<std::int32_t>(r.name.size())},
                                       {library, LIBREF_LENGTH},
                                       {entry->member, member_length_of(entry)}};
      host::xpmlogv(STORE_NOTES, SAVED_NOTE, values, 4);
    }
    // Hands the directory chain's status through, so a caller can get a positive value on success
    // and should test for failure, not for equality with ST_OK.
    result = replaced;
  } else {
    // Failures at earlier entries stay silent if a later one succeeds. When all fail, a text kept
    // from a failed directory chain takes precedence over the last plain status.
    if (!message.empty())
      host::xpsnlog(0, message.data(), static_cast<std::int32_t>(message.size()));
    else if (st_failed(st))
      host::xprrlog(0, st);
    attach_name(r.name);
    result = ST_TEMPLATE_NOT_STORED;
  }
  if (is_temporary) close_temporary(&temporary);
  return result;
}

}  // namespace

status_t osm_persist(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  // A missing object is refused along with a short item list, because describe_object reads the
  // object's header without testing it.
  if (count < 4 || items == nullptr || items[1].address == nullptr) return too_few_items(object, id);
  save_request r;
  r.name = text_copy(items[0]);
  r.object = items[1].address;
  r.string_manager = items[2].address;
  r.note = items[3].value != 0;
  // Runs before persist takes the path lock, so the attribute requests to the template are made
  // outside it.
  describe_object(&r);
  return persist(object, context, r, count, items);
}

status_t osm_persist_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  if (count < 4 || items == nullptr) return too_few_items(object, id);
  save_request r;
  r.link = true;
  r.name = text_copy(items[0]);
  r.target = text_copy(items[1]);
  r.label = text_copy(items[2]);
  r.kind = "LINK";
  r.note = items[3].value != 0;
  return persist(object, context, r, count, items);
}

// ---- OM_DELETE_TMPL ----

status_t osm_delete_tmpl(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  os_manager_block* b = block_of(object, context);
  const std::string name = text_copy(items[0]);
  const bool note = items[1].value != 0;
  // Options start right after the name and the note switch, so 2 is passed here and not
  // FIRST_OPTION_ITEM.
  const store_options o = options_of(2, count, items);
  path_lock lock(b);
  if (st_failed(lock.status())) return lock.status();

  path_entry temporary{};
  const bool is_temporary = o.has_member;
  path_entry* entry = nullptr;
  status_t st = ST_ITEM_NOT_FOUND;  // no store taken: nothing to delete
  if (is_temporary) {
    close_os(object, b, false);
    temporary = temporary_entry(o.library, o.member, ACCESS_UPDATE);
    st = open_os(object, &temporary, OPEN_UPDATE);
    if (!st_failed(st)) entry = &temporary;
  } else {
    entry = next_taken(object, b->head);
  }
  std::string path;
  bool deleted = false;
  while (entry != nullptr) {
    if (path.empty()) path = with_backslashes(name, separator_of(entry));
    st = host::xysdel(entry->store, path.data(), static_cast<std::int32_t>(path.size()), nullptr, 0);
    if (!st_failed(st)) {
      deleted = true;
      break;
    }
    // Only a name that was not found lets the walk continue, and the first successful delete ends
    // it. A template of the same name further down the path therefore stays and can be found by
    // later lookups.
    if (!is_not_found(st) || is_temporary) break;
    entry = next_taken(object, entry->next);
  }

  status_t result = ST_OK;
  if (deleted) {
    char library[LIBREF_LENGTH];
    library_or_default(entry, library);
    send_store_message(library, entry->member, member_length_of(entry), &name, STORE_OPERATION_DELETED);
    if (note) {
      const message_value values[3] = {{name.data(), static_cast<std::int32_t>(name.size())},
                                       {library, LIBREF_LENGTH},
                                       {entry->member, member_length_of(entry)}};
      host::xpmlogv(STORE_NOTES, DELETED_NOTE, values, 3);
    }
    // A positive status from the delete is passed on. A failed delete returns ST_OK instead, so
    // the caller learns of it only from the messages written below.
    result = st;
  } else {
    if (is_not_found(st) || (st & NOT_FOUND_MASK) == ST_ITEM_PATH_MISSING) {
      attach_name(name);
      host::xprrlog(0, ST_NOT_FOUND_NOTE);
    } else {
      host::xprrlog(0, st);
    }
    const message_value value{name.data(), static_cast<std::int32_t>(name.size())};
    host::xpmlogv(MESSAGE_SET, NOT_DELETED, &value, 1);
  }
  if (is_temporary) close_temporary(&temporary);
  return result;
}

// ---- OM_NEW_TEMPLATE ----

status_t osm_new_template(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  os_manager_block* b = block_of(object, context);
  const std::string library = text_copy(items[0]);
  const std::string given = text_copy(items[1]).substr(0, MEMBER_LIMIT);
  bool unique = false;
  for (std::int32_t i = 2; i < count; ++i)
    if (items[i].key == KEY_UNIQUE_MEMBER && items[i].boolean.bit != 0) unique = true;
  // From here on failures also answer ST_OK, so the status does not tell whether a store was made;
  // the store message is sent only when one was opened.
  if (library.empty() && given.empty()) return ST_OK;
  path_lock lock(b);
  if (st_failed(lock.status())) return ST_OK;

  // Probing uses READ access and a read open; the entry is switched to WRITE only once the member
  // name is settled.
  path_entry e = temporary_entry(library, given, ACCESS_READ);
  if (unique) {
    // A successful open means the name is taken. Each round builds the next name from the given
    // member, not from the last attempt: if ABC and ABC1 exist, ABC2 is tried next. The first name
    // that does not open is kept.
    for (std::int32_t number = 1; number > 0 && !st_failed(open_os(object, &e, OPEN_READ)); ++number) {
      close_temporary(&e);
      // The number is kept whole: the given member gives way when the two
      // would pass the longest member name.
      const std::string digits = std::to_string(number);
      if (digits.size() >= static_cast<std::size_t>(MEMBER_LIMIT)) return ST_OK;
      const std::string member = given.substr(0, MEMBER_LIMIT - digits.size()) + digits;
      e.member_length = static_cast<std::int16_t>(member.size());
      std::memcpy(e.member, member.data(), member.size());
    }
    close_temporary(&e);
  }
  e.access = ACCESS_WRITE;
  e.store = nullptr;
  e.create_count = 0;
  if (st_failed(open_os(object, &e, OPEN_UPDATE))) return ST_OK;
  // The store is closed before the message goes out, so a receiver that reacts to it does not meet
  // this open handle.
  host::xysclos(e.store, 0);
  e.store = nullptr;
  char padded[LIBREF_LENGTH];
  std::memset(padded, ' ', LIBREF_LENGTH);
  // The message needs eight blank-padded characters. The caller's library text is used as given,
  // so an empty one is sent as blanks, without the default-library lookup used for saves and
  // deletes.
  std::memcpy(padded, library.data(), std::min<std::size_t>(library.size(), LIBREF_LENGTH));
  send_store_message(padded, e.member, member_length_of(&e), nullptr, STORE_OPERATION_STORED);
  return ST_OK;
}

// ---- attribute 514 ----

status_t writable(void* object, const method_context* context, std::int32_t action, std::int32_t count,
                  argument_item* items) {
  // Only action 2 is answered; other actions, a missing item or a failed lock leave the item as it
  // came and still return ST_OK.
  if (action != 2 || count < 1 || items == nullptr) return ST_OK;
  os_manager_block* b = block_of(object, context);
  path_lock lock(b);
  if (st_failed(lock.status())) return ST_OK;
  // Judges by the access recorded in the entries and opens nothing, so true does not promise that
  // a store will open for update. An empty path answers false.
  bool any = false;
  for (const path_entry* e = b->head; e != nullptr; e = e->next)
    if (e->access != ACCESS_READ) any = true;
  items[0] = make_boolean_item(items[0].key, any);
  return ST_OK;
}

}  // namespace qis
