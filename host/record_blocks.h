// The blocks the host's storage engine shares with the record module kivrecs
// for one open member of a data set: the host's record of the open, the
// engine's open block and file block, the record layer's handle, the
// member's shared block, and the requests of the record entries of table 329.
// All of them live in memory only and pass between kivrecs and the stand-in
// host; each field is named for what it holds, in the order of the host's
// layout (the offset in that layout is given beside it).
//
// The pinned page's control block is the block service's page_record
// (host/block_records.h): buffer, page lock, modified word, lock depths.
#pragma once

#include <cstdint>

#include "host/block_records.h"
#include "host/types.h"

struct where_node;

namespace host {

struct record_layer_handle;
struct engine_open_block;
struct engine_where_program;

// A record id in machine order as the handle keeps it; callers get the
// 8-byte big-endian form (supio/record_ids.h converts).
struct record_id {
  std::uint32_t page;       // 1-based; 0 for the two pseudo ids below
  std::uint16_t slot;       // 1-based
  std::uint8_t generation;  // slot generation byte
  std::uint8_t position;    // positioning byte
};
static_assert(sizeof(record_id) == 8);

// Positioning bytes: relation bytes 0 to 2 (read by id or number: this
// record, or the next one at or after it, or the next one after it), 3 to 5
// the same relations after a record-number-index lookup, 6 the id itself;
// and the characters of the sequential and index positions.
constexpr std::uint8_t POS_EQUAL = 0;
constexpr std::uint8_t POS_AT_OR_AFTER = 1;
constexpr std::uint8_t POS_AFTER = 2;
constexpr std::uint8_t POS_INDEX_AFTER = 3;
constexpr std::uint8_t POS_INDEX_EQUAL = 4;
constexpr std::uint8_t POS_INDEX_AT_OR_AFTER = 5;
constexpr std::uint8_t POS_EXACT = 6;
constexpr std::uint8_t POS_SEQUENCE = '3';
constexpr std::uint8_t POS_NOTED = '4';
constexpr std::uint8_t POS_NEXT = '5';
constexpr std::uint8_t POS_LAST = '6';
constexpr std::uint8_t POS_FIRST = '7';
constexpr std::uint8_t POS_PREVIOUS = '8';
constexpr std::uint8_t POS_INDEX_LOW = '[';
constexpr std::uint8_t POS_INDEX_HIGH = '\\';
constexpr std::uint8_t POS_PAST_END = ']';

// Pseudo ids of page 0.
constexpr std::uint16_t SLOT_BEFORE_FIRST = 1;
constexpr std::uint16_t SLOT_AFTER_LAST = 3;

// The caller's routine cells: cell 0 the get-next routine, cell 3 the
// add-next routine.
struct routine_cell_vector {
  routine cells[4];
};
constexpr unsigned CELL_GET_NEXT = 0;
constexpr unsigned CELL_ADD_NEXT = 3;

// The engine's routine cells and the member-set lock.
struct engine_file_block {
  routine regular_get_next;       // +0xd0
  std::int32_t debug_word;        // +0x370
  std::int32_t trace_level;       // +0x378: 1 writes the close's trace lines
  routine fast_get_next_deleted;  // +0x3b0 (yoegtnd)
  routine regular_add_next;       // +0x3bc
  routine fast_get_next;          // +0x3c0 (yoegtnf)
  routine fast_add_next;          // +0x3cc (yzradlf)
  host_lock member_set_lock;      // +0x424
};

// One entry of the record-number index: the page and the records counted on
// it.
struct number_index_entry {
  std::uint32_t page;
  std::uint16_t records;
  std::uint16_t reserved;
};

// A member's record transform.
struct transform_descriptor {
  std::int32_t slot_entry_size;  // +8
  std::int32_t key_width;        // +0x30: 4 or 8; also the prefix width of a stored header record
  std::int32_t suffix_width;     // +0x38: trailing bytes of a stored header record
  std::int32_t first_free;       // +0x50: offset of the free area of a new header-extension page
};

// The request of yzrtran (zeroed before use).
struct transform_request {
  void* handle_or_output;        // +0
  void* key;                     // +4
  std::uint8_t* output;          // +8: set by the host, 0 when nothing was transformed
  const std::uint8_t* input;     // +0xc
  std::int32_t length;           // +0x10: input length in, output length out
  std::int32_t kind;             // +0x14
  std::int32_t flags_or_length;  // +0x18
};
constexpr std::int32_t TRANSFORM_RECORD = 72;
constexpr std::int32_t TRANSFORM_TYPE3 = 264;
constexpr std::int32_t TRANSFORM_RELEASE_KEY = 32;
constexpr std::int32_t TRANSFORM_DECODE = 68;
constexpr std::int32_t TRANSFORM_PAGE = 136;
constexpr std::int32_t TRANSFORM_DECODE_HEADER = 260;
// Flags of a decode: the bytes are a header record's type word; the bytes
// are the header directory record.
constexpr std::int32_t TRANSFORM_TYPE_WORD = 0x2000;
constexpr std::int32_t TRANSFORM_DIRECTORY = 0x800000;
// Page flags B (+17) of a header-extension page whose bytes past the page
// header are stored encoded by the page transform (kind 136); the host
// hands out the decoded page as the page's transformed copy.
constexpr std::uint8_t PAGE_ENCODED = 0x40;

// The compression callback's request, inside the handle.
struct compression_request;
using compression_callback = status_t(compression_request*);
struct compression_request {
  std::int32_t length_in;          // +0
  std::int32_t length_out;         // +4
  const std::uint8_t* input;       // +8
  std::uint8_t* output;            // +0xc
  compression_callback* callback;  // +0x14 (handle +0x80)
  std::int32_t operation;          // +0x6c (handle +0xd8): 2 compress, 3 expand
};

// The member's shared block (one per member, every open of it shares it).
struct member_shared_block {
  std::uint32_t update_count;        // +8: wraps to 1, never 0
  std::uint32_t state;               // +0xc
  std::uint32_t options;             // +0x10
  std::uint8_t count_options;        // +0x12: 0x02 deleted records stay counted
  std::uint32_t record_length;       // +0x14
  std::uint32_t record_count;        // +0x18: UNKNOWN_COUNT when unknown
  std::uint32_t deleted_count;       // +0x1c
  std::uint32_t page_size;           // +0x34
  std::uint32_t sort_stamp;          // +0x38
  std::uint32_t first_page_records;  // +0x3c
  std::uint32_t first_other_page;    // +0x108 first record of a type other than 0 and "1"
  std::uint16_t first_other_slot;    // +0x10c
  std::uint32_t boundary_page;       // +0x110
  std::uint16_t boundary_slot;       // +0x114: also the bitmap slot count of bitmap pages
  std::uint32_t first_page;          // +0x118: 0 when the member has no record
  std::uint16_t first_slot;          // +0x11c
  std::uint32_t last_page;           // +0x120
  std::uint16_t last_slot;           // +0x124
  std::uint32_t first_add_page;      // +0x234
  std::uint16_t first_add_slot;
  std::int16_t slot_reserve;              // +0x1b2
  std::uint16_t positions_per_page;       // +0x1b6
  std::uint8_t read_options;              // +0x1be
  std::uint8_t constraints;               // +0x1d2
  std::uint8_t member_type;               // +0x1d4
  std::uint8_t alignment;                 // +0x1d3: locates the first record of a slotted page
  std::uint32_t records_per_page;         // +0x1e0
  std::int32_t adds_under_way;            // +0x1f8
  std::uint16_t last_filled_slots;        // +0x208
  std::uint8_t transform_flags;           // +0x20a
  std::uint32_t packed_bitmap_offset;     // +0x210
  std::uint32_t bitmap_page_offset;       // +0x218
  std::uint32_t bitmap_data_offset;       // +0x214: first record of a bitmap page
  std::int16_t header_page_count;         // +0x21c
  std::int16_t header_page_spare;         // +0x21e
  std::uint32_t* header_pages;            // +0x220, ascending
  std::int32_t* header_free;              // +0x224: free bytes of each header page
  std::int16_t type_count;                // +0x228: header type descriptors
  std::int16_t type_spare;                // +0x22a
  struct header_type_descriptor* types;   // +0x22c
  record_id directory_id;                 // +0x23c
  std::int32_t longest_header;            // +0x244
  std::int32_t header_records;            // +0x248
  std::int16_t types_in_use;              // +0x24c
  bool header_tables_loaded;              // the two tables hold the member's pages and types
  std::uint16_t type3_records;            // +0x1a4: header records of type -3
  std::uint32_t format_version;           // +4: low 10 bits
  std::int32_t open_count;                // file information block +0x70: opens of the member
  std::uint32_t page_before_last;         // +0x238
  number_index_entry previous_entry;      // +0x270
  number_index_entry current_entry;       // +0x278
  host_lock member_lock;                  // +0x280
  const transform_descriptor* transform;  // +0x2c0
  std::int32_t number_key_length;         // key length of the record-number index
  member_shared_block* linked;            // +0x350
  void* constraint_handle;                // +0x230: the member's constraint checking (null: none)
  std::uint8_t index_close_bits;          // +0x20b: 0x01 an open without indexes leaves them open
  std::uint64_t record_count64;           // +0x358
  std::uint64_t deleted_count64;          // +0x360
  std::uint32_t data_offset;              // page offset of the first record of a packed page
  std::uint32_t index_count;              // indexes of the member (engine index set +8)
  // The member's sort description, kept with its sort indicator (+0x38).
  std::uint16_t sort_attribute;   // +0x1ac
  std::int16_t sort_kind;         // +0x1ae: 2 sorted by the keys
  std::int32_t sort_key_count;    // +0x1b0
  const std::int16_t* sort_keys;  // +0x204: variable numbers (1-based), negative descending
  char sort_name[8];              // +0x2e4
  // The file's last page (+0xec): kept by the engine as it appends pages,
  // lowered by the record layer when it cuts empty pages off the file.
  std::uint32_t file_last_page;
  struct change_counters* changes;  // +0x200: the member's change counters (null: none kept)
  // Byte 0 of the block: the engine sets it while the member is open; the
  // record layer clears it when the member's last open closes.
  std::uint8_t in_use;  // +0
  host_pool* work_pool;  // +0x250: the member's work pool (0: none), deleted at the last close
  void* second_file;     // +0x2b8: a second block-I/O file of the member (0: none)
};

constexpr std::uint32_t UNKNOWN_COUNT = 0xFFFFFFFFu;

// Member state.
constexpr std::uint32_t MS_WRITE_OPEN = 0x01;
constexpr std::uint32_t MS_INDEX_WRITE_OPEN = 0x02;
constexpr std::uint32_t MS_DAMAGED = 0x04;
constexpr std::uint32_t MS_DAMAGED_INDEX = 0x08;
// Member options.
constexpr std::uint32_t MO_PACKED = 0x01;
constexpr std::uint32_t MO_CHANGE_UNDER_READER = 0x02;
constexpr std::uint32_t MO_NUMBERS = 0x10;
constexpr std::uint32_t MO_NUMBER_INDEX = 0x20;
constexpr std::uint32_t MO_DEFERRED_INDEX = 0xc0;
constexpr std::uint32_t MO_NUMBERING = 0xf0;
constexpr std::uint32_t MO_LOGGED_AREAS = 0x100;
constexpr std::uint32_t MO_SLOTS_WITH_FREE = 0x800;
constexpr std::uint32_t MO_FLUSHING_IDS = 0x80000;
// The engine's choice of page for a member of fixed-length records: bitmap
// pages (flags B 0x02, the deleted bitmap behind a slot directory) in place
// of packed ones.
constexpr std::uint32_t MO_BITMAP_PAGES = 0x1000;
// Count options (+0x12): deleted records stay in the record count and are
// counted in the deleted count.
constexpr std::uint8_t CO_DELETED_COUNTED = 0x02;
// Transform flags.
constexpr std::uint8_t TF_TRANSFORM = 0x20;
constexpr std::uint8_t TF_LOCATE_MODE = 0x08;
constexpr std::uint8_t TF_DIRECTORY_CHANGED = 0x02;
// Read options.
constexpr std::uint8_t RO_AUDIT = 0x08;
constexpr std::uint8_t RO_WHOLE = 0x01;

// The audit block of an open.
struct audit_block {
  std::uint32_t type;         // AUDIT_ADD, AUDIT_FAILED_ADD
  const std::uint8_t* image;  // the record
  status_t status;
};
constexpr std::uint32_t AUDIT_ADD = 0x20000001;
constexpr std::uint32_t AUDIT_FAILED_ADD = 0x30000001;

// The record layer's handle (one per open).
struct record_layer_handle {
  member_shared_block* shared;           // +4
  void* file;                            // +8: block-I/O file
  page_record* pinned;                   // +0xc: control block of the pinned page
  std::uint8_t* own_buffer;              // +0x10: 0 when records are handed out in place
  std::uint8_t* compression_buffer;      // +0x14
  // Record locking: the lock state the host keeps for the open, and its
  // list of locked records (null: the open keeps none, and then an open
  // with a record-lock level may not change records outside delete mode).
  std::uint32_t record_lock_state;       // +0x28
  void* record_locks;                    // +0x2c
  std::uint32_t identity;                // +0x30
  std::uint8_t* page_address;            // +0x38
  std::uint8_t* first_record;            // +0x3c: first record of a packed page
  std::uint8_t* bitmap;                  // +0x40
  std::uint32_t pinned_page;             // +0x44: 0 when none
  engine_file_block* file_block;         // +0x4c
  std::int32_t number;                   // +0x58: -1 when the count is unknown
  record_id current;                     // +0x5c
  record_id noted;                       // +0x64
  compression_request compression;       // +0x6c
  routine_cell_vector* cells;            // +0xdc
  std::uint32_t fast_offset;             // +0xe0
  std::uint32_t fast_next_slot;          // +0xe4
  std::uint32_t copy_mode;               // +0xe8
  std::uint16_t state;                   // +0xec
  std::uint16_t lock_bits;               // +0xee
  std::uint16_t record_lock_level;       // +0xf2
  std::uint32_t request_state;           // +0xf4 (+0xf6, +0xf7 are its high bytes)
  number_index_entry index_copy;         // +0xf8
  std::uint32_t index_count_copy;        // +0x100
  void* number_index;                    // +0x104
  engine_open_block* engine;             // +0x13c
  std::uint32_t cleared_by_add;          // +0x140
  void* constraint_handle;               // +0x1e0: the open's constraint checking (null: none)
  record_id saved;                       // +0x148
  std::uint16_t current_slot_copy;       // +0x14c
  std::uint8_t id_out[8];                // +0x150: big-endian current id for callers
  struct host_open_record* open_record;  // +0x15c
  void* add_request;                     // +0x160
  void* batch;                           // +0x174: batch block while a batch append runs
  std::uint8_t* page_buffer;             // +0x178
  std::uint32_t page_mode;               // +0x18c
  std::uint32_t count_limit;             // +0x190
  audit_block audit;                     // +0x1cc
  std::uint32_t pending_position;        // +0x1e4: next position of a pending run (0: none)
  struct header_record_state* header;    // +0x50: the header-record cursor (host-allocated)
  std::uint8_t* const* name_pages;       // +0x124: base addresses of the name-store pages
  std::int32_t name_page_count;
  const struct name_reference* variable_names;  // +0x128: one per variable
  std::uint8_t* work_map;                       // +0x1e8: work copy of the page's bitmap (host-sized)
  void* engine_private;                         // the engine's own record of the open
  std::uint32_t copy_length;                    // the open's copy descriptor: bytes of each record copied
  struct change_counters* changes;              // +0x54: the open's change counters (null: none kept)
  record_layer_handle* audit_handle;            // +0x194: the audit trail's handle (null: no audit trail)
  // The open's pool: the areas below come from it and go back to it at the
  // close, and so does the handle itself (0: the host frees them).
  host_pool* pool;                     // +0x34
  std::int32_t record_buffer_size;     // +0x198: own_buffer's size
  std::int32_t compression_size;       // +0x19c: compression_buffer's size
  std::int32_t work_map_size;          // work_map's size (page size - packed bitmap offset)
  void* heap_work;                     // +0x168: from the record layer's heap (yymheap)
  std::int32_t heap_work_size;
  std::uint8_t* private_page;          // +0x184: private page copy (0: none)
  std::int32_t private_page_size;      // +0x188
  const void* transform_key;           // +0x180: the key of the member's record transform for a private copy (0: none)
};
// Bytes of a block of change counters as the host allocates it.
constexpr std::uint32_t CHANGE_COUNTERS_SIZE = 36;
// The handle's size in the host's layout, as its pool gives it out.
constexpr std::uint32_t HANDLE_SIZE = 508;

// Layer state bits (+0xec).
constexpr std::uint16_t HS_FORCE_AT_CLOSE = 0x02;  // the open writes the member: its close forces it
constexpr std::uint16_t HS_WALK_PAGE = 0x10;
constexpr std::uint16_t HS_READ_PINNED = 0x20;
// The open keeps header records among its data records (as records of
// type "3"), removes its record locks at force and close, updates the
// member header at close, and adds plain records only where locate-mode
// adds are allowed.
constexpr std::uint16_t HS_CHANGES = 0x80;
constexpr std::uint16_t HS_DELETE_MODE = 0x200;
constexpr std::uint16_t HS_FORCE_PAGE = 0x400;  // the next update forces its page
constexpr std::uint16_t HS_ALLOCATING = 0x800;
constexpr std::uint16_t HS_COMPRESSION = 0x1000;
constexpr std::uint16_t HS_REPAIR = 0x2000;  // the open repairs what it reads (+0xed bit 0x20)
// Lock bits (+0xee).
constexpr std::uint16_t HL_PAGE_LOCK = 0x01;
constexpr std::uint16_t HL_MEMBER_LOCK = 0x02;
constexpr std::uint16_t HL_NO_MEMBER_LOCK = 0x04;
// Request state (+0xf4), with the bytes +0xf6 and +0xf7.
constexpr std::uint32_t RQ_HOST_READ = 0x04;
constexpr std::uint32_t RQ_SKIPPING = 0x10;
constexpr std::uint32_t RQ_AFTER_ADD = 0x400;
constexpr std::uint32_t RQ_SKIP = 0x800;
constexpr std::uint32_t RQ_ADD_PLAIN = 0x00080000;       // +0xf6 bit 0x08
constexpr std::uint32_t RQ_NO_CONSTRAINTS = 0x10000000;  // +0xf7 bit 0x10
constexpr std::uint32_t RQ_TRANSFORM_FLAGS = 0x0ff00000;
// Page mode (+0x18c).
constexpr std::uint32_t PM_PRIVATE_COPY = 0x02;
constexpr std::uint32_t PM_MANY = 0x10;
constexpr std::uint32_t PM_THREADED = 0x20;  // worker threads read the open

// The WHERE program the host compiles for an open: an array of comparison
// nodes, each testing one field of the raw record and naming its successor
// for a true and for a false outcome (successors point forward; one not
// below the node count ends the walk, and count + 1 marks the end of the
// whole program).
struct engine_where_program;
struct engine_where_node {
  std::uint8_t reserved0[12];     // 0
  engine_where_program* program;  // 12
  double constant;                // 16: numeric constant
  const double* in_doubles;       // 24: in_list numbers, one per entry
  const char* text;               // 28: character constant; in_list character entries
  std::int32_t case_number;       // 32
  const std::uint32_t* in_kinds;  // 36: in_list entry kinds
  std::int32_t offset;            // 40: field offset in the record
  std::int32_t field_length;      // 44
  std::int32_t text_length;       // 48: constant length; in_list entry width
  std::int32_t compare_length;    // 52: k of character variants 1 and 2
  std::int32_t reserved56;
  std::int32_t missing_code;     // 60
  std::int32_t next_true;        // 64
  std::int32_t next_false;       // 68
  const std::int32_t* in_codes;  // 72: in_list missing codes
  std::int32_t in_count;         // 76
  std::int32_t reserved80;
  std::int32_t state;   // 84: own index while live; -1 decided true, -2 decided false
  std::uint32_t flags;  // 88
};
// Node flags.
constexpr std::uint32_t EWN_IN_STORED = 0x01;
constexpr std::uint32_t EWN_IN_TRUNCATED = 0x02;
constexpr std::uint32_t EWN_REMOVING = 0x04;
constexpr std::uint32_t EWN_TRUE_CLEARS = 0x08;
constexpr std::uint32_t EWN_FALSE_SETS = 0x10;

struct engine_where_program {
  where_node* tree;               // 0: the tree it was built from
  engine_where_node* nodes;       // 4
  struct host_open_record* open;  // 8
  std::int32_t* prepare_word;     // 12
  std::int32_t trace_number;      // 16
  std::int32_t node_count;        // 20
  std::int32_t reserved24;
  std::int32_t evaluations;  // 28
  std::int32_t reserved32;
  std::int32_t prepare_test;    // 36
  std::int32_t start;           // 40
  std::int32_t default_result;  // 44
  std::uint32_t flags;          // 48
};
constexpr std::uint32_t WP_NONE_LATER = 0x01;
constexpr std::uint32_t WP_ALL_LATER = 0x02;
constexpr std::uint32_t WP_FALSE_ENDS = 0x04;
constexpr std::uint32_t WP_TRACE = 0x08;
constexpr std::uint32_t WP_REMOVED = 0x10;

// The open's index control block: the index file block it works on, whose
// update stamp follows the member's and whose force flag asks yziforc to
// write.
struct index_file_block {
  std::uint32_t update_stamp;  // +0x48
  std::uint16_t force_flag;    // +0x62
};
struct index_control_block {
  index_file_block* file;  // +8
};

// The engine's block of one open ("O604").
struct engine_open_block {
  char eye_catcher[4];                          // "O604"
  engine_file_block* file_block;                // +4
  std::uint32_t flags;                          // +8
  record_layer_handle* handle;                  // +0x18
  void* candidate_plan;                         // +0x28
  where_node* where_tree;                       // +0x30
  engine_where_program* program;                // +0x4c
  std::int32_t reads;                           // +0x90
  std::int32_t yield_interval;                  // +0x94
  void* index_cursor;                           // +0xac
  void* log;                                    // +0xc8
  struct index_control_block* index_control;    // +0x1c: the open's indexes (null: none)
  std::int32_t index_positions;                 // +0x8c: index positions held
  std::uint32_t record_length;                  // +0xe0
  std::uint8_t index_flags;                     // +0xf0: 0x80 reset the index state
  routine_cell_vector* cells;                   // +0x208
  std::uint32_t transfer_flags;                 // +0x20c: 0x02 many-record transfer asked by the engine
  std::uint32_t last_status;                    // the status yoerc recorded last
  char member_name[64];                         // +0x134: library, member name, type at +0x36
  struct index_key_structure* indexes;          // +0xb0: the member's indexes
  struct index_key_structure* deleted_indexes;  // +0xb4: indexes deleted since the open
  std::int32_t index_variables;                 // index set +4: variables (selects 16- or 32-bit numbers)
  std::uint32_t close_options;                  // +0xf8: 0x01 no header update
  std::uint8_t thread_options;                  // +0xf1: the host's; 0x20 clear marks the threaded read's request
};

// Engine flags of the close (+8).
constexpr std::uint32_t EF_NO_MEMBER_WORK = 0x01;
constexpr std::uint32_t EF_NO_SET_LOCK = 0x100;
constexpr std::uint32_t EF_INDEX_DEFINITIONS = 0x200;
constexpr std::uint32_t EF_CLOSED = 0x800;
constexpr std::uint32_t EF_DELETE_COMPANIONS = 0x2000;
constexpr std::int32_t CLOSE_FINAL = 0x01;
constexpr status_t RS_FINAL_IGNORED = 0x382f;
constexpr status_t RS_CLOSE_NOTE = 0x41f87c;

// Engine flags (+8).
constexpr std::uint32_t EF_INFO57 = 0x04;
constexpr std::uint32_t EF_WHERE = 0x80;
constexpr std::uint32_t EF_DELETED = 0x80000;

// The host's record of one open member.
struct host_open_record {
  std::uint8_t* record;         // +0x10
  // +0x40: one 12-byte descriptor per variable, its 16-bit flags at +8
  // (VF_ below); null when the host gives none.
  const std::uint8_t* variable_descriptors;
  std::uint32_t host_flags;     // +0x88: 0x02 the host asks for many-record put
  void* log;                    // +0x94
  host_open_record* audit_open;  // +0x258: the open of the member's audit trail (null: none)
  const std::uint32_t* library_reference;  // the member's library (its alias names it in messages)
  std::uint8_t options;         // +0x98: 0x04 no ids, no numbers
  engine_open_block* engine;    // +0xe8
  std::int64_t first_number;    // +0x25c: number of the first record to read
  std::int32_t variable_count;  // +0x114
};
constexpr std::uint8_t HO_NO_IDS = 0x04;
// Variable flags of a variable descriptor.
constexpr std::uint16_t VF_SIMPLE_INDEX = 0x0001;     // the variable has a simple index
constexpr std::uint16_t VF_COMPOSITE_KEY = 0x0002;    // it is a key of a composite index
constexpr std::uint16_t VF_ATTRIBUTE_4 = 0x0004;
constexpr std::uint16_t VF_ATTRIBUTE_8 = 0x0008;
constexpr std::uint16_t VF_ATTRIBUTE_10 = 0x0010;
constexpr std::uint16_t VF_IGNORE = 0x0100;
constexpr std::uint32_t VARIABLE_DESCRIPTOR_SIZE = 12;
// A variable descriptor: 32-bit offset of the field in the record (+0),
// 32-bit field length (+4), 16-bit flags (+8), 16-bit type (+10).
constexpr std::uint32_t VD_OFFSET = 0;
constexpr std::uint32_t VD_LENGTH = 4;
constexpr std::uint32_t VD_FLAGS = 8;
constexpr std::uint32_t VD_TYPE = 10;
constexpr std::uint16_t VT_NUMERIC = 1;
constexpr std::uint16_t VT_CHARACTER = 2;
constexpr std::uint32_t HO_MANY_PUT = 0x02;
constexpr std::uint32_t EF_MANY = 0x02;

// Requests of the many-record entries (38, 39).
struct many_record_request {
  host_open_record* open;  // +0
  std::uint8_t* address;   // +0xc: get out, the run; put in, the records (advanced)
  std::int32_t kind;       // +0x20: 106 qualification; get 1, 4, 9; put any other
  std::int64_t count;      // +0x24
};
constexpr std::int32_t MANY_QUALIFY = 106;

// The request of the batch-append bracket (entry 35).
struct batch_request {
  host_open_record* open;  // +0
  std::int32_t operation;  // +4: 1 begin, 2 end
  std::int64_t rejected;   // +8: out, grows by the records rejected
  // +0x10 to +0x27: how the appended records are sorted, compared with the
  // member's sort description at the end.
  char sort_name[8];              // +0x10
  std::int16_t sort_kind;         // +0x18: 2 sorted like the member
  std::uint16_t sort_attribute;   // +0x1a
  std::int32_t sort_key_count;    // +0x1c
  const std::int16_t* sort_keys;  // +0x20: variable numbers, negative descending
};
constexpr std::int32_t BATCH_BEGIN = 1;
constexpr std::int32_t BATCH_END = 2;
constexpr status_t RS_USE_SINGLE = 0x8000080b;

// The block of the batch's index pass (40 bytes in the host's layout,
// zeroed): the index to bring up to date and the appended records.
struct index_pass_block {
  engine_open_block* engine;         // +0
  struct index_key_structure* index;  // +4: the index list node of the pass
  std::uint8_t position;             // +0xf: re-reading the batch start: "7" empty member, else "3"
  std::uint32_t appended;            // +0x10: records appended
  record_id start;                   // the id the batch start was re-read from (page 0: none)
  char sort_name[8];                 // +0x14 to +0x27: the batch request's sort words
  std::int16_t sort_kind;
  std::uint16_t sort_attribute;
  std::int32_t sort_key_count;
  const std::int16_t* sort_keys;
};
constexpr status_t RS_NO_MORE_RANGES = 0x2103e;
// Records of a batch rejected by an index (a note).
constexpr status_t RS_INDEX_REJECTS = 0x21065;

// What a batch's begin saved for its end, and the reject counters the
// host's checks fill (kept by the handle, +0x174, while the batch runs).
struct batch_block {
  std::uint32_t flags;          // +0: BB_ below
  status_t last_message;        // +4: code of the last reject message queued (0: none)
  record_id last_id;            // +8: the member's last record id at begin
  record_id last_live;          // +0x10: the last live record before the batch; page 0 "7": none
  std::uint32_t record_count;   // +0x18: counts at begin
  std::uint32_t deleted_count;  // +0x1c
  std::int32_t last_checked;    // +0x20: position of the last index whose flag 0x04 is clear (0: none)
  std::int32_t index_rejects;   // +0x24: records the current index pass rejected (set by the host)
  std::int32_t other_rejects;   // +0x28: further records rejected (set by the host)
  std::uint8_t locate_flags;    // the member's locate-mode bit at begin
  std::int32_t constraint_count;  // +0x50: integrity constraints of the open (m)
  struct batch_constraint* constraint_slots;  // +0x54: m slots, in the same pool block after this one
};

// An integrity constraint as the host describes it; the record layer reads
// only its name, for the reject messages.
struct constraint_descriptor {
  std::int16_t name_length;  // +0x18
  char name[32];             // +0x1a
};
// The constraint checking of an open (what handle +0x1e0 points to): the
// number of its constraints comes first.
struct constraint_checking {
  std::int32_t count;
};
// What the host's checks of a batch found for one constraint (12 bytes in
// the host's layout); slots are used in order, a 0 descriptor ends them.
struct batch_constraint {
  std::int32_t rejected;                     // records the constraint rejected
  status_t status;                           // the status of its rejection
  const constraint_descriptor* descriptor;  // 0: no further slot in use
};
// Constraint rejections that the host reports with a message of its own,
// and the codes of those messages.
constexpr status_t CS_REJECT_CHECK = 0x80021082;
constexpr status_t CS_REJECT_REFERENCE = 0x800210a9;
constexpr status_t CS_MESSAGE_CHECK = 0x210a5;
constexpr status_t CS_MESSAGE_REFERENCE = 0x210aa;
// Records of a batch rejected by a constraint (a note).
constexpr status_t RS_CONSTRAINT_REJECTS = 0x21066;
constexpr std::uint32_t BB_FRESH_PAGE = 0x01;
constexpr std::uint32_t BB_LAST_CHECKED_PASS = 0x02;
constexpr std::uint32_t BB_DEBUG = 0x08;
// Index node flags (+0x2c): 0x04 the index checks nothing of the batch.
constexpr std::uint16_t IK_NO_CHECKS = 0x04;

// Requests of the add entries (5, 6, 14, 25).
struct record_add_request {
  host_open_record* open;  // +0
  const std::uint8_t* id;  // +8 out: big-endian id
  std::int64_t number;     // +0x10 out
  std::uint8_t add_flags;  // +0x1d: 0x01 add in the deleted state
};
constexpr std::uint8_t ADD_DELETED = 0x01;

// Requests of the read entries (8 to 11, 26, 27).
struct record_get_request {
  host_open_record* open;     // +0
  const std::uint8_t* id_in;  // +4: big-endian id given by the caller
  std::uint8_t* id_out;       // +8
  std::uint8_t* record;       // +0xc out
  std::int64_t number;        // +0x10
  std::uint32_t flags;        // +0x1c
  std::int32_t kind;          // +0x20
};
constexpr std::uint32_t GET_AT_OR_AFTER = 0x01;
constexpr std::uint32_t GET_AFTER = 0x02;
constexpr std::uint32_t GET_DELETED = 0x100;

// Get request kinds.
constexpr std::int32_t GET_FIRST = 1;
constexpr std::int32_t GET_BY_ID = 2;
constexpr std::int32_t GET_LAST = 3;
constexpr std::int32_t GET_BY_NUMBER = 4;
constexpr std::int32_t GET_NEXT = 5;
constexpr std::int32_t GET_SKIP = 6;
constexpr std::int32_t GET_PREVIOUS = 7;
constexpr std::int32_t GET_SEQUENCE = 9;
constexpr std::int32_t GET_NOTED = 11;
constexpr std::int32_t GET_SAVED = 101;
constexpr std::int32_t GET_EXACT = 102;
constexpr std::int32_t GET_INDEX_LOW = 103;
constexpr std::int32_t GET_INDEX_HIGH = 105;
constexpr std::int32_t GET_PAST_END = 107;

// Record-module statuses.
constexpr status_t RS_END = 0x801;
constexpr status_t RS_AFTER_LAST = 0x80000801;
constexpr status_t RS_BEFORE_FIRST = 0x8001c801;
constexpr status_t RS_POSITIONED_BEFORE_FIRST = 0x1c801;
constexpr status_t RS_NOT_SUPPORTED = 0x8041f80b;
constexpr status_t RS_OUT_OF_RANGE = 0x8041f80f;
constexpr status_t RS_NO_SHARED_BLOCK = 0x8041f81a;
constexpr status_t RS_DAMAGED = 0x80421040;
constexpr status_t RS_NO_TRANSFORM_OUTPUT = 0x80421010;
constexpr status_t RS_LIMIT_KEY_WIDTH = 0x8001f8d1;
constexpr status_t RS_LIMIT_INDEXES = 0x8001f8cc;
constexpr status_t RS_LIMIT_NOTE = 0x1f8cc;
constexpr status_t RS_UNKNOWN_COUNT = 0x8001f8ce;
constexpr status_t RS_UNKNOWN_KIND = 0x8002103c;
constexpr status_t RS_LOCK_REFUSED = 0x80003010;
constexpr status_t RS_REJECTED = 0x81f804;
constexpr status_t RS_DELIVERED_DELETED = 0x8210bc;
constexpr status_t RS_TOO_LONG = 0x80c1f817;
constexpr status_t RS_STORE_UNCOMPRESSED = 0x1f817;
// Statuses of the storage engine.
constexpr status_t SE_DELETED_RECORD = 0x8001f831;
constexpr status_t SE_BAD_ID = 0x8001f80f;
constexpr status_t SE_DAMAGED_PAGE = 0x8001f853;
constexpr status_t SE_FULL = 0x8001f83a;
// A status with this bit set still delivers its record.
constexpr status_t RS_DELIVERS = 0x800000;

// Header records: typed records beside the data records, on the member
// header page (page 1, from slot 4, up to the boundary id) and on
// header-extension pages (page flags B 0x04). One descriptor per type with
// the lowest and highest id of that type seen so far (generation 0).
struct header_type_descriptor {
  std::int32_t type;  // 0
  record_id first;    // 4: page 0 when unknown
  record_id last;     // 12
};

// The per-open cursor of the header-record service (80 bytes in the host's
// layout; offsets beside the fields).
struct header_record_state {
  std::uint32_t page;            // 0: header page pinned by the service (0: none)
  page_record* pinned;           // 4
  std::uint8_t* buffer;          // 8
  record_id current;             // 12: page, slot, generation, positioning byte
  std::int32_t current_type;     // 20
  std::int32_t pointed_type;     // 24
  std::int32_t add_type;         // 28
  std::int32_t descriptor;       // 32: index of the current descriptor (-1: none)
  void* registration;            // 36
  std::uint16_t flags;           // 40
  record_id pointed;             // 44: its position byte is the cursor's position kind
  std::uint8_t* work;            // 52: working copy of the pinned page
  std::uint32_t work_length;     // 56
  std::uint8_t* caller_buffer;   // 60 (kept by HDR_INIT)
  std::uint32_t caller_size;     // 64 (kept)
  std::uint8_t* space;           // 68: record space of the last add, record of the last next
  std::uint8_t* private_buffer;  // 72 (kept)
  std::uint32_t private_size;    // 76 (kept)
  // The decoded copy of the record HDR_NEXT handed out for a member whose
  // records pass through a transform (0: none), which HDR_UPDATE_LATER
  // encodes back into the record's slot.
  std::uint8_t* handed_out;
  std::int32_t handed_length;
};
// Cursor flags (+40).
constexpr std::uint16_t HC_EVERY_TYPE = 0x01;
constexpr std::uint16_t HC_ALL_TYPES_POINT = 0x02;
constexpr std::uint16_t HC_POINT_PENDING = 0x04;
constexpr std::uint16_t HC_FOUND_AT_POINT = 0x08;
constexpr std::uint16_t HC_POINT_TO_ID = 0x10;
constexpr std::uint16_t HC_REBUILD = 0x20;
constexpr std::uint16_t HC_PAGE_LOCKED = 0x40;

// The request of yzrhset (entry 31), zeroed before each use.
struct header_record_request {
  host_open_record* open;  // 0
  std::uint8_t* id;        // 4: big-endian id (NOTE out, POINT in); UPDATE_LATER: force
  std::uint8_t* record;    // 8: ADD in, NEXT out; UPDATE_LATER: release
  std::int32_t type;       // 12
  std::int32_t length;     // 16: without the type word and the 8 trailing bytes
  std::uint16_t code;      // 20
  std::uint16_t sub_code;  // 22
  std::uint32_t unused;    // 24
};
constexpr std::uint16_t HDR_INIT = 1;
constexpr std::uint16_t HDR_TERM = 2;
constexpr std::uint16_t HDR_ADD = 3;
constexpr std::uint16_t HDR_DELETE = 4;
constexpr std::uint16_t HDR_NEXT = 5;
constexpr std::uint16_t HDR_NOTE = 6;
constexpr std::uint16_t HDR_POINT = 7;
constexpr std::uint16_t HDR_LOAD_DIRECTORY = 11;
constexpr std::uint16_t HDR_REGISTER = 12;
constexpr std::uint16_t HDR_SAVE_DIRECTORY = 13;
constexpr std::uint16_t HDR_UPDATE_LATER = 14;
constexpr std::uint16_t HDR_SUB_BEFORE_FIRST = 0x0001;
constexpr std::uint16_t HDR_SUB_REUSE = 0x0010;
constexpr std::uint16_t HDR_SUB_IN_PLACE = 0x0040;
constexpr std::int32_t HDR_ALL_TYPES = -2048;
constexpr std::int32_t HDR_DIRECTORY_TYPE = -1024;
constexpr std::int32_t HDR_CONTINUATION_TYPE = -1025;
constexpr std::int32_t HDR_INDEX_METADATA_TYPE = -6;
constexpr std::int32_t HDR_LONGEST_CALLER_RECORD = 1988;
// Handle state and request state bits of the service.
constexpr std::uint16_t HS_LOCK_PAGES = 0x04;
constexpr std::uint32_t RQ_HEADERS_ON = 0x01;
constexpr std::uint32_t RQ_HEADER_BUFFER = 0x02;
constexpr std::uint32_t RQ_HEADER_CHANGED = 0x400;
constexpr std::uint32_t RQ_CLOSING = 0x2000;
// The handle's references to the member's shared areas are only to be
// forgotten at its close.
constexpr std::uint32_t RQ_SHARED_REFERENCES = 0x1000;
// Member format versions above this one keep header records.
constexpr std::uint32_t HEADER_FORMAT_VERSION = 200;
constexpr status_t RS_BAD_CODE = 0x80003815;
constexpr status_t RS_FORMAT = 0x8041f80d;
constexpr status_t RS_SECOND_STATE = 0x8042100f;
constexpr status_t RS_INCONSISTENT = 0x80421010;
constexpr status_t RS_DELETED = 0x8041f831;

// Index definitions as the engine keeps them for an open (XIKEYSTR) and as
// the record module hands them back from the index metadata records
// (XIKDEF_PL).
struct index_attributes {
  std::uint16_t attribute_a;  // +0x96
  std::uint16_t attribute_b;  // +0xaa
};
struct index_descriptor {
  const index_attributes* attributes;  // +0x14
  std::uint32_t id;                    // +0x1c
};
struct index_key_structure {
  index_key_structure* next;     // 0
  char name[32];                 // 8
  std::int16_t name_length;      // 0x28
  std::uint16_t flags;           // 0x2c
  std::uint16_t state;           // 0x2e: 0x01 new, 0x02 changed
  std::int32_t key_count;        // 0x34
  index_descriptor* descriptor;  // 0x38
  const std::int32_t* keys;      // 0x44 + 8i: key variable numbers (1-based)
};
constexpr std::uint16_t IK_NEW = 0x01;
constexpr std::uint16_t IK_CHANGED = 0x02;
struct index_definition {
  const char* name;           // 0: the index's name, or its variable's (0: not located)
  index_definition* next;     // 4
  std::uint32_t zero;         // 8
  std::int32_t* keys;         // 12: key_count key variable numbers
  std::uint16_t flags;        // 16
  std::uint16_t attribute_a;  // 18
  std::int32_t key_count;     // 20
  std::uint16_t name_length;  // 24
  std::uint16_t attribute_b;  // 26
  std::uint32_t id;           // 28
};
// The request of yzrgimd.
struct index_metadata_request {
  host_open_record* open;       // 0
  std::int16_t drop_composite;  // 4
  std::int16_t mode;            // 6: 0 read, else rewrite the ids
  index_definition** list;      // 8
};
// A name in the member's name store: page index and offset into it.
struct name_reference {
  std::int16_t page;
  std::int16_t offset;
  std::uint16_t length;
};
constexpr std::int32_t INDEX_NAME_MAX = 32;
constexpr status_t RS_NO_SIMPLE_INDEX = 0x80021042;
constexpr status_t RS_NO_COMPOSITE_INDEX = 0x80021043;
constexpr status_t RS_BAD_DELETED_CHAIN = 0x80421036;
constexpr std::uint32_t EF_INDEXES_CHANGED = 0x400;
// Reads may copy a subset of each record (read options), when the open's
// copy mode (+0xe8) has both of these bits.
constexpr std::uint8_t RO_SUBSET = 0x04;
constexpr std::uint32_t CM_SUBSET = 0x10000008;

// Change counters of a member or an open.
struct change_counters {
  std::uint32_t rewrites;  // +0x18: records rewritten in place
};

}  // namespace host
