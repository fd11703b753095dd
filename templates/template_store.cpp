// Template stores and the routines of the template path manager that reach
// them.
//
// A template store is an item store named LIBREF.MEMBER. It is recognised by
//   - the root's extension, the 4-byte store type tag F0 0D 00 02 (the
//     results store carries F0 0D 00 01), and/or
//   - the root item "_storetype_": one 32-bit integer (pack format "i")
//     equal to 2.
// Stores made here carry both; older stores carry only the item.
//
// A template named A.B.C (components split at the entry's separator, '.' by
// default) is the directory A\B\C: A and A\B are plain directories, C the
// object directory, holding
//   "_type_"     the object reference: u16 143, u32 n, family; u16 138,
//                u32 n, class
//   "_strings_"  the template's string table
//   "_def_"      the template's own stream
// and carrying the template's label. A link is a link entry (kind 64) whose
// content is the target name with '\' separators, as "*S" (u32 count, then
// the bytes); it may carry a label.
//
// Directory extension, 24 bytes, six 32-bit words in machine order (every
// directory open_dir makes):
//   word  plain directory   object directory or link
//   0     0                 template check value (0: none; a link: 0)
//   1     0                 2
//   2     1 (kind)          2 (kind)
//   3-5   0                 0
// The kind of a directory is word 2 when the extension is longer than 4
// bytes; otherwise the entry's 32-bit user word, which older stores set to 2
// for a plain directory and 3 for an object directory. A 4-byte extension
// (older stores) is the check value alone.
#include "templates/template_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t CHECK_FAILED = 220;
constexpr std::int32_t REPLACED_NOTE = 164;

constexpr std::uint8_t STORE_TYPE_TAG[4] = {0xF0, 0x0D, 0x00, 0x02};
constexpr std::uint32_t KIND_ROOT = 1, KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t STORE_BY_NAME = 0x400000;  // added to every open by name but a read
constexpr std::uint32_t READ_WHOLE = 0x40001;
constexpr std::int32_t STORE_NAME_LIMIT = 42;
// Tested in the session's flags word, like KEEP_SOURCE_SWITCH, whereas the two CHECK bits are
// tested in session_flags. The values of the two groups must not be tried against each other's
// word.
constexpr std::uint32_t REPLACE_NOTE_SWITCH = 0x8000;
constexpr std::uint32_t KEEP_SOURCE_SWITCH = 0x20000;
constexpr std::uint32_t CHECK_WARN = 0x200, CHECK_STRICT = 0x800;
constexpr const char STORETYPE[] = "_storetype_";
constexpr std::int32_t STORETYPE_LENGTH = 11;

// Compares at most four bytes and no more than the extension has, so a two-byte extension F0 0D
// counts as matching. Length 0 compares nothing and answers false, which is why the callers treat
// an empty extension as a case of its own before they ask.
bool tag_differs(const char* extension, std::uint32_t length) {
  std::uint32_t n = std::min<std::uint32_t>(length, 4);
  return std::memcmp(extension, STORE_TYPE_TAG, n) != 0;
}

// The store name as substitution values of the host's report.
void attach_store_name(const std::string& name) {
  host::wrmksub(1, name.data(), static_cast<std::int32_t>(name.size()), nullptr, 0);
}

// Writes "_storetype_" = 2 into a store's root.
status_t write_storetype(void* root) {
  void* item = nullptr;
  status_t st = host::xysopen(root, &item, STORETYPE, STORETYPE_LENGTH, nullptr, KIND_ITEM, 2, nullptr);
  if (st_failed(st)) return st;
  st = host::xyswrit(item, "i", static_cast<std::int32_t>(2));
  // The item is closed whether or not the write worked. A failed write takes precedence in the
  // answer, and the status of the close is answered otherwise.
  status_t closed = host::xysclos(item, 1);
  return st_failed(st) ? st : closed;
}

// Answers null for a null block and for a block without a session, so callers test the result
// before reading flags or a pool from it.
session_control_block* session_of(const os_manager_block* block) {
  return block != nullptr ? block->base.session : nullptr;
}

// Cache entries are keyed by this number and not by the text of the name. A null handle gives key
// 0.
std::uint32_t identity_of(text_handle h) { return h != nullptr ? h->folded_crc : 0; }

// Calls the method straight from the class's cell table instead of going through wobmth. The
// object and its class must not be null, for neither is tested.
status_t send_cell(void* object, int cell, std::int32_t id, std::int32_t count, argument_item* items) {
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[cell], object, id, count, items);
}

status_t cache_add(void* cache, text_handle name, void* object) {
  argument_item items[2] = {make_int_item(0, static_cast<std::int32_t>(identity_of(name))),
                            make_address_item(0, ITEM_OBJECT, object)};
  // The key goes in as ITEM_LONG. cache_remove builds its key the same way, and the two must stay
  // alike or a removal would ask for a different key than the one added.
  items[0].type = ITEM_LONG;
  return wobmth(cache, nullptr, OM_ADD, 2, items);
}

void cache_remove(void* cache, text_handle name) {
  argument_item item = make_int_item(0, static_cast<std::int32_t>(identity_of(name)));
  item.type = ITEM_LONG;
  wobmth(cache, nullptr, OM_REMOVE, 1, &item);
}

