// Libraries, members and catalog entries of the stand-in host
// (host/supervisor_files.h).
//
// Writing catalog entries in the stand-in (host table 30, slots 408-415):
// each write stores the whole entry again, so that a reader sees what was
// written so far; handles still open at the end of a test are leaks.
#include "host/block_records.h"
#include "host/catalog.h"
#include "host/catalog_writing.h"
#include "host/store_names.h"
#include "host/supervisor_files.h"
#include "host/types.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/member_references.h"
#include "host/status.h"
#include "platform/storage/block_io.h"
#include "platform/storage/catalog.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

struct writing {
  std::string name;
  std::string type;
  std::vector<std::string> records;
};

struct writing_state {
  std::mutex lock;
  std::map<writing*, std::unique_ptr<writing>> open;
};

writing_state& state() { return host::current().area<writing_state>(); }

status_t xhowopn(const catalog_entry_block* entry, std::int32_t mode, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  if (entry == nullptr || handle == nullptr || entry->name_length > 32 || mode != CATALOG_WRITE)
    return CATALOG_BAD_REQUEST;
  auto w = std::make_unique<writing>();
  w->name.assign(entry->name, entry->name_length);
  w->type.assign(entry->type, 8);
  put_catalog_entry(host::current(), w->name, w->type, {});
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *handle = w.get();
  s.open.emplace(w.get(), std::move(w));
  return 0;
}

status_t xhowrit(void* handle, const void* record, std::int32_t length) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto found = s.open.find(static_cast<writing*>(handle));
  if (found == s.open.end() || record == nullptr || length < 0) return CATALOG_BAD_REQUEST;
  writing& w = *found->second;
  w.records.emplace_back(static_cast<const char*>(record), static_cast<std::size_t>(length));
  put_catalog_entry(host::current(), w.name, w.type, w.records);
  return 0;
}

status_t xhowcls(void* handle) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.open.erase(static_cast<writing*>(handle)) == 1 ? 0 : CATALOG_BAD_REQUEST;
}

// A member name as the host keeps it: letters, digits and "_" only, so that
// it names one file inside the library's directory.
bool plain_member(const store_name_block* b) {
  if (b->member_length <= 0 || b->member_length > 32) return false;
  for (std::int16_t i = 0; i < b->member_length; ++i) {
    unsigned char c = static_cast<unsigned char>(b->member[i]);
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return std::memcmp(b->member_type, "ITEMSTOR", 8) == 0;
}

std::string library_alias(const store_name_block* b) {
  std::string a(b->library, sizeof b->library);
  while (!a.empty() && a.back() == ' ') a.pop_back();
  return a;
}

status_t xdren2(void*, const store_name_block* from, const store_name_block* to, std::int32_t, std::int32_t,
                std::int32_t, std::int32_t) {
  if (from == nullptr || to == nullptr || !plain_member(from) || !plain_member(to)) return ST_BAD_ITEM;
  if (std::memcmp(from->library, to->library, sizeof from->library) != 0) return ST_BAD_ITEM;
  host& h = host::current();
  std::uint32_t id = 0;
  if (!library_of_alias(h, library_alias(from), id)) return ::host::ST_FILE_ABSENT;
  std::string old_path = member_path(h, id, std::string(from->member, static_cast<std::size_t>(from->member_length)));
  std::string new_path = member_path(h, id, std::string(to->member, static_cast<std::size_t>(to->member_length)));
  std::error_code ec;
  if (!std::filesystem::exists(old_path, ec)) return ::host::ST_FILE_ABSENT;
  if (old_path == new_path) return ST_OK;
  if (std::filesystem::exists(new_path, ec)) return ST_MEMBER_EXISTS;
  std::filesystem::rename(old_path, new_path, ec);
  return ec ? ::host::ST_FILE_IO : ST_OK;
}

// 0 when the member's file exists in the library.
status_t xdfxst2(void*, const store_name_block* name) {
  if (name == nullptr || !plain_member(name)) return ST_BAD_ITEM;
  host& h = host::current();
  std::uint32_t id = 0;
  if (!library_of_alias(h, library_alias(name), id)) return ::host::ST_FILE_ABSENT;
  std::error_code ec;
  std::string path = member_path(h, id, std::string(name->member, static_cast<std::size_t>(name->member_length)));
  return std::filesystem::exists(path, ec) ? ST_OK : ::host::ST_FILE_ABSENT;
}

installer install_document_host([](host& h) {
  h.set<::host::xdfxst2_slot>(&xdfxst2);
  h.set<::host::xhowopn_slot>(&xhowopn);
  h.set<::host::xhowrit_slot>(&xhowrit);
  h.set<::host::xhowcls_slot>(&xhowcls);
  h.set<::host::xdren2_slot>(&xdren2);
});

leak_check check_document_host([](host& h, std::vector<std::string>& found) {
  auto& s = h.area<writing_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.open.empty())
    found.push_back(std::to_string(s.open.size()) + " catalog entries still open for writing");
});

}  // namespace

// The stand-in's default library and member-reference comparison (see
// host/supervisor_files.h). The default library is "WORK".
// Member references compare equal when library, member and type are equal
// ignoring case and trailing blanks.
namespace {

status_t xhldflb(char* name_out) {
  if (name_out == nullptr) return ST_BAD_ITEM;
  std::memset(name_out, ' ', 8);
  std::memcpy(name_out, "WORK", 4);
  return ST_OK;
}

std::string folded(const char* text, std::int32_t length) { return kiv::upper_trimmed(text, length); }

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
