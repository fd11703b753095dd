// The routines of table ysetbl and the helpers they share: the store lock,
// the engine-call guard, item locks, closing and deleting.
#pragma once

#include "host/item_store_records.h"
#include "host/types.h"
#include "itemstore/paths.h"

namespace pages {

using host::item_attribute_block;
using host::item_information_record;
using host::store_open_request;

constexpr status_t ST_IS_BAD_OPERATION = 0x8001C803;
constexpr status_t ST_IS_NOT_ITEM_STORE_VERSION = 0x8001F8D7;
constexpr status_t ST_IS_WRONG_KIND = 0x8001F8D8;
constexpr status_t ST_IS_NOT_OPEN_FOR = 0x8001F8F2;
constexpr status_t ST_IS_IN_USE = 0x8001F8F5;
constexpr status_t ST_IS_CANNOT_CHANGE = 0x8001F8FD;
constexpr status_t ST_IS_CHILD_IN_USE = 0x8001F8FE;
constexpr status_t ST_IS_SAME_ENTRY = 0x8001F8A3;
constexpr status_t ST_IS_INTO_ITSELF = 0x8001F8A2;
constexpr status_t ST_IS_NOT_DIRECTORY = 0x8001F8AC;
constexpr status_t ST_IS_NO_TARGET_NAME = 0x8001F89F;
constexpr status_t ST_IS_TOKENS_RELEASED = 0x1F8A7;
constexpr status_t ST_IS_CLOSED_NOTE = 0x1F8F0;
constexpr status_t ST_IS_TAG_DIFFERS = 0x8001F8EE;
constexpr status_t ST_IS_TAG_NEW = 0x8001F8EF;
constexpr status_t ST_IS_BAD_FORMAT = 0x80000805;
// Ours: a second "create, replacing" open of a store that is open already.
constexpr status_t ST_IS_STORE_BUSY = 0x8001F8FC;
// Ours: a write token cannot be rewound once its bytes went to pages.
constexpr status_t ST_IS_CANNOT_REWIND = 0x8001F8F3;

// Open flags of yseopen.
constexpr std::uint32_t OF_READ = 0x1, OF_WRITE = 0x2, OF_UPDATE = 0x8, OF_COPY_GENERATIONS = 0x2000,
                        OF_NO_LOCK = 0x8000, OF_NEVER_INLINE = 0x10000, OF_WHOLE = 0x40000;
constexpr std::uint32_t KIND_ROOT = 1, KIND_ROOT_5 = 5;

// Store lock of a store: re-entrant for its owner task. drop_store_lock_fully
// gives it up whatever the depth; store_locking_off tells, without the lock,
// whether the store is used without locking.
status_t take_store_lock(store_block* b, bool& taken);
void drop_store_lock(store_block* b, bool& taken);
void drop_store_lock_fully(store_block* b, bool& taken);
bool store_locking_off(store_block* b);
// Whether the calling task holds the store lock through take_store_lock
// (read without the lock, as store_locking_off is).
bool store_lock_mine(store_block* b);
void* current_owner();

// Engine-call guard: raise on entry, lower (and poll or delete) on return.
struct engine_guard {
  engine_guard();
  ~engine_guard();
  engine_guard(const engine_guard&) = delete;
  engine_guard& operator=(const engine_guard&) = delete;
};

// The store message (kind 0) and the entry message (kind 1); the message
// routine's own failure wins over the code.
status_t store_message(open_store* os, status_t code);
status_t entry_message(open_store* os, open_node* node, status_t code);

// Item locks.
status_t getlock(open_store* os, open_node* node, std::uint32_t mode, void* owner, void** handle, void** second);
void rlslock(open_store* os, void* handle);

// Ends an opening after its root token is finished (the last close).
status_t end_opening(open_store* os, std::uint32_t options, bool& store_taken);
// Combines a later status into a result: it replaces 0, and an error
// replaces information.
void combine(status_t& result, status_t later);

// Stores a page list held in pool memory into a new class-1 segment.
status_t store_page_list(open_store* os, open_node* node);

// Removes an entry from its parent directory's index.
status_t remove_entry(open_store* os, open_node* node);

// Empties the item behind a write token (at the first write of an open, or
// at a replacing open); the old contents stay with the image the open saved
// and are freed at close once the new entry is written.
void empty_item(item_token* token);
// Unlinks a token from its node's token list (the node stays).
void unlink_token(item_token* token);
status_t getparm(open_store* os, open_node* node, item_attribute_block* attributes);
// Empties the entry an open with flag 0x2 replaces (ysedel in replace mode);
// ST_IS_NOT_FOUND when there is none.
status_t empty_for_replace(item_token* parent, const char* name, std::int32_t length, std::int32_t number,
                           std::uint32_t flags, open_node** emptied);


extern "C" {
status_t yseopis(store_open_request* request, open_store** handle);
status_t yseopen(void* parent, item_token** token, const char* name, std::int32_t length, std::int32_t* number,
                 std::uint32_t kind, std::uint32_t flags, item_attribute_block* attributes);
status_t yseinfo(item_token* token, item_information_record* record, const char* name, std::int32_t length,
                 std::int32_t number, std::uint32_t flags, std::uint32_t mask);
status_t ysecopy(item_token* source, const char* name, std::int32_t length, std::int32_t number, item_token* target,
                 const char* target_name, std::int32_t target_length, std::int32_t* target_number,
                 std::uint32_t flags);
status_t ysemove(item_token* source, const char* name, std::int32_t length, std::int32_t number, item_token* target,
                 const char* target_name, std::int32_t target_length, std::int32_t* target_number,
                 std::uint32_t flags);
status_t ysedel(item_token* token, const char* name, std::int32_t length, std::int32_t* number, std::uint32_t flags);
status_t ysewrit(item_token* token, const char* format, ...);
status_t yseread(item_token* token, const char* format, ...);
status_t yseclos(item_token* token, std::uint32_t options);
status_t ysepnt(item_token* token, std::int32_t position);
status_t yseattu(item_token* token, const char* name, std::int32_t length, std::int32_t number, std::uint32_t kind,
                 std::uint32_t mask, item_attribute_block* attributes);
status_t yseattr(store_open_request* request, std::int32_t operation, std::uint32_t* flags);
status_t ysestat(item_token* token, std::int32_t operation, std::uint32_t* flag);
}

}  // namespace pages
