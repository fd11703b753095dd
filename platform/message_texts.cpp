// Catalogue texts of the stand-in for the message sets of the output-delivery
// module: the words that the string manager shows (set 205) and the words,
// preference value names and reports of the registry routines (set 580). The
// texts live in message_texts_qis.inc, one "set number text" a line; the
// texts of statuses in status_texts.inc, one "status text" a line.
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/host.h"
#include "platform/messages.h"

namespace platform {

namespace {

const char catalogue_text[] =
#include "platform/message_texts_qis.inc"
    ;

const char status_catalogue_text[] =
#include "platform/status_texts.inc"
    ;

// Both catalogues go in at once: the qis messages by set and number, the
// statuses by code (lines that do not parse are skipped).
installer install_catalogue([](host& h) {
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  std::istringstream in(catalogue_text);
  std::string line;
  while (std::getline(in, line)) {
    char* end = nullptr;
    long set = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str()) continue;
    char* text = nullptr;
    long number = std::strtol(end, &text, 10);
    if (text == end || *text != ' ') continue;
    m.catalogue.emplace(std::make_pair(static_cast<std::int32_t>(set), static_cast<std::int32_t>(number)),
                        text + 1);
  }
  std::istringstream statuses(status_catalogue_text);
  while (std::getline(statuses, line)) {
    char* text = nullptr;
    unsigned long code = std::strtoul(line.c_str(), &text, 16);
    if (text == line.c_str() || *text != ' ') continue;
    m.status_texts.emplace(static_cast<status_t>(code), text + 1);
  }
});

}  // namespace

}  // namespace platform
