// Store and style listings: OM_LIST and OM_LIST_ALL of the template path
// manager (QIS.OS_MANAGER, templates/os_manager.h) walk a template store, or
// one directory of it, and turn what they find into the output table
// "Stats", into records added to a caller's collection, or into template
// source text; qistyl collects the names of the styles kept under "\Styles"
// in every template store of every assigned library.
#pragma once

#include <cstdint>

#include "data/rows.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "runtime/string_manager.h"
#include "templates/template_store.h"

namespace qis {

// Optional columns of the "Stats" table (KEY_LIST_COLUMNS bits).
constexpr std::int32_t LIST_SYMLINK = 1, LIST_LABEL = 2, LIST_SIZE = 4, LIST_CREATED = 8;

// Sort keys (KEY_SORT); a negative value sorts descending, anything else
// sorts by path.
constexpr std::int32_t SORT_PATH = 0, SORT_LINK = 1, SORT_LABEL = 2, SORT_SIZE = 4, SORT_CREATED = 8,
                       SORT_TYPE = 16;

// Room of a row's type text: a class name is cut to 11 characters and kept
// NUL-terminated.
constexpr std::int32_t LISTING_TYPE_ROOM = 12;

// One listed directory, template or link, from the listing's pool. The
// columns of the "Stats" table read the fields by their offsets; the three
// counted texts point into the same pool.
struct listing_row {
  double created;
  counted_text_source path;   // full path without its leading '\', '\' as '.'
  counted_text_source link;   // a link's target without its leading '\'; length 0 otherwise
  counted_text_source label;  // without trailing blanks
  counted_text_source type;   // points at type_text
  std::uint32_t size;         // a template: the summed lengths of its own items
  std::int32_t sequence;      // Obs: 1, 2 ... in listing order
  char type_text[LISTING_TYPE_ROOM];  // "Dir", "Link" or the template's class name
};

// What a listing adds to a caller's collection (KEY_LIST_COLLECTION), one
// per row, from the collection's pool.
struct listing_record {
  text_handle path;
  double created;
  char type[LISTING_TYPE_ROOM];  // the first 12 bytes of the type text
  path_entry store;              // the listed store's entry; its store token is null
};

// One element of qistyl's answer, from the task context's pool: the name's
// length and its characters, followed by a NUL.
struct style_name {
  std::int32_t length;
  std::int32_t unused;
  const char* name;
};

// Methods of QIS.OS_MANAGER (bound by qisosm).
status_t osm_list(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items);
status_t osm_list_all(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);

// The distinct names of the styles under "\Styles" of every template store
// of every assigned library. *names_out (null for none) and the names come
// from the pool of task (the host's default pool without one). Answers 0, or
// the first failure met; a store that cannot be read is passed over.
extern "C" status_t qistyl(void* task, style_name** names_out, std::int32_t* count_out);

}  // namespace qis
