// Module start of kivrecs: its program control node, image-information record
// and mcn_main. Built only into the shared library.
#include "runtime/support/module_start.h"
#include "supio/entry.h"

namespace {

constexpr program_control_node pcn_KIVRECS = kiv::make_pcn("kivrecs ", &kivrecs, 8, 1, 0x0212C74F);
constexpr const program_control_node* mcn_pcns[2] = {&pcn_KIVRECS, nullptr};
constexpr char banner[] = "kivrecs 1.00";
constexpr image_information vi_mcn = kiv::make_image(mcn_pcns, banner, KIV_BUILD_DATE);

}  // namespace

KIV_EXPORT const image_information* mcn_main(host_control_block* gcb, void* module_handle) {
  return kiv::module_start(gcb, module_handle, &vi_mcn);
}
