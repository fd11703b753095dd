// qissrc: writes the source text of a stored template, the statements that
// would define it again, word by word to a writer object: the link
// statements of a chain of links that leads to it, then the define
// statement with its store option, the body (which the template writes
// itself) and the end statement.
#pragma once

#include <cstdint>

#include "host/status.h"

namespace qis {

// Controls among the words the writer receives (items of type int).
constexpr std::int32_t SOURCE_END_STATEMENT = -1;
constexpr std::int32_t SOURCE_FINISH = -2;
constexpr std::int32_t SOURCE_BODY_START = -3;
constexpr std::int32_t SOURCE_BODY_END = -4;
constexpr std::int32_t SOURCE_JOIN = -5;

// Flags of qissrc.
constexpr std::int32_t SOURCE_FOLLOW_LINKS = 1;
constexpr std::int32_t SOURCE_REPORT_READ_ONLY = 2;
constexpr std::int32_t SOURCE_FINISH_TEXT = 4;

// Most link statements written for one chain.
constexpr std::int32_t SOURCE_LINK_LIMIT = 32;

// owner: the task whose session is used; writer: the object receiving the
// text (OM_ADD); name: the template's name as stored; body_option: handed
// to the template's OM_WRITE_SOURCE; libref, member: counted buffers
// (native signed 16-bit length, then the characters; room for 8 and 32
// characters) or null, restricting the lookup on entry (a length of 0 means
// none) and receiving where it ended on return.
extern "C" status_t qissrc(void* owner, void* writer, const char* name, std::int32_t name_length,
                           std::int32_t body_option, void* libref, void* member, std::int32_t flags);

}  // namespace qis
