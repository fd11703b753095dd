// Message lists of the stand-in host (host/message_lists.h): what tests can
// see of them.
#pragma once

#include <cstddef>

namespace platform {

class host;

// Lists created and not yet freed.
std::size_t open_message_lists(host& h);

}  // namespace platform
