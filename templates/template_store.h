// Template stores: item stores named LIBREF.MEMBER that hold templates, and
// the routines through which the template path manager (QIS.OS_MANAGER,
// templates/os_manager.h) reaches them: recognising a store, opening and
// closing the store of one path entry, making the directory chain of a
// template name for a save, and looking a template up along the path.
//
// The callers hold the manager's instance lock around every call; these
// routines take no lock of their own. The stored layout is drawn at the top
// of template_store.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "host/status.h"
#include "host/types.h"
#include "runtime/instance_lock.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

// Item-store statuses these routines map or pass on.
constexpr status_t ST_ITEM_WRONG_TYPE = 0x8001F89C;
constexpr status_t ST_ITEM_ACCESS_DENIED = 0x8001F89E;
constexpr status_t ST_ITEM_PATH_MISSING = 0x8001F8A0;
constexpr status_t ST_ITEM_NOT_FOUND = 0x8001F8A1;
constexpr status_t ST_STORE_ABSENT = 0x3809;  // masked: a store opened by name does not exist

// Template-store statuses.
constexpr status_t ST_STORE_NOT_FOUND = 0x80122141;
constexpr status_t ST_NOT_TEMPLATE_STORE = 0x80122148;
constexpr status_t ST_NAME_IS_TEMPLATE = 0x801220A0;
constexpr status_t ST_NAME_WRONG_KIND = 0x801220A1;
constexpr status_t ST_TEMPLATE_REPLACED = 0x00122236;  // a note: the save goes on
// A stored "_type_" names a class outside the template family.
constexpr status_t ST_NOT_TEMPLATE_CLASS = 0x801220A2;

// Access of a path entry.
constexpr std::int32_t ACCESS_READ = 1;
constexpr std::int32_t ACCESS_WRITE = 2;
constexpr std::int32_t ACCESS_UPDATE = 8;
// Open modes of open_os and of a path entry's open store.
constexpr std::int32_t OPEN_READ = 1;
constexpr std::int32_t OPEN_CREATE = 2;
constexpr std::int32_t OPEN_UPDATE = 8;

constexpr std::int32_t LIBREF_LENGTH = 8;
constexpr std::int32_t MEMBER_LIMIT = 32;  // longest member name
constexpr std::int32_t MEMBER_ROOM = 34;   // room of a path entry's member field
constexpr std::int32_t LOOKUP_STEP_LIMIT = 32;

// One store of the template path.
struct path_entry {
  path_entry* next;
  char library[LIBREF_LENGTH];  // blank-padded; eight blanks: the default library
  std::int16_t member_length;
  char member[MEMBER_ROOM];
  std::int32_t access;        // ACCESS_...
  std::int32_t open_mode;     // OPEN_... of the open store
  std::int32_t create_count;  // successful opens of a WRITE entry
  void* store;                // item-store token of the open store's root, or null
  char separator;             // of template names in this store; '.' by default
};

// A path pushed by OM_SAVE.
struct saved_path {
  saved_path* newer;  // null for the top
  saved_path* older;
  path_entry* head;
  path_entry* tail;
};

// The module block of QIS.OS_MANAGER: QIS.QIS's words, then the manager's.
struct os_manager_block {
  qis_block base;
  path_entry* head;  // null: empty path
  path_entry* tail;
  saved_path* saved_top;
  std::uint8_t* check_buffer;  // scratch bytes of the template check
  std::int32_t check_buffer_size;
  host_lock lock;
  // The template cache of lookups that bring none, made on first need and
  // released with the manager (with its pool, which holds what was restored
  // through it).
  void* private_cache;
  host_pool* private_pool;
};

// The manager's instance lock, held from construction (when taken) until
// release() or destruction.
class path_lock {
 public:
  explicit path_lock(os_manager_block* b) : lock_(&b->lock) {
    status_ = lock_acquire_reentrant(lock_, &taken_);
  }
  ~path_lock() { release(); }
  path_lock(const path_lock&) = delete;
  path_lock& operator=(const path_lock&) = delete;
  status_t status() const { return status_; }
  void release() {
    if (!released_) lock_release_reentrant(lock_, taken_);
    released_ = true;
  }

