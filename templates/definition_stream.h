// Restoring a template from a template store: OM_RESTORE loads the
// template's string table and reads its definition item "_def_"; each class
// of the template's chain reads its own section of that item in
// OM_RESTORE_YOURSELF, the base class's first. The layout of the base
// class's section is drawn at the top of definition_stream.cpp.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/persistence.h"

namespace qis {

// Tags of the base class's section.
constexpr std::uint16_t TAG_SKIP = 613;
constexpr std::uint16_t TAG_BOOL_VALUES = 105;
constexpr std::uint16_t TAG_BOOL_SET = 615;
constexpr std::uint16_t TAG_COUNTS = 628;
constexpr std::uint16_t TAG_ATTRIBUTES = 622;
constexpr std::uint16_t TAG_PARMBLOCKS = 623;
constexpr std::uint16_t TAG_CHILDREN = 144;
constexpr std::uint16_t TAG_CONDFMT_A = 630;
constexpr std::uint16_t TAG_CONDFMT_B = 631;
constexpr std::uint16_t TAG_SOURCE_LISTS = 1814;
constexpr std::uint16_t TAG_END = 614;  // ends every section

// Reads one class's section of the definition: each tag up to TAG_END goes
// to read_part(tag), which reads the part the tag opens and answers
// ST_BAD_STREAM for a tag the section does not hold. The first failure ends
// the section.
template <typename ReadPart>
status_t read_section_parts(tag_stream* stream, ReadPart read_part) {
  for (;;) {
    std::uint16_t tag = 0;
    if (status_t st = read_u16(stream, &tag); st_failed(st)) return st;
    if (tag == TAG_END) return ST_OK;
    if (status_t st = read_part(tag); st_failed(st)) return st;
  }
}

// Puts the n records of one array in front of a list, chained in array
// order (records of a section are allocated as one array per count).
template <typename Record>
void prepend_array(Record* records, std::uint32_t n, Record** head) {
  if (n == 0) return;
  for (std::uint32_t i = 0; i + 1 < n; ++i) records[i].next = &records[i + 1];
  records[n - 1].next = *head;
  *head = records;
}

// The keep-source switch in the session control block's first word: only
// with it on are the source-string pairs of a restored template kept.
constexpr std::uint32_t KEEP_SOURCE_SWITCH = 0x20000;

// OM_RESTORE (163): items 0 the item token of the template's directory,
// 1 the string manager, 2 the template path manager, 3 the template cache
// (its key travels on). Answers 0 or ST_BAD_STREAM (any other failure is
// logged first).
status_t tmpl_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items);
// OM_RESTORE_YOURSELF (184): items 0 the address of the tag_stream cursor,
// 1 the string table, 2 the template path manager, 3 the template cache.
// Reads the base class's section; the parent template is resolved and the
// indexes made over whatever was read, also when the section fails.
status_t tmpl_restore_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items);

}  // namespace qis