// The memory pool of a cache (its KEY_POOL attribute), or null.
host_pool* pool_of(void* object) {
  // The address starts as null and the attribute handler is expected to fill it in, so a handler
  // that answers without setting it also leads to a null pool.
  argument_item item = make_address_item(KEY_POOL, ITEM_ADDRESS, nullptr);
  if (st_failed(send_cell(object, CELL_GET_ATTRIBUTES, OM_GET_ATTRIBUTES, 1, &item))) return nullptr;
  return static_cast<host_pool*>(item.address);
}

// The manager's private template cache for lookups without one: an
// AssociativeArray in a pool of its own, made on first need and kept until
// the manager is deleted.
status_t private_cache(os_manager_block* block, void** cache, host_pool** pool) {
  if (block->private_cache != nullptr) {
    *cache = block->private_cache;
    *pool = block->private_pool;
    return ST_OK;
  }
  session_control_block* s = session_of(block);
  if (s == nullptr || s->root == nullptr) return ST_NO_SESSION;
  host_pool* made = nullptr;
  status_t st = host::wmrpc(&made, s->pool, 65536, 16392, 0);
  if (st_failed(st)) return st;
  argument_item items[7] = {make_text_item(KEY_FAMILY, "Collection", 10),
                            make_text_item(KEY_CLASS, "AssociativeArray", 16),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, made),
                            make_int_item(KEY_COLL_162, 0),
                            make_int_item(KEY_COLL_159, 7),
                            make_int_item(KEY_COLL_160, 5)};
  // The new object comes back in items[2], the KEY_RESULT_OBJECT item, so the position of that
  // item in the list and the index used below must change together.
  st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 7, items);
  // A call that succeeds but gives no object is turned into ST_FAIL. In both cases the new pool is
  // released here, because nothing else refers to it yet.
  if (st_failed(st) || items[2].address == nullptr) {
    host::wmpoolr(made);
    return st_failed(st) ? st : ST_FAIL;
  }
  // The block is filled in only after both the pool and the array exist. A failed attempt
  // therefore leaves it unchanged, and the next lookup without a cache tries again.
  block->private_cache = *cache = items[2].address;
  block->private_pool = *pool = made;
  return ST_OK;
}

// An object that will not be handed out: out of the cache and deleted.
void drop_object(void* cache, text_handle name, void* object) {
  // The cache entry goes first, so that the cache never names an object that has already been
  // deleted.
  cache_remove(cache, name);
  send_cell(object, CELL_DELETE, OM_DELETE, 0, nullptr);
}

// Upper-cases through the session's upper-case table.
void upper_case(const char* text, std::int32_t length, std::uint8_t* out) {
  const std::uint8_t* table = kiv::upper_case_table();
  // The cast to unsigned keeps characters above 127 from becoming negative table indexes. No NUL
  // byte is added, so the caller keeps the length.
  for (std::int32_t i = 0; i < length; ++i) out[i] = table[static_cast<std::uint8_t>(text[i])];
}

// The two members are independent. A strict check that finds a wrong value leaves the object null
// while the status may still be a success, so a caller has to look at both.
struct lookup_result {
  void* object = nullptr;
  status_t status = ST_OK;
};

