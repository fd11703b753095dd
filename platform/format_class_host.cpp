// Stand-in for the host services of the user-format classes (table 30,
// slots 480-494).
//
// Formats: the stand-in's catalogs hold no user formats. yfubfmt calls a
// name built-in when the host's format catalogue knows it; xfrdfmt then
// finds no definition, and the search list is the WORK library alone,
// whose catalog holds no entries.
//
// Data sets: xoopen makes an in-memory data set named by its open block;
// an open block without a member name gets the next DATAn; the bindings record where each variable's value lives, xyvput takes the
// values from there and xoadd appends them as an observation. A data set
// still open at the end of a test is reported as a leak.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/format_class_host.h"
#include "host/formats.h"
#include "host/status.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

struct binding {
  std::string name;
  std::int32_t type = 0;  // 1 numeric, 2 character
  std::int32_t length = 0;
  const void* address = nullptr;
};

struct open_data_set {
  std::string name;  // "LIBRARY.MEMBER"
  std::vector<binding> bindings;
  bool bindings_done = false;
  std::vector<std::string> pending;  // the observation moved in by xyvput
  std::vector<std::vector<std::string>> observations;
};

struct format_class_state {
  std::map<open_data_set*, std::unique_ptr<open_data_set>> open;
  std::map<std::string, std::vector<std::vector<std::string>>> closed;  // by name
  int unnamed = 0;
};

format_class_state& state() { return host::current().area<format_class_state>(); }

open_data_set* find(void* handle) {
  auto& s = state();
  auto it = s.open.find(static_cast<open_data_set*>(handle));
  return it == s.open.end() ? nullptr : it->second.get();
}

std::string data_set_name(const std::uint8_t* block) {
  std::uint16_t member_length = static_cast<std::uint16_t>(block[20] | (block[21] << 8));
  if (member_length > 32) member_length = 32;
  return kiv::trimmed(reinterpret_cast<const char*>(block), 8) + "." +
         kiv::trimmed(reinterpret_cast<const char*>(block + 22), member_length);
}

status_t yfubfmt_impl(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return ST_BAD_ARGUMENT;
  name_descriptor d{};
  const void* handle = nullptr;
  // The host's own format lookup, taken from its table: the stand-in does
  // not call through the modules' stubs.
  routine r = host::current().gcb().vector_tables[::host::xfrname_slot::table][::host::xfrname_slot::index];
  auto lookup = reinterpret_cast<::host::xfrname_slot::type*>(r);
  if (lookup == nullptr) return YFUBFMT_USER;
  return st_failed(lookup(nullptr, name, length, NAME_FORMAT, &d, &handle)) ? YFUBFMT_USER : ST_OK;
}

status_t xfrdfmt_impl(void*, const char*, std::int32_t, const format_definition** definition) {
  if (definition != nullptr) *definition = nullptr;
  return FMT_NOT_FOUND;
}

const format_search_entry work_library = {{4, "WORK"}, {0, ""}};

status_t yfopts_impl(void*, const format_search_entry** list, std::int32_t* count) {
  if (list == nullptr || count == nullptr) return ST_BAD_ARGUMENT;
  *list = &work_library;
  *count = 1;
  return ST_OK;
}

status_t xlopen_impl(const format_search_entry*, const char*, std::int32_t, const char*, double*) {
  return ST_NOT_FOUND;
}

status_t xoopen_impl(std::uint8_t* block, void** handle) {
  if (block == nullptr || handle == nullptr) return ST_BAD_ARGUMENT;
  auto& s = state();
  if (block[20] == 0 && block[21] == 0) {
    // No member name: the next free one of the form DATAn.
    std::string member = "DATA" + std::to_string(++s.unnamed);
    block[20] = static_cast<std::uint8_t>(member.size());
    std::memset(block + 22, ' ', 32);
    std::memcpy(block + 22, member.data(), member.size());
  }
  auto d = std::make_unique<open_data_set>();
  d->name = data_set_name(block);
  *handle = d.get();
  s.open[d.get()] = std::move(d);
  return ST_OK;
}

