// Catalogue texts of the stand-in for the message sets of the output-delivery
// module: the words that the string manager shows (set 205).
#include <mutex>

#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

installer install_catalogue([](host& h) {
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  const std::pair<std::int32_t, const char*> words[] = {{95, "ERROR"}, {96, "NOTE"},  {97, "WARNING"},
                                                        {98, "FATAL"}, {99, "line"}, {100, "column"}};
  for (const auto& [number, text] : words) m.catalogue.emplace(std::make_pair(205, number), text);
});

}  // namespace

}  // namespace platform
