// The stand-in's catalog entries (host table 39, slots 288-319): tests and
// the host fill them; modules read them through xhoopen, xhoread, xhoclos.
#pragma once

#include <string>
#include <vector>

#include "platform/host.h"

namespace platform {

// Creates or replaces the entry (name and type compared as given, type
// blank-padded to 8) with its records.
void put_catalog_entry(host& h, const std::string& name, const std::string& type,
                       std::vector<std::string> records);

}  // namespace platform