status_t xvputi_impl(void* handle, void** bindings) {
  open_data_set* d = find(handle);
  if (d == nullptr || bindings == nullptr) return ST_BAD_ARGUMENT;
  d->bindings.clear();
  d->bindings_done = false;
  *bindings = d;
  return ST_OK;
}

status_t xvnamei_impl(void* bindings, const char* name, std::int32_t name_length, const char*, std::int32_t) {
  open_data_set* d = find(bindings);
  if (d == nullptr || d->bindings_done || name == nullptr || name_length <= 0) return ST_BAD_ARGUMENT;
  binding b;
  b.name = kiv::trimmed(name, static_cast<std::size_t>(name_length));
  d->bindings.push_back(b);
  return ST_OK;
}

status_t xvputd_impl(void* bindings, std::int32_t type, std::int32_t length, const void* address) {
  open_data_set* d = find(bindings);
  if (d == nullptr || d->bindings.empty() || address == nullptr || length <= 0 || (type != 1 && type != 2))
    return ST_BAD_ARGUMENT;
  binding& b = d->bindings.back();
  b.type = type, b.length = length, b.address = address;
  return ST_OK;
}

status_t xvpute_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  d->bindings_done = true;
  return ST_OK;
}

// Numbers are kept as their shortest decimal text, characters as they are.
status_t xyvput_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr || !d->bindings_done) return ST_BAD_ARGUMENT;
  d->pending.clear();
  for (const binding& b : d->bindings) {
    if (b.type == 1) {
      double v;
      std::memcpy(&v, b.address, sizeof v);
      char text[32];
      std::snprintf(text, sizeof text, "%.15g", v);
      d->pending.emplace_back(text);
    } else {
      d->pending.emplace_back(static_cast<const char*>(b.address), static_cast<std::size_t>(b.length));
    }
  }
  return ST_OK;
}

status_t xoadd_impl(void* handle) {
  open_data_set* d = find(handle);
  if (d == nullptr || d->pending.empty()) return ST_BAD_ARGUMENT;
  d->observations.push_back(d->pending);
  return ST_OK;
}

status_t xvputt_impl(void* bindings) {
  open_data_set* d = find(bindings);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  d->bindings.clear();
  d->bindings_done = false;
  return ST_OK;
}

status_t xomsg_impl(void* handle) { return find(handle) == nullptr ? ST_BAD_ARGUMENT : ST_OK; }

status_t xoclose_impl(void* handle) {
  open_data_set* d = find(handle);
  if (d == nullptr) return ST_BAD_ARGUMENT;
  auto& s = state();
  s.closed[d->name] = std::move(d->observations);
  s.open.erase(d);
  return ST_OK;
}

status_t xddel2_impl(const std::uint8_t* name_block) {
  if (name_block == nullptr) return ST_BAD_ARGUMENT;
  return state().closed.erase(data_set_name(name_block)) == 1 ? ST_OK : ST_NOT_FOUND;
}

installer install_format_class_host([](host& h) {
  h.set<::host::yfubfmt_slot>(&yfubfmt_impl);
  h.set<::host::xfrdfmt_slot>(&xfrdfmt_impl);
  h.set<::host::yfopts_slot>(&yfopts_impl);
  h.set<::host::xlopen_slot>(&xlopen_impl);
  h.set<::host::xoopen_slot>(&xoopen_impl);
  h.set<::host::xvputi_slot>(&xvputi_impl);
  h.set<::host::xvnamei_slot>(&xvnamei_impl);
  h.set<::host::xvputd_slot>(&xvputd_impl);
  h.set<::host::xvpute_slot>(&xvpute_impl);
  h.set<::host::xyvput_slot>(&xyvput_impl);
  h.set<::host::xoadd_slot>(&xoadd_impl);
  h.set<::host::xvputt_slot>(&xvputt_impl);
  h.set<::host::xomsg_slot>(&xomsg_impl);
  h.set<::host::xoclose_slot>(&xoclose_impl);
  h.set<::host::xddel2_slot>(&xddel2_impl);
});

leak_check check_format_data_sets([](host& h, std::vector<std::string>& found) {
  for (const auto& entry : h.area<format_class_state>().open) found.push_back("data set " + entry.second->name + " still open");
});

}  // namespace

}  // namespace platform
