#include "runtime/session.h"

#include <atomic>

namespace qis {

namespace {

std::atomic<session_control_block*> session_slot{nullptr};

}  // namespace

session_control_block* qisggcb(void*) { return session_slot.load(std::memory_order_acquire); }

void set_session_slot(session_control_block* block) { session_slot.store(block, std::memory_order_release); }

}  // namespace qis
