// The host's standard numeric input (wzifmn): a bounded request over the
// number reader xfxin.
#include "host/kernel_text.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

// Reads a counted text as a double through the reader the host's vector table holds at the time of
// the call, and stores the result only when that reader returns 0.
status_t wzifmn_impl(::host::numeric_input_request* request) {
  if (request == nullptr || request->value == nullptr || request->value_length != 8) return ST_BAD_ITEM;
  if (request->text == nullptr || request->length < 0) return ST_BAD_ITEM;
  double v = 0;
  routine const* t = host::current().gcb().vector_tables[::host::xfxin_slot::table];
  auto* xfxin = t == nullptr ? nullptr : reinterpret_cast<::host::xfxin_slot::type*>(t[::host::xfxin_slot::index]);
  if (xfxin == nullptr) return ST_FAIL;
  status_t st = xfxin(request->text, request->length, &v);
  // A nonzero status that st_failed does not count as a failure becomes ST_FAIL, so ST_OK is
  // returned only once the value is stored.
  if (st != 0) return st_failed(st) ? st : ST_FAIL;
  *request->value = v;
  return ST_OK;
}

installer install_numeric_input([](host& h) { h.set<::host::wzifmn_slot>(&wzifmn_impl); });

}  // namespace

}  // namespace platform