// Restores the template of the object directory `path` of entry's store.
lookup_result restore_directory(void* manager, os_manager_block* block, void* string_manager, void* cache,
                                std::int32_t restore_key, text_handle name, const std::string& name_text,
                                path_entry* entry, const std::string& path) {
  lookup_result r;
  void* directory = nullptr;
  // Here path has '\' between its components, as the store wants it, while name_text keeps the
  // separators of the request for the check value further down. The entry's store must already be
  // open.
  r.status = host::xysopen(entry->store, &directory, path.data(), static_cast<std::int32_t>(path.size()),
                           nullptr, KIND_DIRECTORY, 1, nullptr);
  if (st_failed(r.status)) return r;
  void* type_item = nullptr;
  host::item_attribute_block type{};
  r.status = host::xysopen(directory, &type_item, "_type_", 6, nullptr, KIND_ITEM, READ_WHOLE, &type);
  if (st_failed(r.status)) {
    host::xysclos(directory, 0);
    return r;
  }
  host_pool* cache_pool = nullptr;
  if (cache == nullptr) {
    // This sets the local copy of the pointer only. The caller still holds null, and so passes
    // null again when it follows a link, which leads back to the same private cache.
    r.status = private_cache(block, &cache, &cache_pool);
  } else {
    // The new template is made in the pool of the cache that will hold it. The pool may be null
    // when the cache does not answer the attribute.
    cache_pool = pool_of(cache);
  }
  void* object = nullptr;
  if (!st_failed(r.status)) {
    // Only template classes may be made from a template store.
    r.status = names_template_family(type.content, type.content != nullptr ? type.content_length : 0)
                   ? qisrsob(&type, cache_pool, &object, nullptr, manager, nullptr)
                   : ST_BAD_STREAM;
  }
  // The item stays open until the family test and qisrsob are done, because both work on the
  // content that the open delivered in type.
  host::xysclos(type_item, 0);
  if (st_failed(r.status) || object == nullptr) {
    // The object is not in the cache at this point, so it is deleted directly and not through
    // drop_object.
    if (object != nullptr) send_cell(object, CELL_DELETE, OM_DELETE, 0, nullptr);
    host::xysclos(directory, 0);
    return r;
  }
  // In the cache before it restores itself: a template that names itself,
  // directly or not, finds this object instead of restoring it again.
  cache_add(cache, name, object);
  argument_item restore[4] = {make_address_item(0, ITEM_ADDRESS, directory),
                              make_address_item(0, ITEM_OBJECT, string_manager),
                              make_address_item(0, ITEM_OBJECT, manager),
                              make_address_item(static_cast<std::uint16_t>(restore_key), ITEM_OBJECT, cache)};
  r.status = wobmth(object, nullptr, OM_RESTORE, 4, restore);
  if (st_failed(r.status)) {
    // Undoes cache_add as well. Otherwise a later lookup of this name could be given a template
    // that was only partly restored.
    drop_object(cache, name, object);
    host::xysclos(directory, 0);
    return r;
  }

  host::item_information_record info{};
  r.status = host::xysinfo(directory, &info, nullptr, 0, -1, 0, 0x28);
  // A copy of the extension is kept because the check below comes after further calls for the
  // label. When the information call fails it stays empty, and the function returns before the
  // check.
  std::vector<std::uint8_t> extension;
  if (!st_failed(r.status) && info.extension != nullptr)
    extension.assign(reinterpret_cast<const std::uint8_t*>(info.extension),
                     reinterpret_cast<const std::uint8_t*>(info.extension) + info.extension_length);
  session_control_block* s = session_of(block);
  // The label is handed to the template only when the session has KEEP_SOURCE_SWITCH on; without
  // it a stored label is left alone and is no error.
  if (!st_failed(r.status) && info.label != nullptr && info.label_length > 0 && s != nullptr &&
      (s->flags & KEEP_SOURCE_SWITCH) != 0) {
    text_handle label = qisstxt(string_manager, info.label, static_cast<std::int32_t>(info.label_length));
    // The key is passed negated and cut to 16 bits, so a key of 5 would travel as 65531.
    argument_item set = make_address_item(static_cast<std::uint16_t>(-KEY_STORE_LABEL), ITEM_TEXT_HANDLE,
                                          const_cast<text_handle_data*>(label));
    r.status = send_cell(object, CELL_SET_ATTRIBUTES, OM_SET_ATTRIBUTES, 1, &set);
  }
  if (st_failed(r.status)) {
    drop_object(cache, name, object);
    host::xysclos(directory, 0);
    return r;
  }

  std::uint32_t flags = s != nullptr ? s->session_flags : 0;
  if ((flags & (CHECK_WARN | CHECK_STRICT)) != 0) {
    const char* text = name_text.data();
    std::int32_t length = static_cast<std::int32_t>(name_text.size());
    // A leading period is not part of the checked name, so .A.B and A.B are checked against the
    // same value.
    if (length > 0 && text[0] == '.') ++text, --length;
    std::uint32_t computed = 0;
    status_t cst = template_check_value(block, text, length, &computed);
    const directory_extension_view stored =
        read_directory_extension(extension.data(), static_cast<std::uint32_t>(extension.size()), 0);
    // A computed value of 0 means there is nothing to compare and passes. Any other value needs a
    // stored one that is equal, so a directory without an extension does not pass.
    bool pass = !st_failed(cst) && (computed == 0 || (stored.has_check && stored.check == computed));
    if (st_failed(cst)) r.status = cst;
    if (!pass) {
      std::string upper(text, static_cast<std::size_t>(length));
      upper_case(text, length, reinterpret_cast<std::uint8_t*>(upper.data()));
      // The first value tells the strict check (1) from the warning (2), the second is the name in
      // upper case. With the warning alone the object is still handed out.
      const message_value values[2] = {{(flags & CHECK_STRICT) != 0 ? "1" : "2", 1}, {upper.data(), length}};
      host::xpmlogv(MESSAGE_SET, CHECK_FAILED, values, 2);
      if ((flags & CHECK_STRICT) != 0) {
        drop_object(cache, name, object);
        object = nullptr;
      }
    }
  }
  status_t closed = host::xysclos(directory, 1);
  // An earlier failure is kept in preference to that of the close. The object is handed out even
  // when the close failed, so it can accompany a failed status.
  if (!st_failed(r.status) && st_failed(closed)) r.status = closed;
  r.object = object;
  return r;
}

// The first entry from `from` whose store is open or opens for reading.
path_entry* first_open(void* manager, path_entry* from) {
  // Stores are opened one at a time as the search reaches them, and one that is already open is
  // used as it is. An entry that does not open is passed over without a report.
  for (path_entry* e = from; e != nullptr; e = e->next)
    if (e->store != nullptr || !st_failed(open_os(manager, e, OPEN_READ))) return e;
  return nullptr;
}

// The length of an entry's member name, within the limit of member names.
std::int32_t member_length_of(const path_entry* e) {
  return std::clamp<std::int32_t>(e->member_length, 0, MEMBER_LIMIT);
}

}  // namespace

