// Paths: parsing, lookup one component at a time, links, and the message
// substitution values of the item store.
#pragma once

#include <string>

#include "itemstore/directories.h"

namespace pages {

// pathxst / pathprs flags.
constexpr std::uint32_t PATH_READ = 0x1;
constexpr std::uint32_t PATH_WRITE = 0x2;
constexpr std::uint32_t PATH_CREATE = 0x8;
constexpr std::uint32_t PATH_NO_REPLACE = 0x80000;
constexpr std::uint32_t PATH_KEEP_PAGE = 0x1000;
constexpr std::uint32_t PATH_GENERATIONS = 0x100000;
constexpr std::uint32_t PATH_LINK_TEXT = 0x200000;
constexpr std::uint32_t PATH_FOLLOW = 0x800000;
constexpr std::uint32_t PATH_INNER = 0x80000000;

// Resolves a whole path from *node; on return *node is the last node reached
// and text/length describe the last component. length < 0: NUL-terminated.
status_t pathprs(item_token* token, const char** text, std::int32_t* length, std::int32_t* number,
                 std::uint32_t kind, std::uint32_t flags, open_node** node);
// With names that may carry a generation: the number after the last marker
// ('#') of a component of 3 or more characters (not in first position), with
// *name_length the text before it; 0 and the whole length otherwise.
std::int32_t generation_suffix(const open_store* os, const char* text, std::int32_t n, std::int32_t* name_length);
// Resolves one component under *node (null: the pseudo-node above the root).
status_t pathxst(item_token* token, const char* name, std::int32_t length, std::int32_t number,
                 std::uint32_t kind, std::uint32_t flags, open_node** node);
// The separator of a store's paths ('\\' unless the store names another).
inline char path_separator(const open_store* os) { return os->separator != 0 ? os->separator : '\\'; }
// What the leading separators of a path were taken as.
enum class path_start {
  relative,   // none: the path goes on from where it was
  parent,     // two: up to the parent
  root,       // one: the store's root
  no_parent,  // two, with no node to go up from (nothing moved)
};
// Steps over a path's leading separators from *at: two go up to the parent
// of *at, one to the store's root (resolved with root_flags; its failure is
// answered). text and length then describe the rest of the path.
status_t leading_step(item_token* token, std::uint32_t root_flags, open_node** at, const char** text,
                      std::int32_t* length, path_start* start);
// Reads a link's target text (from the image's inline area, its one piece or
// its stored stream) into the opening's link buffer, zero-terminated.
status_t link_text(open_store* os, const std::uint8_t* image);
// Substitution values for the message of the status about to be returned.
status_t pathsub(open_store* os, int mode, open_node* first, open_node* second, std::uint32_t kind,
                 const char* name, std::int32_t name_length, std::int32_t number, std::int32_t message);
// The path text of a node ("\" for the root whatever the separator).
std::string node_path(const open_store* os, const open_node* node);

}  // namespace pages
