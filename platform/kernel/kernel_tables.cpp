// Kernel services of the stand-in (host/kernel_tables.h): routine-table
// registration and host-callable descriptors.
#include <cstring>
#include <deque>
#include <mutex>

#include "host/compression.h"
#include "host/itemstore_anchor.h"
#include "host/kernel_tables.h"
#include "host/types.h"
#include "platform/storage/compression.h"
#include "platform/host.h"

namespace platform {

namespace {

// Fills the kernel slots for routine tables, callable descriptors and the item-store anchor once
// install_kernel runs. Table calls go straight through to the current host, while descriptors and
// the anchor live in per-host areas, each under its own mutex. Callers receive plain pointers into
// those areas and use them after the mutex is released, so an entry must keep its address once it
// has been handed out.
struct descriptor_state {
  std::mutex lock;
  std::deque<host_descriptor> descriptors;  // stable addresses, freed with the host
};

status_t hiexprt(std::uint32_t id, routine* table, void* module_handle) {
  return host::current().register_table(id, table, module_handle);
}

status_t wideprt(std::uint32_t id) { return host::current().withdraw_table(id); }

const host_descriptor* make_descriptor(routine function, void* module_handle) {
  if (function == nullptr) return nullptr;
  auto& s = host::current().area<descriptor_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Growing a deque at its end leaves references to earlier elements valid, where a vector could
  // move them. Nothing is merged: asking twice for the same function yields two descriptors.
  s.descriptors.push_back(host_descriptor{function, module_handle});
  return &s.descriptors.back();
}

const host_descriptor* vir2g(routine function, void* module_handle) {
  return make_descriptor(function, module_handle);
}

const host_descriptor* virv2g(routine function, void* module_handle) {
  return make_descriptor(function, module_handle);
}

// The item-store module's anchor block, made on first use.
struct anchor_state {
  std::mutex lock;
  ::host::itemstore_anchor anchor{};
  bool anchor_ready = false;
};

::host::itemstore_anchor* yhanchr() {
  auto& s = host::current().area<anchor_state>();
  std::lock_guard<std::mutex> g(s.lock);
  // Tested and set under the mutex, so one caller fills the block and later ones get the same
  // address without its lock word and pool being reset.
  if (!s.anchor_ready) {
    auto& a = s.anchor;
    a.list_lock = host_lock{LOCK_KIND, 0, nullptr};
    a.list_recursion = 0;
    a.pool = host::current().gcb().default_pool;
    for (compression_request* t : {&a.data_template, &a.directory_template}) {
      *t = compression_request{};
      t->routine = &compression_service;
    }
    a.directory_template.host_context = directory_compressor;
    static const char* const words[5] = {"Item store", "Directory", "Item", "Link", "Entry"};
    for (unsigned i = 0; i < 5; ++i)
      a.kind_words[i] = ::host::kind_word{static_cast<std::int32_t>(std::strlen(words[i])), words[i]};
    s.anchor_ready = true;
  }
  return &s.anchor;
}

installer install_kernel([](host& h) {
  h.set<::host::hiexprt_slot>(&hiexprt);
  h.set<::host::wideprt_slot>(&wideprt);
  h.set<::host::vir2g_slot>(&vir2g);
  h.set<::host::virv2g_slot>(&virv2g);
  h.set<::host::yhanchr_slot>(&yhanchr);
});

}  // namespace

}  // namespace platform