directory_extension_view read_directory_extension(const std::uint8_t* bytes, std::uint32_t length,
                                                  std::uint32_t user_word) {
  directory_extension_view v{};
  // A null pointer is treated as an empty extension: there is no check value, and the kind comes
  // from the user word.
  if (bytes == nullptr) length = 0;
  v.has_check = length >= 4;
  v.check = v.has_check ? kiv::load_u32(bytes) : 0;
  // Word 2 is read only when all of it is there; a longer extension cut
  // inside word 2 counts as damaged and has no kind.
  v.extended = length > 4;
  // With 24 bytes the kind is word 2, with 8 bytes it is 0, and with 4 bytes or none it is the
  // user word. The extended member tells the caller which numbering applies: 1 and 2 for the
  // extension, 2 and 3 for the user word.
  v.kind = length >= 12 ? kiv::load_u32(bytes + 8) : length > 4 ? 0 : user_word;
  return v;
}

bool names_template_family(const std::uint8_t* bytes, std::uint32_t length) {
  host::item_attribute_block cursor{};
  cursor.content = bytes;
  cursor.content_length = bytes != nullptr ? length : 0;
  std::uint16_t tag = 0;
  std::uint32_t family_length = 0;
  char family[8];
  // The order of the tests protects the buffer: eight bytes are read into family only after the
  // stored length has proved to be exactly 8. Truncated content fails one of the reads and gives
  // false. The class that follows the family is not looked at.
  if (st_failed(read_u16(&cursor, &tag)) || tag != 143 || st_failed(read_u32(&cursor, &family_length)) ||
      family_length != 8 || st_failed(read_bytes(&cursor, family, 8)))
    return false;
  return kiv::wzbcup(family, "TEMPLATE", 8) == 0;
}

path_entry temporary_entry(const std::string& library, const std::string& member, std::int32_t access) {
  path_entry e{};
  // The library is blank-padded and, like the member, cut at its limit. The other fields stay
  // zero, so the entry has no open store, no successor and a create_count of 0.
  std::memset(e.library, ' ', LIBREF_LENGTH);
  std::memcpy(e.library, library.data(), std::min<std::size_t>(library.size(), LIBREF_LENGTH));
  e.member_length = static_cast<std::int16_t>(std::min<std::size_t>(member.size(), MEMBER_LIMIT));
  std::memcpy(e.member, member.data(), static_cast<std::size_t>(e.member_length));
  e.access = access;
  e.open_mode = OPEN_READ;
  e.separator = '.';
  return e;
}

// Memory taken through this function is also given back through it, as with the check buffer. The
// choice must therefore come out the same both times, which means the session and its pool may not
// change in between.
host_pool* manager_pool(const os_manager_block* block) {
  session_control_block* s = session_of(block);
  if (s != nullptr && s->pool != nullptr) return s->pool;
  return v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->default_pool : nullptr;
}

void free_path_entry(const os_manager_block* block, path_entry* entry) {
  // Only the memory of the entry is freed. An open store has to be closed before, as close_os
  // does.
  if (entry != nullptr) kiv::vmfree_handler(manager_pool(block), entry, sizeof *entry, 0);
}

status_t store_name(const char* library, std::int32_t library_length, const char* member,
                    std::int32_t member_length, std::int32_t limit, std::string* name) {
  char libref[LIBREF_LENGTH];
  std::int32_t n = std::clamp<std::int32_t>(library != nullptr ? library_length : 0, 0, LIBREF_LENGTH);
  // Trailing blanks are dropped before the test, so a reference made of blanks counts as missing
  // and the default library takes its place.
  n = kiv::wzstrip(library, n);
  if (n > 0) {
    std::memcpy(libref, library, static_cast<std::size_t>(n));
  } else {
    if (status_t st = host::xhldflb(libref); st_failed(st)) return st;
    n = kiv::wzstrip(libref, LIBREF_LENGTH);
  }
  std::int32_t m = std::clamp<std::int32_t>(member != nullptr ? member_length : 0, 0, MEMBER_LIMIT);
  name->assign(libref, static_cast<std::size_t>(n));
  name->push_back('.');
  name->append(member != nullptr ? member : "", static_cast<std::size_t>(m));
  // A limit of 0 means no limit, which is what open_os passes. The cut is made at the end of the
  // whole name, so it shortens the member first.
  if (limit > 0 && name->size() > static_cast<std::size_t>(limit))
    name->resize(static_cast<std::size_t>(limit));
  return ST_OK;
}

std::int32_t is_template_store(void*, const char* library, std::int32_t library_length, const char* member,
                               std::int32_t member_length) {
  // The answer is 1 for a template store, -1 for a store marked as something else, and 0 when the
  // store does not open or carries neither mark. Callers must compare with 1 or test for a
  // positive value, since -1 and the unreadable case are nonzero too.
  std::string name;
  if (st_failed(store_name(library, library_length, member, member_length, STORE_NAME_LIMIT, &name)))
    return 0;
  void* root = nullptr;
  host::item_attribute_block a{};
  status_t st = host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr,
                              KIND_ROOT, 1, &a);
  if (st_failed(st) || root == nullptr) return 0;
  std::int32_t answer = 0;
  // An extension on the root decides the matter alone. The "_storetype_" item is consulted only
  // for stores that have no extension.
  if (a.extension != nullptr && a.extension_length > 0) {
    answer = tag_differs(a.extension, a.extension_length) ? -1 : 1;
  } else {
    void* item = nullptr;
    host::item_attribute_block content{};
    if (!st_failed(host::xysopen(root, &item, STORETYPE, STORETYPE_LENGTH, nullptr, KIND_ITEM, READ_WHOLE,
                                 &content))) {
      if (content.content == nullptr || content.content_length < 4)
        answer =
            static_cast<std::int32_t>(0x80000000u);  // unreadable: callers take it as "not a template store"
      else
        answer = kiv::load_u32(content.content) == 2 ? 1 : -1;
      host::xysclos(item, 0);
    }
  }
  host::xysclos(root, 0);
  return answer;
}

