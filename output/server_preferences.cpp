// The output server's stored destination preferences (doPrefs,
// OM_PREFERENCES), the template path statement (OM_TEMPLATE_PATH) and the
// two lookups that restore a template or a tagset by name (qisgstl,
// qisgtag).
//
// A stored preference entry is one destination statement (runtime/
// preferences.h): item 0 KEY_DESTINATION with the keyword, item 1 KEY_TYPE
// with the type text when the entry has one, item 2 the instance name, then
// the options, which the destination statement itself merges in when it
// opens a new destination. An entry whose item 0 key is not KEY_DESTINATION
// was removed by a closing statement. The entries are the session's, read
// by any server of it: every item and length is checked before use.
#include "output/server_preferences.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/types.h"
#include "runtime/instance_lock.h"
#include "runtime/methods.h"
#include "runtime/preferences.h"
#include "runtime/qis_base.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/trace.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t HTML_VERSION_NAME = 649;  // names the registry value of the HTML version
constexpr std::int32_t HTML_VERSION_WORDS[] = {654, 655};

bool usable(const preference_entry& e) { return e.items != nullptr && e.used > 0; }

bool typed(const preference_entry& e) { return e.used > 1 && e.items[1].key == KEY_TYPE; }

// The entry's name: its type text when it has one, else its keyword.
std::string_view entry_name(const preference_entry& e) {
  if (!usable(e)) return {};
  return text_of(typed(e) ? e.items[1] : e.items[0]);
}

bool is_open(const server_block* b, std::string_view name) {
  for (const destination_record* r = b->destinations.next; r != nullptr; r = r->next)
    if (static_cast<std::size_t>(r->name_length) == name.size() &&
        std::memcmp(r->name, name.data(), name.size()) == 0)
      return true;
  return false;
}

// Whether the HTML version preference can be read from the registry.
bool html_version_readable(const server_block* b) {
  session_control_block* s = b->base.session;
  char name[256];
  std::int32_t n = 0;
  if (st_failed(host::xpmstr(MESSAGE_SET, HTML_VERSION_NAME, name, sizeof name, &n)) || n <= 0) return false;
  n = std::min<std::int32_t>(n, sizeof name);
  registry_key* key = nullptr;
  if (st_failed(host::xaaopen(s->area, nullptr, "QIS", 3, &key))) return false;
  char value[64];
  std::int32_t value_length = sizeof value;
  std::int32_t index = 0;
  const status_t st = qisqnm(s->area, key, name, n, HTML_VERSION_WORDS, 2, value, &value_length, &index);
  host::xaaclos(s->area, key);
  return !st_failed(st);
}

// Opens the destination of one stored entry (items 0 and 1, and item 2
// when item 1 is the type), unless one of its name is open already.
status_t open_entry(void* server, server_block* b, preference_entry& e) {
  std::string_view name = entry_name(e);
  if (name.empty()) return ST_OK;
  argument_item* instance = nullptr;
  if (name == "HTML4" && !html_version_readable(b)) {
    if (is_open(b, "HTML")) return ST_OK;
    // Opened under the plain name: its instance name loses the version.
    if (e.used > 2 && e.items[2].type == ITEM_TEXT && e.items[2].counted.length == 5) instance = &e.items[2];
  }
  if (is_open(b, name)) return ST_OK;
  const std::int32_t count = std::min<std::int32_t>(typed(e) ? 3 : 2, e.used);
  if (instance != nullptr) instance->counted.length = 4;
  const status_t st = wobmth(server, nullptr, OM_PRESENTATION, count, e.items);
  if (instance != nullptr) instance->counted.length = 5;
  return st;
}

// Closes the destination of a removed entry.
status_t close_entry(void* server, const preference_entry& e) {
  std::string_view keyword = text_of(e.items[0]);
  argument_item items[2] = {
      make_text_item(KEY_DESTINATION, keyword.data(), static_cast<std::uint16_t>(keyword.size())),
      make_int_item(KEY_CLEAR, 1)};
  return wobmth(server, nullptr, OM_PRESENTATION, 2, items);
}

void trace(void* object, const server_block* b, std::int32_t id, const char* text) {
  if (tracing(&b->base)) qistrce(static_cast<object_header*>(object)->cls, nullptr, id, "%s", text);
}

status_t send_preferences(void* server) { return wobmth(server, nullptr, OM_PREFERENCES, 0, nullptr); }

std::string_view class_name(void* object) {
  const class_record* c = static_cast<object_header*>(object)->cls;
  if (c == nullptr || c->name == nullptr || c->name_length <= 0) return {};
  std::string_view full(c->name, static_cast<std::size_t>(c->name_length));
  const std::size_t dot = full.find('.');
  return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

argument_item name_item(text_handle handle, const char* text, std::int32_t length) {
  if (handle != nullptr) return make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(handle));
  return make_text_item(0, text, static_cast<std::uint16_t>(std::clamp<std::int32_t>(length, 0, 0xFFFF)));
}

}  // namespace

