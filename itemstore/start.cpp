// Module start of kivpages: its program control node, image-information record
// and mcn_main. Built only into the shared library.
#include "itemstore/entry.h"
#include "runtime/support/module_start.h"

namespace {

constexpr program_control_node pcn_KIVPAGES = kiv::make_pcn("kivpages", &kivpages, 0, 4, 0x0000E677);
constexpr const program_control_node* mcn_pcns[2] = {&pcn_KIVPAGES, nullptr};
constexpr char banner[] = "kivpages 1.00";
constexpr image_information vi_mcn = kiv::make_image(mcn_pcns, banner, KIV_BUILD_DATE);

}  // namespace

KIV_EXPORT const image_information* mcn_main(host_control_block* gcb, void* module_handle) {
  return kiv::module_start(gcb, module_handle, &vi_mcn);
}
