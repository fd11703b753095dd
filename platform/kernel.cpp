// Kernel services of the stand-in: routine-table registration and
// host-callable descriptors.
#include <deque>
#include <mutex>

#include "host/kernel.h"
#include "platform/host.h"

namespace platform {

namespace {

struct descriptor_state {
  std::mutex lock;
  std::deque<host_descriptor> descriptors;  // stable addresses, freed with the host
};

// The status of register_table goes back unchanged. The handle has to be the module's dlopen
// handle, since unload finds a module's tables by comparing it.
status_t hiexprt(std::uint32_t id, routine* table, void* module_handle) {
  return host::current().register_table(id, table, module_handle);
}

status_t wideprt(std::uint32_t id) { return host::current().withdraw_table(id); }

// Each call with a function adds a new descriptor, even for a pair seen before, so equal functions
// do not give equal pointers and the list grows until the host goes.
const host_descriptor* make_descriptor(routine function, void* module_handle) {
  if (function == nullptr) return nullptr;
  auto& s = host::current().area<descriptor_state>();
  std::lock_guard<std::mutex> g(s.lock);
  s.descriptors.push_back(host_descriptor{function, module_handle});
  return &s.descriptors.back();
}

const host_descriptor* vir2g(routine function, void* module_handle) {
  return make_descriptor(function, module_handle);
}

// Gives the same kind of descriptor as vir2g, from the same list.
const host_descriptor* virv2g(routine function, void* module_handle) {
  return make_descriptor(function, module_handle);
}

installer install_kernel([](host& h) {
  h.set<::host::hiexprt_slot>(&hiexprt);
  h.set<::host::wideprt_slot>(&wideprt);
  h.set<::host::vir2g_slot>(&vir2g);
  h.set<::host::virv2g_slot>(&virv2g);
});

}  // namespace

}  // namespace platform
