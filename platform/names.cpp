// zname: names under the session's naming rules.
#include <cctype>

#include "host/names.h"
#include "host/status.h"
#include "platform/host.h"

namespace platform {

namespace {

bool name_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

// Rewrites the name in place: mode 1 turns "my-variable" into "MY_VARIA" and three blanks, mode 2
// only upper-cases, mode 3 keeps the case.
status_t zname(std::int32_t mode, char* text, std::int32_t length) {
  if (text == nullptr || length < 0) return ST_BAD_ITEM;
  if (mode == 4) return ST_OK;
  // Trailing blanks are left out, or they would become underscores below.
  std::int32_t end = length;
  while (end > 0 && text[end - 1] == ' ') --end;
  for (std::int32_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (mode == 1 || mode == 2) c = static_cast<unsigned char>(std::toupper(c));
    if (mode != 2 && !name_char(c)) c = '_';
    text[i] = static_cast<char>(c);
  }
  // The digit is overwritten, not prefixed, so the length holds: "1abc" gives "_abc" in mode 3.
  if (mode != 2 && end > 0 && std::isdigit(static_cast<unsigned char>(text[0])) != 0) text[0] = '_';
  // The caller's length cannot change here, so a long name is cut by blanking its tail.
  if (mode == 1)
    for (std::int32_t i = 8; i < length; ++i) text[i] = ' ';
  if (mode == 3)
    for (std::int32_t i = 32; i < length; ++i) text[i] = ' ';
  return ST_OK;
}

installer install_names([](host& h) { h.set<::host::zname_slot>(&zname); });

}  // namespace

}  // namespace platform
