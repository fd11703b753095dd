/*
 * Fills the session's character tables with plain ASCII rules and publishes their addresses in the
 * host control block, so that a later change in the host's own session_tables area shows through
 * without installing again.
 */
#include "platform/supervisor/session_tables.h"

#include "host/missing.h"
#include "platform/host.h"

namespace platform {

session_tables::session_tables() {
  for (int c = 0; c < 256; ++c) {
    upper_case[c] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::uint8_t cls = 0;
    if (c >= 'A' && c <= 'Z') cls |= CC_UPPER;
    if (c >= 'a' && c <= 'z') cls |= CC_LOWER;
    if (c >= '0' && c <= '9') cls |= CC_DIGIT;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') cls |= CC_BLANK;
    character_class[c] = cls;
    for (auto& t : translation) t[c] = static_cast<std::uint8_t>(c);
  }
  // These pointers aim into this same object, so a copied or moved session_tables would still
  // point at the tables of its source.
  locale.session_info = &session_info;
  for (int i = 0; i < 5; ++i) translations.tables[i] = translation[i].data();
  // Encoding 20 (UTF-8); the character services here still take each byte
  // as one character.
  encoding.encoding_id = 20;
}

namespace {

installer install_session_tables([](host& h) {
  auto& t = h.area<session_tables>();
  host_control_block& g = h.gcb();
  g.upper_case = t.upper_case.data();
  g.character_class = t.character_class.data();
  g.locale = &t.locale;
  g.translations = &t.translations;
  g.encoding = &t.encoding;
  g.standard_missing = missing::standard;
});

}  // namespace

}  // namespace platform
