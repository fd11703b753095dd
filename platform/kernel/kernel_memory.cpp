// Memory pools of the stand-in host (host/kernel_memory.h): module pools over
// the stand-in's pools (platform/pools.h).
#include "host/kernel_memory.h"
#include "host/status.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/pools.h"

namespace platform {

namespace {

status_t wmrpc(host_pool** out, host_pool* parent, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (out == nullptr) return ST_BAD_ITEM;
  host& h = host::current();
  *out = create_pool(h, parent != nullptr ? parent : h.gcb().default_pool, "module pool", false);
  return *out == nullptr ? ST_NO_MEMORY : ST_OK;
}

status_t wmpoolr(host_pool* p) { return delete_pool(host::current(), p); }

installer install_kernel_memory([](host& h) {
  h.set<::host::wmrpc_slot>(&wmrpc);
  h.set<::host::wmpoolr_slot>(&wmpoolr);
});

}  // namespace

}  // namespace platform
