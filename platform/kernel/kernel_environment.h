// Environment variables of a stand-in host (see kernel_environment.cpp).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

class host;

// Per-host values: a name mapped to a value, or to nothing for a variable
// the host treats as unset whatever the process environment holds.
struct environment_state {
  std::map<std::string, std::optional<std::string>> values;
};

void set_environment(host& h, const std::string& name, const std::string& value);
void unset_environment(host& h, const std::string& name);

}  // namespace platform