status_t open_os(void*, path_entry* entry, std::int32_t mode) {
  if (entry == nullptr) return ST_BAD_ARGUMENT;
  std::string name;
  if (status_t st =
          store_name(entry->library, LIBREF_LENGTH, entry->member, member_length_of(entry), 0, &name);
      st_failed(st))
    return st;
  // Set back first, so that an entry whose update is refused just below is not left marked as open
  // for update.
  entry->open_mode = OPEN_READ;
  // The refusal comes before the old store is closed, so a read-only entry that was open for
  // reading stays open.
  if (mode == OPEN_UPDATE && entry->access == ACCESS_READ) {
    attach_store_name(name);
    return ST_ITEM_ACCESS_DENIED;
  }
  // A store that is open is closed and opened again, even in the same mode. Tokens opened below
  // the old root must not be used after this call.
  if (entry->store != nullptr) {
    host::xysclos(entry->store, 0);
    entry->store = nullptr;
  }

  host::item_attribute_block a{};
  std::int32_t open_mode = OPEN_READ;
  if (mode == OPEN_UPDATE) {
    // An entry with write access asks for creation only while create_count is 0. The first update
    // thus opens with OPEN_CREATE, and once an open has been counted later ones use OPEN_UPDATE on
    // the existing store.
    if (entry->access == ACCESS_WRITE)
      open_mode = entry->create_count == 0 ? OPEN_CREATE : OPEN_UPDATE;
    else
      open_mode = entry->access == ACCESS_UPDATE ? OPEN_UPDATE : OPEN_READ;
    // Supplied for updates so that a store made by this open carries the type tag. A read passes
    // an empty extension.
    a.extension = reinterpret_cast<const char*>(STORE_TYPE_TAG);
    a.extension_length = 4;
  }
  entry->open_mode = open_mode;
  const std::uint32_t flags =
      static_cast<std::uint32_t>(open_mode) | (open_mode != OPEN_READ ? STORE_BY_NAME : 0);
  void* root = nullptr;
  status_t st = host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr,
                              KIND_ROOT, flags, &a);
  void* item = nullptr;
  bool template_store = false;
  if (st_failed(st)) {
    root = nullptr;
    // The access and open constants are compared directly and have to share their values. When the
    // open asked for less than the entry's access, the host's own status is replaced by access
    // denied.
    if (open_mode != entry->access) st = ST_ITEM_ACCESS_DENIED;
  } else {
    // Opens for reading count as well, and so does one answered with the note that the store is
    // absent. What matters is that the open did not fail.
    if (entry->access == ACCESS_WRITE) ++entry->create_count;
    // The host reports an absent store as a note and not as a failure, so this case has to be
    // caught among the successful opens. A root that came with it is closed before anything else
    // is tried.
    if (st_code(st) == ST_STORE_ABSENT) {
      if (root != nullptr) host::xysclos(root, 0);
      root = nullptr;
      if (open_mode == OPEN_UPDATE) {
        // An update of an absent store makes it: a new, tagged, empty
        // template store, open for the caller.
        st = host::xysopen(nullptr, &root, name.data(), static_cast<std::int32_t>(name.size()), nullptr,
                           KIND_ROOT, STORE_BY_NAME | OPEN_CREATE, &a);
        if (st_failed(st)) {
          root = nullptr;
        } else {
          entry->open_mode = open_mode = OPEN_CREATE;
        }
      } else {
        st = open_mode == entry->access ? 0x80403809u : ST_ITEM_ACCESS_DENIED;
      }
    }
    if (!st_failed(st) && open_mode == OPEN_CREATE) {
      // The item is written at once, because a later open for reading accepts a store by this item
      // and does not go by the tag on the root.
      st = write_storetype(root);
      template_store = !st_failed(st);
    } else if (!st_failed(st)) {
      host::item_attribute_block ia{};
      if (!st_failed(host::xysopen(root, &item, STORETYPE, STORETYPE_LENGTH, nullptr, KIND_ITEM, 1, &ia))) {
        // An item without an extension is accepted, as is one whose extension matches the tag.
        // With any other extension the value is not even read, and the store is turned down.
        if (ia.extension == nullptr || ia.extension_length == 0 ||
            !tag_differs(ia.extension, ia.extension_length)) {
          std::int32_t value = 0;
          template_store = !st_failed(host::xysread(item, "i", &value)) && value == 2;
        }
        host::xysclos(item, 0);
        item = nullptr;
      } else if (open_mode == OPEN_UPDATE) {
        // A tagged store without the item becomes a template store.
        st = write_storetype(root);
        template_store = !st_failed(st);
      }
      // Reached with a good status when the item is missing in a read, has a foreign extension or
      // holds a value other than 2. The status set here becomes ST_NOT_TEMPLATE_STORE below.
      if (!template_store && !st_failed(st)) st = ST_ITEM_WRONG_TYPE;
    }
  }
  if (template_store) {
    // From here on the entry owns the root, until close_os or another open_os closes it. Notes
    // from the host are dropped and plain ST_OK is answered.
    entry->store = root;
    return ST_OK;
  }

  // Failure: nothing stays open and the failure is answered.
  if (root != nullptr) {
    status_t closed = host::xysclos(root, 1);
    // A failing close is only logged, so that the caller gets the reason why the store was not
    // accepted.
    if (st_failed(closed)) host::xprrlog(0, closed);
  }
  entry->store = nullptr;
  const status_t code = st_code(st);
  // The host speaks of items, and its statuses are translated here into ones about stores. The
  // store's name is attached for these two and for two further codes; other failures are answered
  // without it.
  if (code == st_code(ST_ITEM_WRONG_TYPE)) st = ST_NOT_TEMPLATE_STORE;
  if (code == st_code(ST_ITEM_NOT_FOUND)) st = ST_STORE_NOT_FOUND;
  if (st == ST_NOT_TEMPLATE_STORE || st == ST_STORE_NOT_FOUND || code == st_code(ST_ITEM_ACCESS_DENIED) ||
      code == st_code(ST_ITEM_PATH_MISSING))
    attach_store_name(name);
  return st;
}