bool same_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kiv::upper_session_or_ctype(static_cast<unsigned char>(a[i])) !=
        kiv::upper_session_or_ctype(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

status_t doPrefs(void* server, server_block* b) {
  const std::int32_t saved = b->preferences;
  b->preferences = -2;
  if (b->base.session == nullptr) {
    b->preferences = 0;
    return ST_OK;
  }
  destination_preferences& p = b->base.session->preferences;
  if (p.entries == nullptr || p.count == 0) {
    b->preferences = 0;
    return ST_OK;
  }
  for (std::uint16_t k = 1; k < p.count; ++k)
    if (usable(p.entries[k]) && same_blind(entry_name(p.entries[k]), "MONOSPACE")) {
      std::swap(p.entries[0], p.entries[k]);
      break;
    }
  status_t st = ST_OK;
  for (std::uint16_t k = 0; k < p.count && !st_failed(st); ++k) {
    preference_entry& e = p.entries[k];
    if (!usable(e)) continue;
    if (e.items[0].key == KEY_DESTINATION)
      st = open_entry(server, b, e);
    else if (saved != -1)
      st = close_entry(server, e);
  }
  b->preferences = 0;
  return st;
}

status_t server_preferences(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  if (object == context->cls) return visit_servers(&send_preferences);
  server_block* b = module_block<server_block>(object, context);
  bool taken = false;
  if (status_t l = lock_acquire_reentrant(&b->lock, &taken); st_failed(l)) return l;
  status_t st = ST_OK;
  const bool now = count > 0 && items != nullptr && items[0].type == ITEM_BOOLEAN && items[0].boolean.bit != 0;
  if (!now)
    b->preferences = -1;
  else if (b->preferences == -1)
    st = doPrefs(object, b);
  lock_release_reentrant(&b->lock, taken);
  return st;
}

status_t server_template_path(void* object, const method_context* context, std::int32_t id,
                              std::int32_t count, argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  bool taken = false;
  if (status_t l = lock_acquire_reentrant(&b->lock, &taken); st_failed(l)) return l;
  trace(object, b, id, "Entered.");
  void* manager = b->base.session != nullptr ? b->base.session->template_path_manager : nullptr;
  if (items == nullptr) count = 0;
  status_t st = ST_NO_SUCH_METHOD;
  if (manager != nullptr) {
    bool show = false;
    for (std::int32_t i = 0; i < count; ++i)
      if (items[i].key == KEY_SHOW && items[i].type == ITEM_BOOLEAN) show = items[i].boolean.bit != 0;
    if (count <= 0)
      st = wobmth(manager, nullptr, OM_CLEAR, 0, nullptr);
    else if (show)
      st = wobmth(manager, nullptr, OM_SHOW, 0, nullptr);
    else
      st = wobmth(manager, nullptr, OM_ADD, count, items);
  }
  trace(object, b, id, "Exited.");
  lock_release_reentrant(&b->lock, taken);
  return st;
}

void* qisgstl(void* object, void* string_manager, text_handle handle, const char* text, std::int32_t length) {
  if (object == nullptr) return nullptr;
  if (class_name(object) == "SERVER") {
    if (string_manager == nullptr) return nullptr;
    session_control_block* s = server_of(object)->base.session;
    void* manager = s != nullptr ? s->template_path_manager : nullptr;
    if (manager == nullptr) return nullptr;
    argument_item items[4] = {name_item(handle, text, length), make_address_item(0, ITEM_OBJECT, string_manager),
                              make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, nullptr)};
    if (st_failed(wobmth(manager, nullptr, OM_RESTORE, 4, items))) return nullptr;
    return items[3].address;
  }
  argument_item items[2] = {name_item(handle, text, length), make_address_item(0, ITEM_OBJECT, nullptr)};
  if (st_failed(wobmth(object, nullptr, OM_EXPORT_OBJ, 2, items))) return nullptr;
  return items[1].address;
}

namespace {
constexpr std::size_t OBJECT_POOL_WORD = 5;
}  // namespace

void* qisgtag(void* server, void* caller, void* string_manager, const char* name, std::int32_t length) {
  if (server == nullptr || string_manager == nullptr) return nullptr;
  session_control_block* s = server_of(server)->base.session;
  void* manager = s != nullptr ? s->template_path_manager : nullptr;
  if (manager == nullptr) return nullptr;
  // The tagset goes with the caller: its pool is the sixth word of every
  // object the host makes.
  void* pool = caller != nullptr ? static_cast<void* const*>(caller)[OBJECT_POOL_WORD] : nullptr;
  argument_item items[5] = {name_item(nullptr, name, length), make_address_item(0, ITEM_OBJECT, string_manager),
                            make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  if (st_failed(wobmth(manager, nullptr, OM_RESTORE, 5, items))) return nullptr;
  return items[3].address;
}

}  // namespace qis
