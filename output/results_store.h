// The results store: a session-private item store in which the output
// server records, for every node of the results tree, a directory with the
// node's description (a 60-byte extension record), the files each
// destination produced for it, and a page table that maps listing pages
// and graphs to nodes. The same events go to the results window as
// messages.
//
// Store layout (paths from the store root, separator '\'):
//   _pages_\_page_#n     page tables: "*l" of 100 32-bit entries
//   _glinks_\_graph_#n   graphs: "*c *c *c" library, catalog member, entry
//   _dslinks_\_ds_#n     data sets: "*c*c" name (library), member
//   _doclinks_\_document_#n  documents: "*c*c" two texts
//   NAME#n\...           one numbered directory per results node, below
//                        its parent's; an output reached by several
//                        destinations has a group directory NAME#n with one
//                        directory per destination inside
// Items of a node's directory: "_html_", "_rtf_", "_latex_", "_xml_",
// "_pdf_", "_pso_", "_pcl_", "_measured_", "_xls_", "_csv_", "_wml_",
// "_internal_document_", "_image_" (texts, "*c" each), "_tmpl_" (the
// output's template name), and the links "_ds_" and "_document_" ("*S",
// the path of a shared item).
//
// Node extension record (15 little-endian 32-bit words):
//    0 node flags            1 0               2 type: 1 folder, 2 output
//    3 results number        4 0               5 0
//    6 destination kind      7 kinds mask      8 listing marker (-2, folder
//    9 first page-table position (-999)        counter or -999)
//   10 last page-table position (-999)        11 0   12 0
//   13 node sequence number 14 image flag
//
// Page table: pairs of entries, {first page, last page} for a listing
// output and {-1, graph item number} for a graph; 50 pairs a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/object_records.h"
#include "host/types.h"
#include "output/directory.h"
#include "output/server.h"

namespace qis {

constexpr std::int32_t RESULTS_RECORD_WORDS = 15;
constexpr std::int32_t RESULTS_RECORD_BYTES = 60;
constexpr std::int32_t PAGE_ENTRIES = 100;
constexpr std::int32_t NO_PAGE = -999;
constexpr std::int32_t RESULTS_NAME_MAX = 256;  // longest stored name or text read back

// Extension-record words.
enum results_word : std::int32_t {
  RW_FLAGS = 0,
  RW_TYPE = 2,
  RW_NUMBER = 3,
  RW_KIND = 6,
  RW_KINDS = 7,
  RW_LISTING = 8,
  RW_FIRST = 9,
  RW_LAST = 10,
  RW_SEQUENCE = 13,
  RW_IMAGE = 14
};

// Node flags the results store keeps on path nodes and in records.
constexpr std::uint32_t RN_FOLDER_SENT = 0x100, RN_OUTPUT_SENT = 0x200, RN_GRAPH_BELOW = 0x40000,
                        RN_CLOSED = 0x80000, RN_RECORDED = 0x100000, RN_SPLIT = 0x200000, RN_GROUP = 0x400000,
                        RN_LISTING = 0x4000000;

// Destination kind of the listing.
constexpr std::uint32_t KIND_LISTING = 0x10;

// One per-destination directory of a node.
struct results_directory {
  std::uint32_t kind;
  void* token;
  std::int32_t number;
};

// The server's results store.
struct results_store {
  void* root;
  void* pages;
  void* glinks;
  void* dslinks;
  void* doclinks;
  std::int32_t entries;  // page-table entries written so far
  std::int32_t results_number;  // the last number given to a directory
  std::int32_t current_written;  // 1: the table being filled has its "_page_" item
};

struct graph_reference {
  char library[8];  // blank-padded
  std::uint16_t member_length;
  char member[32];
  std::uint16_t entry_length;
  char entry[32];
};

// Server hooks: made by the server's creation when the run mode asks for
// a results store, closed by its deletion.
status_t open_results_store(server_block* b);
void close_results_store(server_block* b);

// The server methods that feed the store.
status_t server_event(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
status_t server_node_output(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);
status_t server_node_closed(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items);

// Writes table as a "_page_" item: flags 2 makes a new numbered item
// (*number receives its number), flags 8 rewrites item *number; the table
// is reset to NO_PAGE afterwards.
status_t write_page(server_block* b, std::int32_t* table, std::int32_t* number, std::uint32_t flags);
// The page table numbered number: the current one, the cached one, or read
// into the cache; null when there is none (or it is damaged).
std::int32_t* getpage(server_block* b, std::int32_t number);
// The graph record of "_graph_" number of "_glinks_".
status_t getgraph(server_block* b, std::int32_t number, graph_reference* record);

// Extension-record words from and to their stored bytes.
void load_record(const std::uint8_t* bytes, std::int32_t* words);
void store_record(const std::int32_t* words, std::uint8_t* bytes);

// Reads an item's counted text ("i" then "*c"), bounded: a length below 0
// or above limit answers ST_DAMAGED_RESULTS.
status_t read_counted(void* item, std::string& out, std::int32_t limit = RESULTS_NAME_MAX);

constexpr status_t ST_DAMAGED_RESULTS = 0x80000805;  // a stored value that cannot be right

// Holds the server's instance lock (re-entrant for its holder) for a scope.
// Given the object and method id, it also traces "Entered." once the lock
// is held and "Exited." before it is let go, while the session's trace
// switch is on.
class server_lock {
 public:
  explicit server_lock(server_block* b);
  server_lock(server_block* b, void* object, std::int32_t id);
  ~server_lock();
  server_lock(const server_lock&) = delete;
  server_lock& operator=(const server_lock&) = delete;
  status_t status() const { return status_; }

 private:
  void trace(const char* text) const;
  server_block* b_;
  void* object_ = nullptr;
  std::int32_t id_ = 0;
  bool taken_ = false;
  status_t status_;
};

// The extension record of an open node directory; ST_DAMAGED_RESULTS when
// it is not the 60 bytes of one.
status_t read_node_record(void* token, std::int32_t* words);
status_t write_node_record(void* token, const std::int32_t* words);

// The folder delete-or-rename message (operation FOLDER_DELETED or
// FOLDER_RENAMED): the old path and its number (0: none), for a rename the
// new name with its number (0: none) and the new label, and the node's
// extension record (null: none).
constexpr std::int32_t FOLDER_DELETED = 2, FOLDER_RENAMED = 8;
status_t send_xam_dir_delren(std::int32_t operation, std::string_view path, std::int32_t number,
                             std::string_view new_name, std::int32_t new_number, std::string_view new_label,
                             const std::uint8_t* record);

}  // namespace qis
