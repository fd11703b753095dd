// Module start of kivqis: its program control node, image-information record
// and mcn_main. Built only into the shared library.
#include "runtime/entry.h"
#include "runtime/support/module_start.h"

namespace {

constexpr program_control_node pcn_KIVQIS = kiv::make_pcn("kivqis  ", &kivqis, 0, 4, 0x20118DBA);
constexpr const program_control_node* mcn_pcns[2] = {&pcn_KIVQIS, nullptr};
constexpr char banner[] = "kivqis 1.00";
constexpr image_information vi_mcn = kiv::make_image(mcn_pcns, banner, KIV_BUILD_DATE);

}  // namespace

KIV_EXPORT const image_information* mcn_main(host_control_block* gcb, void* module_handle) {
  return kiv::module_start(gcb, module_handle, &vi_mcn);
}
