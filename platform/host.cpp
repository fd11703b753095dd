/*
 * Builds and tears down the host of a process and moves modules in and out of it. Installer and
 * leak_check objects queue their functions in process-wide lists; the constructor runs the
 * installers, which fill host tables through host_table. Modules come in through dlopen and get
 * the control block, whose vector-table array holds host and module tables side by side under one
 * numbering. The map of registered tables remembers which module owns which number, and unload
 * uses it to withdraw them before the library closes.
 */
#include "platform/host.h"

#include <dlfcn.h>

#include <cstring>

#include "host/tables.h"
#include "platform/tasks.h"

namespace platform {

namespace {

host* the_host = nullptr;

// Built on first use, so that an installer object in another source file can add to it during
// static start-up, whatever order the files are initialised in.
std::vector<std::function<void(host&)>>& installers() {
  static std::vector<std::function<void(host&)>> list;
  return list;
}

}  // namespace

std::vector<std::function<void(host&, std::vector<std::string>&)>>& leak_checks() {
  static std::vector<std::function<void(host&, std::vector<std::string>&)>> list;
  return list;
}

installer::installer(std::function<void(host&)> install) { installers().push_back(std::move(install)); }
leak_check::leak_check(std::function<void(host&, std::vector<std::string>&)> check) {
  leak_checks().push_back(std::move(check));
}

host::host()
    : vector_tables_(HOST_TABLE_COUNT, nullptr), table_called_(HOST_TABLE_COUNT, 0) {
  // Set before the installers run, so that code they call can already use current().
  the_host = this;
  // The control block points straight into both vectors, so they must not be resized after this.
  gcb_.vector_tables = vector_tables_.data();
  gcb_.table_called = table_called_.data();
  for (auto& install : installers()) install(*this);
}

std::uint64_t host::next_serial() {
  static std::atomic<std::uint64_t> serials{0};
  return ++serials;
}

host::~host() {
  // End every task first: task-end cleanups may still call the modules.
  end_all_tasks(*this);
  // From here areas go away: no thread may use one it remembered.
  serial_.store(0, std::memory_order_release);
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) unload(it->get());
  modules_.clear();
  areas_.clear();
  if (the_host == this) the_host = nullptr;
}

host& host::current() { return *the_host; }
bool host::exists() { return the_host != nullptr; }

routine* host::host_table(unsigned number) {
  if (vector_tables_[number] == nullptr) {
    host_tables_.push_back(std::make_unique<routine[]>(HOST_TABLE_SLOTS));
    vector_tables_[number] = host_tables_.back().get();
  }
  // Host tables are the host's own arrays; module tables are never filled here.
  return vector_tables_[number];
}

status_t host::register_table(std::uint32_t id, routine* table, void* module_handle) {
  unsigned number = tables::table_of(id);
  if (table == nullptr || number >= HOST_TABLE_COUNT) return ST_BAD_ITEM;
  // A host table occupies its number as well, so a module cannot take it over.
  if (vector_tables_[number] != nullptr) return ST_TABLE_IN_USE;
  // The header words 0 to 3 are the host's: it records the id there.
  table[0] = reinterpret_cast<routine>(static_cast<std::uintptr_t>(id));
  registered_[number] = registered_table{id, table, module_handle};
  vector_tables_[number] = table;
  return ST_OK;
}

status_t host::withdraw_table(std::uint32_t id) {
  unsigned number = tables::table_of(id);
  auto it = registered_.find(number);
  // Comparing the whole id keeps a caller from withdrawing a table of the same number that was
  // registered under another id.
  if (it == registered_.end() || it->second.id != id) return ST_NO_SUCH_TABLE;
  vector_tables_[number] = nullptr;
  registered_.erase(it);
  return ST_OK;
}

const registered_table* host::table(unsigned number) const {
  auto it = registered_.find(number);
  return it == registered_.end() ? nullptr : &it->second;
}

std::vector<registered_table> host::tables() const {
  std::vector<registered_table> out;
  for (auto& [number, t] : registered_) out.push_back(t);
  return out;
}

status_t host::load(const std::string& path, loaded_module** out) {
  if (out != nullptr) *out = nullptr;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return ST_NOT_FOUND;
  auto start = reinterpret_cast<mcn_main_routine*>(dlsym(lib, "mcn_main"));
  if (start == nullptr) {
    dlclose(lib);
    return ST_NOT_FOUND;
  }
  auto m = std::make_unique<loaded_module>();
  m->path = path;
  m->library = lib;
  m->image = start(&gcb_, lib);
  const image_information* image = m->image;
  if (image == nullptr || image->record_magic != IMAGE_MAGIC ||
      std::memcmp(image->magic_text, IMAGE_MAGIC_TEXT, sizeof IMAGE_MAGIC_TEXT) != 0 || image->pcns == nullptr ||
      image->pcns[0] == nullptr || image->pcns[0]->entry == nullptr) {
    dlclose(lib);
    return ST_BAD_ITEM;
  }
  const program_control_node* pcn = image->pcns[0];
  // The name is a fixed field of 8 characters filled up with blanks: "ABC" and five blanks becomes
  // "ABC".
  m->name.assign(pcn->module_name, 8);
  while (!m->name.empty() && m->name.back() == ' ') m->name.pop_back();
  m->entry = pcn->entry;
  m->start_status = m->entry(0, nullptr);
  if (st_failed(m->start_status)) {
    status_t s = m->start_status;
    dlclose(lib);
    return s;
  }
  modules_.push_back(std::move(m));
  if (out != nullptr) *out = modules_.back().get();
  return ST_OK;
}

status_t host::unload(loaded_module* module) {
  if (module == nullptr || module->library == nullptr) return ST_BAD_ITEM;
  status_t result = ST_OK;
  // Withdraw every table this module registered through the table's entry 4.
  std::vector<registered_table> own;
  // Copied first, because withdrawing erases from registered_ and would upset a loop over it.
  for (auto& [number, t] : registered_)
    if (t.module_handle == module->library) own.push_back(t);
  for (auto& t : own) {
    auto term = reinterpret_cast<status_t (*)()>(t.table[4]);
    status_t s = term != nullptr ? term() : withdraw_table(t.id);
    // A failure does not stop the work; the last one is what the caller gets.
    if (st_failed(s)) result = s;
  }
  dlclose(module->library);
  // Marks the record as unloaded: it stays in modules_, and a second unload, such as the
  // destructor's, answers ST_BAD_ITEM instead of closing twice.
  module->library = nullptr;
  return result;
}

std::vector<std::string> host::leaks() {
  std::vector<std::string> found;
  for (auto& check : leak_checks()) check(*this, found);
  return found;
}

}  // namespace platform