status_t close_os(void*, os_manager_block* block, bool free_entries) {
  if (block == nullptr) return ST_OK;
  status_t result = ST_OK;
  for (path_entry* e = block->head; e != nullptr;) {
    // Taken before the entry may be freed at the end of the pass.
    path_entry* next = e->next;
    if (e->store != nullptr) {
      status_t st = host::xysclos(e->store, 1);
      if (st_failed(st)) host::xprrlog(0, st);
      // A failure is not hidden by a later close that works.
      if (!st_failed(result)) result = st;
      e->store = nullptr;
    }
    if (free_entries) free_path_entry(block, e);
    e = next;
  }
  // Without free_entries the path itself survives with its stores closed, and a lookup can open
  // them again through first_open.
  if (free_entries) block->head = block->tail = nullptr;
  return result;
}

status_t open_dir(void* manager, void* store, void** top_out, void** leaf_out, std::uint32_t mode,
                  const char* name, std::int32_t name_length, bool link, char separator,
                  const char* message_name, std::int32_t message_name_length, const char* label,
                  std::int32_t label_length, std::uint32_t check_value) {
  (void)manager;
  // Cleared before the arguments are tested and set again only on success, so after a failure
  // there is nothing for the caller to close.
  if (top_out != nullptr) *top_out = nullptr;
  if (leaf_out != nullptr) *leaf_out = nullptr;
  if (store == nullptr || top_out == nullptr || leaf_out == nullptr || name == nullptr || name_length <= 0)
    return ST_BAD_ARGUMENT;
  // Components between separators; empty ones (a leading separator) are
  // skipped.
  std::vector<std::pair<const char*, std::int32_t>> components;
  for (std::int32_t start = 0; start < name_length;) {
    std::int32_t end = start;
    while (end < name_length && name[end] != separator) ++end;
    // The pairs point into the caller's name and are not NUL-terminated. With a period as
    // separator, .A..B gives the two components A and B.
    if (end > start) components.emplace_back(name + start, end - start);
    start = end + 1;
  }
  // A name made of separators alone has a length but no component, and ends here.
  if (components.empty()) return ST_BAD_ARGUMENT;
  session_control_block* s = qisggcb(nullptr);
  void* parent = store;
  void* top = nullptr;
  bool replaced = false;
  status_t st = ST_OK;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const char* component = components[i].first;
    const std::int32_t length = components[i].second;

    host::item_information_record info{};
    // A failure means there is no such entry yet, and the component is then simply made below. The
    // tests inside concern existing entries.
    if (!st_failed(host::xysinfo(parent, &info, component, length, 0, 0, 0x41A))) {
      const std::uint32_t entry_kind = info.kind & 0x7F;
      // An existing link is exempt from the test of kinds and can be replaced by a template or by
      // another link.
      if (entry_kind != KIND_LINK) {
        const directory_extension_view view = read_directory_extension(
            reinterpret_cast<const std::uint8_t*>(info.extension),
            info.extension != nullptr ? info.extension_length : 0, info.own_generations);
        const std::uint32_t kind = view.kind;
        // The same number means different things in the two layouts: 2 is an object directory in
        // the extension but a plain directory in the user word.
        const std::uint32_t plain = view.extended ? 1 : 2, object = view.extended ? 2 : 3;
        if (entry_kind != KIND_DIRECTORY || kind != (last ? object : plain)) {
          std::string text(component, static_cast<std::size_t>(length));
          host::wrmksub(1, text.c_str(), length, nullptr, 0);
          // If A is a template, storing A.B stops at A with ST_NAME_IS_TEMPLATE. If A is a plain
          // directory, storing a template A stops with ST_NAME_WRONG_KIND, so the templates below
          // A are not overwritten.
          st = entry_kind == KIND_DIRECTORY && kind == object ? ST_NAME_IS_TEMPLATE : ST_NAME_WRONG_KIND;
          break;
        }
      }
      // An existing last component is mentioned only when the session has the switch on. Without
      // it the replacement goes ahead with no note and no special status.
      if (last && s != nullptr && (s->flags & REPLACE_NOTE_SWITCH) != 0) {
        const message_value value{message_name, message_name_length};
        host::xpmlogv(MESSAGE_SET, REPLACED_NOTE, &value, 1);
        replaced = true;
      }
    }

    std::uint8_t extension[24] = {};
    if (last) {
      kiv::store_u32(extension, link ? 0 : check_value);
      kiv::store_u32(extension + 4, 2);
      kiv::store_u32(extension + 8, 2);
    } else {
      kiv::store_u32(extension + 8, 1);
    }
    host::item_attribute_block a{};
    a.extension = reinterpret_cast<const char*>(extension);
    a.extension_length = sizeof extension;
    if (last && label != nullptr && label_length > 0) {
      a.label = label;
      a.label_length = static_cast<std::uint32_t>(label_length);
    }
    void* token = nullptr;
    const std::uint32_t kind = last && link ? KIND_LINK : KIND_DIRECTORY;
    // The caller's mode applies to the directories above the last component. The last one is
    // opened with 2 whatever the caller passed, and it alone may be a link or carry the label.
    st = host::xysopen(parent, &token, component, length, nullptr, kind, last ? 2u : mode, &a);
    if (st_failed(st)) break;
    // The token of the first component is the one to close later, since it holds the whole chain.
    // For a name with a single component, top and leaf are the same token.
    if (top == nullptr) top = token;
    parent = token;
    if (last) {
      *top_out = top;
      *leaf_out = token;
      // Only a plain ST_OK is changed into ST_TEMPLATE_REPLACED; another note from the host is
      // passed on as it is.
      return replaced && st == ST_OK ? ST_TEMPLATE_REPLACED : st;
    }
  }
  // Closing the first component closes everything opened below it.
  if (top != nullptr) host::xysclos(top, 0);
  return st;
}

