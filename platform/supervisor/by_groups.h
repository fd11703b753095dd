// The stand-in host's BY groups of data sets being read
// (host/supervisor_by_groups.h: xbyvinf, xbyline) and its boolean options
// (xoptbgt reads the named options of platform/supervisor/options.h). A test or a
// command says which variables group a data set; the current group is the
// data set's current observation.
#pragma once

#include <string>
#include <vector>

#include "host/open_data_sets.h"

namespace platform {

class host;

// The BY variables of the data set of record, by name (case-blind); names
// the data set lacks are ignored. An empty list ends its grouping.
void set_by_variables(host& h, const open_data_set* record, const std::vector<std::string>& names);

}  // namespace platform
