// The stand-in host: one object per process owns the host control block, the
// vector tables, the loaded modules and the state of every host service area.
// Each service area is one source file that fills its vector-table slots
// through an installer when a host starts, and keeps its per-host state in an
// area object that tests reach through host::area<T>().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "host/module.h"
#include "host/stub.h"

namespace platform {

class host;

// Registers a routine that fills one area's slots whenever a host starts.
struct installer {
  explicit installer(std::function<void(host&)> install);
};

// Registers a check that reports what an area still holds (see host::leaks).
struct leak_check {
  explicit leak_check(std::function<void(host&, std::vector<std::string>&)> check);
};

// One loaded module.
struct loaded_module {
  std::string name;             // the module's name from its control node
  std::string path;
  void* library = nullptr;      // dlopen handle
  const image_information* image = nullptr;
  module_entry* entry = nullptr;
  status_t start_status = 0;    // what the entry answered to operation 0
};

// One routine table registered by a module.
struct registered_table {
  std::uint32_t id = 0;
  routine* table = nullptr;
  void* module_handle = nullptr;
};

class host {
 public:
  host();
  ~host();
  host(const host&) = delete;
  host& operator=(const host&) = delete;

  // The process's host; there is at most one at a time.
  static host& current();
  static bool exists();

  host_control_block& gcb() { return gcb_; }

  // Fills a host table's slot; the routine's type must be the stub's.
  template <typename Slot>
  void set(typename Slot::type* routine_address) {
    host_table(Slot::table)[Slot::index] = as_routine(routine_address);
  }

  // Per-host state of a service area, created on first use.
  // Every stand-in routine looks its area up, so each thread remembers the
  // last one it found; the host's serial number (new for every host; 0 once
  // the host tears down, when nothing is remembered) tells when that is
  // stale.
  template <typename T>
  T& area() {
    struct remembered {
      const host* owner = nullptr;
      std::uint64_t serial = 0;
      T* state = nullptr;
    };
    thread_local remembered last;
    const std::uint64_t serial = serial_.load(std::memory_order_acquire);
    if (serial != 0 && last.owner == this && last.serial == serial) return *last.state;
    std::lock_guard<std::recursive_mutex> g(areas_lock_);
    auto& slot = areas_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    auto* state = static_cast<T*>(slot.get());
    if (serial != 0) last = remembered{this, serial, state};
    return *state;
  }

  // Routine tables of the modules.
  status_t register_table(std::uint32_t id, routine* table, void* module_handle);
  status_t withdraw_table(std::uint32_t id);
  const registered_table* table(unsigned number) const;
  std::vector<registered_table> tables() const;

  // Loading: mcn_main, then the entry with operation 0. On failure the module
  // is unloaded again and the status returned.
  status_t load(const std::string& path, loaded_module** out);
  // Termination: entry 4 of every table the module registered, then dlclose.
  status_t unload(loaded_module* module);
  const std::vector<std::unique_ptr<loaded_module>>& modules() const { return modules_; }

  // What the host still holds that should have been given back: pools with
  // blocks, locks still held. Each area adds its own check with a leak_check.
  std::vector<std::string> leaks();

 private:
  routine* host_table(unsigned number);

  host_control_block gcb_{};
  std::vector<std::unique_ptr<routine[]>> host_tables_;
  std::vector<routine*> vector_tables_;
  std::vector<std::uint8_t> table_called_;
  std::map<unsigned, registered_table> registered_;
  std::vector<std::unique_ptr<loaded_module>> modules_;
  std::recursive_mutex areas_lock_;
  std::map<std::type_index, std::shared_ptr<void>> areas_;
  std::atomic<std::uint64_t> serial_{next_serial()};
  static std::uint64_t next_serial();
};

// Routines in a host table have 512 slots.
constexpr unsigned HOST_TABLE_SLOTS = 512;

}  // namespace platform
