// The host's statistics engine "Stat"."Summary" and the document library
// engine it reads through.
//
// Document members: a library reference assigned (xhlasn2) with the engine
// "KIVEDOC " names the internal document; xhopt parses "DOC_SEQNO=n" into
// an open block, and xoopen of a member of that library opens, read-only,
// the table stored in the document item of sequence number n, as a data
// set whose variables are the table's columns (numbers as doubles, texts
// blank-padded). xoclose ends it.
//
// "Stat"."Summary": made with {KEY_STAT_DATA_SET: the open data set} among
// its attributes; requests (OM_SUMMARY_1149 moments, 1157 percentiles)
// gather variables (1150, 1162) and statistics (1153, 1163);
// OM_START_SOURCE computes every requested statistic over the data set's
// observations (missing values left out); 1206 selects a request and 1211
// writes its first statistic as a double. Statistics with no defined value
// (too few values, a zero divisor) are the ordinary missing value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/types.h"
#include "platform/host.h"

namespace platform {

// Declares "Stat"."Summary".
void install_stat_summary(host& h);

// The methods "Stat"."Summary" objects were sent, oldest first: the method
// id, and for 1153 and 1163 the statistic after a blank ("1163 44"), for
// 1097 the threads flag ("1097 0").
std::vector<std::string> summary_calls(host& h);

// Library assignments still held (library references, blanks trimmed).
std::vector<std::string> assigned_libraries(host& h);

// A statistic of the engine's numbering over the present values (in any
// order) and the number of missing ones; the ordinary missing value when it
// has none.
double summary_statistic(std::int32_t statistic, std::vector<double> values, std::int64_t missing);

// xoopen and xoclose of a document member: ST_NOT_FOUND (open) or false
// (close) when the block or handle is not one of a document library.
status_t open_document_member(std::uint8_t* block, void** handle);
bool close_document_member(void* handle);

class data_set;
// The rows of a document member open now (handle as xoopen gave it) and
// the sequence number of its document item; null when the handle is none.
data_set* document_member_rows(host& h, void* handle, std::int32_t* sequence);

}  // namespace platform
