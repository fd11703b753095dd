// The stand-in's answers to the record module's questions about an open:
// debug variables of the host context and the catalogue information word
// of member files. Tests set them; both start empty (0).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class host;

// Sets debug variable name (with its "="), or clears it.
void set_debug_variable(host& h, const std::string& name, std::int32_t value);
void clear_debug_variable(host& h, const std::string& name);
// The information word wcinfo answers for every member file.
void set_catalogue_information(host& h, std::uint32_t word);

}  // namespace platform
