// QIS.DATALINK: an ordered list of link records, each two short texts (a
// library reference and a member name) and one value word, appended with
// OM_ADD_LINK and read back in order with OM_GET_LINK through a cursor.
// Initialise, terminate and the reader methods accept every call and do
// nothing; the object never deletes itself.
//
// The records live in memory only (the object's pool, native pointers) and
// go with that pool; the texts handed out by OM_GET_LINK point into them.
#pragma once

#include <cstdint>

#include "data/dsuper.h"
#include "host/types.h"

namespace qis {

constexpr status_t ST_END_OF_LINKS = 0x801223E0;  // no link left to answer

constexpr std::int32_t LINK_TEXT_LENGTH = 32;

struct link_record {
  link_record* next;
  std::uint16_t libref_length;
  char libref[LINK_TEXT_LENGTH];  // KEY_LIBREF
  std::uint16_t member_length;
  char member[LINK_TEXT_LENGTH];  // KEY_MEMBER
  std::int32_t value;             // KEY_307
};

struct link_fields {
  link_record* first;
  link_record* cursor;  // the next link to answer
  link_record* last;
};

struct datalink_block {
  qis_block base;
  dsuper_fields super;
  link_fields link;
};

// Class-definition routine of QIS.DATALINK.
status_t qisdlnk(class_request* request);

}  // namespace qis
