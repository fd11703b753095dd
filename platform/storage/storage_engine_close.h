// The stand-in's engine services around the end of an open and the records
// the host keeps elsewhere: they record each call (in order) so that tests
// see what the record module asked, and answer the status a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/types.h"

namespace platform {

class host;

struct engine_close_calls {
  std::vector<std::string> calls;           // routine names, in call order
  std::map<std::string, status_t> answers;  // the status a routine answers (0 when not set)
  std::int32_t messages_held = 0;           // wrholds depth
  // Records the host moved off their page (yzrragu), by (page, slot) of
  // their old id, and the deletes yzrraux was asked for.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::uint8_t>> moved;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> elsewhere_deleted;
  // Record-area changes logged (yzrrach): page number and the page's free
  // count before the change.
  std::vector<std::pair<std::uint32_t, std::int32_t>> area_changes;
  // Numbers up to which the record-number index's cache was flushed
  // (yziradf), in call order.
  std::vector<std::uint32_t> flushed_numbers;
};
engine_close_calls& engine_close_record(host& h);

}  // namespace platform
