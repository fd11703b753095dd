// Options of the stand-in host: numbered options (xyrcgef) and named options
// (xoptcgt), each a text value. Tests set them through the setters; names
// are case-blind.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace platform {

class host;

struct option_state {
  std::mutex lock;
  std::map<std::uint32_t, std::string> numbered;
  std::map<std::string, std::string> named;  // keys in upper case
};

void set_option(host& h, std::uint32_t option, const std::string& value);
void clear_option(host& h, std::uint32_t option);
void set_named_option(host& h, const std::string& name, const std::string& value);
void clear_named_option(host& h, const std::string& name);

}  // namespace platform
