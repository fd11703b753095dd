// Notes of the record module's qualifications (catalogue 66 texts on the
// open's log, written when option 4291 starts with "I") and the host
// context's debug variables.
#pragma once

#include <cstdint>

#include "host/record_blocks.h"
#include "host/types.h"

namespace recs {

class qualification_notes {
 public:
  // Reads option 4291; option_status() is the status of that read.
  explicit qualification_notes(host::host_open_record* open);
  bool wanted() const { return wanted_; }
  status_t option_status() const { return option_status_; }
  // Writes catalogue 66 text number to the open's log when notes are wanted.
  void note(std::int32_t number) const;

 private:
  host::host_open_record* open_;
  bool wanted_ = false;
  status_t option_status_ = 0;
};

// The value of debug variable name ("NAME=") of the open's host context:
// 0 when it is not set; a negative status of the host fails.
status_t debug_variable(host::host_open_record* open, const char* name, std::int32_t& value);

}  // namespace recs