status_t template_check_value(os_manager_block* block, const char* name, std::int32_t length,
                              std::uint32_t* value_out) {
  *value_out = 0;
  session_control_block* s = session_of(block);
  if (block == nullptr || s == nullptr || s->crc_table == nullptr) return ST_NO_SESSION;
  if (length < 0) length = 0;
  // Five more bytes than the name, for the suffix that is checked along with it.
  const std::int32_t needed = length + 5;
  // The buffer belongs to the block and is reused, growing when a longer name comes. The new one
  // is obtained before the old is freed, so when memory runs out the block still has a valid
  // buffer with its right size.
  if (block->check_buffer == nullptr || block->check_buffer_size < needed) {
    auto* grown = static_cast<std::uint8_t*>(
        kiv::vmalcp_handler(manager_pool(block), static_cast<std::uint32_t>(needed), 0));
    if (grown == nullptr) return ST_NO_MEMORY;
    if (block->check_buffer != nullptr)
      kiv::vmfree_handler(manager_pool(block), block->check_buffer,
                          static_cast<std::uint32_t>(block->check_buffer_size), 0);
    block->check_buffer = grown;
    block->check_buffer_size = needed;
  }
  std::uint8_t* b = block->check_buffer;
  // Upper-casing first makes names that differ only in case give the same value.
  upper_case(name, length, b);
  std::memcpy(b + length, CHECK_SUFFIX, 5);
  std::uint32_t r = 0xFFFFFFFFu;
  // A table-driven CRC that takes the high byte first, starts with all bits set and is not
  // inverted at the end. For a first byte 0x41 the index is 0xFF ^ 0x41 = 0xBE, and that table
  // word is combined with 0xFFFFFF00. The loop stops at needed, so leftovers of a longer name in
  // the buffer do not count.
  for (std::int32_t i = 0; i < needed; ++i) r = (r << 8) ^ s->crc_table[((r >> 24) ^ b[i]) & 0xFF];
  *value_out = r;
  return ST_OK;
}

