// The internal document as the output module sees it: the records the
// host's internal DOCUMENT destination hands out. In memory only; the
// module reads the fields named here and nothing else of the document.
//
// A document item is one table of the document. It is addressed by
// reference (type 7 items) in every call that names it:
//
//   path      the item's place in the document: a document path node
//             (output/directory.h path_node) whose text form, made with
//             the '\' separator, names the item in OM_IDOC_NEW_TABLE
//   store     0 until the item holds stored rows; the record sink that
//             fills the item is handed this field's address and sets it
//   sequence  the item's number in the document (1, 2, ...)
//   member    the member name under which the item's rows can be opened
//             as a data set (blank-padded, length in member_length)
#pragma once

#include <cstdint>

struct document_item {
  void* path;
  void* store;
  std::int32_t sequence;
  std::int16_t member_length;
  char member[32];
};
