// The two anchors every host call needs, and the kernel handle, one set per
// module: mcn_main fills them when the host loads the module.
#include "runtime/support/module_start.h"

host_control_block* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
void* Exported_RZHandle = nullptr;

namespace kiv {

void himodcn() {}

const image_information* module_start(host_control_block* gcb, void* module_handle,
                                      const image_information* image) {
  v_global_gcb_anchor = gcb;
  v_global_pidb_anchor = module_handle;
  himodcn();
  Exported_RZHandle = gcb == nullptr ? nullptr : gcb->kernel_handle;
  return image;
}

}  // namespace kiv
