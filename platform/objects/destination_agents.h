// Destination agents of the stand-in host: host classes of class "qia" in
// families named by the destination keyword, made by the output server when
// a destination statement opens them.
//
//   RECORD   writes every event it receives, one line each (the test
//            fixture of the output road);
//   LISTING  renders what it receives as text: titles, notes, BY lines and
//            each table it reads from the output's data object, its
//            columns aligned;
//   PMML     a model destination: records the events it receives as
//            RECORD does, each line begun with "pmml ", and whether an
//            output it is given carries a model.
//
// The RECORD agent also takes layouts: it records layout and element
// events and the layout options it is sent, answers KEY_STYLE_CONTAINER
// (itself) and keeps a settable KEY_951.
//
// Both connect themselves to the session's output server while they are
// made and leave it when they are ended (OM_QIA_458).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host.h"

namespace platform {

// What the agents of a host write.
struct agent_output {
  std::vector<std::string> record;  // the recording agent's event lines
  std::string listing;              // the LISTING agent's text when no file is set
  std::FILE* record_file = nullptr;   // also written here, a line each, when set
  std::FILE* listing_file = nullptr;  // the LISTING text goes here when set
  // When not 0, the RECORD agent records this method's events as usual and
  // then refuses them with ST_FAIL: a destination that turns an event down.
  std::int32_t record_refuses = 0;
};

// Registers the families RECORD, LISTING and PMML with the host's object system.
void install_destination_agents(host& h);

// The output of the host's agents.
agent_output& agents_of(host& h);

}  // namespace platform
