// Host services the WHERE pipeline uses beyond tables 31 and 40: the
// per-owner lookup and character-set query (kernel table 0, slots 96-127),
// step ends, the owner's log and symbol-name translation (supervisor table
// 30, slots 96-127).
#pragma once

#include "host/stub.h"
#include "host/tables.h"

// What the per-owner lookup answers: three words, the third the where_session.
struct owner_resource {
  void* word0;
  void* word1;
  void* session;
};

constexpr std::int32_t OWNER_WHERE_SESSION = 27;

namespace host {

// The owner's resource of a kind (owner null: the current task's owner);
// created zeroed on first use.
KIV_STUB(tables::KERNEL, 96, owner_resource*, yhrget, (task_control_record * owner, std::int32_t kind),
         (owner, kind))
// Low 16 bits nonzero when the session character set is not the native one.
KIV_STUB(tables::KERNEL, 97, std::uint32_t, wztxdotr, (), ())

// End the step. These do not return to the caller: the stand-in unwinds to
// the point where the host started the step (platform::run_step).
KIV_STUB(tables::SUPERVISOR, 96, void, yytabrt, (std::int32_t kind, status_t status), (kind, status))
KIV_STUB(tables::SUPERVISOR, 97, void, yexit, (std::int32_t code, status_t status), (code, status))
// One line on the owner's log (owner null: the current task's owner).
KIV_STUB(tables::SUPERVISOR, 98, status_t, ypsnlog,
         (task_control_record * owner, const char* text, std::int32_t length), (owner, text, length))
// Catalogue message (set, number) at a token position of the statement.
KIV_STUB(tables::SUPERVISOR, 99, status_t, ypmrelg,
         (std::int32_t set, std::int32_t number, std::int32_t position), (set, number, position))
// Translate count symbol names of a grammar record into the session's
// character set, in place.
KIV_STUB(tables::SUPERVISOR, 100, status_t, xsfixsym,
         (std::int32_t kind, std::int32_t count, std::int32_t size, void* record),
         (kind, count, size, record))

}  // namespace host
