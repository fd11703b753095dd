// Module start of kivfiltr: its program control node, image-information record
// and mcn_main. Built only into the shared library.
#include "where/entry.h"
#include "runtime/support/module_start.h"

namespace {

constexpr program_control_node pcn_KIVFILTR = kiv::make_pcn("kivfiltr", &kivfiltr, 8, 1, 0x2013E7DD);
constexpr const program_control_node* mcn_pcns[2] = {&pcn_KIVFILTR, nullptr};
constexpr char banner[] = "kivfiltr 1.00";
constexpr image_information vi_mcn = kiv::make_image(mcn_pcns, banner, KIV_BUILD_DATE);

}  // namespace

KIV_EXPORT const image_information* mcn_main(host_control_block* gcb, void* module_handle) {
  return kiv::module_start(gcb, module_handle, &vi_mcn);
}