 private:
  host_lock* lock_;
  bool taken_ = false;
  bool released_ = false;
  status_t status_;
};

// An entry outside the path for LIBREF.MEMBER (separator '.'), its store
// not open.
path_entry temporary_entry(const std::string& library, const std::string& member, std::int32_t access);

// A counted text as the lookup's library-reference and member buffers hold
// them.
struct counted_library {
  std::int16_t length;
  char text[LIBREF_LENGTH];
};
struct counted_member {
  std::int16_t length;
  char text[MEMBER_ROOM];
};

// The pool that path entries, saved paths and the check buffer come from.
host_pool* manager_pool(const os_manager_block* block);

// Frees one path entry (its store must be closed).
void free_path_entry(const os_manager_block* block, path_entry* entry);

// The store name LIBREF.MEMBER of a library reference (blank-padded, at most
// 8 characters used) and a member; eight blanks or an empty reference name
// the default library. limit > 0 cuts the name to that many characters.
status_t store_name(const char* library, std::int32_t library_length, const char* member,
                    std::int32_t member_length, std::int32_t limit, std::string* name);

// 1 when LIBREF.MEMBER is a template store, -1 when it is an item store of
// another kind, 0 when it cannot be opened or read.
std::int32_t is_template_store(void* manager, const char* library, std::int32_t library_length,
                               const char* member, std::int32_t member_length);

// Opens the entry's store: mode OPEN_READ or OPEN_UPDATE. On success the
// entry's store is open (a template store) and 0 is answered.
status_t open_os(void* manager, path_entry* entry, std::int32_t mode);

// Closes every open store of the block's path; with free_entries the
// entries are freed and the path becomes empty. Answers the last close
// status, 0 when nothing was open.
status_t close_os(void* manager, os_manager_block* block, bool free_entries);

// Makes the directory chain of a template name below store for writing: the
// leading components as plain directories, the last as the object directory
// (or a link). top_out receives the first component's token (the caller
// closes it), leaf_out the last one's.
status_t open_dir(void* manager, void* store, void** top_out, void** leaf_out, std::uint32_t mode,
                  const char* name, std::int32_t name_length, bool link, char separator,
                  const char* message_name, std::int32_t message_name_length, const char* label,
                  std::int32_t label_length, std::uint32_t check_value);

// Looks the template name up along the path from first (null: the head);
// see template_store.cpp. object_out receives the restored object or null.
status_t open_obj(void* manager, os_manager_block* block, void* string_manager, void* cache,
                  std::int32_t restore_key, text_handle name, path_entry* first, void** object_out,
                  std::int32_t* steps, counted_library* library_buffer, counted_member* member_buffer);

// What a directory's stored extension holds. Word 0 is the check value
// when the extension has at least 4 bytes; word 2 the directory kind when it
// is longer than 4 bytes (otherwise the kind is the entry's user word, given
// here as user_word).
struct directory_extension_view {
  bool has_check;
  std::uint32_t check;
  bool extended;       // kind read from the extension: 1 plain, 2 object
  std::uint32_t kind;  // extended: 1 or 2 for a plain or object directory; else 2 or 3
};
directory_extension_view read_directory_extension(const std::uint8_t* bytes, std::uint32_t length,
                                                  std::uint32_t user_word);

// True when the object reference at the start of bytes ("_type_": u16 143,
// u32 n, family; ...) names the template family; false for anything else,
// cut short or damaged.
bool names_template_family(const std::uint8_t* bytes, std::uint32_t length);

// The template check value of a name (without a leading '.'): the CRC of the
// upper-cased name followed by CHECK_SUFFIX, through the session's table.
// The bytes are put together in the block's scratch buffer, which grows when
// too small; ST_NO_MEMORY when it cannot.
constexpr char CHECK_SUFFIX[] = "QtMpL";  // 5 characters, shared with the writer of check values
status_t template_check_value(os_manager_block* block, const char* name, std::int32_t length,
                              std::uint32_t* value_out);

}  // namespace qis
