// The stub mechanism: every call that leaves a module goes through a small
// inline stub named after the routine. A stub for table T, slot S clears byte T
// of the host's per-table byte array, takes vector table T and calls the
// routine in slot S with the caller's arguments. Slot s of one of the
// system's own routine tables is entry s+3 (entries 0 to 3 are the header the
// host fills), so a vector table is indexed here by entry.
//
// A slot that holds no routine (a table entry not built, or a host routine the
// stand-in does not offer) answers ST_NO_ROUTINE, a null pointer or nothing,
// by the routine's return type; it never jumps to address 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "host/status.h"
#include "host/types.h"

// Stored by mcn_main; one per module.
extern host_control_block* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;
extern void* Exported_RZHandle;

namespace host {

inline routine slot_routine(unsigned table, unsigned index) {
  host_control_block* g = v_global_gcb_anchor;
  if (g == nullptr || table >= HOST_TABLE_COUNT) return nullptr;
  // Every thread's calls clear the byte and the host may set it at any time:
  // a relaxed atomic access, and no store when it is clear already, so calls
  // from many threads do not keep writing one shared cache line.
  std::atomic_ref<std::uint8_t> called(g->table_called[table]);
  if (called.load(std::memory_order_relaxed) != 0) called.store(0, std::memory_order_relaxed);
  routine const* t = g->vector_tables[table];
  return t == nullptr ? nullptr : t[index];
}

template <typename R>
inline R absent_result() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(ST_NO_ROUTINE);
  }
}

// Binds a routine type to its table and vector index; the stand-in host fills
// slots through the same descriptor so that the two sides agree on the type.
template <unsigned Table, unsigned Index, typename F>
struct slot {
  static constexpr unsigned table = Table;
  static constexpr unsigned index = Index;
  using type = F;
};

template <typename Slot, typename R, typename... A>
inline R call(A... args) {
  auto f = reinterpret_cast<typename Slot::type*>(slot_routine(Slot::table, Slot::index));
  if (f == nullptr) return absent_result<R>();
  return f(args...);
}

}  // namespace host

// Declares the slot descriptor NAME_slot and the stub NAME for a host routine
// (INDEX is the vector index: a host slot, or entry = slot + 3 of one of the
// system's tables). PARAMS is the parenthesised parameter list, ARGS the
// parenthesised argument names.
#define KIV_STUB(TABLE, INDEX, RET, NAME, PARAMS, ARGS)                      \
  using NAME##_slot = ::host::slot<TABLE, INDEX, RET PARAMS>;                \
  inline RET NAME PARAMS {                                                   \
    auto f = reinterpret_cast<RET(*) PARAMS>(::host::slot_routine(TABLE, INDEX)); \
    if (f == nullptr) return ::host::absent_result<RET>();                  \
    return f ARGS;                                                           \
  }
