// The report-service client bridge: host code exchanges data with a report
// service through one client object per session, of the outside host class
// SRMClient (family "BI"). The client is made on first use and deleted when
// the task that made it ends; what it does with the two pointers it is
// given is its own business.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace qis {

extern "C" {

// One part of an exchange. Mode 0: the client's KEY_NODE attribute is set
// to second, then OM_INIT and OM_SRM_SEND {first}, {second}. Mode nonzero:
// OM_SRM_SEND_LAST {first}, {second}, then OM_TERM. Answers the send's
// status, or that of the step that failed; ST_NO_SESSION without a session.
status_t qissrms(void* first, std::int32_t mode, void* second);

// A whole exchange: KEY_NODE = second, OM_INIT, OM_SRM_SEND_ONE {first},
// {second}, then OM_TERM unless OM_INIT failed.
status_t qissrmf(void* first, void* second);

// Task-end cleanup: deletes the session's client, if any.
void srm_cleanup(void* owner, std::uint32_t resource_id);

}  // extern "C"

// The session's client word and its reference cell (the two words that
// follow it form a node of the client's reference list).
void** srm_client_word(void* session_block);

}  // namespace qis
