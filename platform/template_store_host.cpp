// The stand-in's default library and member-reference comparison (see
// host/template_store_host.h). The default library is "WORK".
// Member references compare equal when library, member and type are equal
// ignoring case and trailing blanks.
#include "host/template_store_host.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/status.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

status_t xhldflb(char* name_out) {
  if (name_out == nullptr) return ST_BAD_ITEM;
  std::memset(name_out, ' ', 8);
  std::memcpy(name_out, "WORK", 4);
  return ST_OK;
}

std::string folded(const char* text, std::int32_t length) {
  std::string s(text != nullptr && length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "");
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return kiv::upper_ascii(std::move(s));
}

std::int32_t xdcomp(const member_reference* a, const member_reference* b) {
  if (a == nullptr || b == nullptr) return 1;
  bool same = folded(a->library, 8) == folded(b->library, 8) &&
              folded(a->member, a->member_length) == folded(b->member, b->member_length) &&
              folded(a->type, 8) == folded(b->type, 8);
  return same ? 0 : 1;
}

installer install_template_store_host([](host& h) {
  h.set<::host::xhldflb_slot>(&xhldflb);
  h.set<::host::xdcomp_slot>(&xdcomp);
});

}  // namespace

}  // namespace platform
