// QIS.OUTPUT_HELPER (family "qis", class "output_helper"): a producer object
// that fills a data object and lets the task's output manager add and end
// one output per BY group of it.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"

namespace qis {

// The helper's module block after the QIS.QIS part.
struct helper_block {
  qis_block base;
  void* data;     // KEY_DATA_OBJECT
  void* output;   // KEY_OUTPUT_ID: the output added last, 0 once it ended
  void* manager;  // the task's output manager
  text_handle template_name;  // KEY_TEMPLATE given as a name
  void* template_object;      // KEY_TEMPLATE given as an object
  text_handle name;           // the output's name
  std::uint32_t state;        // 0x1 initialise the data object, 0x2 add the output, 0x4 added
  std::int32_t own_data;      // 1 when the helper made the data object
  reference_node output_link; // output's cell in the output's reference chain: the output's deletion clears it
};

// The module block of a helper object.
helper_block* helper_of(void* helper);

// Class-definition routine of QIS.OUTPUT_HELPER.
status_t qisohlp(class_request* request);

}  // namespace qis
