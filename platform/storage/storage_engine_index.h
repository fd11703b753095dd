// The stand-in engine's indexes of members: ordered maps from a record's
// key to its id, kept in memory for the life of the host. The record module
// reaches them through yoeiadd (an add through the member's indexes), the
// index cursor of an open (yzigetn, yzirpnt), the open's candidate WHERE
// plan (yoewrew, yoewnxt) and the batch's index pass (yzipop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage/storage_engine.h"

namespace platform {

// One key field of an index: the field at offset, length bytes; numeric
// fields (8 bytes or fewer, holding a double's high-order bytes) order as
// numbers with every missing value below every number; character fields
// byte by byte.
struct index_key_field {
  std::uint32_t offset;
  std::uint32_t length;
  bool numeric;
};

// A key range of a cursor, in the encoded key order (inclusive; an empty
// bound is open).
struct index_key_range {
  std::vector<std::uint8_t> low, high;
};

// The encoded key of a record for fields (order-preserving bytes).
std::vector<std::uint8_t> index_key_of(const std::vector<index_key_field>& fields, const std::uint8_t* record);

// A unique index refuses a second record with a key it holds.
constexpr status_t SE_DUPLICATE_KEY = 0x8001f866;

// Creates index name over fields for the member of open m, from the
// records it holds, and gives the open its node in the open's index list
// and the member its index count. `unique` refuses a second record with a
// key already held.
status_t create_index(host& h, member_open* m, const std::string& name, const std::vector<index_key_field>& fields,
                      bool unique = false);

// Gives open m an index cursor over index name, limited to ranges in turn
// (one range: a plain cursor; several: the open's candidate WHERE plan
// steps through them). No ranges: the whole index.
status_t open_index_cursor(host& h, member_open* m, const std::string& name,
                           const std::vector<index_key_range>& ranges, bool as_plan);
// Ends the open's cursor and plan.
void close_index_cursor(host& h, member_open* m);

// The ids held by index name of m's member, in key order.
std::vector<::host::record_id> index_entries(host& h, member_open* m, const std::string& name);

}  // namespace platform
