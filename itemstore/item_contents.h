// Item contents: where an entry's byte stream lives (inline, one piece, or
// data pages listed in a page list with an optional tail), compressed
// chunks, and the flush and fill routines under the pack-format writer and
// reader.
#pragma once

#include "host/block_records.h"
#include "itemstore/store.h"

namespace pages {

// Fields of the directory entry image that the contents use.
constexpr std::uint32_t IMAGE_LENGTH = 0;        // u32 content length as written
constexpr std::uint32_t IMAGE_VERSION = 4;       // u8
constexpr std::uint32_t IMAGE_KIND = 5;          // u8: 4 directory, 16 item, 64 link
constexpr std::uint32_t IMAGE_FLAGS = 6;         // u16
constexpr std::uint32_t IMAGE_INLINE = 24;       // 256 bytes
constexpr std::uint32_t IMAGE_PIECE_PAGE = 24;   // u32 when not inline
constexpr std::uint32_t IMAGE_PIECE_SLOT = 28;   // u16
constexpr std::uint32_t IMAGE_FIRST_CHUNK = 280; // u16
constexpr std::uint32_t IMAGE_LARGEST = 282;     // u16
constexpr std::uint32_t IMAGE_STORED = 284;      // u32
constexpr std::uint32_t IMAGE_SIZE = 352;
constexpr std::uint32_t INLINE_SIZE = 256;
constexpr std::uint32_t IMAGE_WITH_TEXTS = IMAGE_SIZE + 3 * 255;

constexpr std::uint16_t FLAG_LIST_SEGMENT = 0x04;
constexpr std::uint16_t FLAG_LIST_INLINE = 0x08;
constexpr std::uint16_t FLAG_COMPRESSED = 0x20;
constexpr std::uint16_t FLAG_CHUNK_INLINE = 0x40;

constexpr std::uint8_t KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
// Bit 7 of a stored kind byte is the caller's mark; every kind test looks
// at the kind bits only.
constexpr std::uint8_t KIND_MARK = 0x80;
// The kind of an image as the tests of the module see it: the mark left
// out, and the root (stored with the kind it was made with, 1 or 5, or 4 in
// older stores) a directory.
inline std::uint8_t entry_kind(const std::uint8_t* image) {
  std::uint8_t kind = image[IMAGE_KIND] & static_cast<std::uint8_t>(~KIND_MARK);
  return kind == 1 || kind == 5 ? KIND_DIRECTORY : kind;
}

// Page-list entries.
constexpr std::uint32_t LIST_RUN = 0x40000000;
constexpr std::uint32_t LIST_TAIL = 0x80000000;
constexpr std::uint32_t LIST_HEADER = 8;
constexpr std::uint32_t INLINE_LIST_ENTRIES = 62;

// Token open flag: bytes as stored, neither compressed nor expanded.
constexpr std::uint32_t TOKEN_RAW = 0x20000;

// A page list in use (kept by the entry's open node).
struct page_list_control {
  page_list_control* next;
  std::uint16_t index;     // building: entry of the current run's first page; reading: next entry
  std::uint16_t capacity;  // entries
  std::uint32_t run;       // length of the current run
  std::uint32_t size;      // bytes of the list (256 inline)
  std::uint32_t step;      // next growth
  std::uint8_t* list;      // inline area or pool memory
};

struct item_token;

// In-memory node of an open entry; the image and texts follow the links.
struct open_node {
  item_token* first_token;
  open_node* parent;
  open_node* child;
  open_node* next;
  open_node* previous;
  page_list_control* lists;
  void* name_cache;
  std::uint16_t page_index;
  std::uint16_t index_position;
  page_record* page;
  std::uint32_t entry_page;
  std::uint16_t entry_slot;
  std::uint32_t current_page;     // a directory: page of the entries at page_index
  std::uint32_t tokens;
  std::uint32_t size;
  std::uint8_t image[IMAGE_WITH_TEXTS];
};

// An open entry: made by yseopen, ended by yseclos. The first part is the
// handle callers hold (kind, open flags, lock, place in the node's token
// list); the rest is the writer's and reader's state of its data window.
constexpr std::uint32_t TOKEN_HELD = 1;  // state: a copy in progress holds the token open
constexpr std::uint32_t SAVED_IMAGE = 400;

struct item_token {
  char eye[4];                 // "ITOK"
  std::uint32_t kind;          // as given to yseopen
  std::uint32_t state;         // TOKEN_HELD
  item_token* next_token;      // next token of the same node
  void* lock;                  // item lock handle (null: none)
  void* lock_owner;
  std::uint32_t lock_flags;
  std::uint8_t* saved;         // SAVED_IMAGE bytes of the node's image taken at a write open
  item_token* sub;             // numbered directory being listed through this token
  bool rewritten;              // the writer emptied the item (its old contents go at close)
  std::uint32_t total;         // reading: bytes the reader delivers in all (stored bytes when raw)
  std::uint32_t unread;        // reading: bytes of those not yet handed to the caller
  open_store* os;
  open_node* node;
  std::uint32_t flags;         // TOKEN_RAW
  std::uint8_t* buffer;        // inline area, or pool memory of buffer_size bytes
  std::uint32_t position;      // next byte to write or read
  std::uint32_t size;          // writing: capacity; reading: bytes available
  std::uint32_t allocated;     // bytes of buffer when it is pool memory
  std::uint8_t* input;         // compressed writing: the 32767-byte input buffer
  std::uint8_t* staging;       // compressed writing: one page body of stored bytes
  std::uint32_t staged;
  std::uint8_t* scratch;       // compressed output or gathered chunk
  std::uint32_t scratch_size;
  // Reading.
  std::uint32_t delivered;     // stream bytes handed out (or stored bytes consumed)
  std::uint32_t piece_page;    // current piece; 0 before the first
  std::uint16_t piece_slot;
  std::uint32_t piece_offset;  // bytes of the current piece consumed
  std::uint32_t piece_length;
  std::uint32_t run_left;      // pages left in the current run after piece_page
  std::uint32_t list_index;    // next page-list entry
  bool ended;
  std::uint32_t link_depth;    // links being followed by path resolution
  std::uint32_t listed_pages;  // directory listing: pages done
  std::uint16_t list_position; // directory listing: next index position
  bool listing;                // directory listing: a page is under way
  // Directory listing inside a numbered directory met by the listing: its
  // generations are listed in its place.
  bool generations;
  std::uint32_t generation_pages;
  std::uint16_t generation_position;
};

status_t writbuf(item_token* token, int final);
status_t readbuf(item_token* token);
// Copies up to n stream bytes straight from the pinned pages into `to`
// when the token's window is empty and the bytes need no expansion;
// *copied is 0 when they do (the caller then goes through readbuf).
status_t readdirect(item_token* token, std::uint8_t* to, std::uint32_t n, std::uint32_t& copied);
status_t retdata(open_store* os, open_node* node);
status_t mappage(item_token* token, std::uint32_t page, std::uint16_t slot, int final);
status_t grwplst(item_token* token);

// Sets a token up for writing or reading the node's contents, and frees what
// it allocated.
void start_writing(item_token* token);
void start_reading(item_token* token);
void finish_token(item_token* token);
// Frees the node's page-list controls and the list memory they own.
void drop_lists(open_store* os, open_node* node);

}  // namespace pages
