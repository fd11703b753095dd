// State of the stand-in host's row-path services (host/kernel_data_access.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/data_sets.h"
#include "host/open_data_sets.h"
#include "platform/services/data_sets.h"

namespace platform {

class host;

struct data_rows_state {
  std::mutex lock;
  std::int32_t line_size = 132;
  std::int32_t page_size = 60;
  std::vector<std::pair<void*, std::int32_t>> signals;  // (task, code) per xyesxc
  std::string pending[2];                               // lines begun by xpsn
  // Data sets read observation by observation: member M of a library is
  // the file M.csv in the library's directory.
  std::map<open_data_set*, std::unique_ptr<data_set>> open;
  std::map<open_data_set*, std::pair<std::string, std::string>> names;  // library reference, member
  std::set<std::int32_t> hidden;  // variable numbers xvname answers no descriptor for
  // Members whose observations cannot be read one after another: xffile
  // refuses FILE_READ_IN_ORDER for them.
  std::set<std::string> out_of_order;
  std::int32_t closes = 0;
};

// Opens for reading the data set a 652-byte open request names (member M
// of a library is the file M.csv in the library's directory), and closes
// it. The host's xoopen and xoclose hand read requests (mode word
// 0x2000001 at byte 64) to these.
status_t open_for_reading(host& h, const std::uint8_t* request, void** handle_out);
status_t close_read(host& h, void* handle);
// 1 when handle is a data set opened for reading.
bool opened_for_reading(host& h, void* handle);

}  // namespace platform
