// Data sets and observations, host table 203: open and close, variable
// lookup and the WHERE stack of an open file.
#pragma once

#include <cstdint>

#include "host/open_data_sets.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"
#include "host/where_stack.h"

namespace host {

// Closes a data set opened by xoopen.
KIV_STUB(tables::DATA_SETS, 11, status_t, xoclose, (void* handle), (handle))

// Opens a data set from a 652-byte open block (library at 0, member length
// at 20, member at 22, type at 54, mode at 64) and answers its handle.
KIV_STUB(tables::DATA_SETS, 53, status_t, xoopen, (std::uint8_t* open_block, void** handle),
         (open_block, handle))

// Looks a variable up by name (case is ignored; the name is not padded).
// Fills the 1-based variable number and its information.
KIV_STUB(tables::DATA_SETS, 60, status_t, xvfind,
         (open_data_set * data_set, const char* name, std::int32_t name_length, std::int32_t* variable_number,
          variable_information* information),
         (data_set, name, name_length, variable_number, information))

// The open file after previous (null: the first), or null after the last.
KIV_STUB(tables::DATA_SETS, 61, open_file*, yofnxt, (open_file * previous), (previous))

// Records status on the file; the answer is the status the caller answers.
KIV_STUB(tables::DATA_SETS, 62, status_t, yyorc, (open_file * file, status_t status), (file, status))

// The clause editor for the file's WHERE clauses (a SAY request).
KIV_STUB(tables::DATA_SETS, 63, status_t, yowedit, (open_file * file), (file))

// Open and end the file's WHERE side data set.
KIV_STUB(tables::DATA_SETS, 64, status_t, yohopen, (open_file * file), (file))
KIV_STUB(tables::DATA_SETS, 65, status_t, yohterm, (open_file * file), (file))

// Repositions the file.
KIV_STUB(tables::DATA_SETS, 66, status_t, yopnt, (reposition_request * request), (request))

// The kernel's audit settings (0: no audit) and the response-time monitor.
KIV_STUB(tables::DATA_SETS, 67, std::uint32_t, yoaudit, (), ())
KIV_STUB(tables::DATA_SETS, 68, status_t, yoarm,
         (open_file * file, std::uint32_t settings, std::int32_t event, std::int32_t detail),
         (file, settings, event, detail))

// Opens for reading the data set a 652-byte open request names
// (host/data_set_requests.h) and answers its handle; xoclose ends it.
KIV_STUB(tables::DATA_SETS, 90, status_t, yyoopen, (std::uint8_t* open_request, void** handle),
         (open_request, handle))

// Selects every variable of an open data set for reading.
KIV_STUB(tables::DATA_SETS, 72, status_t, xvsele, (void* data_set), (data_set))

// Parses an option text (NUL-terminated) into a data-set open block, and
// releases what it parsed there.
KIV_STUB(tables::DATA_SETS, 84, status_t, xhopt,
         (std::int32_t kind, const char* text, std::uint8_t* open_block, std::int32_t flags),
         (kind, text, open_block, flags))
KIV_STUB(tables::DATA_SETS, 85, status_t, xyhpfre, (std::uint8_t* open_block, std::int32_t kind, std::int32_t flags),
         (open_block, kind, flags))

}  // namespace host
