// QIS.OBJECTSTORE: the directory tree of item stores shown as a tree of
// objects. A node stands for one directory of a store, for a link, or for a
// whole store; nodes are made lazily while the tree is browsed. The parent
// class COLLECTION.TREE keeps the tree part of the node block.
//
// Layout under a node (item-store kinds: 1 store, 4 directory, 16 item, 64
// link):
//   the node's own entry   a directory in its parent's directory (by name
//                          and generation), a link whose target is the
//                          node's translated name, or a whole store (by its
//                          store path) or a directory under an outside token
//   "_label_"              item: u32 length, then the label bytes; used when
//                          the node's extension record has word 2 == 0,
//                          otherwise the directory's own label attribute
//   "_type_"               item: the reference of the object stored under
//                          the node: u16 tag 143, (pad to 4) u32 length,
//                          family bytes, (pad to 2) u16 tag 138, (pad to 4)
//                          u32 length, class bytes; read only here
//   other entries          the node's children
//
// node_extension_record (the extension text of an entry, read as
// little-endian 32-bit words; shorter texts read as zero-filled):
//   byte 8   u32  visibility flags: 0x100 hidden; 1 and 2 select which
//                 directories a listing shows; bit 1 (value 2) is the
//                 "extension flag": such a node is not listed further
//   byte 12  u32  sequence id
#pragma once

#include <cstdint>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/tree_collection.h"
#include "host/types.h"

namespace qis {

namespace objstore {

// Node flags.
constexpr std::uint32_t NODE_LEAF_HINT = 0x1;
constexpr std::uint32_t NODE_UNSTORED = 0x2;
constexpr std::uint32_t NODE_ATTACHED = 0x4;
constexpr std::uint32_t NODE_BOUND = 0x8;
constexpr std::uint32_t NODE_STORE_ROOT = 0x10;
constexpr std::uint32_t NODE_LINK = 0x40;

// Smallest extension record kept by a node.
constexpr std::uint32_t EXTENSION_MIN = 24;
// Longest label, family or type text taken from a store.
constexpr std::uint32_t TEXT_LIMIT = 256;
// Longest family or class name of a stored object reference.
constexpr std::uint32_t NAME_LIMIT = 32;

}  // namespace objstore

// A text owned by the node (from the node's pool; null when empty).
struct node_text {
  std::uint16_t length;
  char* text;
};

// The node block: the tree part of COLLECTION.TREE, then the class's own
// fields.
struct object_store_node {
  host::tree_part tree;
  node_text name;
  node_text translated_name;  // bind's second text or a link's target
  node_text label;
  node_text family;           // capitalised
  node_text type;             // capitalised
  node_text store_path;
  void* outside_dir_token;
  void* store_root_token;
  void* dir_token;
  void* item_token;
  std::int32_t id;            // generation number in the parent directory
  double modified;
  double created;
  node_text modified_text;
  node_text created_text;
  double size;
  node_text size_text;
  node_text path_text;        // the last OM_PATHNAME answer
  std::uint32_t flags;
  std::int32_t node_type;     // -1 none
  std::int32_t node_id;       // -1 none
  std::uint8_t* extension;    // null when none
  std::uint32_t extension_size;
  std::int32_t open_depth;    // OM_OPEN_TOK calls not yet closed: tokens close with the last
  host_pool* pool;            // where the node's texts live
  void* task;
};

// The node block of an object of the class (or of a class derived from it).
object_store_node* node_of(void* object);

// Class-definition routine of QIS.OBJECTSTORE.
status_t qisobjs(class_request* request);

// Word 2 (visibility flags) and word 3 (sequence id) of a node's extension
// record; 0 without one.
std::uint32_t extension_flags(const object_store_node* n);
std::uint32_t extension_sequence(const object_store_node* n);

// The indexed node of (node type, node id) whose position, flags value and
// sequence match (0: any); null when none. Node ids below 0 find nothing.
void* lookup_index(std::int32_t node_type, std::int32_t node_id, std::int32_t position, std::uint32_t flags,
                   std::uint32_t sequence, class_record* cls);

// Methods.
method_function new_node, delete_node, bind, unbind, attach, detach, open_tok, close_tok, persist, restore,
    setget, open_child, close, read_next_child, make_children, rename, pathname, set_index, remove_index,
    resolve_index, dump;

namespace objstore {

// Shared helpers of the class's sources.
argument_item* find(std::int32_t count, argument_item* items, std::int32_t key);
bool flag_of(std::int32_t count, argument_item* items, std::int32_t key, bool otherwise);
// Replaces a node text by a copy of text (empty: cleared).
status_t set_text(object_store_node* n, node_text& field, const char* text, std::int32_t length);
void clear_text(object_store_node* n, node_text& field);
// Sends a method to an object from its own class down.
status_t send(void* object, std::int32_t id, std::int32_t count, argument_item* items);
// The nodes's parent node, or null.
inline void* parent_of(const object_store_node* n) { return n->tree.parent; }
// A node opens under its parent node's directory.
bool opens_under_parent(const object_store_node* n);

}  // namespace objstore

}  // namespace qis
