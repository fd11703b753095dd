// Statement services of the stand-in host (host table 31, host/statement.h)
// besides the tokenizer and the parser engine: command tokens, symbol
// anchors and the release of symbol values.
//
// Macro variables of the stand-in host (tables 31 and 40) over the host's
// macro-variable table (platform/host_functions.h): every owner sees the one
// table of the host. A value handed out by xjsymgc is a copy the caller gives
// back with xjsymfr; copies not given back are reported at the end of a test.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "host/statement.h"
#include "host/statement_tokens.h"
#include "host/status.h"
#include "host/symbols.h"
#include "host/types.h"
#include "platform/host.h"
#include "platform/host_functions.h"
#include "platform/where_host.h"

namespace platform {

namespace {

struct handed_out {
  std::mutex lock;
  std::set<char*> values;
};

void* xtanch_impl() { return &host::current().area<macro_variables>(); }
void* yalanch_impl(void*) { return &host::current().area<macro_variables>(); }

status_t xjsymfr_impl(void*, char* value) {
  auto& h = host::current().area<handed_out>();
  std::lock_guard<std::mutex> g(h.lock);
  if (h.values.erase(value) == 0) return ST_BAD_ITEM;  // not ours, or given back twice
  delete[] value;
  return 0;
}

status_t xncgtok(command_token* out) {
  auto& s = host::current().area<command_stream_state>();
  if (out == nullptr) return ST_BAD_ITEM;
  if (s.position >= s.tokens.size()) {
    *out = command_token{COMMAND_END, 0, "", 0, 0};
    return ST_OK;
  }
  auto& t = s.tokens[s.position];
  *out = command_token{t.kind, t.subkind, t.text.data(), static_cast<std::int32_t>(t.text.size()),
                       static_cast<std::uint8_t>(t.preceded_by_blank)};
  return ST_OK;
}

status_t xncnxcm() {
  auto& s = host::current().area<command_stream_state>();
  if (s.position < s.tokens.size()) ++s.position;
  return ST_OK;
}

status_t xjsymgc_impl(void* tables, const char* name, std::int32_t name_length, char** value_out,
                      std::int32_t* length_out, std::int32_t, std::int32_t) {
  if (value_out != nullptr) *value_out = nullptr;
  if (length_out != nullptr) *length_out = 0;
  if (tables == nullptr || name == nullptr || name_length < 0 || value_out == nullptr || length_out == nullptr)
    return ST_BAD_ITEM;
  std::string key;
  for (std::int32_t i = 0; i < name_length; ++i) {
    char c = name[i];
    if (c == ' ') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  auto& table = *static_cast<macro_variables*>(tables);
  auto it = table.values.find(key);
  if (it == table.values.end()) return ST_NOT_FOUND;
  char* copy = new char[it->second.size() + 1];
  std::memcpy(copy, it->second.data(), it->second.size());
  copy[it->second.size()] = '\0';
  auto& h = host::current().area<handed_out>();
  {
    std::lock_guard<std::mutex> g(h.lock);
    h.values.insert(copy);
  }
  *value_out = copy;
  *length_out = static_cast<std::int32_t>(it->second.size());
  return 0;
}

installer install_macro_variables([](host& h) {
  h.set<::host::xtanch_slot>(&xtanch_impl);
  h.set<::host::yalanch_slot>(&yalanch_impl);
  h.set<::host::xjsymfr_slot>(&xjsymfr_impl);
  h.set<::host::xncgtok_slot>(&xncgtok);
  h.set<::host::xncnxcm_slot>(&xncnxcm);
  h.set<::host::xjsymgc_slot>(&xjsymgc_impl);
});

leak_check macro_values([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<handed_out>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.values.empty()) out.push_back(std::to_string(s.values.size()) + " macro value(s) not given back");
});

}  // namespace

}  // namespace platform
