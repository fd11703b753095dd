// The stand-in host's temporary libraries, member options and the data
// sets of the internal document (host/document_data_sets.h):
//
//   xhlasn2 / xhldas2  library references assigned to an engine and a path
//                      for a while; the only engine is "KIVEDOC ", the
//                      internal document, whose path is the document's
//                      name and an item path ("KIVEDOC\Name#3")
//   xhopt / xyhpfre    option texts parsed into an open block; the one
//                      option known is DOC_SEQNO=n (a document item's
//                      number)
//   xoopen / xoclose   an open block whose library is of engine KIVEDOC
//                      opens the member of the document item DOC_SEQNO
//                      names (its member name must match) as a read-only
//                      data set; every other open block is an output data
//                      set (supervisor_formats.cpp)
//   OM_IDOC_WHERE      the internal document's subsetting: the rows of the
//                      item that the document's WHERE clause rejects leave
//                      the item's stored table. The clause is the host's
//                      (set_document_where); it is compiled and evaluated
//                      by kivfiltr (table 37), over the item's rows as a
//                      data set. Without a clause the item is left as it
//                      is; a clause that cannot be compiled or evaluated
//                      leaves the item with no rows, never unfiltered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/internal_document.h"
#include "host/types.h"

namespace platform {

class host;

// The WHERE clause the internal document applies on OM_IDOC_WHERE (empty:
// none).
void set_document_where(host& h, std::string clause);

// The internal document's OM_IDOC_WHERE over an item and the data set
// xoopen opened for it.
status_t apply_document_where(host& h, document_item* item, void* data_set);

// The table 203 open and close, for document members and output data sets.
status_t open_data_set_member(std::uint8_t* block, void** handle);
status_t close_data_set_member(void* handle);

// Library references assigned now, as "LIBREF ENGINE PATH" lines.
std::vector<std::string> assigned_libraries(host& h);

}  // namespace platform
