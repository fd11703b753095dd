// Path nodes and the results directory QIS.DIRECTORY.
//
// A path_node is one element of a path: a folder or leaf of the results tree,
// an element of a select or exclude path, or an element of a document path.
// Nodes are linked four ways: parent (up), child (the next node on the
// current path), root (the tree's first node; a root points to itself). The
// child links form one chain from a root to the tree's cursor: adding a
// folder moves the cursor into it, adding a leaf leaves it where it is.
//
// A node is one block from its creator's pool: the record below, then the
// name bytes, a NUL, the label bytes and a NUL. The record lives only in
// memory and passes only between this module and its callers.
#pragma once

#include <cstdint>
#include <span>

#include "host/object_system.h"
#include "host/types.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

// Node flags.
constexpr std::uint32_t NODE_HIDDEN = 0x1;    // skipped when printing, climbing, comparing
constexpr std::uint32_t NODE_LEAF = 0x2;      // never becomes the cursor
constexpr std::uint32_t NODE_LABELLED = 0x4;  // the node or an ancestor has a label or word B
constexpr std::uint32_t NODE_NUMBERED = 0x8;  // the node or an ancestor has a nonzero number
constexpr std::uint32_t NODE_GROUP = 0x10;    // group folder
constexpr std::uint32_t NODE_DATED = 0x20;    // the date-time was given at the add
constexpr std::uint32_t NODE_GROUP_2 = 0x40;
constexpr std::uint32_t NODE_292_ON = 0x400;
constexpr std::uint32_t NODE_BY_GROUP = 0x1000;
constexpr std::uint32_t NODE_CONTENTS = 0x2000;
constexpr std::uint32_t NODE_292_OFF = 0x4000;
constexpr std::uint32_t NODE_RUN_LABEL = 0x800000;
constexpr std::uint32_t NODE_SUB_OUTPUT = 0x2000000;  // the parent's child link is never touched

// Longest name a node takes without complaint.
constexpr std::int32_t NODE_NAME_MAX = 32;

struct path_node {
  double date_time;          // when made; a document path keeps the name capacity here
  path_node* parent;         // 0 for a root
  path_node* child;          // the next node on the current path, 0 at its end
  path_node* root;           // a root points to itself
  std::uint32_t word_a;      // kept for the creator
  std::uint32_t word_b;      // kept for the creator; nonzero counts as a label
  text_handle text_id;       // printed in angle brackets when asked for
  void* attached;            // an object the node owns: deleted with it
  std::uint32_t store_word;  // results-store words
  void* directory_token;     // document paths: the 100-byte extension block
  void* group_token;
  host_pool* pool;  // where the node came from
  std::int32_t destination_count;
  std::uint32_t store_word2;
  void* destination_entries;  // 12 bytes each
  std::int32_t first_page;
  std::int32_t sequence;  // session-wide, from the directory; 0 otherwise
  std::uint32_t store_word3;
  std::int32_t number;      // selection: occurrences still to count; document: node number
  std::int32_t occurrence;  // the n of name#n
  std::int32_t folder_message;
  std::int32_t name_length;
  std::int32_t label_length;
  std::int32_t length;
  std::uint32_t flags;
  std::int16_t kind;     // 1 folder, 2 output
  std::int16_t depth;    // 1 for a root
  std::int16_t quoting;  // 1 when the name is not a plain name
  std::int32_t doc_copy;
  std::int32_t image;
  // Leaves (and closed folders) below that still name this node as their
  // parent. A folder closed while it holds any is announced and unlinked
  // but kept until its last holder goes, so that an open output's path
  // never climbs through freed memory.
  std::int32_t holds;
  std::int32_t closed;  // 1 once announced closed while held

  char* name() { return reinterpret_cast<char*>(this + 1); }
  const char* name() const { return reinterpret_cast<const char*>(this + 1); }
  char* label() { return name() + name_length + 1; }
  const char* label() const { return name() + name_length + 1; }
};

// 1 when the text is a plain name: a letter or '_' first, then letters,
// digits and '_' (by the host's character classes).
bool plain_name(const char* text, std::int32_t length);

// Rows of the rename table: a host procedure with the output names that
// select and exclude lists may give by another name. Both kinds of row start
// with a name and its length + 1, as lookup reads them.
struct lookup_row {
  const char* name;
  std::int32_t length;  // counts the NUL
};
struct rename_output_row {
  lookup_row output;
  const char* alternative;
  std::int32_t alternative_length;  // counts the NUL
};
struct rename_procedure_row {
  lookup_row procedure;
  const rename_output_row* outputs;  // sorted by output name, case-blind
  std::int32_t output_count;
};

// The rename table in use (sorted by procedure name, case-blind).
std::span<const rename_procedure_row> rename_table();

extern "C" {

// Makes a node under the node in *cell (0: a new root) and stores it in
// *cell. The name loses its trailing blanks; empty: ST_BAD_NAME and no node;
// longer than NODE_NAME_MAX: the node is made with the whole name and
// ST_BAD_NAME answered. ST_NO_MEMORY leaves the cell as it was.
status_t qisaddp(path_node** cell, host_pool* pool, std::int32_t number, const char* name,
                 std::int32_t name_length, std::uint32_t word_a, const char* label, std::int32_t label_length,
                 std::uint32_t word_b, std::uint32_t flags);

// Deletes the node in *cell, every node below it on the current path (the
// innermost first) and their attached objects; clears *cell. With a server,
// the server is told of each node closed.
status_t qisdelp(path_node** cell, void* server);

// The current path of node's tree as text (NUL-terminated, in one block from
// pool; *length_out excludes the NUL). Mode 0 names, 1 labels where present,
// 2 names after a leading separator. With use_texts and a string manager,
// a node's text id is printed as <text>.
status_t qisforp(path_node* node, host_pool* pool, std::int32_t mode, char separator, std::int32_t use_texts,
                 void* manager, char** text_out, std::int32_t* length_out);

// The nearest ancestor of node that is not hidden, or 0.
path_node* qisparp(path_node* node);

// 1 when selection path a (its last node) matches the end of path b, else 0.
// step_name: a 16-bit length and the characters (or null) for the rename
// table; note nonzero reports a match found through it.
std::int32_t qiseqp(path_node* a, path_node* b, std::int32_t occurrences, const void* step_name,
                    std::int32_t note);

// Binary search of rows sorted case-blind by the lookup_row each begins
// with: the row index of key, or -1.
std::int32_t lookup(const char* key, std::int32_t key_length, const void* table, std::int32_t rows,
                    std::int32_t row_size);

}  // extern "C"

// QIS.DIRECTORY: the cursor over a results tree. Its module block after the
// QIS.QIS part.
struct directory_block {
  qis_block base;
  path_node** current_cell;  // the owner's current-node cell (KEY_ADDRESS)
  void* string_manager;      // KEY_STRING_MANAGER
  host_pool* pool;           // where the directory's nodes come from
  path_node* own_cell;       // the cell used when the owner gives none
};

// OM_ADD to a directory for a node of the producing step: items hold a
// KEY_NODE item that receives the node. A destination that refuses the
// node's announcement does not undo the node: the refusal is logged and the
// step goes on with the node (the destination simply did not take it).
// Other failures, the names' among them, are answered as they are.
status_t add_step_node(void* directory, std::int32_t count, argument_item* items);

// Class-definition routine of QIS.DIRECTORY (family "qis", class
// "directory").
status_t qisdir(class_request* request);

}  // namespace qis