status_t open_obj(void* manager, os_manager_block* block, void* string_manager, void* cache,
                  std::int32_t restore_key, text_handle name, path_entry* first, void** object_out,
                  std::int32_t* steps, counted_library* library_buffer, counted_member* member_buffer) {
  if (object_out == nullptr || steps == nullptr || block == nullptr) return ST_BAD_ARGUMENT;
  *object_out = nullptr;
  path_entry temporary{};
  bool is_temporary = false;
  path_entry* entry = nullptr;
  // A member name without a starting entry asks for one particular store. It is searched through
  // an entry on the stack that never joins the path, and the search does not go on to other
  // stores.
  if (first == nullptr && member_buffer != nullptr && member_buffer->length > 0) {
    std::memset(temporary.library, ' ', LIBREF_LENGTH);
    if (library_buffer != nullptr)
      std::memcpy(
          temporary.library, library_buffer->text,
          static_cast<std::size_t>(std::clamp<std::int32_t>(library_buffer->length, 0, LIBREF_LENGTH)));
    temporary.member_length =
        static_cast<std::int16_t>(std::min<std::int32_t>(member_buffer->length, MEMBER_LIMIT));
    std::memcpy(temporary.member, member_buffer->text, static_cast<std::size_t>(temporary.member_length));
    temporary.access = ACCESS_READ;
    temporary.separator = '.';
    // The stores of the path are closed before the named one is opened. Their entries remain, so a
    // link found in the named store can still be followed along the path.
    close_os(manager, block, false);
    if (status_t st = open_os(manager, &temporary, OPEN_READ); st_failed(st)) return st;
    entry = &temporary;
    is_temporary = true;
  } else {
    entry = first_open(manager, first != nullptr ? first : block->head);
  }

  status_t result = ST_OK;
  // Set when the search ends without an entry that holds the name. It keeps the library and member
  // buffers from being filled with a store where nothing was found.
  bool name_failed = false;
  void* object = nullptr;
  while (entry != nullptr) {
    // The counter belongs to the outermost caller and is shared by the nested calls for links, so
    // it must be set before the first call. Each store tried adds one, which ends a circle such as
    // A linking to B and B back to A.
    if (++*steps >= LOOKUP_STEP_LIMIT) {
      name_failed = true;  // the lookup ends without a result
      break;
    }
    const char* text = nullptr;
    std::int32_t length = 0;
    if (status_t st = qisgstr(string_manager, name, &text, &length); st_failed(st)) {
      result = st;
      name_failed = true;
      break;
    }
    if (text == nullptr || length <= 0) {
      name_failed = true;
      break;
    }
    const std::string name_text(text, static_cast<std::size_t>(length));
    std::string path = name_text;
    // Done anew for each store, because every entry has its own separator. With a period, A.B.C
    // becomes A\B\C.
    std::replace(path.begin(), path.end(), entry->separator != 0 ? entry->separator : '.', '\\');

    host::item_information_record info{};
    status_t st =
        host::xysinfo(entry->store, &info, path.data(), static_cast<std::int32_t>(path.size()), 0, 0, 0x12);
    if (st_failed(st)) {
      const status_t code = st_code(st);
      // Just these two codes mean that the name is not here and let the search go on. Any other
      // failure ends it, as does a miss in the last entry or in a named store, and becomes the
      // result.
      if ((code == st_code(ST_ITEM_PATH_MISSING) || code == st_code(ST_ITEM_NOT_FOUND)) &&
          entry->next != nullptr && !is_temporary) {
        entry = first_open(manager, entry->next);
        continue;
      }
      name_failed = true;
      result = st;
      break;
    }
    const std::uint32_t kind = info.kind & 0x7F;
    if (kind == KIND_DIRECTORY) {
      lookup_result r =
          restore_directory(manager, block, string_manager, cache, restore_key, name, name_text, entry, path);
      object = r.object;
      result = r.status;
    } else if (kind == KIND_LINK) {
      std::string target = info.link != nullptr ? std::string(info.link, info.link_length) : std::string();
      const char separator = entry->separator != 0 ? entry->separator : '.';
      // One leading separator is dropped in either spelling, so with a period as separator \A\B
      // becomes A.B.
      if (!target.empty() && (target[0] == separator || target[0] == '\\')) target.erase(0, 1);
      std::replace(target.begin(), target.end(), '\\', separator);
      text_handle target_name =
          qisstxt(string_manager, target.data(), static_cast<std::int32_t>(target.size()));
      if (target_name != nullptr) {
        // The target is looked up from the head of the path and not from the store that holds the
        // link. The buffers are not passed on, so they end up naming the link's store and not the
        // target's.
        result = open_obj(manager, block, string_manager, cache, restore_key, target_name, nullptr, &object,
                          steps, nullptr, nullptr);
        // The object is now found under the link's name as well as the target's. Without a cache
        // from the caller this is skipped, and the private cache knows the target's name only.
        if (cache != nullptr && object != nullptr) cache_add(cache, name, object);
      }
    }
    break;
  }

  // This also runs when the restore itself failed, so the caller learns which store held the name.
  if (entry != nullptr && !name_failed) {
    if (library_buffer != nullptr && kiv::wzstrip(entry->library, LIBREF_LENGTH) > 0) {
      std::memcpy(library_buffer->text, entry->library, LIBREF_LENGTH);
      library_buffer->length = static_cast<std::int16_t>(kiv::wzstrip(entry->library, LIBREF_LENGTH));
    }
    if (member_buffer != nullptr && entry->member_length > 0) {
      member_buffer->length = static_cast<std::int16_t>(member_length_of(entry));
      std::memcpy(member_buffer->text, entry->member, static_cast<std::size_t>(member_buffer->length));
      if (library_buffer != nullptr && library_buffer->length <= 0) {
        char libref[LIBREF_LENGTH];
        if (!st_failed(host::xhldflb(libref))) {
          // The default library is written into the entry too, so from now on that entry names its
          // library explicitly.
          std::memcpy(entry->library, libref, LIBREF_LENGTH);
          std::memcpy(library_buffer->text, libref, LIBREF_LENGTH);
          library_buffer->length = static_cast<std::int16_t>(kiv::wzstrip(libref, LIBREF_LENGTH));
        }
      }
    }
  }
  // Only the store named by the caller is closed here. Stores opened along the path stay open in
  // their entries for the next lookup.
  if (is_temporary && temporary.store != nullptr) host::xysclos(temporary.store, 0);
  *object_out = object;
  // A success can come with a null object, for example when no store on the path opens, the name
  // is empty or the step limit is reached. The object has to be tested besides the status.
  return result;
}

}  // namespace qis
